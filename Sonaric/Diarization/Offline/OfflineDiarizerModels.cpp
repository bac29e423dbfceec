/*
 * Loads the offline diarizer's model set through the model hub and reads the PLDA psi vector from
 * a JSON parameters file. load asks the hub for three bundles on the requested compute units and,
 * in a second call, for the filterbank bundle pinned to the CPU. It takes each bundle out of the
 * hub's map, then calls readPsi. readPsi picks the first candidate path that exists, checks that
 * it is a regular file within the size cap and passes its text to decodePsi. decodePsi walks the
 * JSON to the base64 string, decodes it locally and turns every four bytes into a little-endian
 * float widened to double.
 */
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;

// Real parameter files hold a few small tensors; anything far larger is not one.
constexpr std::uintmax_t maximumParametersFileBytes = 64ull << 20;

// Gives the 6-bit value of a standard base64 character, so 'a' gives 26 and '0' gives 52; -1 marks
// every other character, which is how decodeBase64 filters its input.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with unknown characters skipped; nothing when what remains is not base64 (a
// length that is not a whole number of quadruplets, or padding before the end).
std::optional<std::string> decodeBase64(const std::string& text) {
    // Only alphabet characters and '=' are kept, so line breaks or spaces inside the encoded text
    // do not shift the grouping into quadruplets.
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text)
        if (base64Value(c) >= 0 || c == '=') symbols.push_back(c);
    if (symbols.size() % 4 != 0) return std::nullopt;
    // Padding may only be one or two trailing '='. "QQ==" passes; "Q===" fails because three
    // symbols follow the first pad; "Q=Q=" fails because a non-pad follows it.
    const std::size_t firstPad = symbols.find('=');
    if (firstPad != std::string::npos) {
        if (symbols.size() - firstPad > 2) return std::nullopt;
        for (std::size_t i = firstPad; i < symbols.size(); ++i)
            if (symbols[i] != '=') return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(symbols.size() / 4 * 3);
    // Each quadruplet packs four 6-bit values into 24 bits. A pad still shifts but adds zero bits,
    // so the byte positions stay aligned: "QQ==" gives group 0x410000 and yields the single byte
    // 0x41.
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        std::uint32_t group = 0;
        int pads = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = symbols[i + j];
            group <<= 6;
            if (c == '=')
                ++pads;
            else
                group |= static_cast<std::uint32_t>(base64Value(c));
        }
        // A final group with one '=' drops its last byte, and one with two drops its last two.
        // Full groups give three bytes.
        bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (pads < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (pads < 1) bytes.push_back(static_cast<char>(group & 0xFF));
    }
    return bytes;
}

// A function-local static, so it is constructed once on first use, and that first construction is
// thread-safe.
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}

// A missing key and a null entry both become modelNotLoaded with the readable name, so load never
// stores a null model.
std::shared_ptr<coreml::MLModel> takeModel(ModelHub::LoadedModels& models, std::string_view bundle, const char* name) {
    auto found = models.find(std::string(bundle));
    if (found == models.end() || found->second == nullptr) throw OfflineDiarizationError::modelNotLoaded(name);
    return found->second;
}

}  // namespace

// The switch covers the four enumerators; the return after it handles any other value of the enum.
std::string computeUnitsName(coreml::MLComputeUnits units) {
    switch (units) {
        case coreml::MLComputeUnits::cpuOnly:
            return ".cpuOnly";
        case coreml::MLComputeUnits::cpuAndGPU:
            return ".cpuAndGPU";
        case coreml::MLComputeUnits::all:
            return ".all";
        case coreml::MLComputeUnits::cpuAndNeuralEngine:
            return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

// Every step of the path checks its JSON type, so a wrongly shaped document throws
// processingFailed instead of a JSON type error. Errors from parsing the text itself propagate
// unchanged.
std::vector<double> OfflineDiarizerModels::decodePsi(const std::string& text) {
    const nlohmann::json document = platform::JSON::parse(text);
    const auto failed = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    if (!document.is_object()) throw failed();
    const auto tensors = document.find("tensors");
    if (tensors == document.end() || !tensors->is_object()) throw failed();
    const auto psi = tensors->find("psi");
    if (psi == tensors->end() || !psi->is_object()) throw failed();
    const auto data = psi->find("data_base64");
    if (data == psi->end() || !data->is_string()) throw failed();
    const auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw failed();
    // values holds bytes/4 entries, so 10 decoded bytes give 2 floats and the last 2 bytes are
    // dropped.
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> values(bytes->size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::array<unsigned char, 4> le;
        std::memcpy(le.data(), bytes->data() + 4 * i, 4);
        // Assembling the word byte by byte makes the result independent of the host's byte order.
        // bit_cast then reinterprets the 32 bits as a float.
        const std::uint32_t word = static_cast<std::uint32_t>(le[0]) | static_cast<std::uint32_t>(le[1]) << 8 |
                                   static_cast<std::uint32_t>(le[2]) << 16 | static_cast<std::uint32_t>(le[3]) << 24;
        values[i] = static_cast<double>(std::bit_cast<float>(word));
    }
    return values;
}

std::vector<double> OfflineDiarizerModels::readPsi(const fs::path& root) {
    const std::string fileName(ModelNames::OfflineDiarizer::pldaParameters);
    const std::array<fs::path, 4> candidates = {root / fileName, root / "speaker-diarization" / fileName,
                                                root / "speaker-diarization-coreml" / fileName,
                                                root / "speaker-diarization-offline" / fileName};
    // Candidates are tried in order, and the first one that exists decides the outcome: if it
    // fails, later candidates are not tried. When exists reports an error it returns false, so
    // that path counts as absent.
    for (const auto& candidate : candidates) {
        std::error_code error;
        if (!fs::exists(candidate, error)) continue;
        // The file comes from the hub: read only a regular file of a plausible size. A folder fails
        // the read itself; a pipe or a device could block or never end, and is not opened at all.
        const auto status = fs::status(candidate, error);
        if (fs::is_regular_file(status)) {
            const auto size = fs::file_size(candidate, error);
            // If file_size fails, the check is skipped, and the read's own byte limit still bounds
            // the file.
            if (!error && size > maximumParametersFileBytes)
                throw OfflineDiarizationError::processingFailed("PLDA parameters file is too large: " +
                                                                candidate.string());
        } else if (!fs::is_directory(status)) {
            throw OfflineDiarizationError::processingFailed("PLDA parameters file is not a regular file: " +
                                                            candidate.string());
        }
        return decodePsi(platform::FileIO::readRegularFile(candidate, maximumParametersFileBytes));
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + root.string());
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<coreml::MLModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler) {
    // All bundles and the psi file are looked up under this one root.
    const fs::path root = directory ? *directory : defaultModelsDirectory();
    modelsLogger().info("Loading offline diarization models from " + root.string());
    const auto start = std::chrono::steady_clock::now();
    const coreml::MLComputeUnits units = configuration ? configuration->computeUnits : coreml::MLComputeUnits::all;

    using namespace ModelNames::OfflineDiarizer;
    // The three bundles share one hub call and one compute-unit setting. The filterbank needs a
    // separate call because it is pinned to cpuOnly, so the progress handler can hear from both
    // calls.
    ModelHub::LoadedModels main = ModelHub::loadModels(
        Repo::diarizer, {std::string(segmentationFile), std::string(embeddingFile), std::string(pldaRhoFile)}, root,
        units, "offline", DownloadConfig::defaultConfig(), progressHandler);
    OfflineDiarizerModels models;
    models.segmentationModel = takeModel(main, segmentationFile, "Segmentation");
    models.embeddingModel = takeModel(main, embeddingFile, "Embedding");
    models.pldaRhoModel = takeModel(main, pldaRhoFile, "PldaRho");

    ModelHub::LoadedModels fbank =
        ModelHub::loadModels(Repo::diarizer, {std::string(fbankFile)}, root, coreml::MLComputeUnits::cpuOnly, "offline",
                             DownloadConfig::defaultConfig(), progressHandler);
    models.fbankModel = takeModel(fbank, fbankFile, "FBank");

    // Psi is read only after every bundle has loaded, so a missing or malformed psi file fails the
    // load after any downloads have finished.
    models.pldaPsi = readPsi(root);
    // The timing spans both hub calls and the psi read, not only model compilation.
    models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    modelsLogger().info(
        "Offline diarization models ready (compile: " + platform::NumberText::fixed(models.compilationDuration, 3) +
        "s, computeUnits: segmentation/embedding/plda=" + computeUnitsName(units) +
        ", fbank=" + computeUnitsName(coreml::MLComputeUnits::cpuOnly) + ")");
    return models;
}

}  // namespace sonaric

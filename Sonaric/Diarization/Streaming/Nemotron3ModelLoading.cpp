// Loading a Nemotron-3 model set from a folder or from the local copy of its hub repository.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Models.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::Nemotron3;

constexpr std::uintmax_t projectionBytes = 1024 * 512 * 4;

// A function-local static, so the logger is built once, on first use, and shared by every load in
// this file.
const AppLogger& nemotron3ModelLoadingLogger() {
    static const AppLogger instance("Nemotron3Models");
    return instance;
}

// The size of a regular file (links followed), or nothing when there is none.
std::optional<std::uintmax_t> regularFileSize(const fs::path& path) {
    // The error_code overloads turn a missing file or a failed stat into nullopt instead of an
    // exception.
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    return size;
}

// Raw little-endian IEEE-754 Float32 values; trailing bytes short of a value are ignored.
std::vector<float> littleEndianFloats(const std::string& bytes) {
    // Integer division drops the 1 to 3 trailing bytes that cannot form a value; 10 bytes give 2
    // floats.
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        // Reads each group's bytes from the highest index down, so byte 0 ends in the low bits
        // whatever the host byte order; bytes 00 00 80 3F give bits 0x3F800000, which is 1.0f.
        // memcpy then reinterprets the bits as a float.
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
        std::memcpy(&out[i], &bits, sizeof bits);
    }
    return out;
}

// Whatever the read throws becomes nullopt, so callers treat every read failure as a missing file.
std::optional<std::string> readIfRegular(const fs::path& path, std::size_t maximumSize) {
    try {
        return platform::FileIO::readRegularFile(path, maximumSize);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Prefers an already compiled bundle at `bundle`. Otherwise it compiles the sibling .mlpackage;
// the CompiledPackage is local and goes out of scope once the model has loaded.
std::shared_ptr<coreml::MLModel> loadBundle(const Nemotron3Config& config, const fs::path& bundle,
                                            const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    // With an error_code, a failed existence check counts as absent and falls through to the
    // .mlpackage.
    if (fs::exists(bundle, error)) return coreml::MLModel::load(bundle, configuration);
    fs::path package = bundle;
    package.replace_extension(".mlpackage");
    if (!fs::exists(package, error))
        throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                              bundle.parent_path().string());
    const CompiledPackage compiled(package);
    return coreml::MLModel::load(compiled.bundle(), configuration);
}

// Used by both public loaders. It loads the graph, checks and reads the silence embedding and, for
// split graphs, the projection, and times all of it.
Nemotron3Models loadCommon(const Nemotron3Config& config, const fs::path& bundle, const fs::path& weights,
                           coreml::MLComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = loadBundle(config, bundle, configuration);

    const fs::path silencePath = weights / names::silenceEmbeddingFile;
    const auto silenceSize = regularFileSize(silencePath);
    if (!silenceSize) throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + weights.string());
    // Size is checked before reading. For a dimension of 512, files of 2048 to 2051 bytes pass,
    // since count is bytes / 4.
    const std::uintmax_t silenceCount = *silenceSize / 4;
    if (silenceCount != static_cast<std::uintmax_t>(config.preEncoderDims))
        throw Nemotron3Error::modelLoadFailed("learnable_sil_emb.bin has " + std::to_string(silenceCount) +
                                              " floats, expected " + std::to_string(config.preEncoderDims));
    // The cap of dims * 4 + 3 admits the trailing bytes the size check tolerated. The length is
    // checked again after the read in case the file changed between stat and read.
    const auto silenceBytes = readIfRegular(silencePath, config.preEncoderDims * 4 + 3);
    if (!silenceBytes || silenceBytes->size() / 4 != static_cast<std::size_t>(config.preEncoderDims))
        throw Nemotron3Error::modelLoadFailed("Missing learnable_sil_emb.bin in " + weights.string());

    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const fs::path projectionPath = weights / names::preEncodeProjectionFile;
        const std::string failure =
            "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + weights.string();
        // A missing file gives nullopt, which never equals projectionBytes, so it fails here too.
        if (regularFileSize(projectionPath) != projectionBytes) throw Nemotron3Error::modelLoadFailed(failure);
        const auto bytes = readIfRegular(projectionPath, projectionBytes);
        if (!bytes || bytes->size() != projectionBytes) throw Nemotron3Error::modelLoadFailed(failure);
        projection = littleEndianFloats(*bytes);
    }

    // Covers model load or compile plus the weight reads; stored as the set's compilationDuration.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::array<char, 64> seconds{};
    std::snprintf(seconds.data(), seconds.size(), "%.2f", elapsed);
    nemotron3ModelLoadingLogger().info("Loaded Nemotron 3 diarization model in " + std::string(seconds.data()) + "s");
    return Nemotron3Models(config, std::move(model), littleEndianFloats(*silenceBytes), std::move(projection), elapsed);
}

// Strips ASCII whitespace from both ends; an empty or all-whitespace string gives an empty result.
std::string trimmed(const std::string& text) {
    const auto isSpace = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
    // base() of the reverse iterator points one past the last non-space character.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
    return first < last ? std::string(first, last) : std::string();
}

}  // namespace

Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      coreml::MLComputeUnits computeUnits) {
    // Here the bundle and both weight files sit in the same folder.
    return loadCommon(config, directory / config.modelFileName, directory, computeUnits);
}

Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     coreml::MLComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler) {
    const fs::path base = cacheDirectory ? *cacheDirectory : defaultModelsRootDirectory();
    const fs::path repository = base / std::string(folderName(Repo::nemotron3Diarization));
    const std::string subdirectory = config.hubSubdirectory();
    const fs::path bundle = repository / subdirectory / config.modelFileName;
    const std::string version(names::weightsVersion);

    // The cache is keyed by the weights release alone: anything else, or no marker, goes.
    if (fs::exists(repository)) {
        // The marker read is capped at 4096 bytes. It is trimmed so the trailing newline written
        // below still matches. A missing or mismatched marker deletes the whole local repository
        // folder.
        const auto marker = readIfRegular(repository / names::weightsVersionFile, 4096);
        const std::string found = marker ? trimmed(*marker) : std::string();
        if (!marker || found != version) {
            nemotron3ModelLoadingLogger().info("Cached Nemotron 3 models are from " +
                                               (marker ? found : std::string("an earlier release")) +
                                               "; replacing with " + version + ".");
            // This throwing overload of remove_all lets a failed delete abort the load.
            fs::remove_all(repository);
        }
    }

    // coremldata.bin inside the compiled bundle marks it as present. A cache holding only a
    // .mlpackage of the variant is therefore downloaded again.
    if (!fs::exists(bundle / "coremldata.bin")) {
        nemotron3ModelLoadingLogger().info("Downloading " + subdirectory + "/" + config.modelFileName +
                                           " from Kestrow/nemotron-3-diarization-coreml...");
        ModelHub::downloadSubdirectory(Repo::nemotron3Diarization, subdirectory, repository,
                                       DownloadConfig::defaultConfig(), progressHandler);
    }

    // The transparent comparator lets `contains` take the filename string directly. Weight files
    // are expected at the repository root, not in the variant subdirectory.
    std::set<std::string, std::less<>> missing;
    std::vector<std::string_view> required{names::silenceEmbeddingFile};
    if (config.splitGraph) required.push_back(names::preEncodeProjectionFile);
    for (const auto name : required)
        if (!fs::exists(repository / name)) missing.emplace(name);
    if (!missing.empty())
        ModelHub::downloadSubdirectory(
            Repo::nemotron3Diarization, "", repository, DownloadConfig::defaultConfig(), nullptr,
            [&missing](const std::string& path) { return !missing.contains(fs::path(path).filename().string()); });

    try {
        // The stamp is written after the downloads and before the model loads, so it stays even if
        // loading below fails.
        platform::FileIO::writeFile(repository / names::weightsVersionFile, version + "\n");
    } catch (const std::exception&) {
        // An unwritten marker only means the next load fetches everything again.
    }
    // The bundle comes from the variant subdirectory; the weights come from the repository root.
    return loadCommon(config, bundle, repository, computeUnits);
}

}  // namespace sonaric

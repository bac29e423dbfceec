/*
 * Finds, fetches and loads the Canary model set. The precision picks the encoder and decoder
 * names, and the presence check decides whether the hub is contacted at all. load builds each
 * model with its own compute-unit configuration before reading the vocabulary. download and load
 * share only the folder path, which both derive from the models root and the repository's folder
 * name; downloadAndLoad chains the two.
 */
#include "Sonaric/ASR/Canary/CanaryModels.hpp"

#include <system_error>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace names = ModelNames::Canary;

namespace {

// The logger is created on first use and never destroyed, so it is not torn down with other
// statics.
const AppLogger& logger() {
    static const AppLogger* instance = new AppLogger("CanaryModels");
    return *instance;
}

std::shared_ptr<coreml::MLModel> loadModel(std::string_view name, const fs::path& folder,
                                           const coreml::MLModelConfiguration& configuration) {
    auto model = loadCompiledOrPackagedModel(folder, name, configuration);
    // A null model means the folder held neither a compiled nor a packaged form, and that becomes
    // an error naming the model.
    if (!model) throw ASRError::processingFailed("Canary model not found: " + std::string(name));
    return model;
}

// The encoder and decoder files of a precision.
std::pair<std::string_view, std::string_view> precisionModels(CanaryPrecision precision) noexcept {
    switch (precision) {
        case CanaryPrecision::fp16:
            return {names::encoder, names::decoder};
        case CanaryPrecision::int8:
            return {names::encoderInt8, names::decoderInt8};
        case CanaryPrecision::int4:
            break;
    }
    // int4 falls through to here, and so does any value outside the listed cases.
    return {names::encoderInt4, names::decoderInt4};
}

}  // namespace

std::string_view CanaryModels::encoderName(CanaryPrecision precision) noexcept {
    return precisionModels(precision).first;
}

std::string_view CanaryModels::decoderName(CanaryPrecision precision) noexcept {
    return precisionModels(precision).second;
}

fs::path CanaryModels::defaultFolder() {
    return defaultModelsRootDirectory() / std::string(folderName(Repo::canary1bV2));
}

bool CanaryModels::modelsExist(const fs::path& folder, CanaryPrecision precision) noexcept {
    try {
        // The non-throwing exists overload treats a filesystem error as a missing file. The catch
        // covers anything else thrown while building the names or paths, which keeps the function
        // noexcept.
        for (const auto& name : names::requiredModels(precision)) {
            std::error_code error;
            if (!fs::exists(folder / name, error)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

fs::path CanaryModels::download(CanaryPrecision precision, bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path root = defaultModelsRootDirectory();
    const fs::path folder = root / std::string(folderName(Repo::canary1bV2));
    // A forced download skips the presence check entirely, so files already present are fetched
    // again.
    if (force) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else if (modelsExist(folder, precision)) {
        logger().info("Canary models already present at: " + folder.string());
        return folder;
    }
    const std::string raw(rawValue(precision));
    logger().info("Downloading Canary models (" + raw + ") from HuggingFace...");
    // The hub puts the files into the repository's folder under the root it is given.
    ModelHub::download(Repo::canary1bV2, root, raw, {}, DownloadConfig::defaultConfig(), progressHandler);
    logger().info("Successfully downloaded Canary models");
    return folder;
}

CanaryModels CanaryModels::load(const fs::path& folder, CanaryPrecision precision) {
    // Only int8 keeps the encoder, and with it the decoder, on the CPU; fp16 and int4 may use the
    // Neural Engine. The preprocessor always runs on the CPU, and the projection may use the
    // Neural Engine at every precision.
    const auto encoderUnits = precision == CanaryPrecision::int8 ? coreml::MLComputeUnits::cpuOnly
                                                                 : coreml::MLComputeUnits::cpuAndNeuralEngine;
    const auto preprocessorConfiguration = computeUnitsConfiguration(coreml::MLComputeUnits::cpuOnly);
    const auto encoderConfiguration = computeUnitsConfiguration(encoderUnits);
    const auto projectionConfiguration = computeUnitsConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    // The set is filled in a local and returned only after every step succeeds, so an exception
    // leaves no partly loaded set behind.
    CanaryModels models;
    models.preprocessor = loadModel(names::preprocessor, folder, preprocessorConfiguration);
    models.encoder = loadModel(encoderName(precision), folder, encoderConfiguration);
    // The decoder is given the encoder's configuration, so it follows the same precision rule.
    models.decoder = loadModel(decoderName(precision), folder, encoderConfiguration);
    models.projection = loadModel(names::projection, folder, projectionConfiguration);
    models.tokenizer = std::make_shared<const Tokenizer>(folder / std::string(names::vocabularyFile));
    logger().info("Loaded Canary (encoder/decoder: " + std::string(rawValue(precision)) + ")");
    return models;
}

CanaryModels CanaryModels::downloadAndLoad(CanaryPrecision precision, const DownloadProgressHandler& progressHandler) {
    return load(download(precision, false, progressHandler), precision);
}

}  // namespace sonaric

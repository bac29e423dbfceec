/*
 * Downloads, checks and loads a Parakeet model bundle described by a ParakeetBundleLayout. Loading
 * asks the model hub for the bundle's files, working in the parent of the repository folder, and
 * picks each model out of the result by file name. It then reads the vocabulary straight from the
 * repository folder. Downloading either returns early when the bundle is already present or, when
 * forced, deletes the repository folder first. The presence check accepts either encoder variant
 * when the layout offers int8. The vocabulary must be a JSON array or an object of strings no
 * larger than 64 MiB.
 */
#include "Sonaric/ASR/Batch/ParakeetLanguageModels.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASRShared/AsrModelsError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric::detail {

namespace fs = std::filesystem;

namespace {

// Enforced twice: against the size reported by the file system, and as the read limit.
constexpr std::int64_t maximumVocabularyBytes = 64LL * 1024 * 1024;

AppLogger bundleLogger(const ParakeetBundleLayout& layout) {
    return AppLogger(AppLogger::defaultSubsystem(), layout.loggerCategory);
}

// Returns the hub's map from file name to loaded model, for files under modelsRoot.
ModelHub::LoadedModels fetch(const ParakeetBundleLayout& layout, const std::vector<std::string>& files,
                             const fs::path& modelsRoot, coreml::MLComputeUnits units,
                             const DownloadProgressHandler& progressHandler) {
    SystemInfo::logOnce(bundleLogger(layout));
    return ModelHub::loadModels(layout.repo, files, modelsRoot, units, std::nullopt, DownloadConfig::defaultConfig(),
                                progressHandler);
}

}  // namespace

// Falls back to the fp32 name only when int8 is offered but not wanted, and to encoderFileName
// when no fp32 name exists. For example, int8 offered with useInt8Encoder false and fp32 name
// "EncoderF32" gives "EncoderF32".
std::string ParakeetBundleLayout::encoderFile(bool useInt8Encoder) const {
    if (offersInt8Encoder && !useInt8Encoder) return fp32EncoderFileName.value_or(encoderFileName);
    return encoderFileName;
}

fs::path parakeetBundleCacheDirectory(Repo repo) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo);
}

ParakeetBundleModels loadParakeetBundle(const ParakeetBundleLayout& layout, const fs::path& directory,
                                        bool useInt8Encoder, std::optional<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler) {
    const AppLogger logger = bundleLogger(layout);
    logger.info("Loading " + layout.displayName + " models from: " + directory.string());
    ParakeetBundleModels bundle;
    // A caller's configuration is used whole. Without one, the settings match defaultConfiguration
    // in the header.
    if (configuration) {
        bundle.configuration = *configuration;
    } else {
        bundle.configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        bundle.configuration.allowLowPrecisionAccumulationOnGPU = true;
    }
    const std::string encoderFile = layout.encoderFile(useInt8Encoder);
    std::vector<std::string> files{layout.preprocessorFileName, encoderFile, layout.decoderFileName};
    if (layout.jointFileName) files.push_back(*layout.jointFileName);
    const auto loaded =
        fetch(layout, files, directory.parent_path(), bundle.configuration.computeUnits, progressHandler);
    // A file the hub did not return becomes null, so the checks below throw instead of keeping a
    // partial bundle.
    const auto take = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
        const auto found = loaded.find(name);
        return found == loaded.end() ? nullptr : found->second;
    };
    bundle.preprocessor = take(layout.preprocessorFileName);
    bundle.encoder = take(encoderFile);
    bundle.decoder = take(layout.decoderFileName);
    if (!bundle.preprocessor || !bundle.encoder || !bundle.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + layout.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    // The joint is required only when the layout names one; otherwise it stays null.
    if (layout.jointFileName) {
        bundle.joint = take(*layout.jointFileName);
        if (!bundle.joint) throw AsrModelsError::loadingFailed("Failed to load " + layout.displayName + " joint model");
    }
    const std::string precision = !layout.offersInt8Encoder ? "default" : useInt8Encoder ? "int8" : "fp32";
    logger.info("Loaded preprocessor, encoder (" + precision + "), decoder" + (bundle.joint ? ", and joint" : ""));
    // The vocabulary is read from the repository folder itself, not through the hub.
    bundle.vocabulary = loadParakeetVocabulary(layout, directory);
    logger.info("Successfully loaded " + layout.displayName + " models with " +
                std::to_string(bundle.vocabulary.size()) + " tokens");
    return bundle;
}

fs::path downloadParakeetBundle(const ParakeetBundleLayout& layout, std::optional<fs::path> directory,
                                bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                const DownloadProgressHandler& progressHandler) {
    const fs::path folder = directory.value_or(parakeetBundleCacheDirectory(layout.repo));
    const AppLogger logger = bundleLogger(layout);
    logger.info("Preparing " + layout.displayName + " models at: " + folder.string());
    const fs::path modelsRoot = folder.parent_path();
    if (force) {
        // The files live in the repository's folder under the models root, whatever folder the
        // caller named: that folder is what a forced download starts afresh, and nothing else.
        const fs::path repositoryFolder = modelsRoot / std::string(folderName(layout.repo));
        if (platform::FileManager::itemExists(repositoryFolder)) platform::FileManager::removeItem(repositoryFolder);
    } else if (parakeetBundleExists(layout, folder)) {
        logger.info(layout.displayName + " models already present at: " + folder.string());
        return folder;
    }
    std::vector<std::string> files{layout.preprocessorFileName, layout.decoderFileName,
                                   layout.encoderFile(useInt8Encoder)};
    // Adds the encoder variant that was not chosen, so a later load can switch precision without
    // downloading.
    if (downloadBothEncoders && layout.offersInt8Encoder && layout.fp32EncoderFileName)
        files.push_back(useInt8Encoder ? *layout.fp32EncoderFileName : layout.encoderFileName);
    if (layout.jointFileName) files.push_back(*layout.jointFileName);
    // The loaded models are discarded; only the files left on disk matter here.
    fetch(layout, files, modelsRoot, coreml::MLComputeUnits::cpuAndNeuralEngine, progressHandler);
    logger.info("Successfully downloaded " + layout.displayName + " models");
    return folder;
}

bool parakeetBundleExists(const ParakeetBundleLayout& layout, const fs::path& directory) {
    const auto exists = [&](const std::string& name) { return platform::FileManager::itemExists(directory / name); };
    std::vector<std::string> files{layout.preprocessorFileName, layout.decoderFileName};
    // Either encoder variant is enough for the bundle to count as present.
    if (layout.offersInt8Encoder && layout.fp32EncoderFileName) {
        if (!exists(layout.encoderFileName) && !exists(*layout.fp32EncoderFileName)) return false;
    } else {
        files.push_back(layout.encoderFileName);
    }
    if (layout.jointFileName) files.push_back(*layout.jointFileName);
    for (const auto& name : files)
        if (!exists(name)) return false;
    return exists(layout.vocabularyFileName);
}

TokenVocabulary loadParakeetVocabulary(const ParakeetBundleLayout& layout, const fs::path& directory) {
    const fs::path url = directory / layout.vocabularyFileName;
    if (!platform::FileManager::itemExists(url)) throw AsrModelsError::modelNotFound("vocab.json", url);
    const auto attributes = platform::FileManager::attributesOfItemIfExists(url);
    if (!attributes || attributes->type != fs::file_type::regular)
        throw platform::Error("The vocabulary at " + url.string() + " is not a regular file.");
    // When the size is unknown, the read proceeds and the limit passed to readRegularFile still
    // applies.
    if (attributes->size && *attributes->size > maximumVocabularyBytes)
        throw platform::Error("The vocabulary at " + url.string() + " is larger than " +
                              std::to_string(maximumVocabularyBytes) + " bytes.");
    const std::string data = platform::FileIO::readRegularFile(url, static_cast<std::size_t>(maximumVocabularyBytes));
    // Parsing does not throw: invalid JSON yields a value that is neither an array nor an object,
    // so it reaches the error at the end.
    const nlohmann::json json = nlohmann::json::parse(data, nullptr, false);
    const auto allStrings = [&] {
        for (const auto& value : json)
            if (!value.is_string()) return false;
        return true;
    };
    TokenVocabulary vocabulary;
    if (json.is_array() && allStrings()) {
        std::int64_t id = 0;
        // Array entries get consecutive ids from 0.
        for (const auto& piece : json) vocabulary.emplace(id++, piece.get<std::string>());
    } else if (json.is_object() && allStrings()) {
        // Keys that do not parse as integers are skipped without error.
        for (const auto& [key, piece] : json.items())
            if (const auto id = platform::NumberText::parseInt(key)) vocabulary[*id] = piece.get<std::string>();
    } else {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    bundleLogger(layout).info("Loaded " + layout.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
                              " tokens from " + url.string());
    return vocabulary;
}

}  // namespace sonaric::detail

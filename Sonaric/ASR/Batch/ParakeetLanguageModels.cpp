#include "Sonaric/ASR/Batch/ParakeetLanguageModels.hpp"

#include <nlohmann/json.hpp>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASR/Batch/AsrModelsError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

namespace sonaric::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t maximumVocabularyBytes = 64LL * 1024 * 1024;

AppLogger bundleLogger(const ParakeetBundleSpec& spec) {
    return AppLogger(AppLogger::defaultSubsystem(), spec.loggerCategory);
}

ModelHub::LoadedModels fetch(const ParakeetBundleSpec& spec, const std::vector<std::string>& files,
                             const fs::path& modelsRoot, coreml::MLComputeUnits units,
                             const DownloadProgressHandler& progressHandler) {
    SystemInfo::logOnce(bundleLogger(spec));
    return ModelHub::loadModels(spec.repo, files, modelsRoot, units, std::nullopt, DownloadConfig::defaultConfig(),
                                progressHandler);
}

}  // namespace

std::string ParakeetBundleSpec::encoderFile(bool useInt8Encoder) const {
    if (offersInt8Encoder && !useInt8Encoder) return fp32EncoderFileName.value_or(encoderFileName);
    return encoderFileName;
}

fs::path parakeetBundleCacheDirectory(Repo repo) {
    return MLModelConfigurationUtils::defaultModelsDirectory(repo);
}

ParakeetBundleModels loadParakeetBundle(const ParakeetBundleSpec& spec, const fs::path& directory, bool useInt8Encoder,
                                        std::optional<coreml::MLModelConfiguration> configuration,
                                        const DownloadProgressHandler& progressHandler) {
    const AppLogger logger = bundleLogger(spec);
    logger.info("Loading " + spec.displayName + " models from: " + directory.string());
    ParakeetBundleModels bundle;
    if (configuration) {
        bundle.configuration = *configuration;
    } else {
        bundle.configuration.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        bundle.configuration.allowLowPrecisionAccumulationOnGPU = true;
    }
    const std::string encoderFile = spec.encoderFile(useInt8Encoder);
    std::vector<std::string> files{spec.preprocessorFileName, encoderFile, spec.decoderFileName};
    if (spec.jointFileName) files.push_back(*spec.jointFileName);
    const auto loaded = fetch(spec, files, directory.parent_path(), bundle.configuration.computeUnits, progressHandler);
    const auto take = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
        const auto found = loaded.find(name);
        return found == loaded.end() ? nullptr : found->second;
    };
    bundle.preprocessor = take(spec.preprocessorFileName);
    bundle.encoder = take(encoderFile);
    bundle.decoder = take(spec.decoderFileName);
    if (!bundle.preprocessor || !bundle.encoder || !bundle.decoder)
        throw AsrModelsError::loadingFailed("Failed to load " + spec.displayName +
                                            " models (preprocessor, encoder, or decoder missing)");
    if (spec.jointFileName) {
        bundle.joint = take(*spec.jointFileName);
        if (!bundle.joint) throw AsrModelsError::loadingFailed("Failed to load " + spec.displayName + " joint model");
    }
    const std::string precision = !spec.offersInt8Encoder ? "default" : useInt8Encoder ? "int8" : "fp32";
    logger.info("Loaded preprocessor, encoder (" + precision + "), decoder" + (bundle.joint ? ", and joint" : ""));
    bundle.vocabulary = loadParakeetVocabulary(spec, directory);
    logger.info("Successfully loaded " + spec.displayName + " models with " + std::to_string(bundle.vocabulary.size()) +
                " tokens");
    return bundle;
}

fs::path downloadParakeetBundle(const ParakeetBundleSpec& spec, std::optional<fs::path> directory, bool useInt8Encoder,
                                bool downloadBothEncoders, bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path folder = directory.value_or(parakeetBundleCacheDirectory(spec.repo));
    const AppLogger logger = bundleLogger(spec);
    logger.info("Preparing " + spec.displayName + " models at: " + folder.string());
    const fs::path modelsRoot = folder.parent_path();
    if (force) {
        // The files live in the repository's folder under the models root, whatever folder the
        // caller named: that folder is what a forced download starts afresh, and nothing else.
        const fs::path repositoryFolder = modelsRoot / std::string(folderName(spec.repo));
        if (platform::FileManager::itemExists(repositoryFolder)) platform::FileManager::removeItem(repositoryFolder);
    } else if (parakeetBundleExists(spec, folder)) {
        logger.info(spec.displayName + " models already present at: " + folder.string());
        return folder;
    }
    std::vector<std::string> files{spec.preprocessorFileName, spec.decoderFileName, spec.encoderFile(useInt8Encoder)};
    if (downloadBothEncoders && spec.offersInt8Encoder && spec.fp32EncoderFileName)
        files.push_back(useInt8Encoder ? *spec.fp32EncoderFileName : spec.encoderFileName);
    if (spec.jointFileName) files.push_back(*spec.jointFileName);
    fetch(spec, files, modelsRoot, coreml::MLComputeUnits::cpuAndNeuralEngine, progressHandler);
    logger.info("Successfully downloaded " + spec.displayName + " models");
    return folder;
}

bool parakeetBundleExists(const ParakeetBundleSpec& spec, const fs::path& directory) {
    const auto exists = [&](const std::string& name) { return platform::FileManager::itemExists(directory / name); };
    std::vector<std::string> files{spec.preprocessorFileName, spec.decoderFileName};
    if (spec.offersInt8Encoder && spec.fp32EncoderFileName) {
        if (!exists(spec.encoderFileName) && !exists(*spec.fp32EncoderFileName)) return false;
    } else {
        files.push_back(spec.encoderFileName);
    }
    if (spec.jointFileName) files.push_back(*spec.jointFileName);
    for (const auto& name : files)
        if (!exists(name)) return false;
    return exists(spec.vocabularyFileName);
}

TokenVocabulary loadParakeetVocabulary(const ParakeetBundleSpec& spec, const fs::path& directory) {
    const fs::path url = directory / spec.vocabularyFileName;
    if (!platform::FileManager::itemExists(url)) throw AsrModelsError::modelNotFound("vocab.json", url);
    const auto attributes = platform::FileManager::attributesOfItemIfExists(url);
    if (!attributes || attributes->type != fs::file_type::regular)
        throw platform::Error("The vocabulary at " + url.string() + " is not a regular file.");
    if (attributes->size && *attributes->size > maximumVocabularyBytes)
        throw platform::Error("The vocabulary at " + url.string() + " is larger than " +
                              std::to_string(maximumVocabularyBytes) + " bytes.");
    const std::string data = platform::FileIO::readFile(url);
    const nlohmann::json json = nlohmann::json::parse(data, nullptr, false);
    const auto allStrings = [&] {
        for (const auto& value : json)
            if (!value.is_string()) return false;
        return true;
    };
    TokenVocabulary vocabulary;
    if (json.is_array() && allStrings()) {
        std::int64_t id = 0;
        for (const auto& piece : json) vocabulary.emplace(id++, piece.get<std::string>());
    } else if (json.is_object() && allStrings()) {
        for (const auto& [key, piece] : json.items())
            if (const auto id = platform::NumberText::parseInt(key)) vocabulary[*id] = piece.get<std::string>();
    } else {
        throw AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
    }
    bundleLogger(spec).info("Loaded " + spec.displayName + " vocabulary with " + std::to_string(vocabulary.size()) +
                            " tokens from " + url.string());
    return vocabulary;
}

}  // namespace sonaric::detail

/*
 * Names, checks, downloads and loads the SenseVoice model set. requiredModelFiles gives the
 * preprocessor bundle, the precision's encoder bundle and the vocabulary file, and modelsExist,
 * download and downloadAndLoad hand that same set to the hub. load builds the set from one folder.
 * downloadAndLoad passes load to the hub's recovering loader as a closure over the folder and the
 * precision.
 */
#include "Sonaric/ASR/SenseVoice/SenseVoiceModels.hpp"

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/FamilyFolderDownload.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace names = ModelNames::SenseVoice;

namespace {

const AppLogger& senseVoiceModelsLogger() {
    static const AppLogger* instance = new AppLogger("SenseVoiceModels");
    return *instance;
}

}  // namespace

// Any value not matched, fp16 included, reaches the plain encoder name after the switch.
std::string_view SenseVoiceModels::encoderModelName(SenseVoiceEncoderPrecision precision) noexcept {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8:
            return names::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32:
            return names::encoderFp32;
        case SenseVoiceEncoderPrecision::fp16:
            break;
    }
    return names::encoder;
}

fs::path SenseVoiceModels::defaultFolder() {
    return defaultModelsRootDirectory() / std::string(folderName(Repo::senseVoiceSmall));
}

ModelNames::FileNameSet SenseVoiceModels::requiredModelFiles(SenseVoiceEncoderPrecision precision) {
    // The encoder is listed in its compiled ".mlmodelc" form, with its base name taken from
    // encoderModelName.
    return {std::string(names::preprocessorFile), std::string(encoderModelName(precision)) + ".mlmodelc",
            std::string(names::vocabularyFile)};
}

std::shared_ptr<coreml::MLModel> SenseVoiceModels::loadModel(std::string_view name, const fs::path& folder,
                                                             const coreml::MLModelConfiguration& configuration) {
    auto model = loadCompiledOrPackagedModel(folder, name, configuration);
    // A null result from the loader, meaning neither bundle form was found, becomes
    // processingFailed naming the model.
    if (!model) throw ASRError::processingFailed("SenseVoice model not found: " + std::string(name));
    return model;
}

SenseVoiceModels SenseVoiceModels::load(const fs::path& folder, SenseVoiceEncoderPrecision precision) {
    const auto cpuOnly = computeUnitsConfiguration(coreml::MLComputeUnits::cpuOnly);
    // fp32 may use all compute units; fp16 and int8 are limited to the CPU and the Neural Engine.
    const auto encoderUnits = computeUnitsConfiguration(precision == SenseVoiceEncoderPrecision::fp32
                                                            ? coreml::MLComputeUnits::all
                                                            : coreml::MLComputeUnits::cpuAndNeuralEngine);
    SenseVoiceModels models;
    models.preprocessor = loadModel(names::preprocessor, folder, cpuOnly);
    models.encoder = loadModel(encoderModelName(precision), folder, encoderUnits);
    models.vocabulary = loadVocabulary(folder);
    // The precision's raw value and the vocabulary size are logged once the whole set has loaded.
    senseVoiceModelsLogger().info("Loaded SenseVoice (encoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool SenseVoiceModels::modelsExist(const fs::path& folder, SenseVoiceEncoderPrecision precision) noexcept {
    try {
        return ModelHub::missingOrIncompleteFiles(requiredModelFiles(precision), folder).empty();
    } catch (...) {
        return false;
    }
}

fs::path SenseVoiceModels::download(SenseVoiceEncoderPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    return ModelHub::downloadFamilyFolder(Repo::senseVoiceSmall, requiredModelFiles(precision), rawValue(precision),
                                          force, progressHandler, senseVoiceModelsLogger(), "SenseVoice");
}

SenseVoiceModels SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = defaultModelsRootDirectory();
    // Built from the same `root` handed to the hub, so the folder that is loaded is the one under
    // the root the hub checks.
    const fs::path folder = root / std::string(folderName(Repo::senseVoiceSmall));
    return ModelHub::loadWithRecovery(Repo::senseVoiceSmall, root, requiredModelFiles(precision), rawValue(precision),
                                      DownloadConfig::defaultConfig(), progressHandler,
                                      [&folder, precision] { return load(folder, precision); });
}

}  // namespace sonaric

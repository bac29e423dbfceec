/*
 * Resolves the Paraformer file names for a precision and turns a folder holding them into a
 * ParaformerModels set. It also checks whether those files are present and downloads them into the
 * repository folder under the models root. load reads the four models in pipeline order, each with
 * its compute units, then the vocabulary, and logs the result; the first failure throws, so no
 * partial set is returned. downloadAndLoad hands load to the hub's recovering loader as a closure,
 * so the hub decides when load runs against the folder.
 */
#include "Sonaric/ASR/Paraformer/ParaformerModels.hpp"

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
namespace names = ModelNames::ParaformerZh;

namespace {

// Allocated on the first call and never destroyed, so every call returns the same logger and it
// stays usable until the process ends.
const AppLogger& paraformerModelsLogger() {
    static const AppLogger* instance = new AppLogger("ParaformerModels");
    return *instance;
}

// Only the int8 precision selects the int8 encoder; every other precision selects the default one.
// decoderName below follows the same rule.
std::string_view encoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? names::encoderInt8 : names::encoder;
}

std::string_view decoderName(ParaformerPrecision precision) {
    return precision == ParaformerPrecision::int8 ? names::decoderInt8 : names::decoder;
}

}  // namespace

fs::path ParaformerModels::defaultFolder() {
    return defaultModelsRootDirectory() / std::string(folderName(Repo::paraformerLargeZh));
}

ModelNames::FileNameSet ParaformerModels::requiredModelFiles(ParaformerPrecision precision) {
    // Encoder and decoder names get the ".mlmodelc" suffix here, so the presence check and the
    // download consider their compiled bundles. The other three entries are used as the catalogue
    // gives them.
    return {std::string(names::preprocessorFile), std::string(encoderName(precision)) + ".mlmodelc",
            std::string(names::cifAlphasFile), std::string(decoderName(precision)) + ".mlmodelc",
            std::string(names::vocabularyFile)};
}

std::shared_ptr<coreml::MLModel> ParaformerModels::loadModel(std::string_view name, const fs::path& folder,
                                                             const coreml::MLModelConfiguration& configuration) {
    auto model = loadCompiledOrPackagedModel(folder, name, configuration);
    // A missing model arrives as an empty pointer and becomes processingFailed naming it; errors
    // thrown by the loader itself pass through unchanged.
    if (!model) throw ASRError::processingFailed("Paraformer model not found: " + std::string(name));
    return model;
}

ParaformerModels ParaformerModels::load(const fs::path& folder, ParaformerPrecision precision) {
    const auto cpuOnly = computeUnitsConfiguration(coreml::MLComputeUnits::cpuOnly);
    // The preprocessor runs on the CPU only; the encoder, CIF-weight model and decoder may also
    // use the Neural Engine.
    const auto neuralEngine = computeUnitsConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
    ParaformerModels models;
    models.preprocessor = loadModel(names::preprocessor, folder, cpuOnly);
    models.encoder = loadModel(encoderName(precision), folder, neuralEngine);
    models.cifAlphas = loadModel(names::cifAlphas, folder, neuralEngine);
    models.decoder = loadModel(decoderName(precision), folder, neuralEngine);
    models.vocabulary = loadVocabulary(folder);
    paraformerModelsLogger().info("Loaded Paraformer (encoder/decoder: " + std::string(rawValue(precision)) +
                                  ", vocab: " + std::to_string(models.vocabulary.size()) + ")");
    return models;
}

bool ParaformerModels::modelsExist(const fs::path& folder, ParaformerPrecision precision) noexcept {
    try {
        // Any exception from the check, such as a filesystem error, is reported as false, which
        // keeps the function noexcept.
        return ModelHub::missingOrIncompleteFiles(requiredModelFiles(precision), folder).empty();
    } catch (...) {
        return false;
    }
}

fs::path ParaformerModels::download(ParaformerPrecision precision, bool force,
                                    const DownloadProgressHandler& progressHandler) {
    return ModelHub::downloadFamilyFolder(Repo::paraformerLargeZh, requiredModelFiles(precision), std::nullopt, force,
                                          progressHandler, paraformerModelsLogger(), "Paraformer");
}

ParaformerModels ParaformerModels::downloadAndLoad(ParaformerPrecision precision,
                                                   const DownloadProgressHandler& progressHandler) {
    const fs::path root = defaultModelsRootDirectory();
    const fs::path folder = root / std::string(folderName(Repo::paraformerLargeZh));
    // The closure holds a reference to the local folder, so it is valid only while this call is
    // running.
    return ModelHub::loadWithRecovery(Repo::paraformerLargeZh, root, requiredModelFiles(precision), std::nullopt,
                                      DownloadConfig::defaultConfig(), progressHandler,
                                      [&folder, precision] { return load(folder, precision); });
}

}  // namespace sonaric

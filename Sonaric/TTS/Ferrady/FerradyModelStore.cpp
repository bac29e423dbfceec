/*
 * Finds the variant's folder under the models root, downloads the repository when a required file
 * is missing, then loads the text model, the acoustic model and the vocabulary, storing each in
 * the shared fields under the mutex. loadIfNeeded is the only member that fills the fields.
 * models(), vocabulary() and hasModels() read them under the lock, and unload() clears all three.
 * Download, load and vocabulary failures become FerradyError cases; a cancelled download is
 * rethrown unchanged.
 */
#include "Sonaric/TTS/Ferrady/FerradyModelStore.hpp"

#include <exception>
#include <string>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/TTS/Ferrady/FerradyError.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace fs = std::filesystem;

FerradyModelStore::FerradyModelStore(FerradyVariant variant, std::optional<fs::path> directory,
                                     coreml::MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

fs::path FerradyModelStore::modelFolder() const {
    const fs::path root = directory_ ? *directory_ : defaultTtsModelsDirectory();
    return root / folderName(repo(variant_));
}

fs::path FerradyModelStore::ensureModelDirectory() const {
    const fs::path root = directory_ ? *directory_ : defaultTtsModelsDirectory();
    const fs::path folder = root / folderName(repo(variant_));
    // An empty list of missing files means no network use. The download targets the root, and the
    // folder is returned afterwards without checking its files again.
    if (ModelHub::missingFiles(ModelNames::Ferrady::requiredModels(), folder).empty()) return folder;
    logger_.info("Downloading Ferrady " + std::string(rawValue(variant_)) + " CoreML models from HuggingFace\u2026");
    try {
        ModelHub::download(repo(variant_), root);
    } catch (...) {
        auto error = std::current_exception();
        // Cancellation passes through as it is, so callers can tell it apart from a failure; every
        // other error becomes downloadFailed with its description.
        if (platform::isCancellation(error)) throw;
        throw FerradyError::downloadFailed(platform::describing(error));
    }
    return folder;
}

std::shared_ptr<coreml::MLModel> FerradyModelStore::loadModel(std::string_view name, const fs::path& folder) const {
    const fs::path url = folder / name;
    // Checking for the file first means a missing bundle reports modelFileNotFound instead of
    // corruptedModel.
    if (!platform::FileManager::itemExists(url)) throw FerradyError::modelFileNotFound(std::string(name));
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits_;
    try {
        return coreml::MLModel::load(url, configuration);
    } catch (...) {
        throw FerradyError::corruptedModel(std::string(name), platform::describing(std::current_exception()));
    }
}

void FerradyModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before any disk or network work. With both models present but no
        // vocabulary, all three are loaded again.
        if (textModel_ && acousticModel_ && vocab_) return;
    }
    if (computeUnits_ != coreml::MLComputeUnits::cpuOnly && computeUnits_ != coreml::MLComputeUnits::cpuAndNeuralEngine)
        throw FerradyError::unsupportedComputeUnits(std::string(coreml::name(computeUnits_).value_or("unknown")));

    const fs::path folder = ensureModelDirectory();
    auto text = loadModel(ModelNames::Ferrady::textFile, folder);
    {
        std::lock_guard lock(mutex_);
        // The text model is stored before the acoustic one is loaded. If a later step throws,
        // textModel_ stays set while hasModels() and models() still report nothing usable.
        textModel_ = text;
    }
    auto acoustic = loadModel(ModelNames::Ferrady::acousticFile, folder);
    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        // Any failure here, whether the file is absent or fails to parse, is reported as
        // modelFileNotFound with the file name and the reason.
        vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(folder / ModelNames::Ferrady::vocabFile));
    } catch (...) {
        throw FerradyError::modelFileNotFound(std::string(ModelNames::Ferrady::vocabFile) + ": " +
                                              platform::localizedDescription(std::current_exception()));
    }
    {
        std::lock_guard lock(mutex_);
        acousticModel_ = std::move(acoustic);
        vocab_ = std::move(vocab);
    }
    logger_.info("Ferrady " + std::string(rawValue(variant_)) + " loaded from " + folder.string() + " (" +
                 std::string(*coreml::name(computeUnits_)) + ")");
}

FerradyModelStore::Models FerradyModelStore::models() const {
    std::lock_guard lock(mutex_);
    // The vocabulary is not required here, so models() succeeds wherever hasModels() is true.
    if (!textModel_ || !acousticModel_) throw FerradyError::notInitialized();
    return {textModel_, acousticModel_};
}

std::shared_ptr<const KokoroAneVocab> FerradyModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw FerradyError::notInitialized();
    return vocab_;
}

bool FerradyModelStore::hasModels() const {
    std::lock_guard lock(mutex_);
    return textModel_ && acousticModel_;
}

void FerradyModelStore::unload() {
    std::lock_guard lock(mutex_);
    textModel_.reset();
    acousticModel_.reset();
    vocab_.reset();
}

}  // namespace sonaric

/*
 * Loads the speech recogniser from the installed models into an AsrManager, releases it again, and
 * binds both to the resident holder the service keeps. The holder calls the loader when it needs a
 * recogniser and the cleanup when it unloads one.
 */
#include "HalvaneSpeech/ResidentRecognizer.hpp"

#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASR/Batch/AsrModels.hpp"

namespace halvane::speech {

sonaric::ASRConfig recognizerConfig() {
    return sonaric::ASRConfig(16000, sonaric::TdtConfig::defaultConfig(), 1024, 1, true, 480000, std::nullopt, false,
                              true, 1.5);
}

std::shared_ptr<sonaric::AsrManager> loadRecognizer(const std::filesystem::path& modelsDirectory) {
    if (!installed(modelsDirectory)) throw OfflineSpeechError::unavailable();
    std::optional<sonaric::AsrModels> models =
        sonaric::AsrModels::load(recognizerFolder(modelsDirectory), std::nullopt, sonaric::AsrModelVersion::zarin,
                                 sonaric::ParakeetEncoderPrecision::int8, std::nullopt, nullptr);
    // Checks for cancellation before the manager is built. Nothing has been loaded into a manager
    // at this point.
    platform::Task<>::checkCancellation();
    auto manager = std::make_shared<sonaric::AsrManager>(recognizerConfig());
    // If loading fails or is cancelled, the manager is cleaned up before the error is rethrown, so
    // no half-loaded recogniser remains.
    try {
        manager->loadModels(*models);
        platform::Task<>::checkCancellation();
    } catch (...) {
        manager->cleanup();
        throw;
    }
    return manager;
}

void cleanupRecognizer(const std::shared_ptr<sonaric::AsrManager>& manager) noexcept {
    if (manager) manager->cleanup();
}

std::shared_ptr<ResidentRecognizer> makeResidentRecognizer() {
    // The models directory is looked up again on every load.
    return std::make_shared<ResidentRecognizer>([] { return loadRecognizer(modelsDirectory()); }, cleanupRecognizer);
}

}  // namespace halvane::speech

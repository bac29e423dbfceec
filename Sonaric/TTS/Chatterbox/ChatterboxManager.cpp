/*
 * Holds the Chatterbox Multilingual models behind a loader and synthesizes with them, loading on
 * first use if initialize has not run. Each synthesize call wraps the current models in a
 * synthesizer, logs a summary and returns the samples at the fixed Chatterbox rate.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxManager.hpp"

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxConstants.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace {

const AppLogger& chatterboxManagerLogger() {
    static const AppLogger shared("ChatterboxManager");
    return shared;
}

}  // namespace

ChatterboxManager::ChatterboxManager()
    : ChatterboxManager([](const DownloadProgressHandler& handler) {
          return ChatterboxModels::downloadAndLoad(std::nullopt, handler);
      }) {}

ChatterboxManager::ChatterboxManager(Loader loader) : models_(std::move(loader)) {}

bool ChatterboxManager::isLoaded() const {
    return models_.isLoaded();
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    bool loaded = false;
    // The ready message is logged only when load returns true.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { loaded = models_.load(progressHandler); });
    if (loaded) chatterboxManagerLogger().info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       const ChatterboxSynthesisParameters& parameters) {
    auto models = models_.current();
    // When no models are current, initialize runs without a progress handler and the models are
    // fetched again.
    if (!models) {
        initialize();
        models = models_.current();
    }
    const ChatterboxSynthesizer synthesizer{*models};
    auto result = synthesizer.synthesize(text, language, parameters);
    chatterboxManagerLogger().info(summary(result));
    return Audio{std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::summary(const ChatterboxSynthesizer::Result& result) {
    return chatterboxSynthesisSummary(result);
}

}  // namespace sonaric

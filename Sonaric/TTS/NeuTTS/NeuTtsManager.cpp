/*
 * Loads the NeuTTS models once per manager and runs syntheses with them, logging a timing summary
 * after each. initialize checks and stores the models under the mutex but loads outside it, so
 * concurrent callers can both load. synthesize initialises first, then builds a synthesizer from
 * the copy that models() returns.
 */
#include "Sonaric/TTS/NeuTTS/NeuTtsManager.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace {

const AppLogger& neuTtsManagerLogger() {
    static const AppLogger instance("NeuTtsManager");
    return instance;
}

// A whole number of milliseconds, the fraction dropped.
std::string wholeMilliseconds(double seconds) {
    const double milliseconds = std::trunc(seconds * 1000.0);
    // Negative, non-finite or huge values are formatted as fixed text, because the integer cast
    // below could not hold them. For 0.0427 s the result is "42".
    if (!(milliseconds >= 0.0 && milliseconds < 9.2e18)) return platform::NumberText::fixed(milliseconds, 0);
    return std::to_string(static_cast<std::int64_t>(milliseconds));
}

}  // namespace

std::optional<NeuTtsModels> NeuTtsManager::models() const {
    std::lock_guard lock(mutex_);
    return models_;
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // The lock is released before loading, so a slow download never blocks models() or other
        // callers.
        if (models_) return;
    }
    std::optional<NeuTtsModels> loaded;
    // If the load throws, models_ is never assigned and the manager stays without models.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure(
        [&] { loaded = NeuTtsModels::load(std::nullopt, progressHandler); });
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
    }
    neuTtsManagerLogger().info("NeuTTS-Wenlo models ready");
}

std::string NeuTtsManager::summary(const NeuTtsSynthesizer::Result& result) {
    const double seconds =
        static_cast<double>(result.samples.size()) / static_cast<double>(NeuTtsConstants::sampleRate);
    // The max with 1 avoids a division by zero when no tokens were generated. A 2.5 s decode over
    // 500 tokens gives 5.00 ms/token.
    const double perToken =
        result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(result.generatedTokenCount, 1));
    return "Synthesized " + platform::NumberText::fixed(seconds, 1) + "s (" + std::to_string(result.codeCount) +
           " codes): prefill " + wholeMilliseconds(result.prefillSeconds) + "ms, decode " +
           platform::NumberText::fixed(perToken, 2) + "ms/token, codec " + wholeMilliseconds(result.codecSeconds) +
           "ms";
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker,
                                               std::string_view emotion, float temperature, std::int64_t topK,
                                               std::uint64_t seed) {
    initialize();
    // initialize either stored models or threw, so models() holds a value here.
    const NeuTtsSynthesizer synthesizer{*models()};
    auto result = synthesizer.synthesize(text, speaker, emotion, temperature, topK, seed);
    neuTtsManagerLogger().info(summary(result));
    return Audio{std::move(result.samples), NeuTtsConstants::sampleRate};
}

}  // namespace sonaric

#include "Sonaric/TTS/Chatterbox/ChatterboxManager.hpp"

#include <algorithm>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger shared("ChatterboxManager");
    return shared;
}

std::string wholeMilliseconds(double seconds) {
    return std::to_string(static_cast<std::int64_t>(seconds * 1000.0));
}

}  // namespace

ChatterboxManager::ChatterboxManager()
    : ChatterboxManager([](const DownloadProgressHandler& handler) {
          return ChatterboxModels::downloadAndLoad(std::nullopt, handler);
      }) {}

ChatterboxManager::ChatterboxManager(Loader loader) : loader_(std::move(loader)) {}

bool ChatterboxManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (isLoaded()) return;
    auto loaded = std::make_shared<const ChatterboxModels>(loader_(progressHandler));
    {
        std::lock_guard lock(mutex_);
        models_ = std::move(loaded);
    }
    logger().info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       const ChatterboxSynthesisParameters& parameters) {
    std::shared_ptr<const ChatterboxModels> models;
    {
        std::lock_guard lock(mutex_);
        models = models_;
    }
    if (!models) {
        initialize();
        std::lock_guard lock(mutex_);
        models = models_;
    }
    const ChatterboxSynthesizer synthesizer{*models};
    auto result = synthesizer.synthesize(text, language, parameters);
    logger().info(summary(result));
    return Audio{std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::summary(const ChatterboxSynthesizer::Result& result) {
    using platform::NumberText::fixed;
    const double seconds = static_cast<double>(result.samples.size()) / 24000.0;
    const double perToken =
        result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(result.decodeSteps, 1));
    return "Synthesized " + fixed(seconds, 2) + "s (" + std::to_string(result.speechTokenCount) + " tokens): prefill " +
           wholeMilliseconds(result.prefillSeconds) + "ms, decode " + fixed(perToken, 1) + "ms/token, flow " +
           wholeMilliseconds(result.flowSeconds) + "ms, vocoder " + wholeMilliseconds(result.vocoderSeconds) + "ms";
}

}  // namespace sonaric

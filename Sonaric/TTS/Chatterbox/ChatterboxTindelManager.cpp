/*
 * Keeps a Chatterbox Tindel model set in a lazily loaded slot. The constructors only store a
 * loader, and initialize runs it. synthesize loads on demand, then hands the current set to a new
 * ChatterboxTindelSynthesizer and pairs its samples with the 24 kHz rate.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelManager.hpp"

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

namespace sonaric {

namespace {

const AppLogger& chatterboxTindelManagerLogger() {
    // A function-local static, constructed once on first use.
    static const AppLogger shared("ChatterboxTindelManager");
    return shared;
}

}  // namespace

ChatterboxTindelManager::ChatterboxTindelManager(ChatterboxTindelOutputCapacity outputCapacity)
    : ChatterboxTindelManager(outputCapacity, [outputCapacity](const DownloadProgressHandler& handler) {
          return ChatterboxTindelModels::downloadAndLoad(std::nullopt, outputCapacity, handler);
      }) {}

ChatterboxTindelManager::ChatterboxTindelManager(ChatterboxTindelOutputCapacity outputCapacity, Loader loader)
    : outputCapacity_(outputCapacity), models_(std::move(loader)) {}

void ChatterboxTindelManager::initialize(const DownloadProgressHandler& progressHandler) {
    bool loaded = false;
    // The ready line is logged only when load reports true.
    TtsCacheDirectory::withoutEmptyFoldersOnFailure([&] { loaded = models_.load(progressHandler); });
    if (loaded)
        chatterboxTindelManagerLogger().info("Chatterbox Tindel models ready (" +
                                             std::string(rawValue(outputCapacity_)) + " capacity)");
}

ChatterboxTindelManager::Audio ChatterboxTindelManager::synthesize(
    std::string_view text, std::uint64_t seed, const ChatterboxTindelSamplingParameters& parameters) {
    auto models = models_.current();
    if (!models) {
        // Errors from initialize propagate, so models is read again only after a load that did not
        // throw.
        initialize();
        models = models_.current();
    }
    const ChatterboxTindelSynthesizer synthesizer{*models};
    auto result = synthesizer.synthesize(text, seed, parameters);
    chatterboxTindelManagerLogger().info(chatterboxSynthesisSummary(result));
    return Audio{std::move(result.samples), ChatterboxTindelConstants::sampleRate};
}

}  // namespace sonaric

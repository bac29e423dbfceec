// The v3 branch of the model store: the load body of a version-v3 store and synthesis through its
// bucketed pipeline.

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Pipeline.hpp"

namespace sonaric {

namespace fs = std::filesystem;

// All three checks run before any asset is prepared, so an unsupported OS, variant or compute-unit
// setting fails without downloading.
void KokoroAneModelStore::loadBodyV3() {
    if (!platform::ProcessInfo::isOperatingSystemAtLeast(15, 0, 0))
        throw KokoroAneError::inputProcessingFailed("ANE-v3 requires macOS 15 / iOS 18 or newer");
    KokoroAneV3Assets::requireSupported(variant_);
    // Only these two settings are accepted; any other is refused rather than mapped onto the v3
    // routing.
    if (computeUnits_ != KokoroAneComputeUnits::defaultUnits() && computeUnits_ != KokoroAneComputeUnits::aneTailGpu())
        throw KokoroAneError::inputProcessingFailed(
            "ANE-v3 uses its validated hybrid ANE/GPU routing; use default compute units");

    // The vocabulary, the default voice pack and the pipeline are all built before the lock is
    // taken. An exception at any point leaves every store field as it was.
    const fs::path root = KokoroAneV3Assets::prepare(variant_, directory_);
    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(root / "vocab.json"));
    const std::string voice(defaultVoice(variant_));
    auto pack = std::make_shared<const KokoroAneVoicePack>(
        KokoroAneVoicePack::load(KokoroAneV3Assets::voiceURL(voice, variant_, root)));
    auto pipeline = std::make_shared<KokoroAneV3Pipeline>(root / "base", root / "fast", root / "decoder");

    // Checked under the lock that cleanup() takes to cancel, so a cancelled load never commits.
    std::lock_guard lock(mutex_);
    if (platform::Task<>::isCancelled()) throw platform::CancellationError();
    v3Pipeline_ = std::move(pipeline);
    vocab_ = std::move(vocab);
    // Only the default voice is added; other entries already in voicePacks_ stay.
    voicePacks_[voice] = std::move(pack);
    repoDirectory_ = root;
}

// The pipeline pointer is copied under the lock and the pipeline runs unlocked. The local
// shared_ptr keeps it alive if a reload or cleanup replaces v3Pipeline_ in the meantime.
KokoroAneSynthesisResult KokoroAneModelStore::synthesizeV3(std::span<const std::int32_t> inputIds,
                                                           std::span<const float> styleS,
                                                           std::span<const float> styleTimbre, float speed) {
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    {
        std::lock_guard lock(mutex_);
        pipeline = v3Pipeline_;
    }
    if (!pipeline) throw KokoroAneError::modelNotLoaded("ANE-v3");
    // Timbre comes first: with a timbre values and b S values, the vector has a+b entries and the
    // timbre fills [0, a).
    std::vector<float> style(styleTimbre.begin(), styleTimbre.end());
    style.insert(style.end(), styleS.begin(), styleS.end());
    const KokoroAneV3Output output = pipeline->synthesize(inputIds, style, speed);

    // A stage the output did not report reads as 0.0.
    const auto timing = [&](const std::string& key) {
        const auto it = output.timings.find(key);
        return it == output.timings.end() ? 0.0 : it->second;
    };
    KokoroAneStageTimings timings;
    // Every key named "Albert" or starting "Albert_" is summed: "Albert"=3 and "Albert_1"=2 give
    // 5, while "AlbertX" counts nowhere. Every "Decoder_" key is summed likewise.
    for (const auto& [key, milliseconds] : output.timings) {
        if (key == "Albert" || key.starts_with("Albert_")) timings.albert += milliseconds;
        if (key.starts_with("Decoder_")) timings.decoder += milliseconds;
    }
    timings.postAlbert = timing("PostAlbert");
    timings.alignment = timing("Alignment");
    timings.prosody = timing("Prosody");
    timings.noise = timing("Noise");
    timings.vocoder = timing("Vocoder");
    timings.tail = timing("Tail");
    timings.nativeSource = timing("NativeSource");
    timings.generator = timing("SourceGenerator");

    KokoroAneSynthesisResult result;
    result.samples = output.samples;
    // Fixed at 24000 Hz, not taken from the pipeline output.
    result.sampleRate = 24000;
    result.encoderTokens = static_cast<std::int64_t>(inputIds.size());
    result.acousticFrames = output.acousticFrames;
    result.inputIds.assign(inputIds.begin(), inputIds.end());
    result.predictedDurations = output.predictedDurations;
    result.timings = timings;
    result.usedFastVocoder = output.usedFastVocoder;
    return result;
}

}  // namespace sonaric

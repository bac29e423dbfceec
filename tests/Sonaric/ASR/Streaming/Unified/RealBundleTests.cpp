// A tiny real release of the unified family (tests/Support/UnifiedRelease), served by the fake hub,
// installed and loaded through the hub and run through the executor: every live preset transcribes
// generated speech, and the transcript and its timings do not depend on how the audio is split into
// buffers or when it is processed.

#include <gtest/gtest.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/Streaming/Tokenizer.hpp"
#include "Sonaric/ASR/Streaming/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/UnifiedRelease/TinyUnifiedRelease.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

// Noise bursts between silences.
std::vector<float> speech(const std::vector<std::pair<double, bool>>& pieces, std::uint32_t seed) {
    return testing::noiseBursts(pieces, seed);
}

struct Transcript {
    std::string text;
    std::vector<TokenTiming> timings;
    std::vector<std::string> partials;
};

// Streams `audio` in buffers of the given sizes (cycled), processing after every `processEvery`-th.
Transcript run(StreamingUnifiedAsrManager& asr, const std::vector<float>& audio, std::vector<std::size_t> sizes,
               std::size_t processEvery) {
    // Resetting first lets one loaded manager run many splits. The callback collects every partial
    // into this run's transcript.
    asr.reset();
    Transcript out;
    asr.setPartialTranscriptCallback([&](const std::string& text) { out.partials.push_back(text); });
    std::size_t at = 0, n = 0;
    while (at < audio.size()) {
        // Buffer sizes cycle through `sizes` (which must not be empty), and the last buffer is
        // clipped to what remains. With {3'000} and 1'000, the audio ends before the 1,000th
        // buffer, so everything is processed inside finish.
        const std::size_t size = std::min(sizes[n % sizes.size()], audio.size() - at);
        asr.appendSamples(std::span<const float>(audio).subspan(at, size));
        at += size;
        if (++n % processEvery == 0) asr.processBufferedAudio();
    }
    out.text = asr.finish();
    out.timings = asr.consumeTokenTimings();
    return out;
}

class UnifiedRealBundleTest : public repotest::RepositoryTest {
protected:
    // Writes the tiny release into a staging folder and serves it as the unified repository at its
    // remote path and revision.
    void publish() {
        const fs::path staging = directory / "staging";
        unifiedtest::writeRelease(staging);
        const Repo repo = Repo::parakeetUnified;
        hub->addRepository(asrtest::publishFolder(staging, std::string(remotePath(repo)), std::string(revision(repo))));
    }
    // Where the hub installs the unified models under `directory`.
    fs::path bundle() const { return directory / "models" / "parakeet-unified-en-0.6b"; }
};

TEST_F(UnifiedRealBundleTest, EveryLivePresetInstallsFromTheHubAndTranscribesHoweverTheAudioIsSplit) {
    publish();
    // Alternating silences and noise bursts (true marks a burst), with a fixed seed so every
    // preset hears the same audio.
    const auto audio = speech({{0.4, false},
                               {1.3, true},
                               {0.9, false},
                               {0.7, true},
                               {1.2, false},
                               {2.1, true},
                               {0.3, false},
                               {0.8, true},
                               {0.6, false}},
                              17);
    // Four chunk/right-context presets. Each downloads its own streaming encoder folder, named by
    // its context suffix.
    for (const auto& [chunk, right] : {std::pair{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
        const auto config = UnifiedConfig::withContext(chunk, right);
        SCOPED_TRACE(config.contextSuffix());
        StreamingUnifiedAsrManager asr(std::nullopt, config, UnifiedEncoderPrecision::int8);
        asr.loadModels(directory / "models", std::nullopt);
        EXPECT_TRUE(fs::is_directory(bundle() / ModelNames::ParakeetUnified::streamingEncoderFile(
                                                    UnifiedEncoderPrecision::int8, config.contextSuffix())));
        EXPECT_TRUE(
            logged("Loading Parakeet Unified CoreML models from " + bundle().string() + "...", "UnifiedStreaming"));
        EXPECT_TRUE(logged("Parakeet Unified models loaded (latency " + std::to_string(config.latencyMs()) + "ms).",
                           "UnifiedStreaming"));

        // A single buffer processed once gives the reference that every split must match.
        const auto whole = run(asr, audio, {audio.size()}, 1);
        ASSERT_FALSE(whole.timings.empty());
        EXPECT_FALSE(whole.text.empty());
        EXPECT_EQ(whole.text.front() == ' ' || whole.text.back() == ' ', false);
        for (const auto& timing : whole.timings) {
            EXPECT_EQ(timing.confidence, unifiedtest::tokenProbability);
            // No token may end more than one 0.08 s frame past the audio's length at 16 kHz.
            EXPECT_LE(timing.endTime, static_cast<double>(audio.size()) / 16000.0 + 0.08);
        }
        for (const auto& [sizes, every] : std::vector<std::pair<std::vector<std::size_t>, std::size_t>>{
                 {{1'600}, 1}, {{777, 5'003, 12'345, 1}, 2}, {{3'000}, 1'000}}) {
            SCOPED_TRACE(sizes.front());
            const auto split = run(asr, audio, sizes, every);
            EXPECT_EQ(split.text, whole.text);
            EXPECT_EQ(split.timings, whole.timings);
            // The last partial, if any came, must equal the final text.
            EXPECT_EQ(split.partials.empty() ? "" : split.partials.back(), whole.text);
        }
    }
    // The live presets download no offline encoder.
    EXPECT_FALSE(fs::exists(bundle() / std::string(ModelNames::ParakeetUnified::offlineEncoderInt8File)));
}

TEST_F(UnifiedRealBundleTest, EncoderComputeUnitsAndPrecisions) {
    publish();
    coreml::MLModelConfiguration all;
    // The same "all" request is given once to the constructor and once to loadModels.
    all.computeUnits = coreml::MLComputeUnits::all;
    {
        SCOPED_TRACE("int8 asked for all compute units loads for CPU and Neural Engine");
        StreamingUnifiedAsrManager asr(all, UnifiedConfig::withContext(2, 2), UnifiedEncoderPrecision::int8);
        asr.loadModels(directory / "models", std::nullopt);
        EXPECT_EQ(asr.mlConfiguration().computeUnits, coreml::MLComputeUnits::all);
        const auto models = asr.loadedModels();
        // For int8, "all" is narrowed to CPU and Neural Engine for the encoder. The decoder and
        // joint run on CPU only, while the manager still reports "all".
        EXPECT_EQ(models.encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.jointDecision->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    }
    {
        SCOPED_TRACE("fp16 arrives through its own hub variant and keeps the configuration");
        StreamingUnifiedAsrManager asr(std::nullopt, UnifiedConfig::withContext(2, 2), UnifiedEncoderPrecision::fp16);
        asr.loadModels(directory / "models", all);
        EXPECT_EQ(asr.mlConfiguration().computeUnits, coreml::MLComputeUnits::all);
        // For fp16, the encoder keeps the requested units and comes from its own folder.
        EXPECT_EQ(asr.loadedModels().encoder->configuration().computeUnits, coreml::MLComputeUnits::all);
        EXPECT_TRUE(fs::is_directory(bundle() / "parakeet_unified_encoder_streaming_70_2_2.mlmodelc"));
        asr.appendSamples(speech({{1.0, true}, {0.5, false}}, 3));
        EXPECT_FALSE(asr.finish().empty());
    }
}

TEST_F(UnifiedRealBundleTest, AnEncoderThatFailsToLoad) {
    publish();
    // Offline mode with nothing installed lets the hub's DownloadError pass through.
    ModelHub::setOfflineMode(true);
    // Offline with nothing installed: the hub's refusal, unchanged.
    StreamingUnifiedAsrManager offline(std::nullopt, UnifiedConfig{}, UnifiedEncoderPrecision::int8);
    EXPECT_THROW(offline.loadModels(directory / "models", std::nullopt), DownloadError);
    ModelHub::setOfflineMode(false);

    const fs::path folder = directory / "local";
    unifiedtest::writeRelease(folder);
    for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
        SCOPED_TRACE(std::string(rawValue(precision)));
        // The log is cleared so each precision's check sees only its own messages.
        log->clear();
        const auto config = UnifiedConfig::withContext(7, 1);
        // A corrupt model program in the local release makes that precision's encoder fail to
        // load.
        writeFile(
            folder / ModelNames::ParakeetUnified::streamingEncoderFile(precision, config.contextSuffix()) / "model.mil",
            "not a program");
        StreamingUnifiedAsrManager asr(std::nullopt, config, precision);
        EXPECT_ANY_THROW(asr.loadModels(folder));
        const bool explained = loggedContaining(
            "int8 unified encoder failed to load. On some A-series chips (A16 verified) it cannot "
            "build an execution plan on any compute unit even from an intact download — retry with "
            "encoderPrecision: .fp16. Underlying error: ",
            "UnifiedStreaming");
        // Only the int8 failure adds the retry-with-fp16 explanation.
        EXPECT_EQ(explained, precision == UnifiedEncoderPrecision::int8);
        // After a failed load, processing is refused with an ASRError.
        EXPECT_THROW(asr.processBufferedAudio(), ASRError);
    }
}

}  // namespace
}  // namespace sonaric

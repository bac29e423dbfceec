// The recogniser's life: construction, loading over models in memory, the encoder probe, the
// audio intake, finishing, reset and clean-up, with scripted models (ScriptedNemotron.hpp).

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Nemotron/ScriptedNemotron.hpp"

namespace sonaric {
namespace {

using nemotest::blank;
using nemotest::oneHot;
using nemotest::Scripted;
using nemotest::Step;

using nemotest::chunkSamples;
using nemotest::Rig;
using nemotest::tone;

// One token at frame 0 of every chunk: chunk n answers n mod 15 + 1.
Scripted::Rule tokenPerChunk() {
    // The rule sees one decoding step. It emits the chunk's token only at frame 0 and only while
    // the last token differs from it, so each chunk yields exactly one token before blank. For
    // example, chunk 0 gives id 1 ("w1") and chunk 16 gives id 2.
    return [](const Step& s) {
        const std::int64_t id = s.chunk % 15 + 1;
        return oneHot(s.frame == 0 && s.lastToken != id ? id : blank);
    };
}

Scripted withTokenPerChunk() {
    Scripted s;
    s.rule = tokenPerChunk();
    return s;
}

// True only when an ASRError of the expected case is thrown. No throw gives false, and exceptions
// of other types propagate to fail the test.
bool isCase(const std::function<void()>& call, ASRError::Case expected) {
    try {
        call();
    } catch (const ASRError& e) {
        return e.errorCase() == expected;
    }
    return false;
}

TEST(NemotronRecogniser, StartsWithTheLongestLayoutAndNoModels) {
    // The requested chunk size is stored, but until models load the configuration and display name
    // stay the constructed 2240 ms layout.
    StreamingNemotronAsrManager asr(std::nullopt, NemotronChunkSize::ms560);
    EXPECT_EQ(asr.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(asr.config(), NemotronStreamingConfig{});
    EXPECT_EQ(asr.requestedChunkSize(), NemotronChunkSize::ms560);
    EXPECT_EQ(asr.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(asr.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(asr.processedChunks(), 0);
    EXPECT_EQ(asr.absoluteFrameBase(), 0);
    // The last token starts at 1024, the blank index of that layout.
    EXPECT_EQ(asr.lastToken(), 1024);
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);
    EXPECT_EQ(asr.getPartialTranscript(), "");
    EXPECT_TRUE(asr.getTokenTimings().empty());
    EXPECT_FALSE(StreamingNemotronAsrManager().requestedChunkSize());

    coreml::MLModelConfiguration cpu;
    cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
    EXPECT_EQ(StreamingNemotronAsrManager(cpu).mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
}

// Buffering needs no models, but every stream operation throws notInitialized until a load
// succeeds.
TEST(NemotronRecogniser, StreamOperationsNeedModelsButBufferingDoesNot) {
    StreamingNemotronAsrManager asr;
    asr.appendSamples(tone(1000));
    EXPECT_EQ(asr.bufferedSampleCount(), 1000u);
    EXPECT_TRUE(isCase([&] { asr.processBufferedAudio(); }, ASRError::Case::notInitialized));
    EXPECT_TRUE(isCase([&] { asr.finish(); }, ASRError::Case::notInitialized));
    EXPECT_TRUE(isCase([&] { asr.probeEncoderOutput(); }, ASRError::Case::notInitialized));
    auto buffer = platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(16000, 1), 160);
    buffer->setFrameLength(160);
    EXPECT_TRUE(isCase([&] { asr.process(*buffer); }, ASRError::Case::notInitialized));
    // process checks for models before appending, so the refused buffer adds nothing; appendAudio
    // adds its 160 frames unconditionally.
    EXPECT_EQ(asr.bufferedSampleCount(), 1000u);  // the check comes before the append
    asr.appendAudio(*buffer);
    EXPECT_EQ(asr.bufferedSampleCount(), 1160u);
    asr.reset();
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);

    Scripted s;
    auto models = s.models();
    // A missing joint model counts as not initialized. An invalid configuration fails validation
    // with processingFailed and leaves the stored configuration untouched.
    models.joint = nullptr;
    EXPECT_TRUE(isCase([&] { asr.loadModels(models); }, ASRError::Case::notInitialized));
    auto broken = nemotest::smallConfig();
    broken.decoderLayers = 0;
    EXPECT_TRUE(isCase([&] { asr.loadModels(s.models(), broken); }, ASRError::Case::processingFailed));
    EXPECT_EQ(asr.config(), NemotronStreamingConfig{});
}

TEST(NemotronRecogniser, RunsWholeChunksAndPadsTheTailAtFinish) {
    Scripted s;
    auto config = nemotest::smallConfig();
    config.chunkMelFrames = 224;
    config.chunkMs = 2240;
    config.totalMelFrames = 233;
    StreamingNemotronAsrManager asr;
    auto models = s.models();
    models.encoder = s.encoder(config);
    // With 224-frame chunks a chunk is 35840 samples. 80000 samples give two whole chunks (71680)
    // and leave 8320 buffered.
    asr.loadModels(models, config);
    EXPECT_EQ(asr.displayName(), "Nemotron 0.6B (2240ms)");
    s.log->encoderCalls.clear();

    const auto audio = tone(80000);
    asr.appendSamples(audio);
    asr.processBufferedAudio();
    EXPECT_EQ(asr.processedChunks(), 2);
    EXPECT_EQ(asr.bufferedSampleCount(), 8320u);
    EXPECT_EQ(asr.process(*platform::AudioPCMBuffer::make(*platform::AudioFormat::standard(16000, 1), 16)), "");

    EXPECT_EQ(asr.finish(), "");
    EXPECT_EQ(asr.processedChunks(), 3);
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);
    ASSERT_EQ(s.log->encoderCalls.size(), 3u);
    // The tail: the last 8,320 samples and 27,520 zeros.
    std::vector<float> tail(audio.end() - 8320, audio.end());
    // Finish pads the 8320-sample tail with 27520 zeros to a full chunk. The encoder input is laid
    // out per band in rows of 233: the 9 cache slots come first, then the chunk's 224 frames, so
    // the extractor's 225th frame is dropped.
    tail.resize(35840, 0.0f);
    const auto mel = NemotronMelExtractor::make(128).melFeatureArray(tail)->floatValues();
    const auto& input = s.log->encoderCalls[2].mel;
    for (std::int64_t m : {0, 100})
        for (std::int64_t f : {0, 100, 223})
            EXPECT_EQ(input[static_cast<std::size_t>(m * 233 + 9 + f)], mel[static_cast<std::size_t>(m * 225 + f)]);

    // Nothing buffered: finish runs no step.
    EXPECT_EQ(asr.finish(), "");
    // A second finish with an empty buffer runs no encoder step and returns an empty string.
    EXPECT_EQ(asr.processedChunks(), 3);
}

TEST(NemotronRecogniser, FinishEndsTheUtteranceAndTheStreamGoesOn) {
    // The rig runs 560 ms chunks, so each chunk advances token start times by 0.56 s.
    Rig rig{withTokenPerChunk()};
    auto& asr = *rig.asr;
    auto& s = rig.s;
    s.log->encoderCalls.clear();
    asr.appendSamples(tone(2 * chunkSamples + 100));
    asr.processBufferedAudio();
    EXPECT_EQ(asr.getPartialTranscript(), "w1 w2");

    // The 100-sample tail is padded at finish and produces the third token at 2 × 0.56 = 1.12 s.
    // Finish then clears the partial transcript and the timings.
    const auto [text, timings] = asr.finishWithTokenTimings();
    EXPECT_EQ(text, "w1 w2 w3");
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 0.56);
    EXPECT_DOUBLE_EQ(timings[2].startTime, 1.12);
    EXPECT_EQ(asr.getPartialTranscript(), "");
    EXPECT_TRUE(asr.getTokenTimings().empty());

    // The next utterance continues the stream: caches, frames and the last token carry on.
    asr.appendSamples(tone(chunkSamples));
    // Encoder caches, frame base and last token survive finish. The fourth chunk's token is 3 % 15
    // + 1 = 4, and it starts at 3 × 0.56 = 1.68 s.
    asr.processBufferedAudio();
    EXPECT_EQ(s.log->encoderCalls.back().cacheLen, 4);
    const auto next = asr.getTokenTimings();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].tokenId, 4);
    EXPECT_DOUBLE_EQ(next[0].startTime, 1.68);
    EXPECT_EQ(asr.finish(), "w4");
}

TEST(NemotronRecogniser, FinishRunsEveryWholeChunkBeforeTheTail) {
    Rig rig{withTokenPerChunk()};
    auto& asr = *rig.asr;
    // Finish alone drains 2.5 chunks: two whole chunks, then the half-chunk tail padded, for three
    // steps.
    asr.appendSamples(tone(2 * chunkSamples + chunkSamples / 2));
    EXPECT_EQ(asr.finish(), "w1 w2 w3");
    EXPECT_EQ(asr.processedChunks(), 3);
}

TEST(NemotronRecogniser, AFailedTailStaysBufferedForARetry) {
    Rig rig{withTokenPerChunk()};
    auto& asr = *rig.asr;
    auto& s = rig.s;
    asr.appendSamples(tone(100));
    // The next encoder call throws. The tail has already been zero-padded to a full chunk and
    // stays buffered, so a retried finish runs it without counting a failed chunk.
    s.log->failEncoderCalls = 1;
    EXPECT_THROW(asr.finish(), std::runtime_error);
    EXPECT_EQ(asr.bufferedSampleCount(), chunkSamples);  // zero-padded
    EXPECT_EQ(asr.processedChunks(), 0);
    EXPECT_EQ(asr.finish(), "w1");
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);
}

TEST(NemotronRecogniser, ResetStartsTheStreamOverAndKeepsModelsAndCallback) {
    Rig rig{withTokenPerChunk()};
    auto& asr = *rig.asr;
    auto& s = rig.s;
    std::vector<std::string> partials;
    asr.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
    asr.appendSamples(tone(2 * chunkSamples));
    asr.processBufferedAudio();
    asr.finish();
    asr.appendSamples(tone(100));

    // Reset clears the buffer, chunk count, frame base, last token and timings, but keeps the
    // models and the callback.
    asr.reset();
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);
    EXPECT_EQ(asr.processedChunks(), 0);
    EXPECT_EQ(asr.absoluteFrameBase(), 0);
    EXPECT_EQ(asr.lastToken(), blank);
    EXPECT_TRUE(asr.finishWithTokenTimings().timings.empty());
    s.log->encoderCalls.clear();
    asr.appendSamples(tone(chunkSamples));
    asr.processBufferedAudio();
    const auto& call = s.log->encoderCalls.at(0);
    // After reset the first encoder call sees fresh caches: cache length 1, a zero channel cache,
    // and zeros in the 9 pre-encode slots of the mel input.
    EXPECT_EQ(call.cacheLen, 1);
    EXPECT_EQ(call.channel0, 0.0f);
    EXPECT_TRUE(std::all_of(call.mel.begin(), call.mel.begin() + 9, [](float v) { return v == 0.0f; }));
    EXPECT_DOUBLE_EQ(asr.getTokenTimings().at(0).startTime, 0.0);
    EXPECT_EQ(partials.back(), "w1");
}

TEST(NemotronRecogniser, CleanupReleasesTheModelsUntilTheNextLoad) {
    Rig rig{withTokenPerChunk()};
    auto& asr = *rig.asr;
    auto& s = rig.s;
    asr.appendSamples(tone(chunkSamples));
    asr.processBufferedAudio();
    // Cleanup drops the models and the partial text, but the 560 ms configuration stays until a
    // new load replaces it.
    asr.cleanup();
    EXPECT_EQ(asr.getPartialTranscript(), "");
    EXPECT_TRUE(isCase([&] { asr.processBufferedAudio(); }, ASRError::Case::notInitialized));
    EXPECT_EQ(asr.displayName(), "Nemotron 0.6B (560ms)");  // the configuration stays
    asr.loadModels(s.models());
    asr.appendSamples(tone(chunkSamples));
    EXPECT_EQ(asr.finish(), "w1");
}

TEST(NemotronRecogniser, ACallbackMayCallBackIn) {
    Rig rig{withTokenPerChunk()};
    auto& asr = *rig.asr;
    std::vector<std::string> seen;
    // The callback runs after the partial transcript is updated, so a re-entrant read sees the new
    // text. A reset from inside the callback stops the remaining chunks of the same
    // processBufferedAudio call.
    asr.setPartialCallback([&](const std::string& text) {
        seen.push_back(text + "|" + asr.getPartialTranscript());
        if (seen.size() == 2) asr.reset();
    });
    asr.appendSamples(tone(4 * chunkSamples));
    asr.processBufferedAudio();
    EXPECT_EQ(seen, (std::vector<std::string>{"w1|w1", "w1 w2|w1 w2"}));
    // The reset inside the second chunk's callback emptied the buffer; nothing else ran.
    EXPECT_EQ(asr.processedChunks(), 0);
    EXPECT_EQ(asr.bufferedSampleCount(), 0u);
}

TEST(NemotronRecogniser, TheProbeFeedsARampAndRefusesAnAllZeroEncoder) {
    Scripted s;
    StreamingNemotronAsrManager asr;
    // Loading runs one probe through the encoder with a full-size input: 128 × 65 values with a
    // length of 65 and a fresh cache.
    asr.loadModels(s.models(), nemotest::smallConfig());
    ASSERT_EQ(s.log->encoderCalls.size(), 1u);
    const auto& probe = s.log->encoderCalls[0];
    EXPECT_EQ(probe.mel.size(), 128u * 65u);
    // The probe input is a ramp of 0.1 + 0.01 × i that restarts every 17 values, so index 16 is
    // 0.26 and index 17 is 0.1 again.
    EXPECT_FLOAT_EQ(probe.mel[0], 0.1f);
    EXPECT_FLOAT_EQ(probe.mel[1], 0.11f);
    EXPECT_FLOAT_EQ(probe.mel[2], 0.12f);
    EXPECT_FLOAT_EQ(probe.mel[16], 0.26f);
    EXPECT_FLOAT_EQ(probe.mel[17], 0.1f);
    EXPECT_EQ(probe.melLength, 65);
    EXPECT_EQ(probe.cacheLen, 1);
    EXPECT_TRUE(asr.probeEncoderOutput());

    Scripted zero;
    // An encoder whose encoded output is all zeros fails the probe with
    // encoderInstantiationFailed.
    zero.zeroEncoded = true;
    StreamingNemotronAsrManager failing;
    try {
        failing.loadModels(zero.models(), nemotest::smallConfig());
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::encoderInstantiationFailed);
        EXPECT_STREQ(e.what(),
                     "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a "
                     "load-time probe — the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect "
                     "status=0x12). This is the iPadOS cold-start failure; re-download or update the encoder model.");
    }
    // The models stay: the stream still runs after a reset.
    failing.reset();
    failing.appendSamples(tone(chunkSamples));
    failing.processBufferedAudio();
    EXPECT_EQ(failing.processedChunks(), 1);

    Scripted silent;
    // A missing encoded output is a processingFailed error, distinct from an all-zero one.
    silent.omitEncoderOutputs = {"encoded"};
    StreamingNemotronAsrManager noOutput;
    try {
        noOutput.loadModels(silent.models(), nemotest::smallConfig());
        ADD_FAILURE();
    } catch (const ASRError& e) {
        EXPECT_STREQ(e.what(), "ASR processing failed: Encoder probe produced no `encoded` output");
    }
}

}  // namespace
}  // namespace sonaric

// The chunk step on scripted models: mel cache and encoder caches carried from chunk to chunk, the
// prefetch of the next chunk (and every case without one), the stateful encoder, and the voice gate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// projectedOffset is set to 1 for every fixture before any chunk runs.
struct ChunkFixture {
    explicit ChunkFixture(std::vector<Emission> plan) : scripts(std::move(plan)) { scripts.projectedOffset = 1; }

    // Without the speculative flag only the merged decoder-joint is installed. With it, a separate
    // decoder and a batched joint (argument 4) are added as well.
    void install(bool withSpeculative = false) {
        Manager::Models models;
        models.encoder = encoder.model();
        models.decoderJoint = scripts.merged();
        if (withSpeculative) {
            models.decoder = scripts.decoder();
            models.jointNoEncProjBatched = scripts.batchedJoint(4);
        }
        manager.installModels(std::move(models), chunkConfig(), testTokenizer());
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    }

    // The script's frameBase is copied from the manager before each chunk, so planned emissions
    // keyed by absolute frame line up with the chunk being decoded. Passing next asks the step to
    // encode that chunk ahead.
    void step(const std::vector<float>& chunk, const std::vector<float>* next = nullptr) {
        scripts.frameBase = manager.streamState().absoluteFrameBase;
        if (next) {
            manager.processChunk(chunk, std::span<const float>(*next));
        } else {
            manager.processChunk(chunk);
        }
    }

    ScriptedEncoder encoder;
    ScriptedLayouts scripts;
    Manager manager;
    std::vector<std::string> partials;
};

// The voice-gate settings are read only when rereadVoiceGate runs, so it follows the setenv calls.
// A null argument leaves that variable at its current value.
struct GateEnvironment {
    GateEnvironment(const char* threshold, const char* hangover) {
        if (threshold) ::setenv("SONARIC_VAD_RMS_THRESHOLD", threshold, 1);
        if (hangover) ::setenv("SONARIC_VAD_HANGOVER_CHUNKS", hangover, 1);
        MultilingualEnvironment::rereadVoiceGate();
    }
    // Both variables are cleared and reread, so later tests see the default gate.
    ~GateEnvironment() {
        ::unsetenv("SONARIC_VAD_RMS_THRESHOLD");
        ::unsetenv("SONARIC_VAD_HANGOVER_CHUNKS");
        MultilingualEnvironment::rereadVoiceGate();
    }
};

// One window per chunk, so after three chunks the absolute frame base is 3. The emissions at
// frames 0 and 2 give tokens 3 and 4.
TEST(MultilingualChunkStep, CarriesTheMelCacheAndTheEncoderCaches) {
    ChunkFixture f({{0, 3}, {2, 4}});
    f.install();
    f.manager.setPromptId(55);
    const auto extractor = NemotronMelExtractor::make(128);
    std::vector<std::vector<float>> audio{chunkAudio(0), chunkAudio(1), chunkAudio(2)};
    for (const auto& chunk : audio) f.step(chunk);

    ASSERT_EQ(f.encoder.calls.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const auto& call = f.encoder.calls[n];
        // cacheChannel equals n because each scripted encoder call advances the channel cache it
        // returns by one.
        EXPECT_EQ(call.cacheLen, static_cast<std::int64_t>(n) + 1);  // starts at 1, advanced by the encoder
        EXPECT_EQ(call.cacheChannel, static_cast<float>(n));
        EXPECT_TRUE(call.cachesPassed);
        EXPECT_EQ(call.promptId, 55);
        // Columns 0-2: the previous chunk's last three mel frames (zeros first); then this chunk's.
        const auto own = extractor.melFeatureArray(audio[n]);
        const auto previous = n == 0 ? nullptr : extractor.melFeatureArray(audio[n - 1]);
        const std::int64_t frames = own->shape()[2];
        // Checking every 17th mel bin (0, 17, …, 119) covers the range without reading all 128.
        for (std::int64_t m = 0; m < 128; m += 17) {
            for (std::int64_t j = 0; j < totalMelFrames; ++j) {
                float expected = 0;
                if (j < preEncodeCache && previous)
                    expected = previous->get({0, m, frames - preEncodeCache + j}).floatValue();
                if (j >= preEncodeCache && j - preEncodeCache < frames)
                    expected = own->get({0, m, j - preEncodeCache}).floatValue();
                ASSERT_EQ(call.mel->get({0, m, j}).floatValue(), expected) << m << "," << j;
            }
        }
    }
    EXPECT_EQ(f.manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(f.manager.streamState().absoluteFrameBase, 3);
    EXPECT_EQ(f.manager.chunkCount(), 3);
    EXPECT_GT(f.manager.encNanos(), 0u);
    EXPECT_GT(f.manager.prepNanos(), 0u);
}

// The same four chunks run once without look-ahead and once with it, in greedy and speculative
// decoding. Encoding ahead must not change any encoder input, cache, token or partial.
TEST(MultilingualChunkStep, APrefetchedChunkDecodesWithoutItsOwnEncoderCall) {
    const std::vector<Emission> plan{{0, 3}, {1, 5}, {2, 4}, {3, 6}};
    std::vector<std::vector<float>> audio;
    for (int i = 0; i < 4; ++i) audio.push_back(chunkAudio(i));

    ChunkFixture plain(plan);
    plain.install();
    for (const auto& chunk : audio) plain.step(chunk);

    for (const bool speculative : {false, true}) {
        SCOPED_TRACE(speculative ? "speculative" : "greedy");
        ChunkFixture ahead(plan);
        ahead.install(speculative);
        ahead.step(audio[0], &audio[1]);
        EXPECT_EQ(ahead.encoder.calls.size(), 2u);  // its own and the next chunk's
        EXPECT_TRUE(ahead.manager.streamState().prefetchedEncoded);
        const auto encBefore = ahead.manager.encNanos();
        ahead.step(audio[1], &audio[2]);
        EXPECT_EQ(ahead.encoder.calls.size(), 3u);  // only the prefetch of chunk 2
        // The prefetched chunk skips its own encode, and the look-ahead encode is not added to
        // encNanos.
        EXPECT_EQ(ahead.manager.encNanos(), encBefore);
        ahead.step(audio[2], &audio[3]);
        ahead.step(audio[3]);  // the last one has no next chunk: nothing left prefetched
        EXPECT_EQ(ahead.encoder.calls.size(), 4u);
        EXPECT_FALSE(ahead.manager.streamState().prefetchedEncoded);

        EXPECT_EQ(ahead.manager.streamState().accumulatedTokenIds, plain.manager.streamState().accumulatedTokenIds);
        EXPECT_EQ(ahead.partials, plain.partials);
        ASSERT_EQ(ahead.encoder.calls.size(), plain.encoder.calls.size());
        for (std::size_t n = 0; n < plain.encoder.calls.size(); ++n) {
            EXPECT_EQ(ct::values(*ahead.encoder.calls[n].mel), ct::values(*plain.encoder.calls[n].mel)) << n;
            EXPECT_EQ(ahead.encoder.calls[n].cacheLen, plain.encoder.calls[n].cacheLen) << n;
        }
        EXPECT_EQ(ct::values(*ahead.manager.streamState().cacheChannel),
                  ct::values(*plain.manager.streamState().cacheChannel));
    }
}

// Each block sets up one case where a next chunk is given but no prefetched result survives.
TEST(MultilingualChunkStep, NoPrefetchWhenItIsOffOrCannotBeMade) {
    const auto audio0 = chunkAudio(0);
    const auto audio1 = chunkAudio(1);
    {
        ::setenv("SONARIC_DISABLE_TRIPLE_STAGE", "", 1);
        ChunkFixture f({});
        f.install();
        f.step(audio0, &audio1);
        EXPECT_EQ(f.encoder.calls.size(), 1u);
        ::unsetenv("SONARIC_DISABLE_TRIPLE_STAGE");
    }
    {
        // The step tolerates a missing time cache; the prefetch answers nothing.
        ChunkFixture f({});
        // Without cache_time_out the prefetch call is still made (two calls), but it yields
        // nothing and the time cache keeps its object. The length cache still advances to 2.
        f.encoder.omitted = {"cache_time_out"};
        f.install();
        const auto timeCache = f.manager.streamState().cacheTime;
        f.step(audio0, &audio1);
        EXPECT_EQ(f.encoder.calls.size(), 2u);
        EXPECT_FALSE(f.manager.streamState().prefetchedEncoded);
        EXPECT_EQ(f.manager.streamState().cacheTime, timeCache);
        EXPECT_EQ(f.manager.streamState().cacheLen->get(0).int64Value(), 2);
        f.step(audio1);
        EXPECT_EQ(f.encoder.calls.size(), 3u);
    }
    {
        // A quiet next chunk is not encoded ahead, even though the hangover will let it through.
        GateEnvironment gate("0.01", nullptr);
        ChunkFixture f({});
        f.install();
        const std::vector<float> silence(chunkSamples, 0.0f);
        f.step(audio0, &silence);
        EXPECT_EQ(f.encoder.calls.size(), 1u);
        f.step(silence);
        EXPECT_EQ(f.encoder.calls.size(), 2u);
    }
    {
        // A stateful encoder: only the length cache travels, and nothing is prefetched.
        ::setenv("SONARIC_PLATFORM_VERSION", "15.0", 1);
        ChunkFixture f({{0, 3}});
        f.encoder.stateful = true;
        f.install();
        ASSERT_TRUE(f.manager.encoderState());
        f.step(audio0, &audio1);
        f.step(audio1);
        ASSERT_EQ(f.encoder.calls.size(), 2u);
        EXPECT_FALSE(f.encoder.calls[0].cachesPassed);
        EXPECT_EQ(f.encoder.calls[1].cacheLen, 2);
        EXPECT_EQ(f.manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{3}));
        ::unsetenv("SONARIC_PLATFORM_VERSION");
    }
}

// Encoder call 0 is chunk 0 and call 1 is its look-ahead, so the failure comes after chunk 0 has
// decoded.
TEST(MultilingualChunkStep, AFailingPrefetchFailsTheChunkAfterItsTokens) {
    ChunkFixture f({{0, 3}, {1, 4}});
    f.encoder.failOnCall = 1;  // the prefetch of chunk 1
    f.install();
    const auto audio0 = chunkAudio(0);
    const auto audio1 = chunkAudio(1);
    EXPECT_THROW(f.step(audio0, &audio1), ASRError);
    auto state = f.manager.streamState();
    // Token 3 and its partial were already delivered when the prefetch failed, but the chunk count
    // and frame base were not advanced.
    EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(f.partials, (std::vector<std::string>{"w3"}));
    EXPECT_EQ(state.processedChunks, 0);
    EXPECT_EQ(state.absoluteFrameBase, 0);
    EXPECT_FALSE(state.prefetchedEncoded);
    // The next chunk encodes itself, with the caches as the failed chunk's encoder left them.
    f.scripts.frameBase = 1;
    f.manager.setAbsoluteFrameBase(1);
    f.manager.processChunk(audio1);
    ASSERT_EQ(f.encoder.calls.size(), 3u);
    // Call 2 sees length 2, the value chunk 0's own encode left, not anything from the failed
    // prefetch.
    EXPECT_EQ(f.encoder.calls[2].cacheLen, 2);
    EXPECT_EQ(f.manager.streamState().accumulatedTokenIds, (std::vector<std::int64_t>{3, 4}));
}

// With the default hangover, the first quiet chunk after loud audio is decoded and later quiet
// chunks are skipped. Skipped chunks still advance the frame base by their window, so token 4 at
// frame 4 is timed at 4 × 0.08 s.
TEST(MultilingualChunkStep, TheGateSkipsRunsOfQuietChunksAndKeepsTimingsAligned) {
    GateEnvironment gate("0.01", nullptr);
    ChunkFixture f({{0, 3}, {4, 4}});
    f.install();
    const std::vector<float> silence(chunkSamples, 0.0f);
    const auto loud = chunkAudio(0);
    const std::vector<const std::vector<float>*> sequence{&loud, &silence, &silence, &silence, &loud};
    for (const auto* chunk : sequence) f.step(*chunk);
    EXPECT_EQ(f.encoder.calls.size(), 3u);  // loud, quiet (hangover), then two skipped, loud
    EXPECT_EQ(f.manager.vadSkipCount(), 2);
    EXPECT_EQ(f.manager.chunkCount(), 5);
    const auto state = f.manager.streamState();
    EXPECT_EQ(state.absoluteFrameBase, 5);
    EXPECT_EQ(state.processedChunks, 3);
    EXPECT_EQ(state.accumulatedTokenIds, (std::vector<std::int64_t>{3, 4}));
    EXPECT_DOUBLE_EQ(f.manager.getTokenTimings().back().startTime, 4 * 0.08);

    // A chunk whose RMS is not a number counts as loud and ends the run.
    std::vector<float> broken = silence;
    // NaN makes the RMS NaN, which is not below the threshold. The chunk counts as loud, so the
    // skip count stays 2 while both chunks add a frame (5 → 7).
    broken[5] = std::nanf("");
    f.step(silence);
    f.step(broken);
    EXPECT_EQ(f.manager.vadSkipCount(), 2);
    EXPECT_EQ(f.manager.streamState().absoluteFrameBase, 7);

    // An empty chunk is quiet and adds no frames when skipped.
    f.step(silence);
    // The silence after the loud NaN chunk is decoded by the hangover; the empty chunk is then
    // skipped and leaves the base at 8.
    f.step({});
    EXPECT_EQ(f.manager.vadSkipCount(), 3);  // the first quiet chunk after a loud one is decoded
    EXPECT_EQ(f.manager.streamState().absoluteFrameBase, 8);
}

// A hangover of "1" skips the first quiet chunk straight away, while the default lets one through.
TEST(MultilingualChunkStep, AHangoverOfOneSkipsTheFirstQuietChunkAndTheGateCanBeOff) {
    const std::vector<float> silence(chunkSamples, 0.0f);
    {
        GateEnvironment gate("0.01", "1");
        ChunkFixture f({});
        f.install();
        f.step(silence);
        EXPECT_EQ(f.manager.vadSkipCount(), 1);
        EXPECT_TRUE(f.encoder.calls.empty());
    }
    {
        GateEnvironment gate("1.0", "1");  // not below 1: the gate is off
        ChunkFixture f({});
        f.install();
        f.step(silence);
        EXPECT_EQ(f.manager.vadSkipCount(), 0);
        EXPECT_EQ(f.encoder.calls.size(), 1u);
    }
}

TEST(MultilingualChunkStep, AChunkWhoseRmsEqualsTheThresholdIsLoud) {
    // Every sample 0.5: the single-precision RMS is exactly 0.5. Only an RMS below the threshold is
    // quiet, for the chunk's own step and for encoding it ahead.
    const std::vector<float> level(chunkSamples, 0.5f);
    // Used only as the loud current chunk, so the look-ahead decision rests on the level chunk
    // alone.
    const auto loud = chunkAudio(0, 0.95f);  // RMS about 0.67
    const struct {
        const char* threshold;
        bool quiet;
    } cases[] = {{"0.5", false}, {"0.49999", false}, {"0.50001", true}};
    for (const auto& c : cases) {
        GateEnvironment gate(c.threshold, "1");
        ChunkFixture own({});
        own.install();
        own.step(level);
        EXPECT_EQ(own.manager.vadSkipCount(), c.quiet ? 1 : 0) << c.threshold;
        EXPECT_EQ(own.encoder.calls.size(), c.quiet ? 0u : 1u) << c.threshold;

        ChunkFixture ahead({});
        ahead.install();
        ahead.step(loud, &level);
        EXPECT_EQ(ahead.manager.streamState().prefetchedEncoded != nullptr, !c.quiet) << c.threshold;
        EXPECT_EQ(ahead.encoder.calls.size(), c.quiet ? 1u : 2u) << c.threshold;
    }
}

// A manager without models refuses the chunk with notInitialized and counts nothing.
TEST(MultilingualChunkStep, NotReadyAndAnEncoderWithoutOutput) {
    Manager bare;
    try {
        bare.processChunk(chunkAudio(0));
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
    EXPECT_EQ(bare.chunkCount(), 0);

    ChunkFixture f({});
    // With "encoded" left out of the outputs, the step fails after the encoder call.
    f.encoder.omitted = {"encoded"};
    f.install();
    try {
        f.step(chunkAudio(0));
        FAIL();
    } catch (const ASRError& error) {
        EXPECT_EQ(error.message(), "Encoder failed to produce output");
    }
    // The caches it did answer have advanced; the mel cache has not.
    EXPECT_EQ(f.manager.streamState().cacheLen->get(0).int64Value(), 2);
    EXPECT_FALSE(f.manager.streamState().melCache);
}

}  // namespace
}  // namespace sonaric

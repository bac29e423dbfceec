// The chunk step with scripted models on the small 560 ms layout (ScriptedNemotron.hpp).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/ASR/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Nemotron/ScriptedNemotron.hpp"

namespace sonaric {
namespace {

using nemotest::blank;
using nemotest::oneHot;
using nemotest::Rig;
using nemotest::Scripted;
using nemotest::Step;
using nemotest::tone;

using nemotest::chunkSamples;
// Mel frames per encoder call (9 cached frames plus the 56 of a chunk, 9 + 56 = 65), the cached
// prefix length and the number of mel bands.
constexpr std::int64_t total = 65, pre = 9, bands = 128;

// Tokens at the first frames of each chunk: frame f < `perChunk` answers (3 x chunk + f) mod 15 + 1
// once (blank when that was the last token); other frames answer blank.
Scripted::Rule firstFrames(std::int64_t perChunk) {
    // Returning blank when the candidate equals the last token makes each of the first `perChunk`
    // frames emit exactly one token and then move on. Example: chunk 1, frame 0 gives (3 + 0) % 15
    // + 1 = 4; the next step sees lastToken 4 and answers blank. With perChunk 3, two chunks yield
    // six tokens.
    return [perChunk](const Step& s) {
        if (s.frame >= perChunk) return oneHot(blank);
        const std::int64_t candidate = (3 * s.chunk + s.frame) % 15 + 1;
        return oneHot(s.lastToken == candidate ? blank : candidate);
    };
}

// Both chunks are appended before a single processBufferedAudio call, which must still run the
// encoder once per chunk. Each chunk's mel is then rebuilt on its own and compared with what the
// encoder received.
TEST(NemotronChunkStep, MelInputHoldsTheCachedFramesThenTheChunk) {
    Rig rig{Scripted{}};
    const auto first = tone(chunkSamples, 0.05f);
    const auto second = tone(chunkSamples, 0.11f, 5);
    rig.asr->appendSamples(first);
    rig.asr->appendSamples(second);
    rig.asr->processBufferedAudio();
    ASSERT_EQ(rig.s.log->encoderCalls.size(), 2u);

    const auto extractor = NemotronMelExtractor::make(bands);
    const auto m1 = extractor.melFeatureArray(first)->floatValues();   // 128 x 57
    const auto m2 = extractor.melFeatureArray(second)->floatValues();  // 128 x 57
    // Reads band m, frame f from a band-major buffer of `frames` columns; for example, band 1,
    // frame 2 of the 65-frame input is index 1 × 65 + 2 = 67.
    auto at = [](const std::vector<float>& v, std::int64_t m, std::int64_t f, std::int64_t frames) {
        return v[static_cast<std::size_t>(m * frames + f)];
    };
    const auto& c1 = rig.s.log->encoderCalls[0];
    const auto& c2 = rig.s.log->encoderCalls[1];
    EXPECT_EQ(c1.melLength, total);
    EXPECT_EQ(c1.cacheLen, 1);  // a fresh stream starts at 1
    EXPECT_EQ(c2.cacheLen, 2);
    // The second call sees the cache values the scripted encoder returned from the first call, not
    // the zeros the stream started with.
    EXPECT_EQ(c2.channel0, 1.0f);
    EXPECT_EQ(c2.time0, 1.0f);
    for (std::int64_t m : {0, 64, 127}) {
        for (std::int64_t f = 0; f < pre; ++f) {
            EXPECT_EQ(at(c1.mel, m, f, total), 0.0f);
            // The previous chunk's last nine frames: eight the encoder saw and the one it did not.
            EXPECT_EQ(at(c2.mel, m, f, total), at(m1, m, 48 + f, 57)) << m << " " << f;
        }
        // Frames 9 to 64 of each input are the first 56 of that chunk's 57 mel frames.
        for (std::int64_t f = 0; f < 56; ++f) {
            EXPECT_EQ(at(c1.mel, m, pre + f, total), at(m1, m, f, 57));
            EXPECT_EQ(at(c2.mel, m, pre + f, total), at(m2, m, f, 57));
        }
    }
}

// With zero encoder frames there is nothing to decode, yet each chunk still counts, the caches
// move on (the second call sees cache length 2) and the buffer is drained.
TEST(NemotronChunkStep, AnEncoderWithoutFramesDecodesNothingButAdvancesItsCaches) {
    Scripted s;
    s.frames = 0;
    // Any joint call would emit token 3, so zero decoder and joint calls show that no frame was
    // decoded.
    s.rule = [](const Step&) { return oneHot(3); };
    // An empty output fails the load's probe as all-zero; the models stay for the stream.
    Rig rig{s, false, true};
    rig.feed(chunkSamples);
    rig.feed(chunkSamples);
    EXPECT_EQ(rig.s.log->decoderCalls, 0);
    EXPECT_EQ(rig.s.log->jointCalls, 0);
    EXPECT_TRUE(rig.partials.empty());
    EXPECT_EQ(rig.asr->absoluteFrameBase(), 0);
    EXPECT_EQ(rig.asr->processedChunks(), 2);
    EXPECT_EQ(rig.s.log->encoderCalls.at(1).cacheLen, 2);
    EXPECT_EQ(rig.asr->bufferedSampleCount(), 0u);
}

// Two chunks of seven frames each give a frame base of 14. Blank must leave both the last token
// and the hidden state alone, so every one of the 14 steps sees blank and hidden 0.
TEST(NemotronChunkStep, BlankEverywhereKeepsThePredictionState) {
    Rig rig{Scripted{}};
    rig.feed(2 * chunkSamples);
    EXPECT_TRUE(rig.asr->getTokenIds().empty());
    EXPECT_TRUE(rig.partials.empty());
    EXPECT_EQ(rig.asr->absoluteFrameBase(), 14);
    EXPECT_EQ(rig.asr->lastToken(), blank);
    // One prediction per frame, each from the untouched start state.
    EXPECT_EQ(rig.s.log->decoderCalls, 14);
    EXPECT_EQ(rig.s.log->jointCalls, 14);
    for (const auto& step : rig.steps()) {
        EXPECT_EQ(step.lastToken, blank);
        EXPECT_EQ(step.hidden, 0.0f);
    }
}

// The cap applies per frame: frame 0 keeps emitting until ten tokens are out, and then the step
// moves to frame 1 even though the joint would go on answering non-blank.
TEST(NemotronChunkStep, AFrameEmitsAtMostTenTokens) {
    Scripted s;
    // Frame 0 of the first chunk never answers blank.
    s.rule = [](const Step& step) {
        return oneHot(step.chunk == 0 && step.frame == 0 ? step.lastToken % 15 + 1 : blank);
    };
    Rig rig{s};
    rig.feed(chunkSamples);
    const auto ids = rig.asr->getTokenIds();
    ASSERT_EQ(ids.size(), 10u);
    const auto steps = rig.steps();
    ASSERT_EQ(steps.size(), 16u);  // ten on frame 0, one on each of the six others
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(steps[static_cast<std::size_t>(i)].frame, 0);
        EXPECT_EQ(steps[static_cast<std::size_t>(i)].hidden, float(i));  // each token's state taken over
    }
    // Frame 1 starts from the tenth token and from the state after ten updates, so the capped
    // frame's last emission is kept.
    EXPECT_EQ(steps[10].frame, 1);
    EXPECT_EQ(steps[10].lastToken, ids.back());
    EXPECT_EQ(steps[10].hidden, 10.0f);
    // All ten tokens come from frame 0 of the first chunk, so each starts at time 0.
    for (const auto& timing : rig.asr->getTokenTimings()) EXPECT_EQ(timing.startTime, 0.0);
    // One chunk gives one partial callback, whatever number of tokens it emitted.
    EXPECT_EQ(rig.partials.size(), 1u);
}

TEST(NemotronChunkStep, TheArgMaxReadsLogitsThroughTheirTypeAndLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Stores the values in every second slot of a {1, n} array with strides {2n, 2}. All slots are
    // first set to 100, above any tested logit, so an argmax that ignored the strides would land
    // on padding.
    auto padded = [](const std::vector<float>& v) {
        const auto n = static_cast<std::int64_t>(v.size());
        // Two elements per value: every other storage slot is padding that must never be read.
        auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n},
                                                            coreml::MLMultiArrayDataType::Float32,
                                                            std::vector<std::int64_t>{2 * n, 2});
        auto* p = static_cast<float*>(array->dataPointer());
        for (std::int64_t i = 0; i < 2 * n; ++i) p[i] = 100.0f;
        for (std::int64_t i = 0; i < n; ++i) array->set(i, coreml::Number(v[static_cast<std::size_t>(i)]));
        return array;
    };
    // Four-dimensional Float32 layout with the vocabulary on the last axis.
    auto plain = [](const std::vector<float>& v) {
        return coreml::testing::floatArray({1, 1, 1, static_cast<std::int64_t>(v.size())}, v);
    };
    // The same values stored as Float16.
    auto half = [](const std::vector<float>& v) {
        return coreml::testing::halfArray({static_cast<std::int64_t>(v.size())}, v);
    };
    // The rows cover ties (the lower index wins), NaN (skipped, never taken as the largest), all
    // minus infinity (index 0 still wins) and inputs with no usable value, which must fail the
    // joint step.
    std::vector<float> ties(17, 0.0f);
    ties[5] = ties[9] = 3.0f;
    std::vector<float> withNaN(17, 0.0f);
    withNaN[0] = nan;
    withNaN[7] = 1.0f;
    withNaN[12] = nan;
    const std::vector<float> allMinusInfinity(17, -inf);
    struct Row {
        const char* name;
        std::vector<float> logits;
        std::function<std::shared_ptr<coreml::MLMultiArray>(const std::vector<float>&)> make;
        std::int64_t expected;  // -1: the step fails with "Joint failed"
    };
    const Row rows[] = {
        {"ties at 5 and 9", ties, plain, 5},
        {"ties in half floats", ties, half, 5},
        {"ties through strides", ties, padded, 5},
        {"NaN never wins", withNaN, plain, 7},
        {"NaN in half floats", withNaN, half, 7},
        {"all minus infinity", allMinusInfinity, plain, 0},
        {"NaN everywhere", std::vector<float>(17, nan), plain, -1},
        {"no elements", {}, plain, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scripted s;
        auto logits = row.logits;
        // The row's logits are returned only for the first step of the stream. Once that token is
        // emitted, the last token is no longer blank, every later step answers blank, and exactly
        // one token results.
        s.rule = [logits](const Step& step) {
            return step.chunk == 0 && step.frame == 0 && step.lastToken == blank ? logits : oneHot(blank);
        };
        // The row's maker builds the joint output array from the scripted values, which sets its
        // element type and memory layout.
        s.logitsArray = row.make;
        Rig rig{s};
        // A negative expectation means the feed must throw; ADD_FAILURE records the case where it
        // returns normally.
        if (row.expected < 0) {
            try {
                rig.feed(chunkSamples);
                ADD_FAILURE();
            } catch (const ASRError& e) {
                EXPECT_STREQ(e.what(), "ASR processing failed: Joint failed");
            }
            continue;
        }
        rig.feed(chunkSamples);
        EXPECT_EQ(rig.asr->getTokenIds(), (std::vector<std::int64_t>{row.expected}));
    }
}

// Eight frames per chunk at 80 ms per frame. Token 9 comes at chunk 1, frame 2, which is global
// frame 8 + 2 = 10 and starts at 0.8 s. The test relies on blank keeping the last token at 9, so
// the search can reach chunk 7, frame 3, which is global frame 59, starting at 4.72 s and ending
// at 4.80 s.
TEST(NemotronChunkStep, TimingsCountFramesAcrossChunksAndTheCallbackGetsTheWholeText) {
    Scripted s;
    s.frames = 8;
    s.rule = [](const Step& step) {
        // Once any token other than 9 is the last one, every later step answers blank; this ends
        // emission after token 5.
        if (step.lastToken != blank && step.lastToken != 9) return oneHot(blank);
        if (step.chunk == 1 && step.frame == 2 && step.lastToken == blank) return oneHot(9);
        if (step.chunk == 7 && step.frame == 3) return oneHot(5);
        return oneHot(blank);
    };
    Rig rig{s};
    for (int chunk = 0; chunk < 8; ++chunk) rig.feed(chunkSamples);
    const auto timings = rig.asr->getTokenTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0].token, "nine");
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.8);  // frame 8 + 2
    // Frame base 56 (seven chunks of eight frames) plus frame 3.
    EXPECT_EQ(timings[1].token, "▁five");
    EXPECT_EQ(timings[1].tokenId, 5);
    EXPECT_DOUBLE_EQ(timings[1].startTime, 4.72);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 4.80);
    EXPECT_EQ(timings[1].confidence, 1.0f);
    // Each partial carries the whole transcript so far, not just the new token.
    EXPECT_EQ(rig.partials, (std::vector<std::string>{"nine", "nine five"}));
    EXPECT_EQ(rig.asr->absoluteFrameBase(), 64);
}

// Built without the Rig so that the tokenizer can be removed from the models before loading.
TEST(NemotronChunkStep, TimingTextIsThePieceAsStoredOrEmpty) {
    Scripted s;
    s.rule = [](const Step& step) {
        if (step.frame == 0 && step.lastToken == blank) return oneHot(5);
        return oneHot(blank);
    };
    auto models = s.models();
    models.tokenizer = nullptr;
    StreamingNemotronAsrManager asr;
    asr.loadModels(models, nemotest::smallConfig());
    std::vector<std::string> partials;
    asr.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    asr.appendSamples(tone(chunkSamples, 0.05f));
    asr.processBufferedAudio();
    ASSERT_EQ(asr.getTokenTimings().size(), 1u);
    // Without a tokenizer the timing entry still exists, but its text is empty.
    EXPECT_EQ(asr.getTokenTimings()[0].token, "");
    EXPECT_TRUE(partials.empty());  // no tokenizer, no text
    EXPECT_EQ(asr.getPartialTranscript(), "");
}

// Each row drops one of the encoder's cache outputs over three chunks. The dropped cache keeps its
// start value on every call (cache length 1, or channel or time 0), while the others advance 0, 1,
// 2 and lengths 1, 2, 3. The chunk count still reaches 3.
TEST(NemotronChunkStep, AMissingCacheOutputLeavesThatCache) {
    struct Row {
        std::string omitted;
        std::vector<std::int64_t> cacheLens;
        std::vector<float> channels, times;
    };
    for (const Row& row : {Row{"cache_time_out", {1, 2, 3}, {0, 1, 2}, {0, 0, 0}},
                           Row{"cache_channel_out", {1, 2, 3}, {0, 0, 0}, {0, 1, 2}},
                           Row{"cache_len_out", {1, 1, 1}, {0, 1, 2}, {0, 1, 2}}}) {
        SCOPED_TRACE(row.omitted);
        Scripted s;
        s.omitEncoderOutputs = {row.omitted};
        Rig rig{s};
        rig.feed(3 * chunkSamples);
        std::vector<std::int64_t> lens;
        std::vector<float> channels, times;
        for (const auto& call : rig.s.log->encoderCalls) {
            lens.push_back(call.cacheLen);
            channels.push_back(call.channel0);
            times.push_back(call.time0);
        }
        EXPECT_EQ(lens, row.cacheLens);
        EXPECT_EQ(channels, row.channels);
        EXPECT_EQ(times, row.times);
        EXPECT_EQ(rig.asr->processedChunks(), 3);
    }
}

// Each row breaks one model output and expects a specific message. probeFails marks the rows whose
// broken encoder output the load's probe also rejects.
TEST(NemotronChunkStep, FailuresNameTheirModelAndChangeNothing) {
    struct Row {
        const char* name;
        std::function<void(Scripted&)> setUp;
        bool fused;
        std::string message;
        bool probeFails = false;
    };
    const Row rows[] = {
        {"no encoded", [](Scripted& s) { s.omitEncoderOutputs = {"encoded"}; }, false,
         "ASR processing failed: Encoder failed to produce output", true},
        {"no h_out", [](Scripted& s) { s.omitDecoderOutputs = {"h_out"}; }, false,
         "ASR processing failed: Decoder failed"},
        {"no decoder_out", [](Scripted& s) { s.omitDecoderOutputs = {"decoder_out"}; }, false,
         "ASR processing failed: Decoder failed"},
        {"no logits", [](Scripted& s) { s.omitLogits = true; }, false, "ASR processing failed: Joint failed"},
        {"fused without c_out", [](Scripted& s) { s.omitDecoderOutputs = {"c_out"}; }, true,
         "ASR processing failed: Fused decoder_joint failed"},
        {"fused without logits", [](Scripted& s) { s.omitDecoderOutputs = {"logits"}; }, true,
         "ASR processing failed: Fused decoder_joint failed"},
        {"integer encoder frames", [](Scripted& s) { s.encodedType = coreml::MLMultiArrayDataType::Int32; }, false,
         "ASR processing failed: Model output \"encoded\" holds Int32 1 × 4 × 7; expected Float32 or Float16 values",
         true},
        {"integer logits",
         [](Scripted& s) {
             s.logitsArray = [](const std::vector<float>&) { return coreml::testing::int32Array({1, 2}, {0, 1}); };
         },
         false, "ASR processing failed: Model output \"logits\" holds Int32 1 × 2; expected Float32 or Float16 values"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scripted s;
        // firstFrames(3) makes the first frames emit, so the rows that break the decoder or joint
        // reach those models before the step fails.
        s.rule = firstFrames(3);
        row.setUp(s);
        Rig rig{s, row.fused, row.probeFails};
        rig.asr->appendSamples(tone(chunkSamples, 0.05f));
        try {
            rig.asr->processBufferedAudio();
            ADD_FAILURE();
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
        // Nothing committed: the samples wait for a retry, which meets the same state.
        EXPECT_EQ(rig.asr->bufferedSampleCount(), chunkSamples);
        EXPECT_EQ(rig.asr->processedChunks(), 0);
        EXPECT_EQ(rig.asr->absoluteFrameBase(), 0);
        EXPECT_EQ(rig.asr->lastToken(), blank);
        EXPECT_TRUE(rig.asr->getTokenIds().empty());
        EXPECT_TRUE(rig.partials.empty());
        // The retry throws again. Its encoder call must match the first one, with cache length 1
        // and the same mel input, which shows the failed attempt advanced no cache.
        EXPECT_THROW(rig.asr->processBufferedAudio(), ASRError);
        ASSERT_EQ(rig.s.log->encoderCalls.size(), 2u);
        EXPECT_EQ(rig.s.log->encoderCalls[1].cacheLen, 1);
        EXPECT_EQ(rig.s.log->encoderCalls[1].mel, rig.s.log->encoderCalls[0].mel);
    }
}

// Compares a run that fails mid-chunk and is then retried with a clean two-chunk run, for both the
// separate and the fused step models.
TEST(NemotronChunkStep, ARetryAfterAFailedPredictionRepeatsTheStepExactly) {
    for (bool fused : {false, true}) {
        SCOPED_TRACE(fused ? "fused" : "decoder and joint");
        Scripted reference;
        reference.rule = firstFrames(3);
        Rig expected{reference, fused};
        expected.feed(2 * chunkSamples);
        ASSERT_EQ(expected.asr->getTokenIds().size(), 6u);

        Scripted failing;
        failing.rule = firstFrames(3);
        Rig rig{failing, fused};
        rig.feed(chunkSamples);
        // The fourth prediction of the second chunk fails, after its first tokens were emitted.
        rig.s.log->failJointAtCall = (fused ? rig.s.log->fusedCalls : rig.s.log->jointCalls) + 4;
        rig.asr->appendSamples(tone(chunkSamples, 0.05f));
        EXPECT_THROW(rig.asr->processBufferedAudio(), std::runtime_error);
        EXPECT_EQ(rig.asr->getTokenIds().size(), 3u);
        EXPECT_EQ(rig.partials.size(), 1u);
        // The retry reprocesses the chunk that is still buffered, starting from the first chunk's
        // end state.
        rig.asr->processBufferedAudio();

        EXPECT_EQ(rig.asr->getTokenIds(), expected.asr->getTokenIds());
        EXPECT_EQ(rig.asr->getTokenTimings(), expected.asr->getTokenTimings());
        EXPECT_EQ(rig.partials, expected.partials);
        EXPECT_EQ(rig.asr->absoluteFrameBase(), 14);
        // The retried chunk started from the state the first chunk left.
        auto retried = rig.steps();
        const auto wanted = expected.steps();
        // The first chunk made ten steps (two on each of frames 0 to 2 and one on each of frames 3
        // to 6), so indices 10 to 12 are the three steps the failed attempt logged before its
        // fourth call threw.
        retried.erase(retried.begin() + 10, retried.begin() + 13);  // the failed attempt's steps
        ASSERT_EQ(retried.size(), wanted.size());
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            EXPECT_EQ(retried[i].chunk, wanted[i].chunk) << i;
            EXPECT_EQ(retried[i].lastToken, wanted[i].lastToken) << i;
            EXPECT_EQ(retried[i].hidden, wanted[i].hidden) << i;
        }
    }
}

// firstFrames(2) over three chunks gives six tokens. The fused model must take exactly one call
// per joint call of the separate pair and produce the same tokens and partials.
TEST(NemotronChunkStep, TheFusedModelReplacesDecoderAndJoint) {
    Scripted separate;
    separate.rule = firstFrames(2);
    Rig plain{separate};
    plain.feed(3 * chunkSamples);

    Scripted fusedScript;
    fusedScript.rule = firstFrames(2);
    Rig fused{fusedScript, true};
    fused.feed(3 * chunkSamples);
    EXPECT_EQ(fused.s.log->decoderCalls, 0);
    EXPECT_EQ(fused.s.log->jointCalls, 0);
    EXPECT_EQ(fused.s.log->fusedCalls, plain.s.log->jointCalls);
    EXPECT_EQ(fused.asr->getTokenIds(), plain.asr->getTokenIds());
    EXPECT_EQ(fused.partials, plain.partials);
    EXPECT_EQ(fused.steps().back().hidden, 6.0f);  // six tokens kept
}

// Float16 encoder output must drive the same steps and tokens as Float32 output.
TEST(NemotronChunkStep, HalfFloatEncoderFramesReadLikeSingleFloats) {
    Scripted single;
    single.rule = firstFrames(3);
    Rig a{single};
    a.feed(2 * chunkSamples);
    Scripted half;
    half.rule = firstFrames(3);
    half.encodedType = coreml::MLMultiArrayDataType::Float16;
    Rig b{half};
    b.feed(2 * chunkSamples);
    ASSERT_EQ(b.steps().size(), a.steps().size());
    for (std::size_t i = 0; i < a.steps().size(); ++i) {
        EXPECT_EQ(b.steps()[i].chunk, a.steps()[i].chunk);
        EXPECT_EQ(b.steps()[i].frame, a.steps()[i].frame);
    }
    EXPECT_EQ(b.asr->getTokenIds(), a.asr->getTokenIds());
}

}  // namespace
}  // namespace sonaric

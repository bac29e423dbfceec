// The Silero-style detector over a scripted model: chunking and context, state chaining, the
// output lookup, untrusted outputs, errors, and segmentation and streaming through the manager.

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/VAD/VadError.hpp"
#include "Sonaric/VAD/VadManager.hpp"
#include "tests/Sonaric/VAD/VadTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

// Every sample gets a distinct value i × 1e-5, so any copied range can be matched back to its
// position in the input.
std::vector<float> ramp(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i) * 1e-5f;
    return samples;
}

// The scripted detector records each call's audio input and hidden state into calls. Its
// probability output follows the input's level, which is why tests feed constant levels.
class VadManagerTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }

    std::shared_ptr<vadtest::DetectorCalls> calls = std::make_shared<vadtest::DetectorCalls>();
    // Members are initialised in declaration order, so calls already exists when it is handed to
    // the scripted detector.
    VadManager vad{VadConfig::defaultConfig(), vadtest::scriptedDetector(calls)};
};

// A model input is one chunk plus its context: 4096 + 64 = 4160 values. The hidden and cell states
// hold 128 values each.
TEST_F(VadManagerTest, ConstantsAndConfiguration) {
    EXPECT_EQ(VadManager::sampleRate, 16000);
    EXPECT_EQ(VadManager::chunkSize, 4096);
    EXPECT_EQ(VadState::contextLength, 64);
    const VadConfig config;
    EXPECT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_EQ(vad.currentConfig(), vad.config());
    const auto initial = VadState::initial();
    EXPECT_EQ(initial.hiddenState(), std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.cellState(), std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.context(), std::vector<float>(64, 0.0f));
}

// A null model leaves the manager unavailable. Empty input still returns no results, but any
// sample, batch or streaming, throws notInitialized.
TEST_F(VadManagerTest, WithoutAModelOnlyEmptyInputSucceeds) {
    VadManager empty(VadConfig::defaultConfig(), std::shared_ptr<coreml::MLModel>());
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_TRUE(empty.process(std::vector<float>{}).empty());
    try {
        empty.process(std::vector<float>(10, 0.0f));
        FAIL() << "processed without a model";
    } catch (const VadError& error) {
        EXPECT_EQ(error, VadError::notInitialized());
        EXPECT_STREQ(error.what(), "VAD system not initialized");
    }
    EXPECT_THROW(empty.processStreamingChunk(std::vector<float>(4096), empty.makeStreamState(), {}, false, 2),
                 VadError);
}

// 4097 samples make one whole chunk plus a one-sample chunk. The second model input starts with
// the first chunk's last 64 samples (4032 to 4095). Its 4096 chunk values all hold samples[4096].
// The output context is therefore 64 copies of that value.
TEST_F(VadManagerTest, ASampleBeyondAWholeChunkIsItsOwnPaddedChunk) {
    const auto samples = ramp(4097);
    const auto results = vad.process(samples);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(calls->count(), 2u);
    const auto& second = calls->audio[1];
    EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + 64),
              std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
    EXPECT_EQ(std::vector<float>(second.begin() + 64, second.end()), std::vector<float>(4096, samples[4096]));
    EXPECT_EQ(results[1].outputState().context(), std::vector<float>(64, samples[4096]));
    // The first chunk starts from zeros; each later one from the previous output state.
    EXPECT_EQ(calls->hidden[0], std::vector<float>(128, 0.0f));
    // The scripted hidden output is 1 after the first call and 2 after the second. This shows each
    // call is fed the previous call's output state.
    EXPECT_EQ(calls->hidden[1], std::vector<float>(128, 1.0f));
    EXPECT_EQ(results[1].outputState().hiddenState(), std::vector<float>(128, 2.0f));
    EXPECT_EQ(std::vector<float>(calls->audio[0].begin(), calls->audio[0].begin() + 64), std::vector<float>(64, 0.0f));
}

// processChunk takes only the first 4096 of 5000 samples, so the context is samples 4032 to 4095.
// An empty chunk is still sent to the model, preceded by the previous context. It returns
// probability 0 and a zero context.
TEST_F(VadManagerTest, ALongChunkIsCutAndAnEmptyOneIsSilence) {
    const auto samples = ramp(5000);
    const auto result = vad.processChunk(samples);
    EXPECT_EQ(result.outputState().context(), std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
    EXPECT_EQ(std::vector<float>(calls->audio[0].begin() + 64, calls->audio[0].end()),
              std::vector<float>(samples.begin(), samples.begin() + 4096));
    EXPECT_GE(result.processingTime(), 0.0);

    const auto silent = vad.processChunk(std::vector<float>{}, result.outputState());
    EXPECT_EQ(silent.probability(), 0.0f);
    EXPECT_EQ(silent.outputState().context(), std::vector<float>(64, 0.0f));
    EXPECT_EQ(std::vector<float>(calls->audio[1].begin(), calls->audio[1].begin() + 64),
              result.outputState().context());
}

// States are fitted to their expected lengths. The 200-value hidden state keeps its first 128
// values. The 10-value context is padded with zeros at the end to 64.
TEST_F(VadManagerTest, StatesOfOtherLengthsAreCutOrZeroPadded) {
    const VadState odd(std::vector<float>(200, 3.0f), std::vector<float>(5, 2.0f), std::vector<float>(10, 0.5f));
    vad.processChunk(std::vector<float>(4096, 0.1f), odd);
    std::vector<float> expectedContext(64, 0.0f);
    std::fill(expectedContext.begin(), expectedContext.begin() + 10, 0.5f);
    EXPECT_EQ(std::vector<float>(calls->audio[0].begin(), calls->audio[0].begin() + 64), expectedContext);
    EXPECT_EQ(calls->hidden[0], std::vector<float>(128, 3.0f));
}

TEST_F(VadManagerTest, AProbabilityAtTheThresholdIsVoiced) {
    // This is the largest float below 0.85, so only the equality case separates the first two
    // chunks.
    const float below = std::nextafter(0.85f, 0.0f);
    const auto results = vad.process(vadtest::levelChunks({0.85f, below, 1.0f}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].probability(), 0.85f);
    EXPECT_TRUE(results[0].isVoiceActive());
    EXPECT_EQ(results[1].probability(), below);
    EXPECT_FALSE(results[1].isVoiceActive());
    EXPECT_TRUE(results[2].isVoiceActive());
}

TEST(VadOutputLookupTest, ExactNamesFirstThenSubstringsInNameOrder) {
    AppLogger::setMirrorsToConsole(false);
    struct Case {
        const char* name;
        vadtest::DetectorOptions options;
        float expected;
    };
    const auto options = [](std::string probability, std::vector<std::string> extra = {}) {
        vadtest::DetectorOptions o;
        o.probabilityName = std::move(probability);
        o.extraOutputs = std::move(extra);
        return o;
    };
    // Names are matched without regard to case. An exact match is preferred over any substring
    // match. Among substring matches, the first name in ascending order wins, which is why
    // "a_vad_output" and its 0.123 are picked over "b_vad_output".
    const std::vector<Case> cases = {
        {"upper case", options("VAD_OUTPUT"), 0.5f},
        {"extra characters around", options("model/vad_output_0"), 0.5f},
        {"an exact name wins over an earlier substring", options("vad_output", {"a_vad_output"}), 0.5f},
        // Both contain the candidate; "a_vad_output" comes first in ascending order.
        {"the first matching name in ascending order", options("b_vad_output", {"a_vad_output"}), 0.123f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadManager vad(VadConfig::defaultConfig(), vadtest::scriptedDetector(nullptr, c.options));
        EXPECT_EQ(vad.processChunk(std::vector<float>(4096, 0.5f)).probability(), c.expected);
    }
}

TEST(VadUntrustedOutputTest, MissingOrMalformedOutputsAreProcessingFailures) {
    AppLogger::setMirrorsToConsole(false);
    struct Case {
        const char* name;
        vadtest::DetectorOptions options;
        std::string payload;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, auto edit, std::string payload) {
        vadtest::DetectorOptions o;
        edit(o);
        cases.push_back({name, o, std::move(payload)});
    };
    add(
        "no probability", [](auto& o) { o.probabilityName = "speech_prob"; }, "Model processing failed: No VAD output");
    add(
        "no hidden state", [](auto& o) { o.hiddenName = "h"; }, "Model processing failed: No new hidden state output");
    add(
        "no cell state", [](auto& o) { o.cellName = "c"; }, "Model processing failed: No new cell state output");
    add(
        "an empty probability", [](auto& o) { o.probabilityLength = 0; },
        "Model processing failed: VAD output is not a Float32 array of at least 1 value");
    add(
        "a Float16 probability", [](auto& o) { o.probabilityType = coreml::MLMultiArrayDataType::Float16; },
        "Model processing failed: VAD output is not a Float32 array of at least 1 value");
    add(
        "short states", [](auto& o) { o.stateLength = 127; },
        "Model processing failed: New hidden state output is not a Float32 array of at least 128 values");
    // 5000 samples make two chunks, but the first malformed output fails the whole process call.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadManager vad(VadConfig::defaultConfig(), vadtest::scriptedDetector(nullptr, c.options));
        try {
            vad.process(std::vector<float>(5000, 0.5f));
            ADD_FAILURE() << "accepted";
        } catch (const VadError& error) {
            // The payload already begins "Model processing failed: ". what() adds that prefix once
            // more, and describing() wraps the payload in modelProcessingFailed("...").
            EXPECT_EQ(error, VadError::modelProcessingFailed(c.payload));
            EXPECT_EQ(std::string(error.what()), "Model processing failed: " + c.payload);
            EXPECT_EQ(error.describing(), "modelProcessingFailed(\"" + c.payload + "\")");
        }
    }
}

TEST(VadUntrustedOutputTest, APredictionErrorCarriesItsDescription) {
    AppLogger::setMirrorsToConsole(false);
    using namespace coreml::testing;
    // The model declares the usual names and shapes but throws on every prediction. The
    // exception's text must reach the VadError unchanged.
    auto model = makeScriptedModel(
        describe({arrayFeature("audio_input", coreml::MLMultiArrayDataType::Float32, {1, 4160}),
                  arrayFeature("hidden_state", coreml::MLMultiArrayDataType::Float32, {1, 128}),
                  arrayFeature("cell_state", coreml::MLMultiArrayDataType::Float32, {1, 128})},
                 {arrayFeature("vad_output", coreml::MLMultiArrayDataType::Float32, {1, 1})}),
        [](const ScriptInputs&, coreml::MLState*) -> ScriptOutputs { throw std::runtime_error("engine stalled"); });
    VadManager vad(VadConfig::defaultConfig(), model);
    try {
        vad.processChunk(std::vector<float>(4096));
        FAIL() << "accepted";
    } catch (const VadError& error) {
        EXPECT_EQ(error, VadError::modelProcessingFailed("engine stalled"));
    }
}

// Each level fills one 4096-sample chunk, so 23 chunks make 94208 samples.
TEST_F(VadManagerTest, SegmentsAndTheirSamples) {
    // Chunks 2...9 voiced, a long silence, then chunks 16...19 voiced and a short silence.
    std::vector<float> levels(23, 0.0f);
    std::fill(levels.begin() + 2, levels.begin() + 10, 0.9f);
    std::fill(levels.begin() + 16, levels.begin() + 20, 0.9f);
    const auto samples = vadtest::levelChunks(levels);
    const auto segments = vad.segmentSpeech(samples, {});
    // Voiced runs are widened by 1600 samples: 2 × 4096 − 1600 = 6592 and 10 × 4096 + 1600 =
    // 42560. The second run starts at 16 × 4096 − 1600 = 63936. Its three trailing silent chunks
    // are too short to close it, so it ends at 23 × 4096 = 94208.
    const std::vector<VadSegment> expected = {VadSegment(6592 / 16000.0, 42560 / 16000.0),
                                              VadSegment(63936 / 16000.0, 94208 / 16000.0)};
    EXPECT_EQ(segments, expected);
    // Segmenting precomputed results with the sample count gives the same segments as segmenting
    // the raw samples.
    EXPECT_EQ(vad.segmentSpeech(vad.process(samples), static_cast<std::int64_t>(samples.size()), {}), expected);

    const auto parts = vad.segmentSpeechAudio(samples, {});
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], std::vector<float>(samples.begin() + 6592, samples.begin() + 42560));
    // The second part runs to the end of the audio because its segment was never closed.
    EXPECT_EQ(parts[1], std::vector<float>(samples.begin() + 63936, samples.end()));

    // With a negative threshold the manager's own threshold plays no part: 0.9 is below 0.95 + 0.05.
    VadSegmentationConfig strict;
    strict.negativeThreshold = 0.95f;
    strict.negativeThresholdOffset = 0.05f;
    EXPECT_TRUE(vad.segmentSpeech(samples, strict).empty());
}

// Describes one streamed chunk: its length, its constant level, and the event it must raise. An
// empty event means no event is expected.
struct StreamStep {
    std::size_t length;
    float level;
    std::optional<VadStreamEvent> event;
};

// Each chunk gets the state returned by the previous one. Every result must report the chunk's
// level and the running total of samples fed.
class VadStreamTest : public VadManagerTest {
protected:
    // Feeds the steps in order and checks each event; returns the final state.
    VadStreamState run(const std::vector<StreamStep>& steps, const VadSegmentationConfig& config = {},
                       bool returnSeconds = false, std::int64_t resolution = 2) {
        VadStreamState state = vad.makeStreamState();
        std::int64_t fed = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            const auto result = vad.processStreamingChunk(std::vector<float>(steps[i].length, steps[i].level), state,
                                                          config, returnSeconds, resolution);
            EXPECT_EQ(result.event(), steps[i].event);
            EXPECT_EQ(result.probability(), steps[i].level);
            fed += static_cast<std::int64_t>(steps[i].length);
            EXPECT_EQ(result.state().processedSamples, fed);
            state = result.state();
        }
        return state;
    }
};

using Kind = VadStreamEvent::Kind;

// The 1600-sample padding would move the start below zero, so it is held at sample 0. No time is
// given because returnSeconds is false. The hidden state is 2 after two model calls.
TEST_F(VadStreamTest, AVoicedFirstChunkStartsAtZero) {
    const auto state = run({{4096, 0.9f, VadStreamEvent(Kind::speechStart, 0, std::nullopt)}, {4096, 0.9f, {}}});
    EXPECT_TRUE(state.triggered);
    EXPECT_EQ(state.modelState.hiddenState(), std::vector<float>(128, 2.0f));
}

TEST_F(VadStreamTest, StartMovesBackByThePaddingWithRoundedTime) {
    std::vector<StreamStep> steps(10, {4096, 0.0f, {}});
    // Ten silent chunks end at 40960, and the start moves back to 40960 − 1600 = 39360. That is
    // 2.46 s at two decimals.
    steps.push_back({4096, 0.9f, VadStreamEvent(Kind::speechStart, 39360, 2.46)});
    const auto state = run(steps, {}, true, 2);
    EXPECT_FALSE(state.tempEndSample.has_value());
}

TEST_F(VadStreamTest, EndComesWithTheFourthSilentChunk) {
    // The silence is counted from the end of its first chunk (8192); the end lies pad after the
    // first silent chunk's start.
    const auto state = run({{4096, 0.9f, VadStreamEvent(Kind::speechStart, 0, std::nullopt)},
                            {4096, 0.0f, {}},
                            {4096, 0.8f, {}},  // between N and T: the silence keeps counting
                            {4096, 0.0f, {}},
                            {4096, 0.0f, VadStreamEvent(Kind::speechEnd, 8192 + 1600 - 4096, std::nullopt)},
                            {4096, 0.0f, {}}});
    EXPECT_FALSE(state.triggered);
    EXPECT_FALSE(state.tempEndSample.has_value());
}

TEST_F(VadStreamTest, SoftSpeechBetweenTheThresholdsNeverEndsTheUtterance) {
    // Speech, then soft speech at or above the silence threshold N (below the start threshold T) for
    // far longer than the silence that ends speech: no end, and no silence is opened. The silence
    // that follows counts from its own first chunk.
    struct Case {
        const char* name;
        VadSegmentationConfig config;
        float soft;
    };
    // Moving only the silence threshold to 0.5 puts the start threshold at 0.65. It stays 0.15
    // above, as with the defaults of 0.85 and 0.7.
    VadSegmentationConfig lowered;
    lowered.negativeThreshold = 0.5f;
    const Case cases[] = {{"default thresholds, 0.85 and 0.7", {}, 0.8f},
                          {"just below the start threshold", {}, 0.84f},
                          {"exactly at a given silence threshold, 0.5 (start 0.65)", lowered, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<StreamStep> steps{{4096, 0.9f, VadStreamEvent(Kind::speechStart, 0, std::nullopt)}};
        for (int i = 0; i < 8; ++i) steps.push_back({4096, c.soft, {}});  // 2 s, the end silence is 0.75 s
        const auto soft = run(steps, c.config);
        EXPECT_TRUE(soft.triggered);
        EXPECT_FALSE(soft.tempEndSample.has_value());

        // The silence opens at the end of its first chunk, 10 × 4096, and ends the speech with its
        // fourth: at pad after the first silent chunk's start.
        for (int i = 0; i < 3; ++i) steps.push_back({4096, 0.0f, {}});
        // One voiced and eight soft chunks end at 9 × 4096 = 36864, where the first silent chunk
        // begins. The end lies 1600 samples after that point.
        steps.push_back({4096, 0.0f, VadStreamEvent(Kind::speechEnd, 9 * 4096 + 1600, std::nullopt)});
        EXPECT_FALSE(run(steps, c.config).triggered);
    }
}

TEST_F(VadStreamTest, SilenceStateIsKeptInTheCallersValue) {
    VadStreamState state = vad.makeStreamState();
    // A resolution of 0 with returnSeconds false affects only event times, not the state under
    // test.
    state = vad.processStreamingChunk(std::vector<float>(4096, 0.9f), state, {}, false, 0).state();
    const auto afterSilence = vad.processStreamingChunk(std::vector<float>(1000, 0.0f), state, {}, false, 0).state();
    // The silence is marked at the end of its first chunk: 4096 + 1000 = 5096.
    EXPECT_EQ(afterSilence.tempEndSample, 5096);
    const auto afterMiddle =
        vad.processStreamingChunk(std::vector<float>(4096, 0.8f), afterSilence, {}, false, 0).state();
    // A level between the two thresholds neither clears the open silence nor moves it.
    EXPECT_EQ(afterMiddle.tempEndSample, 5096);
    const auto afterSpeech =
        vad.processStreamingChunk(std::vector<float>(4096, 0.9f), afterMiddle, {}, false, 0).state();
    // Speech at or above the start threshold clears the open silence while the utterance stays
    // triggered.
    EXPECT_FALSE(afterSpeech.tempEndSample.has_value());
    EXPECT_TRUE(afterSpeech.triggered);
}

TEST_F(VadStreamTest, AStreamBelowTheThresholdHasNoEvents) {
    // Every level is below the start threshold, so nothing triggers, whatever the chunk lengths.
    const auto state = run({{4096, 0.5f, {}}, {100, 0.0f, {}}, {7000, 0.84f, {}}, {1, 0.0f, {}}});
    EXPECT_FALSE(state.triggered);
    EXPECT_EQ(state.processedSamples, 4096 + 100 + 7000 + 1);
}

TEST_F(VadStreamTest, AFailingChunkLeavesTheStateUsable) {
    VadManager broken(VadConfig::defaultConfig(), vadtest::scriptedDetector(nullptr, [] {
                          vadtest::DetectorOptions o;
                          o.cellName = "missing";
                          return o;
                      }()));
    const VadStreamState state = run({{4096, 0.9f, VadStreamEvent(Kind::speechStart, 0, std::nullopt)}});
    // The state is passed by value, so a throwing call leaves the caller's copy as it was.
    EXPECT_THROW(broken.processStreamingChunk(std::vector<float>(4096), state, {}, false, 0), VadError);
    const auto next = vad.processStreamingChunk(std::vector<float>(4096, 0.9f), state, {}, false, 0);
    // The healthy manager continues from the untouched state: 4096 + 4096 samples.
    EXPECT_EQ(next.state().processedSamples, 8192);
}

// Converts samples to seconds at 16000 Hz, then rounds to the given number of decimals with halves
// rounded away from zero.
TEST(VadStreamTimeTest, RoundsHalvesAwayFromZero) {
    EXPECT_EQ(VadStreaming::eventTime(8, 3), 0.001);  // 0.0005 s
    EXPECT_EQ(VadStreaming::eventTime(39360, 2), 2.46);
    // 2.46 s rounded to zero decimals gives 2.
    EXPECT_EQ(VadStreaming::eventTime(39360, 0), 2.0);
    EXPECT_EQ(VadStreaming::eventTime(24000, 0), 2.0);                // 1.5 s rounds up
    EXPECT_EQ(VadStreaming::eventTime(12345, 400), 12345 / 16000.0);  // beyond a double's range: unrounded
    // With a resolution of −1, one second comes out as 0.0.
    EXPECT_EQ(VadStreaming::eventTime(16000, -1), 0.0);
}

}  // namespace
}  // namespace sonaric

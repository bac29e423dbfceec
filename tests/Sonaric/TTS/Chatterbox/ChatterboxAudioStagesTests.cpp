// The flow and vocoder stages with scripted models, the onset trim and fade, and the array reader
// and half-precision writer.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxAudioStages.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "Sonaric/TTS/Runtime/ChatterboxArrays.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace chatterbox_audio_tests {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ct = coreml::testing;

// Passes only when f throws a ChatterboxError of the processingFailed case. An empty message skips
// the text check, and an exception of any other type escapes the helper and fails the test.
template <typename F>
void expectProcessingFailed(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.errorCase(), ChatterboxError::Case::processingFailed);
        if (!message.empty()) {
            EXPECT_EQ(error.message(), message);
        }
    }
}

TEST(ChatterboxReadFloats, ReadsRowsOverStridesInBothPrecisions) {
    // [2, 3] with strides [4, 1]: the element between the rows is skipped.
    std::vector<std::uint16_t> half{coreml::floatToHalf(1), coreml::floatToHalf(2), coreml::floatToHalf(3), 0x7C00,
                                    coreml::floatToHalf(4), coreml::floatToHalf(5), coreml::floatToHalf(6), 0};
    // The half-precision array views eight stored values as [2, 3] with a row stride of 4, so
    // storage index 3 is never read.
    MLMultiArray h(half.data(), {2, 3}, MLMultiArrayDataType::Float16, {4, 1});
    EXPECT_EQ(readFloats(h), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    std::vector<float> single{1, 2, 9, 3, 4, 9};
    // The same layout in single precision: [2, 2] with a row stride of 3 skips the 9s.
    MLMultiArray f(single.data(), {2, 2}, MLMultiArrayDataType::Float32, {3, 1});
    EXPECT_EQ(readFloats(f), (std::vector<float>{1, 2, 3, 4}));
    MLMultiArray empty({2, 0, 3}, MLMultiArrayDataType::Float32);
    // A zero-sized dimension yields an empty result.
    EXPECT_TRUE(readFloats(empty).empty());
}

TEST(ChatterboxReadFloats, RefusesStridesAndTypes) {
    std::vector<float> storage(12, 0.0f);
    MLMultiArray strided(storage.data(), {2, 3}, MLMultiArrayDataType::Float32, {6, 2});
    // An innermost stride other than 1 is refused, and the message shows both strides.
    expectProcessingFailed([&] { readFloats(strided); }, "innermost stride [6, 2] unsupported");
    MLMultiArray ints({2}, MLMultiArrayDataType::Int32);
    // An unsupported type is refused, with the data type's numeric value in the message.
    expectProcessingFailed([&] { readFloats(ints); }, "unexpected MLMultiArray dataType 131104");
    MLMultiArray emptyDouble({0}, MLMultiArrayDataType::Float64);
    // Even an empty Float64 array is refused, so the type check comes before the empty case.
    expectProcessingFailed([&] { readFloats(emptyDouble); }, "unexpected MLMultiArray dataType 65600");
}

TEST(ChatterboxWriteHalfFloats, ConvertsToTheStartAndRefusesWhatDoesNotFit) {
    MLMultiArray target({4}, MLMultiArrayDataType::Float16);
    const std::vector<float> values{1.0f, -2.5f, 65504.0f};
    // Three values fill the first three of four slots. 65504 is the largest finite half value and
    // round-trips exactly.
    writeHalfFloats(values, target);
    EXPECT_EQ(readFloats(target), (std::vector<float>{1.0f, -2.5f, 65504.0f, 0.0f}));
    const std::vector<float> tooMany(5, 1.0f);
    // Five values do not fit four slots; the message text is not checked.
    expectProcessingFailed([&] { writeHalfFloats(tooMany, target); }, "");
    // The last slot is still 0, so the refused write left it alone.
    EXPECT_EQ(readFloats(target)[3], 0.0f);
    MLMultiArray single({4}, MLMultiArrayDataType::Float32);
    // The fill helper refuses a Float32 target.
    expectProcessingFailed([&] { float16MultiArrayFill(values, single); }, "");
}

TEST(ChatterboxFinishAudio, TrimsSilencesAndFadesIn) {
    struct Case {
        std::size_t produced;
        std::int64_t frames;
        std::size_t expected;
    };
    // Each case gives the samples produced, the frame count and the expected length. Length is
    // capped at frames × 480, which is 1920 for four frames; 700 and 300 are already under the cap
    // and keep their length.
    for (const Case c : {Case{3000, 4, 1920}, Case{1920, 4, 1920}, Case{700, 4, 700}, Case{300, 2, 300}}) {
        std::vector<float> samples(c.produced, 1.0f);
        finishChatterboxAudio(samples, c.frames);
        ASSERT_EQ(samples.size(), c.expected);
        // The first 480 samples, one frame's worth, are zeroed; with only 300 samples, all of them
        // are.
        for (std::size_t i = 0; i < std::min<std::size_t>(480, samples.size()); ++i) ASSERT_EQ(samples[i], 0.0f);
        if (samples.size() > 480) {
            // The fade starts from zero at sample 480.
            EXPECT_EQ(samples[480], 0.0f);
        }
        if (samples.size() >= 960) {
            // The fade reaches full gain at sample 959 and is still below full gain at sample 700.
            EXPECT_NEAR(samples[959], 1.0f, 1e-6f);
            EXPECT_LT(samples[700], 1.0f);
        }
        if (samples.size() > 960) {
            // From sample 960 on, the audio is untouched.
            EXPECT_EQ(samples[960], 1.0f);
        }
    }
}

TEST(ChatterboxFinishAudio, EveryFadeSampleFollowsTheRaisedCosine) {
    // Sample 480 + i is multiplied by (1 + cos(π − iπ/479)) / 2 = sin²(iπ/958), worked out by hand:
    // 0 and 1 at the ends; sin²(π/958) ≈ (π/958)² = 1.0754e-5 one sample in, four times that two in,
    // and 1 minus those from the other end; (1 ∓ sin(π/958)) / 2 with sin(π/958) ≈ π/958 − (π/958)³/6 =
    // 0.0032793184 on either side of the middle, 239.5. Single precision leaves each within 3e-7.
    struct HandWorked {
        std::size_t i;
        float gain;
    };
    const HandWorked handWorked[] = {
        {0, 0.0f},          {1, 1.0754e-5f},          {2, 4.3015e-5f},          {239, 0.49836034f},
        {240, 0.50163966f}, {477, 1.0f - 4.3015e-5f}, {478, 1.0f - 1.0754e-5f}, {479, 1.0f}};
    // The samples differ from each other, so a gain applied to the wrong sample shows.
    const auto source = [](std::size_t i) { return 1.0f + 0.25f * static_cast<float>(i % 7); };
    // 3000 samples give a full fade and an untouched tail. 960 samples over two frames end exactly
    // where the fade ends, and 700 samples cut the fade after 220 samples.
    for (const auto& [produced, frames] : {std::pair<std::size_t, std::int64_t>{3000, 4}, {960, 2}, {700, 4}}) {
        SCOPED_TRACE(produced);
        std::vector<float> samples(produced);
        for (std::size_t i = 0; i < produced; ++i) samples[i] = source(i);
        finishChatterboxAudio(samples, frames);
        // The length is the smaller of the produced samples and frames × 480.
        ASSERT_EQ(samples.size(), std::min<std::size_t>(produced, static_cast<std::size_t>(frames) * 480));
        std::vector<float> gains;
        for (std::size_t i = 0; i < 480 && 480 + i < samples.size(); ++i)
            gains.push_back(samples[480 + i] / source(480 + i));
        for (const HandWorked& h : handWorked)
            if (h.i < gains.size()) EXPECT_NEAR(gains[h.i], h.gain, 3e-7f) << "fade sample " << h.i;
        // The gains rise strictly across the fade.
        for (std::size_t i = 1; i < gains.size(); ++i) EXPECT_GT(gains[i], gains[i - 1]) << "fade sample " << i;
        // Symmetric about the middle: gains i and 479 - i add up to 1.
        if (gains.size() == 480)
            for (std::size_t i = 0; i < 240; ++i) EXPECT_NEAR(gains[i] + gains[479 - i], 1.0f, 5e-7f) << i;
        for (std::size_t i = 0; i < std::min<std::size_t>(480, samples.size()); ++i) ASSERT_EQ(samples[i], 0.0f) << i;
        // Past the fade, every sample keeps its source value exactly.
        for (std::size_t i = 960; i < samples.size(); ++i) ASSERT_EQ(samples[i], source(i)) << i;
    }
}

struct StageFixture : ::testing::Test {
    // A voice with two prompt tokens, four 80-wide prompt feature rows of 0.25, and a 192-value
    // embedding of 0.5.
    StageFixture() {
        voice.promptTokens = {11, 12};
        voice.promptFeat.rows = 4;
        voice.promptFeat.cols = 80;
        voice.promptFeat.values.assign(320, 0.25f);
        voice.embedding.assign(192, 0.5f);
    }

    // A scripted flow model with fixed buckets of 500 tokens and 1000 frames. It records its
    // inputs and returns a mel whose every value equals its index, so the slicing done later can
    // be traced. Passing false renames the output to provoke the missing-output error.
    std::shared_ptr<coreml::MLModel> flowModel(bool withMel = true) {
        return ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("tokens", MLMultiArrayDataType::Int32, {1, 500}),
                          ct::arrayFeature("token_len", MLMultiArrayDataType::Int32, {1}),
                          ct::arrayFeature("prompt_len", MLMultiArrayDataType::Int32, {1}),
                          ct::arrayFeature("prompt_feat", MLMultiArrayDataType::Float32, {1, 1000, 80}),
                          ct::arrayFeature("embedding", MLMultiArrayDataType::Float32, {1, 192}),
                          ct::arrayFeature("z", MLMultiArrayDataType::Float32, {1, 80, 1000})},
                         {ct::arrayFeature(withMel ? "mel" : "other", MLMultiArrayDataType::Float32, {1, 80, 1000})}),
            [this, withMel](const ct::ScriptInputs& inputs, coreml::MLState*) {
                tokens = ct::values(*inputs.multiArray("tokens"));
                tokenLen = ct::values(*inputs.multiArray("token_len"))[0];
                promptLen = ct::values(*inputs.multiArray("prompt_len"))[0];
                promptFeat = ct::values(*inputs.multiArray("prompt_feat"));
                z = ct::values(*inputs.multiArray("z"));
                std::vector<float> mel(80000);
                for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i);
                return ct::ScriptOutputs{{withMel ? "mel" : "other", ct::floatArray({1, 80, 1000}, mel)}};
            });
    }

    // A scripted vocoder that records the mel, the phases, the first two noise values and the last
    // one. It returns audioLength half-precision samples of 0.5.
    std::shared_ptr<coreml::MLModel> vocoderModel(std::int64_t audioLength) {
        return ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 80, 1000}),
                          ct::arrayFeature("phase_vec", MLMultiArrayDataType::Float32, {1, 9, 1}),
                          ct::arrayFeature("noise", MLMultiArrayDataType::Float32, {1, 9, 480000})},
                         {ct::arrayFeature("audio", MLMultiArrayDataType::Float16, {1, audioLength})}),
            [this, audioLength](const ct::ScriptInputs& inputs, coreml::MLState*) {
                vocMel = ct::values(*inputs.multiArray("mel"));
                phases = ct::values(*inputs.multiArray("phase_vec"));
                const auto noise = inputs.multiArray("noise");
                noiseHead = {noise->get(0).floatValue(), noise->get(1).floatValue()};
                noiseLast = noise->get(noise->count() - 1).floatValue();
                return ct::ScriptOutputs{
                    {"audio",
                     ct::halfArray({1, audioLength}, std::vector<float>(static_cast<std::size_t>(audioLength), 0.5f))}};
            });
    }

    ChatterboxTables::Voice voice;
    std::vector<float> tokens, promptFeat, z, vocMel, phases, noiseHead;
    float tokenLen = 0, promptLen = 0, noiseLast = 0;
};

TEST_F(StageFixture, FlowFillsItsInputsAndDrawsZBandByBand) {
    const std::vector<std::int32_t> speech{7, 8, 9};
    std::uint64_t state = 99;
    const auto mel = runChatterboxFlow(*flowModel(), voice, speech, state);
    ASSERT_TRUE(mel);
    // The prompt tokens come first, then the speech tokens, then zero padding up to the bucket.
    EXPECT_EQ(std::vector<float>(tokens.begin(), tokens.begin() + 6), (std::vector<float>{11, 12, 7, 8, 9, 0}));
    // tokenLen counts prompt plus speech, 2 + 3 = 5, while promptLen counts only the prompt
    // tokens.
    EXPECT_EQ(tokenLen, 5);
    EXPECT_EQ(promptLen, 2);
    // The 4 × 80 = 320 prompt feature values are copied in, and the rest of the 1000-frame bucket
    // stays zero.
    EXPECT_EQ(promptFeat[319], 0.25f);
    EXPECT_EQ(promptFeat[320], 0.0f);
    std::uint64_t replay = 99;
    // With five tokens, z holds ten noise frames per band, drawn band after band from the seed.
    // Replaying the same seed reproduces each value.
    for (int b = 0; b < 80; ++b)
        for (int f = 0; f < 10; ++f) ASSERT_EQ(z[b * 1000 + f], chatterboxGaussian(replay)) << b << ' ' << f;
    // Frames from 10 on are left zero, in the first band and in the last.
    EXPECT_EQ(z[10], 0.0f);
    EXPECT_EQ(z[79 * 1000 + 10], 0.0f);
    // The caller's state has advanced by exactly the 800 draws.
    EXPECT_EQ(state, replay);
}

TEST_F(StageFixture, FlowRefusesOverfullBucketsAndMissingOutput) {
    std::uint64_t state = 1;
    // 499 speech tokens plus the two prompt tokens exceed the 500-token bucket.
    const std::vector<std::int32_t> tooMany(499, 1);
    expectProcessingFailed([&] { runChatterboxFlow(*flowModel(), voice, tooMany, state); }, "");
    // An empty speech token list is refused too.
    expectProcessingFailed([&] { runChatterboxFlow(*flowModel(), voice, {}, state); }, "");
    const std::vector<std::int32_t> one{1};
    expectProcessingFailed([&] { runChatterboxFlow(*flowModel(false), voice, one, state); }, "flow output missing");
}

TEST_F(StageFixture, VocoderTakesTheGeneratedFramesAndFollowsTheDrawOrder) {
    const std::vector<float> flowValues = [] {
        std::vector<float> v(80000);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
        return v;
    }();
    const auto flowMel = ct::floatArray({1, 80, 1000}, flowValues);
    std::uint64_t state = 5;
    // Frames 4 to 9 of the flow mel go to the vocoder, and the 3000 returned samples are cut to 6
    // × 480 = 2880.
    const auto samples = runChatterboxVocoder(*vocoderModel(3000), *flowMel, 4, 6, state);
    ASSERT_EQ(samples.size(), 6u * 480u);
    // The model returns 0.5 everywhere, yet the first sample comes back as 0 while the last keeps
    // 0.5.
    EXPECT_EQ(samples[0], 0.0f);
    EXPECT_EQ(samples.back(), 0.5f);
    EXPECT_EQ(vocMel[0], 4.0f);
    EXPECT_EQ(vocMel[5], 9.0f);
    EXPECT_EQ(vocMel[6], 0.0f);
    // Band 1 starts at flow index 1000 + 4, so every band is sliced from the same start frame.
    EXPECT_EQ(vocMel[1000], 1004.0f);

    std::uint64_t replay = 5;
    // The first phase is fixed at 0 and takes no draw. Each of the other eight takes one uniform
    // draw mapped into [-3.1415925, 3.1415925).
    EXPECT_EQ(phases[0], 0.0f);
    for (int k = 1; k < 9; ++k) {
        const float u = static_cast<float>(chatterboxUniform(replay));
        EXPECT_EQ(phases[k], (2.0f * u) * 3.1415925f - 3.1415925f);
        EXPECT_GE(phases[k], -3.1415925f);
        EXPECT_LT(phases[k], 3.1415925f);
    }
    // The noise draws follow the phase draws from the same state.
    EXPECT_EQ(noiseHead[0], chatterboxGaussian(replay));
    EXPECT_EQ(noiseHead[1], chatterboxGaussian(replay));
    // Skips the draws between the second noise value and the last of the 9 × 480000.
    for (int i = 2; i < 9 * 480000 - 1; ++i) chatterboxGaussian(replay);
    EXPECT_EQ(noiseLast, chatterboxGaussian(replay));
    // The caller's state ends right after the last noise draw.
    EXPECT_EQ(state, replay);
}

TEST_F(StageFixture, VocoderRefusesAShortMel) {
    std::uint64_t state = 5;
    const auto small = ct::floatArray({1, 80, 10}, std::vector<float>(800, 0.0f));
    // A 10-frame mel is refused by a model that takes 1000 frames.
    expectProcessingFailed([&] { runChatterboxVocoder(*vocoderModel(960), *small, 0, 2, state); }, "");
}

TEST(ChatterboxGaussian, FloorsTheFirstDraw) {
    // Whatever the draws, the value is finite.
    std::uint64_t state = 0;
    // From seed 0, a thousand draws in a row all come out finite.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(std::isfinite(chatterboxGaussian(state)));
}

}  // namespace chatterbox_audio_tests
}  // namespace sonaric

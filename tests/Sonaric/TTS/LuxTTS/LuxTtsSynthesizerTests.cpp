/*
 * Drives LuxTtsSynthesizer against the scripted models of LuxTtsTestModels and checks what each
 * stage receives and what the result reports. synthesizer() lazily wraps the fixture's Script in
 * one model store that later calls reuse, so the encoder, decoder and vocoder records build up
 * across the synthesize calls of one test. The tests follow one pass in order: input and budget
 * checks, prompt level and mel, text encoding spread over the frames, four seeded decoder steps,
 * then one vocoder bucket and trimming of the audio. Failures come back as LuxTtsError values and
 * are compared whole or by case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsMelExtractor.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesizer.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2NoiseSource.hpp"
#include "tests/Sonaric/TTS/LuxTTS/LuxTtsTestModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace luxtts_synthesizer_tests {

namespace tm = luxtts_test_models;

// 25600 samples of a loud tone give P = 100 frames.
std::vector<float> tone(std::size_t count, float amplitude) {
    // A sine at 0.05 radians per sample has rms amplitude / √2, so tests that want a chosen rms
    // pass that rms × √2.
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = amplitude * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    return samples;
}

// A run of one repeated id, 4 by default ('a' in the test tokens), so a test picks the token count
// and the value that the encoder turns into id / 100.
std::vector<std::int64_t> ids(std::size_t count, std::int64_t id = 4) {
    return std::vector<std::int64_t>(count, id);
}

class LuxTtsSynthesizerTest : public ::testing::Test {
protected:
    // Each test starts from an empty Script, so recorded calls build up only within one test.
    void SetUp() override { script = std::make_shared<tm::Script>(); }
    LuxTtsSynthesizer synthesizer() {
        // The store is built once and shared by every later synthesizer of the test; tests reset
        // it to rebuild the models after changing the omit flags, which shape a model's
        // description when it is built.
        if (!store) store = tm::scriptedStore(script);
        return LuxTtsSynthesizer(AppLogger("LuxTtsSynthesizer"), store);
    }
    // Runs one synthesis with seed 42 that must throw and returns its LuxTtsError; a run that
    // succeeds is recorded as a test failure.
    LuxTtsError failure(std::size_t promptIds, std::size_t textIds, const std::vector<float>& prompt,
                        float speed = 1.0f) {
        try {
            synthesizer().synthesize(ids(promptIds), ids(textIds), prompt, 42, speed);
        } catch (const LuxTtsError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return LuxTtsError::notInitialized();
    }
    std::shared_ptr<tm::Script> script;
    std::shared_ptr<LuxTtsModelStore> store;
};

TEST_F(LuxTtsSynthesizerTest, OnePassSpreadsTokensAndRendersTheGeneratedFrames) {
    platform::logging::CaptureSink sink;
    const auto prompt = tone(25600, 0.5f);
    // Worked numbers: P = 100, G = P × text ids / prompt ids = 100 × 60 / 50 = 120, D = P + G =
    // 220, and 120 frames fit the 282 bucket.
    const auto result = synthesizer().synthesize(ids(50, 5), ids(60, 6), prompt, 42, 1.0f);
    EXPECT_EQ(result.promptFrames, 100);
    EXPECT_EQ(result.generatedFrames, 120);
    EXPECT_EQ(result.featuresLength, 220);
    EXPECT_EQ(result.sampleRate, 48000);
    EXPECT_EQ(result.redraws, 0);
    EXPECT_EQ(result.residualPauses, 0);
    EXPECT_EQ(result.samples.size(), 119u * 512u);  // (G - 1) x 512 of the 282 x 512 rendered

    // Text encoder: ids then zeros, mask 1 from N on.
    ASSERT_EQ(script->encoderTokens.size(), 1u);
    // With N = 50 + 60 = 110, slot 49 holds the last prompt id and slot 50 the first text id, and
    // slot 110 is the first pad slot.
    EXPECT_EQ(script->encoderTokens[0][49], 5);
    EXPECT_EQ(script->encoderTokens[0][50], 6);
    EXPECT_EQ(script->encoderTokens[0][110], 0);
    EXPECT_EQ(script->encoderMasks[0][109], 0.0f);
    EXPECT_EQ(script->encoderMasks[0][110], 1.0f);

    // Four decoder steps on [0, 1/7, 1/3, 0.6] with guidance 3; every token spans 2 frames.
    ASSERT_EQ(script->decoderCalls.size(), 4u);
    const float times[] = {0.0f, static_cast<float>(1.0 / 7.0), static_cast<float>(1.0 / 3.0), 0.6f};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(script->decoderCalls[k].t, times[k]);
        EXPECT_EQ(script->decoderCalls[k].guidance, 3.0f);
    }
    const auto& call = script->decoderCalls[0];
    // D / N = 220 / 110 gives 2 frames per token, so frame f reads token f / 2; the encoder's id /
    // 100 makes ids 5 and 6 into 0.05 and 0.06, and row f starts at f × 100.
    EXPECT_FLOAT_EQ(call.textConditionRow0[99 * 100], 0.05f);   // frame 99: token 49 (prompt)
    EXPECT_FLOAT_EQ(call.textConditionRow0[100 * 100], 0.06f);  // frame 100: token 50 (text)
    EXPECT_FLOAT_EQ(call.textConditionRow0[219 * 100], 0.06f);  // frame 219: token 109
    EXPECT_EQ(call.textConditionRow0[220 * 100], 0.0f);         // beyond D
    EXPECT_EQ(call.mask[219], 0.0f);
    EXPECT_EQ(call.mask[220], 1.0f);
    // The first speech-condition value equals 0.1 × the first value the mel extractor gives for
    // the same prompt.
    EXPECT_EQ(call.speechCondition0, LuxTtsMelExtractor().extract(prompt)[0][0] * 0.1f);

    // The starting noise is the seeded normal stream, frame-major.
    StyleTTS2NoiseSource noise(42);
    // The decoder's first x values match the first draws of a StyleTTS2NoiseSource built with the
    // same seed 42.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(call.firstValues[i], noise.nextGaussian());

    // With v = 0 the features stay the noise; the vocoder gets frames P… scaled by 10, band-major,
    // padded with ln(1e-7).
    ASSERT_EQ(script->vocoderCalls.size(), 1u);
    const auto& mel = script->vocoderCalls[0].mel;
    ASSERT_EQ(mel.size(), 100u * 282u);
    // Replaying seed 42 over D × 100 values rebuilds the starting features, with frame f at offset
    // f × 100.
    StyleTTS2NoiseSource replay(42);
    std::vector<float> features(220 * 100);
    replay.fill(features);
    // (1 - t) x + t x rounds back to x within a few units in the last place.
    const auto near = [](float actual, float expected) {
        EXPECT_NEAR(actual, expected, 1e-5f * (1.0f + std::fabs(expected)));
    };
    // mel[b × 282 + j] is band b of generated frame j, which is feature frame P + j, times 10; so
    // mel[282 + 5] is band 1 of frame 105.
    near(mel[0], 10.0f * features[100 * 100 + 0]);
    near(mel[1], 10.0f * features[101 * 100 + 0]);
    near(mel[282 + 5], 10.0f * features[105 * 100 + 1]);
    near(mel[119], 10.0f * features[219 * 100]);
    // Column 120 is the first one past G = 120, and band 99's column 281 is the bucket's last
    // cell; both hold the pad value.
    EXPECT_EQ(mel[120], -16.118095f);
    EXPECT_EQ(mel[99 * 282 + 281], -16.118095f);

    bool logged = false;
    // The summary line gives P, G, the chosen bucket and the sample count 119 × 512 = 60928 at 48
    // kHz.
    for (const auto& r : sink.records())
        logged |=
            r.category == "LuxTtsSynthesizer" &&
            r.message == "LuxTTS synth: prompt 100 frames, generated 120 frames (bucket 282), 60928 samples @48kHz";
    EXPECT_TRUE(logged);
}

TEST_F(LuxTtsSynthesizerTest, EulerStepsFollowTheAnchorUpdate) {
    // A constant velocity of 1 makes each step a known shift of the first value.
    script->velocity = 1.0f;
    synthesizer().synthesize(ids(50), ids(60), tone(25600, 0.5f), 7, 1.0f);
    // x after a step with v = 1: (1 - tn)(x - tc) + tn (x + 1 - tc) = x + tn - tc; the last adds 1 - 0.6.
    StyleTTS2NoiseSource noise(7);
    const float x0 = noise.nextGaussian();
    ASSERT_EQ(script->decoderCalls.size(), 4u);
    float expected = x0;
    const float times[] = {0.0f, static_cast<float>(1.0 / 7.0), static_cast<float>(1.0 / 3.0), 0.6f, 1.0f};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(script->decoderCalls[k].firstValues[0], expected) << k;
        const float tc = times[k], tn = times[k + 1];
        const float x1 = expected + (1.0f - tc) * 1.0f;
        // x − tc·v gets back the starting point and x1 is the predicted end, and the next state
        // mixes them at tn. Step 0: tc = 0, tn = 1/7 gives 6/7·x0 + 1/7·(x0 + 1) = x0 + 1/7. After
        // step 3, x1 is the result and is never fed back to the decoder.
        expected = k == 3 ? x1 : (1.0f - tn) * (expected - tc * 1.0f) + tn * x1;
    }
}

TEST_F(LuxTtsSynthesizerTest, SeedsGiveReproducibleNoiseAndZeroIsReplaced) {
    const auto prompt = tone(25600, 0.5f);
    // Each run records four decoder steps, so calls 0, 4 and 8 are the first steps of the runs
    // with seed 0, the replacement seed and seed 1.
    synthesizer().synthesize(ids(50), ids(60), prompt, 0, 1.0f);
    synthesizer().synthesize(ids(50), ids(60), prompt, StyleTTS2NoiseSource::zeroSeedReplacement, 1.0f);
    synthesizer().synthesize(ids(50), ids(60), prompt, 1, 1.0f);
    ASSERT_EQ(script->decoderCalls.size(), 12u);
    // Seed 0 is swapped for zeroSeedReplacement and so draws the same noise as that seed, while
    // seed 1 draws different noise.
    EXPECT_EQ(script->decoderCalls[0].firstValues, script->decoderCalls[4].firstValues);
    EXPECT_NE(script->decoderCalls[0].firstValues, script->decoderCalls[8].firstValues);
}

TEST_F(LuxTtsSynthesizerTest, BudgetAndInputChecks) {
    const auto prompt = tone(25600, 0.5f);  // P = 100
    // With P = 100, each case breaks one rule: no prompt or no text ids; a speed not above zero,
    // NaN included; 100 + 156 + 1 pad slot over 256; G = 100 × 1 / 100 = 1 frame; G = 100 × 139 /
    // 25 = 556 over the 555 bucket; and D = 100 + 100 × 37 / 4 = 1025 over 1024.
    const struct {
        std::size_t promptIds, textIds;
        float speed;
        LuxTtsError expected;
    } cases[] = {
        {0, 10, 1.0f, LuxTtsError::tokenizerFailed("prompt produced no tokens")},
        {10, 0, 1.0f, LuxTtsError::tokenizerFailed("text produced no tokens")},
        {10, 10, 0.0f, LuxTtsError::invalidPromptAudio("speed must be > 0 (got 0.0)")},
        {10, 10, -1.5f, LuxTtsError::invalidPromptAudio("speed must be > 0 (got -1.5)")},
        {10, 10, std::nanf(""), LuxTtsError::invalidPromptAudio("speed must be > 0 (got nan)")},
        {100, 156, 1.0f, LuxTtsError::inputTooLong("prompt + text tokens 256 + pad slot > 256")},
        {100, 1, 1.0f, LuxTtsError::tokenizerFailed("estimated only 1 generated frames \u2014 text too short")},
        // G = 556: D = 656 fits, the bucket does not.
        {25, 139, 1.0f, LuxTtsError::inputTooLong("generated frames 556 exceed the largest vocoder bucket (555)")},
        // D = 1025.
        {4, 37, 1.0f,
         LuxTtsError::inputTooLong("features length 1025 > 1024 frames (shorter text or shorter prompt required)")},
    };
    for (const auto& c : cases) {
        const auto error = failure(c.promptIds, c.textIds, prompt, c.speed);
        EXPECT_EQ(error, c.expected) << error.what();
    }
    EXPECT_TRUE(script->encoderTokens.empty());  // every check comes before the text encoder

    // N = 255 passes the token check.
    EXPECT_NO_THROW(synthesizer().synthesize(ids(200), ids(55), tone(120000, 0.5f), 1, 1.0f));
    // P = 469 and more than 555 generated frames: the frame bound is reported first.
    EXPECT_EQ(
        failure(67, 80, tone(200000, 0.5f)),
        LuxTtsError::inputTooLong("features length 1029 > 1024 frames (shorter text or shorter prompt required)"));
    // G = 283 takes the larger vocoder.
    script->vocoderCalls.clear();
    // G = 100 × 130 / 46 ≈ 282.6 comes out as 283, one more than the 282 bucket holds, so the 555
    // vocoder runs.
    const auto wide = synthesizer().synthesize(ids(46), ids(130), tone(25600, 0.5f), 1, 1.0f);
    EXPECT_EQ(wide.generatedFrames, 283);
    ASSERT_EQ(script->vocoderCalls.size(), 1u);
    EXPECT_EQ(script->vocoderCalls[0].bucket, 555);
}

TEST_F(LuxTtsSynthesizerTest, NonFinitePromptSamplesAreRefusedBeforeAnyModel) {
    const auto clean = tone(25600, 0.5f);
    // Each non-finite variant of the clean tone must fail as invalidPromptAudio before the encoder
    // runs; the clean tone then succeeds, so the refusal comes from the bad sample alone.
    for (const auto& c : testing::nonFiniteCases(clean)) {
        SCOPED_TRACE(c.name);
        const auto error = failure(10, 10, c.samples);
        EXPECT_EQ(error.errorCase(), LuxTtsError::Case::invalidPromptAudio) << error.what();
        EXPECT_NE(std::string(error.what()).find("prompt audio has a non-finite sample"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(script->encoderTokens.empty());
    EXPECT_NO_THROW(synthesizer().synthesize(ids(10), ids(10), clean, 1, 1.0f));
}

TEST_F(LuxTtsSynthesizerTest, DegenerateDurationsAndDecidedCases) {
    // P = 20, 50 prompt ids, 100 text ids: G = 40, D = 60 < N = 150.
    EXPECT_EQ(failure(50, 100, tone(5120, 0.5f)), LuxTtsError::degenerateDuration(60, 150));
    // A speed so small that G leaves 64 bits is refused like a long request, before any model.
    EXPECT_EQ(failure(10, 10, tone(25600, 0.5f), 1e-38f).errorCase(), LuxTtsError::Case::inputTooLong);
    // Ids the encoder's 32-bit input cannot hold.
    script->encoderTokens.clear();
    // The second text id, 2^40, is outside int32, so the run is refused as a tokenizer failure and
    // the encoder records nothing.
    std::vector<std::int64_t> wide{4, std::int64_t{1} << 40};
    try {
        synthesizer().synthesize(ids(10), wide, tone(25600, 0.5f), 1, 1.0f);
        FAIL();
    } catch (const LuxTtsError& error) {
        EXPECT_EQ(error.errorCase(), LuxTtsError::Case::tokenizerFailed);
    }
    EXPECT_TRUE(script->encoderTokens.empty());
}

TEST_F(LuxTtsSynthesizerTest, PromptLevel) {
    // Prompt checks in turn: an empty vector, 30000 zeros with no level, and 100 samples, too few
    // for one mel frame.
    EXPECT_EQ(failure(10, 10, {}), LuxTtsError::invalidPromptAudio("no samples"));
    EXPECT_EQ(failure(10, 10, std::vector<float>(30000, 0.0f)),
              LuxTtsError::invalidPromptAudio("prompt audio is silent"));
    EXPECT_EQ(failure(10, 10, tone(100, 0.5f)), LuxTtsError::invalidPromptAudio("prompt too short for one mel frame"));

    // A prompt of rms 0.05 is doubled before the mel and the output halved; a louder one is untouched.
    script->audio = [](int, std::int64_t length) { return std::vector<float>(static_cast<std::size_t>(length), 0.8f); };
    // rms 0.05 is raised to 0.1 by a gain of 2, and the constant 0.8 output is divided by it,
    // giving 0.4; rms 0.025 takes a gain of 4 and gives 0.2.
    const auto quiet = synthesizer().synthesize(ids(50), ids(60), tone(25600, 0.05f * std::sqrt(2.0f)), 1, 1.0f);
    for (const float s : quiet.samples) ASSERT_NEAR(s, 0.4f, 1e-3f);
    const auto quieter = synthesizer().synthesize(ids(50), ids(60), tone(25600, 0.025f * std::sqrt(2.0f)), 1, 1.0f);
    for (const float s : quieter.samples) ASSERT_NEAR(s, 0.2f, 1e-3f);
    // A constant 0.2 has rms 0.2 and keeps a gain of 1, so the 0.8 output comes back as it is.
    const auto loud = synthesizer().synthesize(ids(50), ids(60), std::vector<float>(25600, 0.2f), 1, 1.0f);
    for (const float s : loud.samples) ASSERT_EQ(s, 0.8f);
    // Both quiet prompts were brought to the same level before the mel.
    ASSERT_EQ(script->decoderCalls.size(), 12u);
    // Calls 0 and 4 are the first decoder steps of the two quiet runs.
    EXPECT_NEAR(script->decoderCalls[0].speechCondition0, script->decoderCalls[4].speechCondition0, 1e-3f);

    // Output is clipped to [-1, 1]; a prompt beyond 5 s is cut to 469 frames.
    script->audio = [](int, std::int64_t length) {
        return std::vector<float>(static_cast<std::size_t>(length), -3.0f);
    };
    // 200000 samples would give more than 469 frames, so P is capped at 469; G ≈ 469 × 40 / 200 ≈
    // 94 fits the 282 bucket, and the −3 output is clipped to −1.
    const auto clipped = synthesizer().synthesize(ids(200), ids(40), tone(200000, 0.5f), 1, 1.0f);
    EXPECT_EQ(clipped.promptFrames, 469);
    EXPECT_EQ(clipped.samples.front(), -1.0f);
}

TEST_F(LuxTtsSynthesizerTest, UntrustedOutputsAndMissingModels) {
    const auto prompt = tone(25600, 0.5f);
    // A one-dimensional float32 [L] array is refused, since the synthesizer reads 1 × S, here S =
    // 119 × 512 = 60928 out of L = 282 × 512 = 144384.
    script->audioArray = [](std::int64_t length, const std::vector<float>& samples) {
        return coreml::testing::floatArray({length}, samples);
    };
    EXPECT_EQ(failure(50, 60, prompt),
              LuxTtsError::inferenceFailed("Vocoder282",
                                           "unexpected output layout: shape [144384] strides [1] dtype "
                                           "65568 for 1\u00D760928 read"));
    // The [1, L] shape with half-precision data is refused as well, because of its dtype.
    script->audioArray = [](std::int64_t length, const std::vector<float>& samples) {
        return coreml::testing::halfArray({1, length}, samples);
    };
    EXPECT_EQ(failure(50, 60, prompt),
              LuxTtsError::inferenceFailed("Vocoder282",
                                           "unexpected output layout: shape [1, 144384] strides "
                                           "[144384, 1] dtype 65552 for 1\u00D760928 read"));
    // A short output: S = min(L, (G - 1) x 512).
    script->audioArray = [](std::int64_t, const std::vector<float>&) {
        return coreml::testing::floatArray({1, 1, 700}, std::vector<float>(700, 0.25f));
    };
    // A [1, 1, 700] output is accepted and read only up to its 700 samples, fewer than the 60928
    // wanted.
    EXPECT_EQ(synthesizer().synthesize(ids(50), ids(60), prompt, 1, 1.0f).samples.size(), 700u);

    script->omitTokenEmbeds = true;
    // Dropping the store makes the next synthesizer() rebuild the scripted models, which are then
    // described with the changed output name.
    store.reset();
    EXPECT_EQ(failure(50, 60, prompt), LuxTtsError::inferenceFailed("TextEncoder", "no token_embeds"));
    script->omitTokenEmbeds = false;
    script->omitV = true;
    store.reset();
    EXPECT_EQ(failure(50, 60, prompt), LuxTtsError::inferenceFailed("FmDecoder step 0", "no v output"));

    // failure() above rebuilt the store, so this unloads that store, and the next run finds no
    // models.
    store->unload();
    EXPECT_EQ(failure(50, 60, prompt), LuxTtsError::notInitialized());
}

TEST(LuxTtsReadRowsTests, ReadsThroughTheRowStride) {
    // [1, 3, 4] with rows padded to 6 elements.
    auto array = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{1, 3, 4}, coreml::MLMultiArrayDataType::Float32, std::vector<std::int64_t>{18, 6, 1});
    auto* data = static_cast<float*>(array->dataPointer());
    // Only the elements the strides reach are stored: the padding after the last row is not.
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column) data[row * 6 + column] = static_cast<float>(row * 6 + column);
    // readRows(array, rows, columns, name) walks the row stride of 6: two rows of three columns
    // give 0, 1, 2 and 6, 7, 8; zero rows give nothing; more rows (4 > 3) or more columns (5 > 4)
    // than the array has throw.
    EXPECT_EQ(LuxTtsSynthesizer::readRows(*array, 2, 3, "S"), (std::vector<float>{0, 1, 2, 6, 7, 8}));
    EXPECT_EQ(LuxTtsSynthesizer::readRows(*array, 0, 4, "S"), std::vector<float>{});
    EXPECT_THROW(LuxTtsSynthesizer::readRows(*array, 4, 1, "S"), LuxTtsError);
    EXPECT_THROW(LuxTtsSynthesizer::readRows(*array, 1, 5, "S"), LuxTtsError);
}

}  // namespace luxtts_synthesizer_tests
}  // namespace sonaric

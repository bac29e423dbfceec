/*
 * Checks the LuxTTS constants, the per-case messages and payload accessors of LuxTtsError, and the
 * copy behaviour of LuxTtsSynthesisResult. Each error case is built through its own factory and
 * then checked for both its case tag and its full what() text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Sonaric/TTS/LuxTTS/LuxTtsConstants.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsSynthesisResult.hpp"

namespace sonaric {
namespace {

// The sample bound must equal maxPromptSeconds times melSampleRate, so changing either constant
// alone fails this test.
TEST(LuxTtsConstantsTests, PromptSamplesAndVocoderBucketsAgree) {
    EXPECT_EQ(LuxTtsConstants::maxPromptSamples, 120000);
    EXPECT_EQ(LuxTtsConstants::maxPromptSeconds * LuxTtsConstants::melSampleRate, 120000.0);
    const auto& buckets = LuxTtsConstants::vocoderBuckets();
    ASSERT_EQ(buckets, (std::vector<int>{282, 555}));
    EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));
    // Equal addresses show that vocoderBuckets() returns a reference to one shared vector rather
    // than a new vector on each call.
    EXPECT_EQ(&buckets, &LuxTtsConstants::vocoderBuckets());
    // 468 frames of 256 samples stay below the prompt-sample bound.
    EXPECT_LT(LuxTtsConstants::continuationSpanFrameBudget * LuxTtsConstants::hopLength,
              LuxTtsConstants::maxPromptSamples);
}

TEST(LuxTtsErrorTests, DescriptionsArePerCase) {
    struct Case {
        LuxTtsError error;
        LuxTtsError::Case errorCase;
        const char* description;
    };
    // Each row pairs a factory call with its expected case and message; degenerateDuration(3, 5)
    // shows both numbers formatted into the text.
    const Case cases[] = {
        {LuxTtsError::downloadFailed("offline"), LuxTtsError::Case::downloadFailed,
         "LuxTTS model download failed: offline"},
        {LuxTtsError::modelFileNotFound("tokens.txt"), LuxTtsError::Case::modelFileNotFound,
         "LuxTTS model file not found: tokens.txt"},
        {LuxTtsError::corruptedModel("Decoder", "bad"), LuxTtsError::Case::corruptedModel,
         "LuxTTS model Decoder failed to load: bad"},
        {LuxTtsError::tokenizerFailed("bundled G2P resources missing"), LuxTtsError::Case::tokenizerFailed,
         "LuxTTS tokenizer failure: bundled G2P resources missing"},
        {LuxTtsError::invalidPromptAudio("silent"), LuxTtsError::Case::invalidPromptAudio,
         "LuxTTS prompt audio invalid: silent"},
        {LuxTtsError::inputTooLong("N=256"), LuxTtsError::Case::inputTooLong,
         "LuxTTS input exceeds the fixed CoreML shape bucket: N=256"},
        {LuxTtsError::degenerateDuration(3, 5), LuxTtsError::Case::degenerateDuration,
         "LuxTTS duration estimate is degenerate: features length 3 < token count 5 yields < 1 frame per token, "
         "which would collapse every frame onto the pad slot (prompt too short or too many tokens)"},
        {LuxTtsError::inferenceFailed("vocoder", "shape"), LuxTtsError::Case::inferenceFailed,
         "LuxTTS inference failed at vocoder: shape"},
        {LuxTtsError::notInitialized(), LuxTtsError::Case::notInitialized,
         "LuxTTS is not initialized. Call initialize() first."},
    };
    for (const Case& c : cases) {
        // Labels any failure in the loop with the expected message, so the failing row can be
        // identified.
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.errorCase(), c.errorCase);
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

TEST(LuxTtsErrorTests, PayloadsAreReadable) {
    const LuxTtsError degenerate = LuxTtsError::degenerateDuration(60, 150);
    EXPECT_EQ(degenerate.featuresLength(), 60);
    EXPECT_EQ(degenerate.tokensCount(), 150);
    EXPECT_EQ(degenerate.describing(), "degenerateDuration(featuresLength: 60, tokensCount: 150)");
    const LuxTtsError failed = LuxTtsError::inferenceFailed("decoder", "nan");
    EXPECT_EQ(failed.text(), "decoder");
    EXPECT_EQ(failed.underlying(), "nan");
    // Equality depends on the payloads: the same case with a different underlying text compares
    // unequal.
    EXPECT_EQ(failed, LuxTtsError::inferenceFailed("decoder", "nan"));
    EXPECT_FALSE(failed == LuxTtsError::inferenceFailed("decoder", "inf"));
}

TEST(LuxTtsSynthesisResultTests, CopiesAreIndependent) {
    // 194 = 94 + 100, which the final check relies on.
    LuxTtsSynthesisResult result{{0.5f, -0.5f}, 48000, 94, 100, 194, 1, 0};
    LuxTtsSynthesisResult copy = result;
    // Changing the copy's samples leaves the original unchanged, so samples are held by value.
    copy.samples[0] = 0;
    EXPECT_EQ(result.samples[0], 0.5f);
    EXPECT_EQ(result.featuresLength, result.promptFrames + result.generatedFrames);
}

}  // namespace
}  // namespace sonaric

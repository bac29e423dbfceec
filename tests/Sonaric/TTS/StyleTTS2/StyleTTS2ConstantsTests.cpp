// The fixed numbers of StyleTTS2 and its error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"

namespace sonaric {
namespace {

// Each constant is pinned to one exact value, so changing any of them fails here; the float and
// double checks compare exactly, so the literals must equal the header's values bit for bit.
TEST(StyleTTS2ConstantsTest, ValuesTheModelsWereBuiltFor) {
    namespace C = StyleTTS2Constants;
    EXPECT_EQ(C::sampleRate, 24000);
    EXPECT_EQ(C::hopSamples, 300);
    EXPECT_EQ(C::tailTrimSamples, 50);
    EXPECT_EQ(C::defaultBertTokens, 57);
    // Comparing against a std::array<int, 3> also fixes the number of buckets at three, in
    // ascending order.
    EXPECT_EQ(C::bucketTokenSizes, (std::array<int, 3>{64, 128, 256}));
    // One less than the largest bucket: room for the pad id.
    EXPECT_EQ(C::maxPhonemeChunkChars, 255);
    EXPECT_EQ(C::melFilterSampleRate, 16000);
    EXPECT_EQ(C::melNFFT, 2048);
    EXPECT_EQ(C::melWinLength, 1200);
    EXPECT_EQ(C::melHopLength, 300);
    EXPECT_EQ(C::melNMels, 80);
    EXPECT_EQ(C::melLogEpsilon, 1e-5f);
    EXPECT_EQ(C::melLogMean, -4.0f);
    EXPECT_EQ(C::melLogStd, 4.0f);
    EXPECT_EQ(C::diffusionSteps, 5);
    EXPECT_EQ(C::sigmaMin, 0.0001);
    EXPECT_EQ(C::sigmaMax, 3.0);
    EXPECT_EQ(C::rhoSchedule, 9.0);
    EXPECT_EQ(C::defaultAlpha, 0.3f);
    EXPECT_EQ(C::defaultBeta, 0.7f);
    EXPECT_EQ(C::styleDim, 256);
    EXPECT_EQ(C::refSplit, 128);
    EXPECT_TRUE(C::applyHifiganAsrShift);
}

// description is what both errorDescription and what() must return, and describing is the debug
// form with the case name and its payload.
struct ErrorCase {
    StyleTTS2Error error;
    StyleTTS2Error::Case expectedCase;
    std::string description;
    std::string describing;
};

// For each factory, the test checks four things: the case tag, the readable text, what(), and the
// debug form. The SCOPED_TRACE labels any failure with the case's description.
TEST(StyleTTS2ErrorTest, EveryCaseDescribesItself) {
    const std::vector<ErrorCase> cases = {
        {StyleTTS2Error::modelFileNotFound("bert_fp16.mlmodelc"), StyleTTS2Error::Case::modelFileNotFound,
         "StyleTTS2 model file not found: bert_fp16.mlmodelc", "modelFileNotFound(\"bert_fp16.mlmodelc\")"},
        {StyleTTS2Error::corruptedModel("bert_fp16.mlmodelc", "x"), StyleTTS2Error::Case::corruptedModel,
         "StyleTTS2 model appears corrupted: bert_fp16.mlmodelc (x)",
         "corruptedModel(\"bert_fp16.mlmodelc\", underlying: \"x\")"},
        {StyleTTS2Error::downloadFailed("offline"), StyleTTS2Error::Case::downloadFailed,
         "StyleTTS2 download failed: offline", "downloadFailed(\"offline\")"},
        {StyleTTS2Error::unsupportedReferenceAudio("no frames"), StyleTTS2Error::Case::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: no frames", "unsupportedReferenceAudio(\"no frames\")"},
        {StyleTTS2Error::textTooLong(300, 256), StyleTTS2Error::Case::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256.", "textTooLong(tokenCount: 300, maxLength: 256)"},
        {StyleTTS2Error::noBucketAvailable(300), StyleTTS2Error::Case::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 300 tokens (max bucket = 256).", "noBucketAvailable(tokenCount: 300)"},
        {StyleTTS2Error::phonemizationFailed("nothing"), StyleTTS2Error::Case::phonemizationFailed,
         "StyleTTS2 phonemization failed: nothing", "phonemizationFailed(\"nothing\")"},
        {StyleTTS2Error::inferenceFailed("bert", "bad input"), StyleTTS2Error::Case::inferenceFailed,
         "StyleTTS2 bert inference failed: bad input", "inferenceFailed(stage: \"bert\", underlying: \"bad input\")"},
        {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[2, 3]"),
         StyleTTS2Error::Case::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 3]",
         "invalidTensorShape(stage: \"duration_logits\", expected: \"[1, T, C]\", got: \"[2, 3]\")"},
        {StyleTTS2Error::notInitialized(), StyleTTS2Error::Case::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first.", "notInitialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(c.error.errorCase(), c.expectedCase);
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // EXPECT_STREQ compares the characters, not the pointers, so what() has to match the
        // description exactly.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.describing(), c.describing);
    }
}

// Two errors are equal only when both the case and every payload field match: the same text under
// different cases differs, and so does a change in the third field alone.
TEST(StyleTTS2ErrorTest, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(StyleTTS2Error::noBucketAvailable(100), StyleTTS2Error::noBucketAvailable(100));
    EXPECT_FALSE(StyleTTS2Error::noBucketAvailable(100) == StyleTTS2Error::noBucketAvailable(101));
    EXPECT_FALSE(StyleTTS2Error::downloadFailed("a") == StyleTTS2Error::phonemizationFailed("a"));
    EXPECT_FALSE(StyleTTS2Error::invalidTensorShape("s", "e", "g1") ==
                 StyleTTS2Error::invalidTensorShape("s", "e", "g2"));
    // The accessors return the payload in order, so for invalidTensorShape text, second and third
    // give the stage, the expected shape and the actual shape; maxLength reads the second number
    // of textTooLong.
    const auto shape = StyleTTS2Error::invalidTensorShape("stage", "expected", "got");
    EXPECT_EQ(shape.text(), "stage");
    EXPECT_EQ(shape.second(), "expected");
    EXPECT_EQ(shape.third(), "got");
    EXPECT_EQ(StyleTTS2Error::textTooLong(3, 2).maxLength(), 2);
}

}  // namespace
}  // namespace sonaric

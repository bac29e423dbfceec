// The family's fixed numbers, the Tindel output capacity and the error texts, byte for byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonaric/Hub/Catalogue/ChatterboxTindelOutputCapacity.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelConstants.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxConstants.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"

namespace sonaric {
namespace {

// Every value is compared exactly, floats included, so a float constant that is not the same
// literal fails even if it is close. The 8194 output vocabulary is also the row count of the
// loaded speech embedding in the model tests and the logit length in the sampler tests.
TEST(ChatterboxConstants, HoldTheModelNumbersAndStandardParameters) {
    namespace C = ChatterboxConstants;
    EXPECT_EQ(C::sampleRate, 24000);
    EXPECT_EQ(C::samplesPerMelFrame, 480);
    EXPECT_EQ(C::prefillLength, 256);
    EXPECT_EQ(C::maxContext, 1024);
    EXPECT_EQ(C::hiddenSize, 1024);
    EXPECT_EQ(C::layerCount, 30);
    EXPECT_EQ(C::kvHeads, 16);
    EXPECT_EQ(C::headDim, 64);
    EXPECT_EQ(C::condLength, 34);
    EXPECT_EQ(C::textVocabSize, 2454);
    EXPECT_EQ(C::startTextToken, 255);
    EXPECT_EQ(C::stopTextToken, 0);
    EXPECT_EQ(C::startSpeechToken, 6561);
    EXPECT_EQ(C::stopSpeechToken, 6562);
    EXPECT_EQ(C::speechVocabSize, 6561);
    EXPECT_EQ(C::outputVocabSize, 8194);
    EXPECT_EQ(C::flowTokenBucket, 500);
    EXPECT_EQ(C::melFrameBucket, 1000);
    EXPECT_EQ(C::hiftHarmonics, 9);
    EXPECT_EQ(C::cfgWeight, 0.5f);
    EXPECT_EQ(C::temperature, 0.8f);
    EXPECT_EQ(C::repetitionPenalty, 2.0f);
    EXPECT_EQ(C::minP, 0.05f);
    EXPECT_EQ(C::topP, 1.0f);
    EXPECT_EQ(C::maxNewTokens, 1000);
    EXPECT_EQ(C::defaultLanguage, "en");
    EXPECT_EQ(C::defaultVoice, "default");
    // std::set compares by content in sorted order, so adding or dropping one language code fails
    // here and also in the error test, whose supported list joins the same codes in this order.
    EXPECT_EQ(C::supportedLanguages(), (std::set<std::string>{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                                              "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"}));
    // The two sets share no code, and "zh" from this list is the language the error test uses.
    EXPECT_EQ(C::unsupportedLanguages(), (std::set<std::string>{"zh", "ja", "he", "ko", "ru"}));
}

// The speech token ids, the two buckets and the harmonic count match the multilingual family,
// while the prefill, context, width and layer numbers differ.
TEST(ChatterboxConstants, TindelNumbers) {
    namespace T = ChatterboxTindelConstants;
    EXPECT_EQ(T::sampleRate, 24000);
    EXPECT_EQ(T::samplesPerMelFrame, 480);
    EXPECT_EQ(T::prefillLength, 512);
    EXPECT_EQ(T::maxContext, 1536);
    EXPECT_EQ(T::hiddenSize, 768);
    EXPECT_EQ(T::layerCount, 12);
    // Only the product is pinned, so any kvHeads and headDim whose product is 768 pass: 1536 × 768
    // = 1179648.
    EXPECT_EQ(T::kvHeads * T::maxContext * T::headDim, 1179648);
    EXPECT_EQ(T::textVocabSize, 50276);
    EXPECT_EQ(T::startSpeechToken, 6561);
    EXPECT_EQ(T::stopSpeechToken, 6562);
    EXPECT_EQ(T::speechVocabSize, 6561);
    // 6563 ids run from 0 to 6562, so the stop token is the last id of the output vocabulary.
    EXPECT_EQ(T::outputVocabSize, 6563);
    EXPECT_EQ(T::silenceToken, 4299);
    EXPECT_EQ(T::silenceTokenCount, 3);
    EXPECT_EQ(T::flowTokenBucket, 500);
    EXPECT_EQ(T::melFrameBucket, 1000);
    EXPECT_EQ(T::hiftHarmonics, 9);
    EXPECT_EQ(T::temperature, 0.8f);
    EXPECT_EQ(T::topK, 1000);
    EXPECT_EQ(T::topP, 0.95f);
    EXPECT_EQ(T::repetitionPenalty, 1.2f);
    EXPECT_EQ(T::maxNewTokens, 1000);
    EXPECT_EQ(T::defaultVoice, "default");
}

// Raw values are matched exactly and are case-sensitive, so "Extended" or an empty value yields
// nullopt, not a default capacity.
TEST(ChatterboxTindelOutputCapacity, RawValuesSizesAndFiles) {
    using enum ChatterboxTindelOutputCapacity;
    // allCases lists standard first and extended second.
    EXPECT_EQ(chatterboxTindelOutputCapacityAllCases[0], standard);
    EXPECT_EQ(chatterboxTindelOutputCapacityAllCases[1], extended);
    EXPECT_EQ(chatterboxTindelOutputCapacityFromRawValue("extended"), extended);
    EXPECT_EQ(chatterboxTindelOutputCapacityFromRawValue("standard"), standard);
    EXPECT_EQ(chatterboxTindelOutputCapacityFromRawValue("Extended"), std::nullopt);
    EXPECT_EQ(chatterboxTindelOutputCapacityFromRawValue(""), std::nullopt);

    // Extended doubles both buckets (500 to 1000 flow tokens, 1000 to 2000 mel frames), and in
    // both capacities the mel bucket is twice the flow bucket.
    EXPECT_EQ(flowTokenBucket(standard), 500);
    EXPECT_EQ(melFrameBucket(standard), 1000);
    EXPECT_EQ(flowTokenBucket(extended), 1000);
    EXPECT_EQ(melFrameBucket(extended), 2000);
    // The file names carry the buckets, N for the flow tokens and T for the mel frames, so a
    // bucket change that leaves a name alone fails here.
    EXPECT_EQ(flowModelFile(standard), "FlowMean-N500-fp16.mlmodelc");
    EXPECT_EQ(vocoderModelFile(standard), "HiFT-T1000-fp16.mlmodelc");
    EXPECT_EQ(flowModelFile(extended), "FlowMean-N1000-fp16.mlmodelc");
    EXPECT_EQ(vocoderModelFile(extended), "HiFT-T2000-fp16.mlmodelc");
    // The catalogue constant must equal the computed name, so the extended flow file cannot be
    // renamed in only one of the two places.
    EXPECT_EQ(ModelNames::ChatterboxTindel::flowFileExtended, flowModelFile(extended));
}

// Every case fits the flow bucket minus 3 minus the prompt, never below zero: standard 500 − 3 −
// 150 = 347, extended 1000 − 3 − 150 = 847, and 497 for a prompt of 496 leaves 1.
TEST(ChatterboxTindelOutputCapacity, GenerationBudget) {
    using enum ChatterboxTindelOutputCapacity;
    struct Case {
        ChatterboxTindelOutputCapacity capacity;
        std::int64_t prompt;
        std::int64_t budget;
    };
    // With the int64 maximum the budget must be 0 without the subtraction wrapping, and with the
    // minimum it must stay at the zero-prompt budget of 497 rather than growing.
    for (const auto& c : std::vector<Case>{{standard, 150, 347},
                                           {extended, 150, 847},
                                           {standard, 0, 497},
                                           {standard, 496, 1},
                                           {standard, 497, 0},
                                           {standard, 700, 0},
                                           {extended, 997, 0},
                                           {standard, std::numeric_limits<std::int64_t>::max(), 0},
                                           {standard, std::numeric_limits<std::int64_t>::min(), 497}})
        EXPECT_EQ(generationBudget(c.capacity, c.prompt), c.budget) << c.prompt;
}

TEST(ChatterboxError, DescriptionsAndValueTexts) {
    // The codes appear in the order of the supported set, separated by a comma and a space.
    const std::string supported = "ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr";
    struct Case {
        ChatterboxError error;
        std::string description;
        std::string describing;
    };
    // The describing texts quote string payloads and label the two numbers as tokens and max. "zh"
    // from the unsupported set and the unknown "xx" get the same text, and the 450-token budget is
    // shown as 450 / 25 = 18.0 s.
    const std::vector<Case> cases{
        {ChatterboxError::downloadFailed("x"), "Chatterbox download failed: x", "downloadFailed(\"x\")"},
        {ChatterboxError::modelNotFound("m"), "Chatterbox model not found: m", "modelNotFound(\"m\")"},
        {ChatterboxError::malformedAsset("voice dimensions mismatch"),
         "Chatterbox asset is malformed: voice dimensions mismatch", "malformedAsset(\"voice dimensions mismatch\")"},
        {ChatterboxError::unsupportedLanguage("zh"),
         "Chatterbox language 'zh' is not supported by the native frontend yet (needs language-specific text "
         "preprocessing). Supported: " +
             supported,
         "unsupportedLanguage(\"zh\")"},
        {ChatterboxError::unsupportedLanguage("xx"),
         "Chatterbox language 'xx' is not supported by the native frontend yet (needs language-specific text "
         "preprocessing). Supported: " +
             supported,
         "unsupportedLanguage(\"xx\")"},
        {ChatterboxError::textTooLong(300, 220),
         "Text tokenizes to 300 BPE tokens but the usable budget is 220 (the prefill window minus the voice's "
         "conditioning); split the text",
         "textTooLong(tokens: 300, max: 220)"},
        {ChatterboxError::generationTooLong(480, 450),
         "Generated 480 speech tokens but the usable budget is 450 \u2248 18.0 s of audio (the flow bucket minus the "
         "voice's prompt tokens); split the text or load ChatterboxTindelOutputCapacity.extended (Tindel only)",
         "generationTooLong(tokens: 480, max: 450)"},
        {ChatterboxError::generationTooLong(10, 1),
         "Generated 10 speech tokens but the usable budget is 1 \u2248 0.0 s", "generationTooLong(tokens: 10, max: 1)"},
        {ChatterboxError::processingFailed("p"), "Chatterbox synthesis failed: p", "processingFailed(\"p\")"},
    };
    // Only the short generationTooLong case is checked by prefix, so any text after "0.0 s" in it
    // is left free.
    for (const auto& c : cases) {
        // The short case checks only the rounding of 1 / 25 = 0.04 to one decimal.
        if (c.error.errorCase() == ChatterboxError::Case::generationTooLong && c.error.max() == 1)
            EXPECT_EQ(c.error.errorDescription().substr(0, c.description.size()), c.description);
        else
            EXPECT_EQ(c.error.errorDescription(), c.description);
        // what() must return exactly the text errorDescription gives.
        EXPECT_STREQ(c.error.what(), c.error.errorDescription().c_str());
        EXPECT_EQ(c.error.describing(), c.describing);
    }
    // Equality compares the case as well as the payload, so the same numbers or the same message
    // under another case are unequal.
    EXPECT_EQ(ChatterboxError::textTooLong(1, 2), ChatterboxError::textTooLong(1, 2));
    EXPECT_FALSE(ChatterboxError::textTooLong(1, 2) == ChatterboxError::generationTooLong(1, 2));
    EXPECT_FALSE(ChatterboxError::malformedAsset("a") == ChatterboxError::processingFailed("a"));
}

}  // namespace
}  // namespace sonaric

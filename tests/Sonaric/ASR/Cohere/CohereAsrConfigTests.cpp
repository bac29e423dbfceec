// The Cohere constants, languages, decoder prompts, error descriptions and decoder variants.

#include <gtest/gtest.h>

#include <set>

#include "Sonaric/ASR/Cohere/CohereAsrConfig.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/ASR/Cohere/CoherePipeline.hpp"

using namespace sonaric;
using Language = CohereAsrConfig::Language;

namespace {

// Checks the Cohere configuration tables against fixed values: the fourteen languages in
// declaration order with their codes, English names and token ids; parsing codes back to
// languages; the ten-token decoder prompt; the numeric constants and special token ids; the error
// descriptions and equality; the two decoder variants; and how many encoder frames count as valid
// for a given feature length. Each test reads free functions and static members directly, so no
// test depends on another and they can run in any order.
TEST(CohereAsrConfigTest, LanguagesInDeclarationOrderWithTheirCodesNamesAndTokens) {
    const struct {
        Language language;
        std::string code, name;
        std::int64_t token;
    } rows[] = {{Language::english, "en", "English", 62},
                {Language::french, "fr", "French", 69},
                {Language::german, "de", "German", 76},
                {Language::spanish, "es", "Spanish", 169},
                {Language::italian, "it", "Italian", 97},
                {Language::portuguese, "pt", "Portuguese", 149},
                {Language::dutch, "nl", "Dutch", 60},
                {Language::polish, "pl", "Polish", 148},
                {Language::greek, "el", "Greek", 77},
                {Language::arabic, "ar", "Arabic", 28},
                {Language::japanese, "ja", "Japanese", 98},
                {Language::chinese, "zh", "Chinese", 50},
                {Language::vietnamese, "vi", "Vietnamese", 194},
                {Language::korean, "ko", "Korean", 110}};
    // Asserting the size first stops the test before the indexed loop could read past
    // languageAllCases, instead of reporting every row.
    ASSERT_EQ(CohereAsrConfig::languageAllCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        // The code is streamed so a failing row names its language.
        EXPECT_EQ(CohereAsrConfig::languageAllCases[i], row.language) << row.code;
        EXPECT_EQ(rawValue(row.language), row.code);
        EXPECT_EQ(englishName(row.language), row.name);
        EXPECT_EQ(tokenId(row.language), row.token);
        // This is a round trip: parsing each row's code must give back the same case.
        EXPECT_EQ(cohereLanguageFromRawValue(row.code), row.language);
    }
    // Parsing is exact and case-sensitive: empty, upper-case, mixed-case, three-letter,
    // space-prefixed and unknown codes each give a false (empty) result.
    for (const std::string raw : {"", "EN", "En", "eng", " en", "xx"})
        EXPECT_FALSE(cohereLanguageFromRawValue(raw)) << raw;
    // A set of 14 distinct members proves that no case appears twice in languageAllCases.
    EXPECT_EQ(
        std::set<Language>(CohereAsrConfig::languageAllCases.begin(), CohereAsrConfig::languageAllCases.end()).size(),
        14u);
}

// The two spelled-out prompts are built from the special tokens pinned below: 13764 wordBoundary,
// 7 startOfContext, 4 startToken, 16 emoUndefined, then the language twice, then 5 pnc, 9 noitn,
// 11 notimestamp and 13 nodiarize.
TEST(CohereAsrConfigTest, EveryPromptIsTenTokensWithTheLanguageTwice) {
    using Prompt = std::array<std::int64_t, 10>;
    EXPECT_EQ(promptSequence(Language::english), (Prompt{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    EXPECT_EQ(promptSequence(Language::spanish), (Prompt{13764, 7, 4, 16, 169, 169, 5, 9, 11, 13}));
    for (const auto language : CohereAsrConfig::languageAllCases) {
        const auto prompt = promptSequence(language);
        EXPECT_EQ(prompt[4], tokenId(language));
        EXPECT_EQ(prompt[5], tokenId(language));
    }
    // Arabic has the smallest language token in the table (28), and it must land in slot 4
    // unchanged.
    EXPECT_EQ(promptSequence(Language::arabic)[4], 28);
}

TEST(CohereAsrConfigTest, ConstantsAndStoredDefaults) {
    // The two derived constants are checked against their parts, so these checks hold whatever
    // values the parts take. The cast to 64 bits makes the product seconds × rate in a type wide
    // enough for sample counts.
    EXPECT_EQ(CohereAsrConfig::maxSamples,
              static_cast<std::int64_t>(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
    // The chunk hop is the window length less its overlap, so consecutive chunks share
    // chunkOverlapSeconds of audio.
    EXPECT_EQ(CohereAsrConfig::chunkHopSeconds,
              CohereAsrConfig::maxAudioSeconds - CohereAsrConfig::chunkOverlapSeconds);
    EXPECT_EQ(CohereAsrConfig::sampleRate, 16000);
    EXPECT_EQ(CohereAsrConfig::vocabSize, 16384);
    EXPECT_EQ(CohereAsrConfig::encoderHiddenSize, 1280);
    EXPECT_EQ(CohereAsrConfig::decoderHiddenSize, 1024);
    EXPECT_EQ(CohereAsrConfig::numEncoderLayers, 48);
    EXPECT_EQ(CohereAsrConfig::numDecoderLayers, 8);
    EXPECT_EQ(CohereAsrConfig::numDecoderHeads, 8);
    EXPECT_EQ(CohereAsrConfig::headDim, 128);
    EXPECT_EQ(CohereAsrConfig::maxSeqLen, 108);
    EXPECT_EQ(CohereAsrConfig::numMelBins, 128);
    EXPECT_EQ(CohereAsrConfig::MelSpec::nFFT, 512);
    EXPECT_EQ(CohereAsrConfig::MelSpec::hopLength, 160);
    EXPECT_EQ(CohereAsrConfig::MelSpec::nMels, 128);
    EXPECT_EQ(CohereAsrConfig::MelSpec::fMin, 0.0f);
    EXPECT_EQ(CohereAsrConfig::MelSpec::fMax, 8000.0f);
    EXPECT_EQ(CohereAsrConfig::MelSpec::preemphasis, 0.97f);
    using T = CohereAsrConfig::SpecialTokens;
    // All twelve ids are compared as one array, so a single failure prints them all side by side.
    EXPECT_EQ((std::array{T::unkToken, T::noSpeechToken, T::padToken, T::eosToken, T::startToken, T::pnc,
                          T::startOfContext, T::noitn, T::notimestamp, T::nodiarize, T::emoUndefined, T::wordBoundary}),
              (std::array<std::int64_t, 12>{0, 1, 2, 3, 4, 5, 7, 9, 11, 13, 16, 13764}));
}

// Each factory gives errorDescription() as "Prefix: message". what() carries the same text, and
// describing() renders the case name with the message quoted. An empty message still keeps the
// colon and the space.
TEST(CohereAsrErrorTest, DescriptionsArePrefixAndMessage) {
    const struct {
        CohereAsrError error;
        std::string description, describing;
    } cases[] = {
        {CohereAsrError::modelNotFound("x"), "Model not found: x", "modelNotFound(\"x\")"},
        {CohereAsrError::encodingFailed("x"), "Encoding failed: x", "encodingFailed(\"x\")"},
        {CohereAsrError::decodingFailed("x"), "Decoding failed: x", "decodingFailed(\"x\")"},
        {CohereAsrError::invalidInput("Audio too short to extract mel features"),
         "Invalid input: Audio too short to extract mel features",
         "invalidInput(\"Audio too short to extract mel features\")"},
        {CohereAsrError::generationFailed(""), "Generation failed: ", "generationFailed(\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // what() is compared as a C string, so its buffer must hold exactly the description.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.describing(), c.describing);
    }
    // Equality compares both the case and the message: a different case or a different message
    // with the same case is unequal.
    EXPECT_EQ(CohereAsrError::invalidInput("a"), CohereAsrError::invalidInput("a"));
    EXPECT_FALSE(CohereAsrError::invalidInput("a") == CohereAsrError::decodingFailed("a"));
    EXPECT_FALSE(CohereAsrError::invalidInput("a") == CohereAsrError::invalidInput("b"));
}

// v2 loads the "_v2" compiled model and uses a static self-attention mask. v1 loads the unsuffixed
// one and does not use the static mask.
TEST(CohereAsrConfigTest, DecoderVariants) {
    using V = CoherePipeline::DecoderVariant;
    EXPECT_EQ(compiledFileName(V::v2), "cohere_decoder_cache_external_v2.mlmodelc");
    EXPECT_EQ(compiledFileName(V::v1), "cohere_decoder_cache_external.mlmodelc");
    EXPECT_TRUE(usesStaticSelfMask(V::v2));
    EXPECT_FALSE(usesStaticSelfMask(V::v1));
    EXPECT_EQ(caseName(V::v2), "v2");
    EXPECT_EQ(caseName(V::v1), "v1");
}

// The expected values follow ⌈featureLength × encoderFrames / melFrames⌉, capped at seqLen and
// then raised to at least 1. For example, 100 × 438 / 3500 = 12.5 gives 13, and 3500 with seqLen
// 400 gives 400. Zero or negative lengths and seqLen 0 all give 1. With melFrames 0 the result is
// encoderFrames.
TEST(CohereAsrConfigTest, EncoderValidFrames) {
    const struct {
        std::int64_t featureLength, seqLen, melFrames, encoderFrames, expected;
    } cases[] = {
        {3500, 438, 3500, 438, 438}, {500, 438, 3500, 438, 63},  // ⌈62.57⌉
        {100, 438, 3500, 438, 13},   {1, 438, 3500, 438, 1},    {0, 438, 3500, 438, 1},
        {3500, 400, 3500, 438, 400}, {8, 438, 3500, 438, 2},  // ⌈1.0011⌉
        {3500, 0, 3500, 438, 1},     {10, 438, 0, 438, 438},  // no mel frames: the encoder length
        {-5, 438, 3500, 438, 1},
    };
    // The inputs are streamed so a failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(CoherePipeline::encoderValidFrames(c.featureLength, c.seqLen, c.melFrames, c.encoderFrames),
                  c.expected)
            << c.featureLength << " " << c.seqLen << " " << c.melFrames;
}

}  // namespace

/*
 * Checks the PocketTTS configuration types against fixed tables: each language's raw name,
 * repository folder and transformer layer count, the parsing of language and placement names, how
 * compute-unit presets resolve for a placement, equality and hashing of those settings, unit
 * labels, error descriptions and the engine constants. The tests share no state; each builds its
 * expected values inline and compares them row by row, with SCOPED_TRACE naming the failing row.
 * Language raw values are checked in both directions, so a raw value that prints must also parse
 * back to its case.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsComputeUnits.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace sonaric {
namespace {

using Units = coreml::MLComputeUnits;

// Each raw value serves as the folder name under "v2.1/" and as the parse input, so "french_24l"
// must give "v2.1/french_24l", 24 layers and parse back to french24L.
TEST(PocketTtsLanguageTest, EveryCaseHasItsRawValueFolderAndLayerCountInTableOrder) {
    struct Row {
        PocketTtsLanguage language;
        const char* raw;
        std::int64_t layers;
    };
    // The rows must follow pocketTtsLanguageAllCases element by element, so reordering that list
    // fails here even when every case is still present.
    const Row rows[] = {
        {PocketTtsLanguage::english, "english", 6},       {PocketTtsLanguage::french24L, "french_24l", 24},
        {PocketTtsLanguage::german, "german", 6},         {PocketTtsLanguage::german24L, "german_24l", 24},
        {PocketTtsLanguage::italian, "italian", 6},       {PocketTtsLanguage::italian24L, "italian_24l", 24},
        {PocketTtsLanguage::portuguese, "portuguese", 6}, {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
        {PocketTtsLanguage::spanish, "spanish", 6},       {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
    };
    // ASSERT rather than EXPECT stops the test before the loop indexes pocketTtsLanguageAllCases
    // past its end when the counts differ.
    ASSERT_EQ(pocketTtsLanguageAllCases.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(pocketTtsLanguageAllCases[i], row.language);
        EXPECT_EQ(rawValue(row.language), row.raw);
        EXPECT_EQ(repoSubdirectory(row.language), std::string("v2.1/") + row.raw);
        EXPECT_EQ(transformerLayers(row.language), row.layers);
        EXPECT_EQ(pocketTtsLanguageFromRawValue(row.raw), row.language);
    }
}

// Near misses fail to parse: a base name without its suffix, wrong case, a trailing space, the
// empty string and the folder path. Lookup therefore does no trimming, case folding or prefix
// stripping.
TEST(PocketTtsLanguageTest, RawValueMatchIsExactAndCaseSensitive) {
    for (const char* raw : {"french", "French_24l", "english ", "", "ENGLISH", "v2.1/english"})
        EXPECT_FALSE(pocketTtsLanguageFromRawValue(raw).has_value()) << raw;
}

// The aneState placement is spelled "ane-state" with a hyphen; its camel-case name and upper-case
// spellings are rejected.
TEST(PocketTtsModelPlacementTest, RawValuesRoundTripAndCamelCaseIsNotOne) {
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("gpu"), PocketTtsModelPlacement::gpu);
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane"), PocketTtsModelPlacement::ane);
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    EXPECT_FALSE(pocketTtsModelPlacementFromRawValue("aneState").has_value());
    EXPECT_FALSE(pocketTtsModelPlacementFromRawValue("GPU").has_value());
}

TEST(PocketTtsComputeUnitsTest, ResolvedUnitsFollowPresetAndPlacement) {
    using R = PocketTtsComputeUnits::Resolved;
    struct Row {
        const char* name;
        PocketTtsComputeUnits units;
        PocketTtsModelPlacement placement;
        R expected;
    };
    // Default units with ane placement move only the second entry to cpuAndNeuralEngine, while gpu
    // and aneState keep all. avoidNeuralEngine gives cpuAndGPU to the first three even under ane.
    // Setting only flowLM replaces the second entry while the rest keep their defaults. The last
    // entry is cpuOnly in every row.
    const Row rows[] = {
        {"default gpu",
         PocketTtsComputeUnits::defaultUnits(),
         PocketTtsModelPlacement::gpu,
         {Units::all, Units::all, Units::all, Units::cpuOnly}},
        {"default ane",
         PocketTtsComputeUnits::defaultUnits(),
         PocketTtsModelPlacement::ane,
         {Units::all, Units::cpuAndNeuralEngine, Units::all, Units::cpuOnly}},
        {"default aneState",
         PocketTtsComputeUnits::defaultUnits(),
         PocketTtsModelPlacement::aneState,
         {Units::all, Units::all, Units::all, Units::cpuOnly}},
        {"avoid ane",
         PocketTtsComputeUnits::avoidNeuralEngine(),
         PocketTtsModelPlacement::ane,
         {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly}},
        {"uniform cpuOnly ane",
         PocketTtsComputeUnits::uniform(Units::cpuOnly),
         PocketTtsModelPlacement::ane,
         {Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly}},
        {"uniform cpuOnly gpu",
         PocketTtsComputeUnits::uniform(Units::cpuOnly),
         PocketTtsModelPlacement::gpu,
         {Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly}},
        {"only flowLM set",
         PocketTtsComputeUnits{.flowLM = Units::cpuAndGPU},
         PocketTtsModelPlacement::ane,
         {Units::all, Units::cpuAndGPU, Units::all, Units::cpuOnly}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.units.resolvedUnits(row.placement), row.expected);
    }
}

TEST(PocketTtsComputeUnitsTest, EqualityAndHashingSeeAbsentApartFromPresent) {
    PocketTtsComputeUnits a;
    PocketTtsComputeUnits b;
    EXPECT_EQ(a, b);
    b.mimiEncoder = Units::cpuOnly;  // raw value 0 must not collide with "absent"
    EXPECT_NE(a, b);
    EXPECT_NE(std::hash<PocketTtsComputeUnits>{}(a), std::hash<PocketTtsComputeUnits>{}(b));
    const auto preset = PocketTtsComputeUnits::avoidNeuralEngine();
    EXPECT_EQ(preset.mimiDecoder, Units::cpuOnly);
    EXPECT_EQ(preset.mimiEncoder, Units::cpuAndGPU);
    // The explicit PocketTtsComputeUnits{} equals a, so the set holds three values, not four.
    std::unordered_set<PocketTtsComputeUnits> set{a, b, preset, PocketTtsComputeUnits{}};
    EXPECT_EQ(set.size(), 3u);
}

TEST(PocketTtsComputeUnitsTest, LabelsNameTheFourChoicesAndAnyOtherRawValue) {
    EXPECT_EQ(computeUnitsLabel(Units::cpuOnly), "cpuOnly");
    EXPECT_EQ(computeUnitsLabel(Units::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(computeUnitsLabel(Units::all), "all");
    EXPECT_EQ(computeUnitsLabel(Units::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // Raw value 7 is none of the four named choices, so the label falls back to "unknown(" plus
    // the number.
    EXPECT_EQ(computeUnitsLabel(static_cast<Units>(7)), "unknown(7)");
}

// what() and errorDescription() give the same wrapped sentence. modelNotFound puts the carried
// text between "Model" and "not found" even when the result reads twice.
TEST(PocketTTSErrorTest, DescriptionsWrapTheCarriedSentence) {
    EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
    EXPECT_STREQ(PocketTTSError::corruptedModel("tokenizer.model").what(), "Model tokenizer.model is corrupted");
    const auto notFound = PocketTTSError::modelNotFound("PocketTTS model not initialized");
    EXPECT_EQ(notFound.errorDescription(), "Model PocketTTS model not initialized not found");
    EXPECT_EQ(notFound.errorCase(), PocketTTSError::Case::modelNotFound);
    EXPECT_STREQ(PocketTTSError::processingFailed("Step failed").what(), "Processing failed: Step failed");
    // describing() gives the case name and its argument as a quoted literal, with inner quotes
    // escaped by backslashes.
    EXPECT_EQ(PocketTTSError::processingFailed("a \"b\"").describing(), "processingFailed(\"a \\\"b\\\"\")");
    EXPECT_EQ(PocketTTSError::corruptedModel("a"), PocketTTSError::corruptedModel("a"));
    // Equality compares the case as well as the text, so the same text under two cases is unequal.
    EXPECT_FALSE(PocketTTSError::corruptedModel("a") == PocketTTSError::modelNotFound("a"));
}

TEST(PocketTtsConstantsTest, EndOfSpeechMarginsAndSizes) {
    EXPECT_EQ(PocketTtsConstants::audioSampleRate, 24000);
    EXPECT_EQ(PocketTtsConstants::samplesPerFrame, 1920);
    EXPECT_EQ(PocketTtsConstants::vocabSize, 4001);
    EXPECT_EQ(PocketTtsConstants::temperature, 0.7f);
    EXPECT_EQ(PocketTtsConstants::eosThreshold, -4.0f);
    // Only the sums of the margins are fixed, 5 frames with the short-text pad and 3 with the
    // long-text extra, so either part may change as long as its total holds.
    EXPECT_EQ(PocketTtsConstants::extraFramesAfterDetection + PocketTtsConstants::shortTextPadFrames, 5);
    EXPECT_EQ(PocketTtsConstants::extraFramesAfterDetection + PocketTtsConstants::longTextExtraFrames, 3);
    EXPECT_EQ(PocketTtsConstants::defaultVoice, "alba");
    EXPECT_EQ(PocketTtsConstants::voicePromptLength, 125);
}

}  // namespace
}  // namespace sonaric

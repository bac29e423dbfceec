/*
 * Checks SortformerConfig's presets, its fixed constants and the normalisation done by its
 * constructor. It also covers which geometry fields decide compatibility and how
 * ModelNames::Sortformer maps variants to default configs and bundle file names. The make helper
 * fixes fp16, every threshold and debugMode, so each test varies only the geometry, the silence
 * frames and the variant.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"

using namespace sonaric;
using SortformerVariant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

namespace {

// With no variant given, the config carries none, and bundle() then finds no file for it.
SortformerConfig make(std::int64_t chunkLen, std::int64_t left, std::int64_t right, std::int64_t fifoLen,
                      std::int64_t spkcacheLen, std::int64_t updatePeriod, std::int64_t silFrames = 3,
                      std::optional<SortformerVariant> variant = std::nullopt) {
    return SortformerConfig(variant, Precision::fp16, chunkLen, left, right, fifoLen, spkcacheLen, updatePeriod, 0.2f,
                            silFrames, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

}  // namespace

TEST(SortformerConfig, Presets) {
    struct Row {
        const char* preset;
        SortformerConfig config;
        SortformerVariant variant;
        std::int64_t chunkLen, left, right, fifoLen, spkcacheLen, updatePeriod, chunkMelFrames;
    };
    // The chunkMelFrames column is (chunkLen + left + right) * 8. For example, fast gives (6 + 1 +
    // 7) * 8 = 112 and highContext gives (340 + 1 + 40) * 8 = 3048.
    const Row rows[] = {
        {"default", SortformerConfig::defaultConfig(), SortformerVariant::fastV2_1, 6, 1, 7, 40, 188, 31, 112},
        {"fastV2", SortformerConfig::fastV2(), SortformerVariant::fastV2, 6, 1, 7, 40, 188, 31, 112},
        {"fastV2_1", SortformerConfig::fastV2_1(), SortformerVariant::fastV2_1, 6, 1, 7, 40, 188, 31, 112},
        {"balancedV2", SortformerConfig::balancedV2(), SortformerVariant::balancedV2, 6, 1, 7, 188, 188, 144, 112},
        {"balancedV2_1", SortformerConfig::balancedV2_1(), SortformerVariant::balancedV2_1, 6, 1, 7, 188, 188, 144,
         112},
        {"highContextV2", SortformerConfig::highContextV2(), SortformerVariant::highContextV2, 340, 1, 40, 40, 188, 340,
         3048},
        {"highContextV2_1", SortformerConfig::highContextV2_1(), SortformerVariant::highContextV2_1, 340, 1, 40, 40,
         188, 340, 3048},
        {"efficientV2_1", SortformerConfig::efficientV2_1(), SortformerVariant::efficientV2_1, 25, 1, 7, 40, 188, 31,
         264},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.preset);
        const SortformerConfig& c = row.config;
        EXPECT_EQ(c.modelVariant(), row.variant);
        EXPECT_EQ(c.precision, Precision::fp16);
        EXPECT_EQ(c.chunkLen, row.chunkLen);
        EXPECT_EQ(c.chunkLeftContext, row.left);
        EXPECT_EQ(c.chunkRightContext, row.right);
        EXPECT_EQ(c.fifoLen, row.fifoLen);
        EXPECT_EQ(c.spkcacheLen, row.spkcacheLen);
        EXPECT_EQ(c.spkcacheUpdatePeriod, row.updatePeriod);
        EXPECT_EQ(c.chunkMelFrames(), row.chunkMelFrames);
        EXPECT_EQ(c.coreFrames(), row.chunkLen * 8);
        // Every preset shares these silence and boost values; only geometry and variant differ
        // between rows.
        EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
        EXPECT_FALSE(c.debugMode);
        EXPECT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.minPosScoresRate, 0.5f);
    }
}

TEST(SortformerConfig, FixedValuesAndStartingValues) {
    EXPECT_EQ(SortformerConfig::numSpeakers, 4);
    EXPECT_EQ(SortformerConfig::preEncoderDims, 512);
    EXPECT_EQ(SortformerConfig::subsamplingFactor, 8);
    EXPECT_EQ(SortformerConfig::sampleRate, 16000);
    EXPECT_EQ(SortformerConfig::melWindow, 400);
    EXPECT_EQ(SortformerConfig::melStride, 160);
    EXPECT_EQ(SortformerConfig::melFeatures, 128);
    EXPECT_EQ(SortformerConfig::maxIndex, 99999);
    // A configuration made without arguments holds the values of the fastV2 preset.
    EXPECT_EQ(SortformerConfig(), SortformerConfig::fastV2());
    EXPECT_FALSE(SortformerConfig().debugMode);
    // Single precision, not the double 0.08.
    EXPECT_EQ(SortformerConfig().frameDurationSeconds(), 0.08f);
    // The float 0.08 differs from the double 0.08, so this checks that the duration is computed in
    // single precision.
    EXPECT_NE(static_cast<double>(SortformerConfig().frameDurationSeconds()), 0.08);
}

TEST(SortformerConfig, PresetsAreHandedOutAsCopies) {
    SortformerConfig changed = SortformerConfig::fastV2();
    changed.chunkLen = 99;
    changed.debugMode = true;
    // Presets come back by value, so editing a copy leaves the next call's values untouched.
    EXPECT_EQ(SortformerConfig::fastV2().chunkLen, 6);
    EXPECT_FALSE(SortformerConfig::fastV2().debugMode);
    // A later assignment is not normalised.
    changed.chunkLen = 0;
    EXPECT_EQ(changed.chunkLen, 0);
}

TEST(SortformerConfig, InitialiserNormalisation) {
    // chunkLen is raised to at least 1, whether it is given as 0 or negative.
    EXPECT_EQ(make(0, 1, 7, 40, 188, 31).chunkLen, 1);
    EXPECT_EQ(make(-5, 1, 7, 40, 188, 31).chunkLen, 1);
    // spkcacheLen is raised to 4 speakers x (silence frames + 1). With 3 silence frames, 10
    // becomes 16; with 0 silence frames, 10 stays, but 1 becomes 4.
    EXPECT_EQ(make(6, 1, 7, 40, 10, 31, 3).spkcacheLen, 16);
    EXPECT_EQ(make(6, 1, 7, 40, 10, 31, 0).spkcacheLen, 10);
    EXPECT_EQ(make(6, 1, 7, 40, 1, 31, 0).spkcacheLen, 4);
    // Worked numbers for the period: 1000 comes down to 46, which is fifoLen 40 plus chunkLen 6. A
    // period of 10 is raised to chunkLen 25, and 20 already lies in range.
    EXPECT_EQ(make(6, 1, 7, 40, 188, 1000).spkcacheUpdatePeriod, 46);
    EXPECT_EQ(make(25, 1, 7, 40, 188, 10).spkcacheUpdatePeriod, 25);
    EXPECT_EQ(make(6, 1, 7, 40, 188, 20).spkcacheUpdatePeriod, 20);
    // The period uses the normalised chunk length.
    EXPECT_EQ(make(0, 1, 7, 40, 188, 0).spkcacheUpdatePeriod, 1);
    // Everything else is stored as given.
    SortformerConfig c(std::nullopt, Precision::palettized, 6, 2, 3, 50, 200, 31, 0.1f, 2, 0.3f, 0.06f, 0.7f, 1.4f,
                       0.4f, true);
    EXPECT_EQ(c.modelVariant(), std::nullopt);
    EXPECT_EQ(c.precision, Precision::palettized);
    EXPECT_EQ(c.chunkLeftContext, 2);
    EXPECT_EQ(c.chunkRightContext, 3);
    EXPECT_EQ(c.fifoLen, 50);
    EXPECT_EQ(c.silenceThreshold, 0.1f);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 2);
    EXPECT_EQ(c.predScoreThreshold, 0.3f);
    EXPECT_EQ(c.scoresBoostLatest, 0.06f);
    EXPECT_EQ(c.strongBoostRate, 0.7f);
    EXPECT_EQ(c.weakBoostRate, 1.4f);
    EXPECT_EQ(c.minPosScoresRate, 0.4f);
    EXPECT_TRUE(c.debugMode);
}

TEST(SortformerConfig, Compatibility) {
    SortformerConfig a = make(6, 1, 7, 40, 188, 31);
    SortformerConfig b = make(7, 0, 7, 40, 188, 31);
    // These two differ only in chunkLen and left context, and they are still compatible.
    EXPECT_TRUE(a.isCompatible(b));
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
    // A change of one in spkcacheLen, or in right context, breaks compatibility.
    EXPECT_FALSE(a.isCompatible(make(6, 1, 7, 40, 189, 31)));
    EXPECT_FALSE(a.isCompatible(make(6, 1, 8, 40, 188, 31)));
    // Precision, thresholds and variant are not compared.
    SortformerConfig other(SortformerVariant::efficientV2_1, Precision::palettized, 6, 1, 7, 40, 188, 31, 0.9f, 1, 0.9f,
                           0.9f, 0.9f, 0.9f, 0.9f, true);
    EXPECT_TRUE(a.isCompatible(other));
}

TEST(SortformerConfig, VariantConfigurationsAndBundles) {
    using namespace ModelNames::Sortformer;
    const std::pair<SortformerVariant, SortformerConfig> rows[] = {
        {SortformerVariant::fastV2, SortformerConfig::fastV2()},
        {SortformerVariant::fastV2_1, SortformerConfig::fastV2_1()},
        {SortformerVariant::balancedV2, SortformerConfig::balancedV2()},
        {SortformerVariant::balancedV2_1, SortformerConfig::balancedV2_1()},
        {SortformerVariant::highContextV2, SortformerConfig::highContextV2()},
        {SortformerVariant::highContextV2_1, SortformerConfig::highContextV2_1()},
        {SortformerVariant::efficientV2_1, SortformerConfig::efficientV2_1()},
    };
    for (const auto& [variant, preset] : rows) {
        // Each variant's default configuration equals its preset and carries that variant back,
        // and its bundle is the variant's fp16 file.
        EXPECT_EQ(defaultConfiguration(variant), preset) << name(variant);
        EXPECT_EQ(defaultConfiguration(variant).modelVariant(), variant);
        EXPECT_TRUE(isCompatible(variant, preset));
        EXPECT_EQ(bundle(preset), fileName(variant, Precision::fp16));
    }
    // A config without a variant can still be compatible with a variant when its geometry fits.
    EXPECT_TRUE(isCompatible(SortformerVariant::fastV2, make(7, 0, 7, 40, 188, 31)));
    EXPECT_FALSE(isCompatible(SortformerVariant::balancedV2, SortformerConfig::fastV2()));
    EXPECT_FALSE(isCompatible(SortformerVariant::efficientV2_1, SortformerConfig::fastV2_1()));

    SortformerConfig palettized = SortformerConfig::highContextV2_1();
    palettized.precision = Precision::palettized;
    // Changing only precision switches the bundle to the palettized file of the same variant.
    EXPECT_EQ(bundle(palettized), "v3/palettized/SortformerNvidiaHigh_v2.1.mlmodelc");
    // A config without a variant has no bundle, even though its geometry matches fastV2.
    EXPECT_EQ(bundle(make(6, 1, 7, 40, 188, 31)), std::nullopt);
}

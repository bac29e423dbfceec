/*
 * Checks Nemotron3Config's named presets. A parameterised table compares each of fifteen preset
 * names with its sizes, bundle file, graph kind and derived frame counts. Separate tests check
 * that the static factory functions equal their preset lookups and that returned configs are
 * independent copies. They also cover how the -int8 suffix renames the bundle, which names are
 * refused, and that the split and monolithic fast32 variants differ only in their bundle.
 */
#include <gtest/gtest.h>

#include <string>

#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"

namespace sonaric {
namespace {

// One expected preset: the sizes given to the config, its bundle name and split flag, then the
// values its methods should derive.
struct PresetRow {
    std::string name;
    std::int64_t chunkLen, right, fifoLen, spkcacheLen, period;
    std::string file;
    bool split;
    std::int64_t encFrames, melFrames, packed;
    double latency;
};

class Nemotron3PresetTable : public ::testing::TestWithParam<PresetRow> {};

// Besides the per-row values, every preset is expected to have zero left context, 0.01 s output
// frames, the same scoring thresholds and cache settings, and debug mode off.
TEST_P(Nemotron3PresetTable, NameGivesTheVariantWithItsDerivedSizes) {
    const PresetRow& row = GetParam();
    const auto config = Nemotron3Config::preset(row.name);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->chunkLen, row.chunkLen);
    EXPECT_EQ(config->chunkLeftContext, 0);
    EXPECT_EQ(config->chunkRightContext, row.right);
    EXPECT_EQ(config->fifoLen, row.fifoLen);
    EXPECT_EQ(config->spkcacheLen, row.spkcacheLen);
    EXPECT_EQ(config->spkcacheUpdatePeriod, row.period);
    EXPECT_EQ(config->modelFileName, row.file);
    EXPECT_EQ(config->splitGraph, row.split);
    EXPECT_EQ(config->chunkEncFrames(), row.encFrames);
    EXPECT_EQ(config->chunkMelFrames(), row.melFrames);
    EXPECT_EQ(config->packedFrames(), row.packed);
    EXPECT_NEAR(config->latencySeconds(), row.latency, 1e-9);
    EXPECT_EQ(config->hubSubdirectory(), row.split ? "split" : "monolithic/v2");
    EXPECT_FLOAT_EQ(config->outputFrameSeconds(), 0.01f);
    EXPECT_FLOAT_EQ(config->predScoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(config->scoresBoostLatest, 0.05f);
    EXPECT_FLOAT_EQ(config->strongBoostRate, 0.75f);
    EXPECT_FLOAT_EQ(config->weakBoostRate, 1.5f);
    EXPECT_FLOAT_EQ(config->minPosScoresRate, 0.5f);
    EXPECT_FLOAT_EQ(config->silenceThreshold, 0.2f);
    EXPECT_EQ(config->spkcacheSilFramesPerSpk, 1);
    EXPECT_FALSE(config->debugMode);
}

// In every row encFrames is chunkLen + right (340 + 40 = 380) and melFrames is 8 x encFrames
// (3040). packed is spkcacheLen + fifoLen + encFrames (264 + 40 + 380 = 684), and latency is
// melFrames x 0.01 s (30.40).
INSTANTIATE_TEST_SUITE_P(
    AllFifteen, Nemotron3PresetTable,
    ::testing::Values(
        PresetRow{"offline", 340, 40, 40, 264, 300, "Nemotron3Diarizer_offline.mlmodelc", false, 380, 3040, 684, 30.40},
        PresetRow{"low", 9, 4, 264, 264, 222, "Nemotron3Diarizer_low.mlmodelc", false, 13, 104, 541, 1.04},
        PresetRow{"verylow", 6, 2, 264, 264, 222, "Nemotron3Diarizer_verylow.mlmodelc", false, 8, 64, 536, 0.64},
        PresetRow{"ultra", 3, 1, 264, 264, 222, "Nemotron3Diarizer_ultra.mlmodelc", false, 4, 32, 532, 0.32},
        PresetRow{"fast", 9, 4, 40, 264, 40, "Nemotron3Diarizer_fast.mlmodelc", false, 13, 104, 317, 1.04},
        PresetRow{"efficient", 48, 4, 264, 264, 222, "Nemotron3Diarizer_efficient.mlmodelc", false, 52, 416, 580, 4.16},
        PresetRow{"fast24", 24, 4, 40, 264, 40, "Nemotron3Diarizer_fast24.mlmodelc", false, 28, 224, 332, 2.24},
        PresetRow{"fast32", 32, 4, 40, 264, 40, "Nemotron3Diarizer_fast32.mlmodelc", false, 36, 288, 340, 2.88},
        PresetRow{"fast128", 128, 4, 40, 264, 40, "Nemotron3Diarizer_fast128.mlmodelc", false, 132, 1056, 436, 10.56},
        PresetRow{"fast32-split", 32, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split.mlmodelc", true, 36, 288, 340, 2.88},
        PresetRow{"fast32-split-w8a8", 32, 4, 40, 264, 40, "Nemotron3Diarizer_s32_split_w8a8.mlmodelc", true, 36, 288,
                  340, 2.88},
        PresetRow{"c128-split", 128, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split.mlmodelc", true, 132, 1056, 436,
                  10.56},
        PresetRow{"c128-split-w8a8", 128, 4, 40, 264, 40, "Nemotron3Diarizer_c128_split_w8a8.mlmodelc", true, 132, 1056,
                  436, 10.56},
        PresetRow{"c192-split", 192, 4, 40, 264, 40, "Nemotron3Diarizer_c192_split.mlmodelc", true, 196, 1568, 500,
                  15.68},
        PresetRow{"c256-split", 256, 4, 40, 264, 40, "Nemotron3Diarizer_c256_split.mlmodelc", true, 260, 2080, 564,
                  20.80}),
    [](const auto& info) {
        // GoogleTest parameter names may hold only letters, digits and underscores, so hyphens in
        // names such as fast32-split become underscores.
        std::string name = info.param.name;
        for (char& c : name)
            if (c == '-') c = '_';
        return name;
    });

// Factory and preset names differ in spelling (veryLow is verylow, ultraLow is ultra), so each
// pairing is pinned here. Offline's 340 encoder frames at 0.08 s each make its 27.2 s chunk.
TEST(Nemotron3Config, StaticPresetsEqualTheirNamedCopies) {
    EXPECT_EQ(Nemotron3Config::offline(), *Nemotron3Config::preset("offline"));
    EXPECT_EQ(Nemotron3Config::low(), *Nemotron3Config::preset("low"));
    EXPECT_EQ(Nemotron3Config::veryLow(), *Nemotron3Config::preset("verylow"));
    EXPECT_EQ(Nemotron3Config::ultraLow(), *Nemotron3Config::preset("ultra"));
    EXPECT_EQ(Nemotron3Config::fast(), *Nemotron3Config::preset("fast"));
    EXPECT_EQ(Nemotron3Config::efficient(), *Nemotron3Config::preset("efficient"));
    EXPECT_EQ(Nemotron3Config::fast24(), *Nemotron3Config::preset("fast24"));
    EXPECT_EQ(Nemotron3Config::fast32(), *Nemotron3Config::preset("fast32"));
    EXPECT_EQ(Nemotron3Config::fast128(), *Nemotron3Config::preset("fast128"));
    EXPECT_EQ(Nemotron3Config::ultraLow().modelFileName, "Nemotron3Diarizer_ultra.mlmodelc");
    EXPECT_NEAR(Nemotron3Config::offline().chunkSeconds(), 27.2, 1e-9);
}

// Editing a returned config must not leak into later calls to the factory or to preset, so each
// call has to hand out its own value.
TEST(Nemotron3Config, PresetsAreCopiesThatCallersMayEdit) {
    auto edited = Nemotron3Config::fast();
    edited.chunkLen = 1;
    edited.modelFileName = "x";
    EXPECT_EQ(Nemotron3Config::fast().chunkLen, 9);
    EXPECT_EQ(Nemotron3Config::preset("fast")->modelFileName, "Nemotron3Diarizer_fast.mlmodelc");
}

// The -int8 suffix only inserts _int8 before the .mlmodelc extension and keeps every other field
// of the base preset, including splitGraph and the split hub subdirectory. A doubled suffix is
// applied twice rather than refused.
TEST(Nemotron3Config, Int8SuffixesSelectTheQuantisedBundle) {
    const auto fast = Nemotron3Config::preset("fast-int8");
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->modelFileName, "Nemotron3Diarizer_fast_int8.mlmodelc");
    auto expected = Nemotron3Config::fast();
    expected.modelFileName = fast->modelFileName;
    EXPECT_EQ(*fast, expected);

    const auto split = Nemotron3Config::preset("c128-split-int8");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->modelFileName, "Nemotron3Diarizer_c128_split_int8.mlmodelc");
    EXPECT_TRUE(split->splitGraph);
    EXPECT_EQ(split->hubSubdirectory(), "split");

    const auto twice = Nemotron3Config::preset("fast-int8-int8");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->modelFileName, "Nemotron3Diarizer_fast_int8_int8.mlmodelc");
}

// Lookup is exact and case-sensitive. An unknown base with the suffix, a bare suffix, camel-case
// factory spellings, the empty name and a trailing space all give no value.
TEST(Nemotron3Config, UnknownNamesGiveNone) {
    for (const char* name : {"nope-int8", "-int8", "Fast", "veryLow", "ultraLow", "", "fast ", "int8"})
        EXPECT_FALSE(Nemotron3Config::preset(name).has_value()) << name;
}

// After the monolithic file name is copied in and splitGraph is cleared, the split config must
// compare equal, so the two differ in nothing else.
TEST(Nemotron3Config, SplitAndMonolithicFast32DifferOnlyInTheirBundle) {
    auto split = *Nemotron3Config::preset("fast32-split");
    const auto mono = Nemotron3Config::fast32();
    EXPECT_EQ(split.hubSubdirectory(), "split");
    EXPECT_EQ(mono.hubSubdirectory(), "monolithic/v2");
    split.modelFileName = mono.modelFileName;
    split.splitGraph = false;
    EXPECT_EQ(split, mono);
}

}  // namespace
}  // namespace sonaric

/*
 * These tests cover the synthesis result types: the seven Kokoro stages with their raw names and
 * compiled bundle names, the per-stage timings, and the merging of chunk results. Merging is
 * checked with two chunks, with chunks whose fast-vocoder flag and sample rate differ, and with no
 * chunks at all. Counts, samples and timings are expected to add up across chunks, while per-chunk
 * text is dropped. The checks also fix the defaults and the zero-rate duration.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"

namespace sonaric {
namespace {

// The stages are checked in a fixed order, and three of the seven bundle names carry "_v2". Lookup
// by raw value is case-sensitive, so "Albert" fails, as does an unknown name.
TEST(KokoroAneStageTest, RawValuesAndBundles) {
    const std::pair<const char*, const char*> expected[] = {
        {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody_v2.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail_v2.mlmodelc"},
    };
    ASSERT_EQ(kokoroAneStageAllCases.size(), 7u);
    int v2 = 0;
    for (std::size_t i = 0; i < 7; ++i) {
        const KokoroAneStage stage = kokoroAneStageAllCases[i];
        EXPECT_EQ(rawValue(stage), expected[i].first);
        EXPECT_EQ(bundleName(stage), expected[i].second);
        EXPECT_EQ(kokoroAneStageFromRawValue(expected[i].first), stage);
        v2 += bundleName(stage).find("_v2") != std::string_view::npos;
    }
    EXPECT_EQ(v2, 3);
    EXPECT_FALSE(kokoroAneStageFromRawValue("Albert"));
    EXPECT_FALSE(kokoroAneStageFromRawValue("decoder"));
}

// Pointers to members walk all ten timing fields. Setting any single field to 1 gives a total of 1
// and makes the timings compare unequal, and setting all ten gives 10.
TEST(KokoroAneStageTimingsTest, TotalSumsAllTenFields) {
    KokoroAneStageTimings timings;
    EXPECT_EQ(timings.totalMs(), 0);
    EXPECT_EQ(timings, KokoroAneStageTimings());
    double KokoroAneStageTimings::*fields[] = {&KokoroAneStageTimings::albert,    &KokoroAneStageTimings::postAlbert,
                                               &KokoroAneStageTimings::alignment, &KokoroAneStageTimings::prosody,
                                               &KokoroAneStageTimings::noise,     &KokoroAneStageTimings::vocoder,
                                               &KokoroAneStageTimings::tail,      &KokoroAneStageTimings::nativeSource,
                                               &KokoroAneStageTimings::decoder,   &KokoroAneStageTimings::generator};
    for (auto field : fields) {
        KokoroAneStageTimings one;
        one.*field = 1;
        EXPECT_EQ(one.totalMs(), 1);
        EXPECT_NE(one, KokoroAneStageTimings());
        timings.*field = 1;
    }
    EXPECT_EQ(timings.totalMs(), 10);
}

// Builds one chunk: three frames per input id, a duration of 3 for every id, albert at 2 ms and
// generator at 0.5 ms, so merged sums can be predicted.
KokoroAneSynthesisResult chunk(std::size_t samples, float value, std::vector<std::int32_t> ids, bool fast) {
    KokoroAneSynthesisResult result;
    result.samples.assign(samples, value);
    result.encoderTokens = static_cast<std::int64_t>(ids.size());
    result.acousticFrames = static_cast<std::int64_t>(ids.size()) * 3;
    result.predictedDurations.assign(ids.size(), 3);
    result.inputIds = std::move(ids);
    result.timings.albert = 2;
    result.timings.generator = 0.5;
    result.normalizedText = "text";
    result.phonemes = "ab";
    result.usedFastVocoder = fast;
    return result;
}

// Two chunks give 12000 + 6000 = 18000 samples, which at 24000 Hz last 0.75 s. Tokens add to 3 + 4
// = 7, frames to 9 + 12 = 21, albert to 4 and generator to 1. Input ids are joined in order, text
// is dropped and phonemes come out empty.
TEST(KokoroAneSynthesisResultTest, MergingJoinsChunksInOrder) {
    const std::vector<KokoroAneSynthesisResult> chunks{chunk(12000, 0.25f, {0, 5, 0}, true),
                                                       chunk(6000, -0.5f, {0, 7, 8, 0}, true)};
    const KokoroAneSynthesisResult merged = KokoroAneSynthesisResult::merging(chunks);
    ASSERT_EQ(merged.samples.size(), 18000u);
    EXPECT_EQ(merged.samples[11999], 0.25f);
    EXPECT_EQ(merged.samples[12000], -0.5f);
    EXPECT_DOUBLE_EQ(merged.durationSeconds(), 0.75);
    EXPECT_EQ(merged.sampleRate, 24000);
    EXPECT_EQ(merged.encoderTokens, 7);
    EXPECT_EQ(merged.acousticFrames, 21);
    EXPECT_EQ(merged.inputIds, (std::vector<std::int32_t>{0, 5, 0, 0, 7, 8, 0}));
    EXPECT_EQ(merged.predictedDurations.size(), 7u);
    EXPECT_EQ(merged.timings.albert, 4);
    EXPECT_EQ(merged.timings.generator, 1);
    EXPECT_TRUE(merged.usedFastVocoder);
    EXPECT_FALSE(merged.normalizedText);
    EXPECT_EQ(merged.phonemes, "");

    // The fast-vocoder flag stays only when every chunk used the fast vocoder. The first chunk's
    // changed sample rate carries through to the merged result.
    std::vector<KokoroAneSynthesisResult> mixed = chunks;
    mixed[1].usedFastVocoder = false;
    mixed[0].sampleRate = 22050;
    const KokoroAneSynthesisResult mixedMerged = KokoroAneSynthesisResult::merging(mixed);
    EXPECT_FALSE(mixedMerged.usedFastVocoder);
    EXPECT_EQ(mixedMerged.sampleRate, 22050);
}

// Merging nothing yields the defaults: 24000 Hz, no samples and no fast vocoder. A zero sample
// rate gives a duration of 0 rather than dividing by it.
TEST(KokoroAneSynthesisResultTest, MergingNothing) {
    const KokoroAneSynthesisResult fresh;
    EXPECT_FALSE(fresh.normalizedText);
    EXPECT_EQ(fresh.timings, KokoroAneStageTimings());
    const KokoroAneSynthesisResult merged = KokoroAneSynthesisResult::merging({});
    EXPECT_EQ(merged.sampleRate, 24000);
    EXPECT_TRUE(merged.samples.empty());
    EXPECT_FALSE(merged.usedFastVocoder);
    EXPECT_EQ(merged.durationSeconds(), 0);
    EXPECT_EQ(merged.timings.totalMs(), 0);
    KokoroAneSynthesisResult silent;
    silent.sampleRate = 0;
    silent.samples.assign(10, 0);
    EXPECT_EQ(silent.durationSeconds(), 0);
}

}  // namespace
}  // namespace sonaric

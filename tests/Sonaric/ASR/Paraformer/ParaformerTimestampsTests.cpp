// Word timings of Paraformer transcripts: the fire search, the envelope and its smoothing, the
// quantile, and the segment building on crafted weights and audio (fallback spans, voiced runs,
// ties, short runs, a previous end past the window, tiny audio, "@@" joining, too few fires).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonaric/ASR/Paraformer/ParaformerTimestamps.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using namespace sonaric;
using namespace sonaric::paraformer;

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(ParaformerTimestampHelpersTest, FirePositions) {
    const struct {
        std::vector<float> weights;
        float threshold;
        std::vector<std::int64_t> fires;
    } cases[] = {
        {{}, 0.9999f, {}},
        {{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.45f}, 0.9999f, {1, 3, 5}},
        {{2.5f, 0.0f, 0.0f}, 0.9999f, {0, 1}},  // at most one fire per position
        {{0.9999f}, 0.9999f, {0}},
        {{0.9998f}, 0.9999f, {}},
        {{nan, 1.0f}, 0.9999f, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(firePositions(c.weights, c.threshold), c.fires);
}

TEST(ParaformerTimestampHelpersTest, EnvelopeSmoothingAndQuantile) {
    // Blocks of 160 samples; a trailing partial block is dropped; 160 samples or fewer give none.
    std::vector<float> samples(480 + 100, 0.0f);
    for (std::size_t i = 160; i < 320; ++i) samples[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    for (std::size_t i = 320; i < 480; ++i) samples[i] = 3.0f;
    EXPECT_EQ(rmsEnvelope(samples, 16000, 0.01), (std::vector<float>{0.0f, 0.5f, 3.0f}));
    EXPECT_TRUE(rmsEnvelope(std::vector<float>(160, 1.0f), 16000, 0.01).empty());
    EXPECT_EQ(rmsEnvelope(std::vector<float>(161, 1.0f), 16000, 0.01), std::vector<float>{1.0f});
    EXPECT_EQ(rmsEnvelope(std::vector<float>{2.0f, -2.0f, 2.0f}, 1, 0.001), (std::vector<float>{2.0f, 2.0f, 2.0f}));

    EXPECT_EQ(movingAverage(std::vector<float>{3, 6, 9, 0}, 3), (std::vector<float>{4.5f, 6, 5, 4.5f}));
    EXPECT_EQ(movingAverage(std::vector<float>{3, 6, 9}, 3), (std::vector<float>{3, 6, 9}));  // not smaller
    EXPECT_EQ(movingAverage(std::vector<float>{3, 6, 9, 0}, 1), (std::vector<float>{3, 6, 9, 0}));
    EXPECT_EQ(movingAverage(std::vector<float>{0, 0, 10, 0, 0, 0}, 4),
              (std::vector<float>{10.0f / 3, 2.5f, 2, 2, 2.5f, 0}));

    const struct {
        std::vector<float> values;
        float q;
        float expected;
    } cases[] = {
        {{}, 0.5f, 0.0f},
        {{5}, 0.1f, 5},
        {{4, 1, 3, 2}, 0.5f, 2},  // index trunc(1.5) = 1
        {{4, 1, 3, 2}, 0.1f, 1},  // index trunc(0.3) = 0
        {{4, 1, 3, 2}, 1.0f, 4},
        {{4, 1, 3, 2}, 2.0f, 4},                                                           // clamped to the last
        {{4, 1, 3, 2}, -1.0f, 1},                                                          // and to the first
        {{nan, 2, 1}, 0.5f, 2},                                                            // NaN sorts last
        {{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}, 0.7f, 0.7f},  // 0.7f × 10 is 7 in 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(quantile(c.values, c.q), c.expected) << c.q;
}

// Logits [1, n, 8] whose row k is best at ids[k].
std::shared_ptr<coreml::MLMultiArray> logitsFor(const std::vector<std::int64_t>& ids) {
    std::vector<float> values(ids.size() * 8, 0.0f);
    for (std::size_t k = 0; k < ids.size(); ++k) values[k * 8 + static_cast<std::size_t>(ids[k])] = 1.0f;
    return coreml::testing::floatArray({1, static_cast<std::int64_t>(ids.size()), 8}, values);
}

// One second at 16 kHz: `background` everywhere, 0.5 on the listed inclusive block ranges (10 ms each).
std::vector<float> audioWithVoicedBlocks(float background, const std::vector<std::pair<int, int>>& runs,
                                         std::size_t samples = 16000) {
    std::vector<float> audio(samples, background);
    for (const auto& [first, last] : runs)
        for (int b = first; b <= last; ++b)
            for (int i = 0; i < 160; ++i) audio[static_cast<std::size_t>(b * 160 + i)] = 0.5f;
    return audio;
}

const TokenVocabulary pieces{{2, "</s>"},     {3, "\u2581a"}, {4, "\u2581b"}, {5, "ab@@"},
                             {6, "\u2581cd"}, {7, "ef"},      {1, "<s>"}};

void expectSegments(const std::vector<TimestampedSegment>& actual, const std::vector<TimestampedSegment>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].text, expected[i].text) << i;
        EXPECT_NEAR(actual[i].startTime, expected[i].startTime, 1e-9) << i;
        EXPECT_NEAR(actual[i].endTime, expected[i].endTime, 1e-9) << i;
    }
}

TEST(ParaformerTimestampsTest, TwoPiecesOnSilenceTakeTheFallbackSpans) {
    // Fine grid 0.5 × 6 then 0.45: fires 1, 3, 5 (0.02, 0.06, 0.10 s); the first span lasts 0.04 s,
    // below 0.1; the last one min(0.94, 0.4). Special ids before the pieces leave no gap.
    const std::vector<float> alphas = {0.5f, 0.5f};
    expectSegments(
        buildTimestampedSegments(*logitsFor({1, 3, 2, 4}), 4, alphas, std::vector<float>(16000, 0.0f), pieces),
        {{0.0, 0.1, "a"}, {0.1, 0.5, "b"}});
    // 160 samples: no envelope, every span falls back and is cut at the audio's end.
    expectSegments(buildTimestampedSegments(*logitsFor({3, 4}), 2, alphas, std::vector<float>(160, 0.3f), pieces),
                   {{0.0, 0.01, "a"}, {0.01, 0.01, "b"}});
}

TEST(ParaformerTimestampsTest, ATokenTakesTheVoicedRunNearestItsFireTime) {
    // Fires at fine positions 15 (0.30 s) and 32: one span, the last, whose window covers the second.
    std::vector<float> alphas(11, 0.0f);
    alphas[4] = 0.3f;
    alphas[5] = 0.2f;
    alphas[10] = 0.2f;
    // Background 0.12 puts the voicing threshold at 0.3: exactly blocks 20 ... 40 are voiced.
    expectSegments(
        buildTimestampedSegments(*logitsFor({3}), 1, alphas, audioWithVoicedBlocks(0.12f, {{20, 40}}), pieces),
        {{0.20, 0.40, "a"}});

    // Fire at fine position 9 (0.18 s, fire block 18): runs 10…14 and 20…28 lie equally far
    // (|24 − 36| = |48 − 36|), and the earlier one wins.
    std::vector<float> early(8, 0.0f);
    early[2] = 0.3f;
    early[3] = 0.2f;
    early[7] = 0.2f;
    expectSegments(
        buildTimestampedSegments(*logitsFor({3}), 1, early, audioWithVoicedBlocks(0.12f, {{10, 14}, {20, 28}}), pieces),
        {{0.10, 0.14, "a"}});

    // A voiced stretch of two blocks is ignored (fallback from 0 for the 0.6 s default duration);
    // one of three blocks is used.
    expectSegments(
        buildTimestampedSegments(*logitsFor({3}), 1, alphas, audioWithVoicedBlocks(0.12f, {{20, 21}}), pieces),
        {{0.0, static_cast<double>(0.6f), "a"}});
    expectSegments(
        buildTimestampedSegments(*logitsFor({3}), 1, alphas, audioWithVoicedBlocks(0.12f, {{20, 22}}), pieces),
        {{0.20, 0.22, "a"}});
}

TEST(ParaformerTimestampsTest, APreviousEndPastTheWindowFallsBackFromThere) {
    // Fires at 1, 15, 16, 17 (0.02, 0.30, 0.32, 0.34 s). The first token's long window reaches the
    // run 45…55; the second token's window ends at 0.48 s, before the previous end of 0.55 s.
    const std::vector<float> alphas = {0.5f, 0, 0, 0, 0, 1.0f};
    expectSegments(
        buildTimestampedSegments(*logitsFor({3, 4, 6}), 3, alphas, audioWithVoicedBlocks(0.12f, {{45, 55}}), pieces),
        {{0.45, 0.55, "a"}, {0.55, 0.65, "b"}, {0.65, 1.0, "cd"}});
}

TEST(ParaformerTimestampsTest, WordInternalPiecesJoinTheNextPiece) {
    // Weights 2/3 fire at 1, 2, 4, 5: three spans on silence, 0…0.1, 0.1…0.2 and 0.2…0.6.
    const std::vector<float> alphas = {2.0f / 3, 2.0f / 3};
    const std::vector<float> silence(16000, 0.0f);
    expectSegments(buildTimestampedSegments(*logitsFor({5, 6, 7}), 3, alphas, silence, pieces),
                   {{0.0, 0.2, "abcd"}, {0.2, 0.6, "ef"}});
    // A last piece ending in "@@" loses the marks and joins nothing; a bare marker gives no segment.
    const TokenVocabulary more{{3, "x"}, {4, "\u2581"}, {5, "y@@@@"}};
    expectSegments(buildTimestampedSegments(*logitsFor({3, 4, 5}), 3, alphas, silence, more),
                   {{0.0, 0.1, "x"}, {0.2, 0.6, "y"}});
}

TEST(ParaformerTimestampsTest, TooFewFiresOrPiecesGiveFewerSegments) {
    const std::vector<float> silence(16000, 0.0f);
    // Weight 0.1: no fire at first; rescaled by 4 / 0.75 it fires twice, so only the first of three
    // pieces gets a span (the last one, of the default duration).
    expectSegments(buildTimestampedSegments(*logitsFor({3, 4, 6}), 3, std::vector<float>{0.1f}, silence, pieces),
                   {{0.0, static_cast<double>(0.6f), "a"}});
    // No weights: the tail alone, rescaled, fires once: nothing.
    EXPECT_TRUE(buildTimestampedSegments(*logitsFor({3}), 1, std::vector<float>{}, silence, pieces).empty());
    // No kept piece: special ids, ids without a piece, an empty vocabulary.
    const std::vector<float> alphas = {0.5f, 0.5f};
    EXPECT_TRUE(buildTimestampedSegments(*logitsFor({0, 1, 2}), 3, alphas, silence, pieces).empty());
    EXPECT_TRUE(buildTimestampedSegments(*logitsFor({3, 4}), 2, alphas, silence, {}).empty());
    EXPECT_TRUE(buildTimestampedSegments(*logitsFor({3, 4}), 0, alphas, silence, pieces).empty());
    const TokenVocabulary emptyPieces{{3, ""}, {4, ""}};
    EXPECT_TRUE(buildTimestampedSegments(*logitsFor({3, 4}), 2, alphas, silence, emptyPieces).empty());
}

}  // namespace

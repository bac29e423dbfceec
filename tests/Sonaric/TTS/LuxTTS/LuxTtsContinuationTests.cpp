/*
 * Exercises the LuxTtsContinuation helpers that split long token input and stitch the resulting
 * audio: span token limits, balanced splitting at break tokens, punctuation counts, pause
 * positions found in text and their distribution across spans, frame fitting, speech-run and pause
 * detection, and crossfaded joins. Two local helpers reduce spans to their lengths and build 48
 * kHz test audio from speech and silence windows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "Sonaric/TTS/LuxTTS/LuxTtsContinuation.hpp"

namespace sonaric {
namespace luxtts_continuation_tests {

namespace LC = LuxTtsContinuation;

// Reduces spans to their sizes so that the split points can be compared in one expectation.
std::vector<std::int64_t> spanLengths(const std::vector<std::vector<std::int64_t>>& spans) {
    std::vector<std::int64_t> lengths;
    for (const auto& span : spans) lengths.push_back(static_cast<std::int64_t>(span.size()));
    return lengths;
}

// Windows of 10 ms at 48 kHz: a pattern of speech (true) and silence (false) windows.
std::vector<float> windows48k(const std::vector<std::pair<bool, int>>& pattern) {
    std::vector<float> samples;
    for (const auto& [speech, count] : pattern)
        samples.insert(samples.end(), static_cast<std::size_t>(count) * 480, speech ? 0.5f : 0.0f);
    return samples;
}

// The results never exceed 102 or fall below 1; the frame bound has no effect with speed 0, zero
// frames, or speed 2.
TEST(LuxTtsContinuationTests, SpanLimitTakesTheSmallestBound) {
    EXPECT_EQ(LC::spanTokenLimit(300, 40, 1.0f), 62);
    EXPECT_EQ(LC::spanTokenLimit(281, 40, 1.0f), 66);
    EXPECT_EQ(LC::spanTokenLimit(300, 250, 1.0f), 5);
    EXPECT_EQ(LC::spanTokenLimit(300, 40, 0.0f), 102);  // no speed: the frame budget is ignored
    EXPECT_EQ(LC::spanTokenLimit(0, 40, 1.0f), 102);
    EXPECT_EQ(LC::spanTokenLimit(300, 300, 1.0f), 1);
    EXPECT_EQ(LC::spanTokenLimit(100000, 1, 1.0f), 1);
    EXPECT_EQ(LC::spanTokenLimit(300, 40, 2.0f), 102);
}

TEST(LuxTtsContinuationTests, BalancedSpansCutNearTheIdealAtBreaks) {
    std::vector<std::int64_t> tokens(230);
    std::iota(tokens.begin(), tokens.end(), 1000);
    // 230 tokens under a limit of 80 need 3 spans, with an ideal of 230/3 ≈ 77 each, giving 77,
    // 77, 76.
    EXPECT_EQ(spanLengths(LC::balancedSpans(tokens, 80, {})), (std::vector<std::int64_t>{77, 77, 76}));

    // A break token at index 71 moves the first cut to just after it.
    tokens[71] = 7;
    // The break at index 71 puts the first cut at 72; the remaining 158 tokens split evenly into
    // 79 and 79.
    const auto moved = LC::balancedSpans(tokens, 80, {7});
    EXPECT_EQ(spanLengths(moved), (std::vector<std::int64_t>{72, 79, 79}));
    EXPECT_EQ(moved[0].back(), 7);
    EXPECT_EQ(moved[1].front(), 1072);

    // Two breaks equally far from the ideal 77: the lower cut wins.
    std::vector<std::int64_t> tied(230, 1);
    tied[73] = 7;  // cut 74
    tied[79] = 7;  // cut 80
    // Cuts at 74 and 80 are both 3 away from the ideal 77.
    EXPECT_EQ(LC::balancedSpans(tied, 80, {7})[0].size(), 74u);

    // Spans are whole, ordered and within the limit.
    std::vector<std::int64_t> all;
    // Joining the spans back together must reproduce the input exactly, with no token lost,
    // duplicated or reordered.
    for (const auto& span : LC::balancedSpans(tokens, 80, {7})) all.insert(all.end(), span.begin(), span.end());
    EXPECT_EQ(all, tokens);

    // Input exactly at the limit stays one span, empty input gives no spans, and a limit of 1
    // gives one span per token.
    EXPECT_EQ(spanLengths(LC::balancedSpans(std::vector<std::int64_t>(80, 1), 80, {})),
              (std::vector<std::int64_t>{80}));
    EXPECT_TRUE(LC::balancedSpans({}, 80, {}).empty());
    EXPECT_EQ(spanLengths(LC::balancedSpans(std::vector<std::int64_t>(3, 1), 1, {})),
              (std::vector<std::int64_t>{1, 1, 1}));
}

TEST(LuxTtsContinuationTests, PunctuationAllowancesAndEndings) {
    // letter , space letter . space
    const LC::IdSet punctuation{2, 4};
    const LC::IdSet breaks{2, 4, 3};
    const std::vector<std::int64_t> span{1, 2, 3, 1, 4, 3};
    // The trailing 4 is followed only by a break, so it is not counted; the internal 2 is the only
    // one counted.
    EXPECT_EQ(LC::internalPunctuationCount(span, punctuation, breaks), 1);
    EXPECT_EQ(LC::internalPunctuationCount(span, punctuation, {}), 2);  // no break set: nothing trimmed
    // Neither the leading 2 nor the trailing 4 counts as internal.
    EXPECT_EQ(LC::internalPunctuationCount(std::vector<std::int64_t>{2, 3, 4}, punctuation, breaks), 0);

    // Trailing break tokens are skipped before the last token is tested; an all-break span or an
    // empty span does not end with punctuation.
    EXPECT_TRUE(LC::endsWithPunctuation(span, punctuation, breaks));
    EXPECT_FALSE(LC::endsWithPunctuation(std::vector<std::int64_t>{1, 2, 1, 3}, punctuation, breaks));
    EXPECT_FALSE(LC::endsWithPunctuation(std::vector<std::int64_t>{3, 3}, punctuation, breaks));
    EXPECT_FALSE(LC::endsWithPunctuation({}, punctuation, breaks));
}

TEST(LuxTtsContinuationTests, PausePositionsCountCharacters) {
    // Positions are character index divided by character count: the dots start at index 4 of 13,
    // and a run of dots counts once.
    EXPECT_EQ(LC::pausePositions("abcd...efghij"), (std::vector<double>{4.0 / 13.0}));
    EXPECT_EQ(LC::pausePositions("(a)"), (std::vector<double>{0.0, 2.0 / 3.0}));
    EXPECT_TRUE(LC::pausePositions("a..b").empty());
    EXPECT_EQ(LC::pausePositions("a....").size(), 1u);
    // A cluster of a letter and its combining mark is one character.
    EXPECT_EQ(LC::pausePositions("e\u0301\u2026\u00ABx\u00BB"), (std::vector<double>{0.2, 0.4, 0.8}));
    EXPECT_EQ(LC::pausePositions("[\"]"), (std::vector<double>{0.0, 1.0 / 3.0, 2.0 / 3.0}));
    EXPECT_TRUE(LC::pausePositions("").empty());
}

TEST(LuxTtsContinuationTests, AllowancesGoToTheSpanHoldingThePosition) {
    // With spans of 50 and 50, position 0.25 falls in the first span, while 0.5 and 0.99 fall in
    // the second, so a boundary belongs to the later span.
    EXPECT_EQ(LC::distributePauseAllowances(std::vector<std::int64_t>{50, 50}, std::vector<double>{0.25, 0.5, 0.99}),
              (std::vector<std::int64_t>{1, 2}));
    // A position past the end goes to the last span.
    EXPECT_EQ(LC::distributePauseAllowances(std::vector<std::int64_t>{50, 50}, std::vector<double>{1.5}),
              (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(LC::distributePauseAllowances(std::vector<std::int64_t>{0, 0}, std::vector<double>{0.5}),
              (std::vector<std::int64_t>{0, 0}));
    EXPECT_TRUE(LC::distributePauseAllowances({}, std::vector<double>{0.5}).empty());
}

TEST(LuxTtsContinuationTests, FitToFramesTruncatesOrPads) {
    std::vector<float> samples(1000, 1.0f);
    auto shorter = samples;
    // Frames are 256 samples long: 3 frames truncate the input to 768 samples, and 5 frames pad it
    // to 1280 with 280 zeros.
    LC::fitToFrames(shorter, 3);
    EXPECT_EQ(shorter, std::vector<float>(768, 1.0f));
    auto longer = samples;
    LC::fitToFrames(longer, 5);
    ASSERT_EQ(longer.size(), 1280u);
    EXPECT_EQ(longer[999], 1.0f);
    EXPECT_EQ(std::count(longer.begin(), longer.end(), 0.0f), 280);
    // A negative frame count empties the buffer.
    LC::fitToFrames(longer, -2);
    EXPECT_TRUE(longer.empty());
}

TEST(LuxTtsContinuationTests, SpeechRunsAndPauses) {
    EXPECT_TRUE(LC::speechRuns(std::vector<float>(48000, 0.0f), 48000).runs.empty());
    EXPECT_TRUE(LC::speechRuns({}, 48000).runs.empty());
    // A sample rate of 0 gives a window size of 1; 479 samples is less than one 480-sample window,
    // so no runs are found.
    EXPECT_EQ(LC::speechRuns(std::vector<float>(100, 0.5f), 0).windowSize, 1);
    EXPECT_TRUE(LC::speechRuns(std::vector<float>(479, 0.5f), 48000).runs.empty());

    const struct {
        int gap;
        std::int64_t pauses;
    } gaps[] = {{7, 0}, {8, 1}, {20, 1}};
    for (const auto& c : gaps) {
        const auto speech = LC::speechRuns(windows48k({{true, 10}, {false, c.gap}, {true, 10}}), 48000);
        EXPECT_EQ(speech.windowSize, 480);
        ASSERT_EQ(speech.runs.size(), 2u) << c.gap;
        EXPECT_EQ(speech.runs[0], (LC::Range{0, 10}));
        EXPECT_EQ(speech.runs[1], (LC::Range{10 + c.gap, 20 + c.gap}));
        EXPECT_EQ(LC::pauseCount(speech, 48000), c.pauses) << c.gap;
    }
    // Runs shorter than 50 ms (5 windows) are dropped; a run reaching the end is closed there.
    const auto shortRun = LC::speechRuns(windows48k({{true, 4}, {false, 10}, {true, 5}}), 48000);
    ASSERT_EQ(shortRun.runs.size(), 1u);
    // The 4-window run is dropped; the 5-window run at windows 14 to 19 is kept.
    EXPECT_EQ(shortRun.runs[0], (LC::Range{14, 19}));
    // Quiet windows below -45 dB of the peak count as silence; a partial last window is ignored.
    auto quiet = windows48k({{true, 6}, {false, 9}, {true, 6}});
    // 0.005 of the peak is about −46 dB, just below the −45 dB threshold.
    for (std::size_t i = 6 * 480; i < 15 * 480; ++i) quiet[i] = 0.5f * 0.005f;  // -46 dB
    // These 200 samples form a partial window, so the second run still ends at window 21.
    quiet.insert(quiet.end(), 200, 0.5f);
    const auto quietRuns = LC::speechRuns(quiet, 48000);
    EXPECT_EQ(quietRuns.runs, (std::vector<LC::Range>{{0, 6}, {15, 21}}));
    EXPECT_EQ(LC::pauseCount(quietRuns, 48000), 1);
    EXPECT_EQ(LC::pauseCount({}, 48000), 0);
}

TEST(LuxTtsContinuationTests, CrossfadedJoin) {
    std::vector<float> output;
    const std::vector<float> first(500, 1.0f);
    // Appending onto an empty output copies the input, and appending nothing leaves the output
    // unchanged.
    LC::appendCrossfaded(first, output, 1440);
    EXPECT_EQ(output, first);
    LC::appendCrossfaded({}, output, 1440);
    EXPECT_EQ(output.size(), 500u);

    // 1000 samples onto 500: all 500 overlap, 1000 remain, fading from the old level to the new.
    LC::appendCrossfaded(std::vector<float>(1000, 0.0f), output, 1440);
    ASSERT_EQ(output.size(), 1000u);
    EXPECT_EQ(output[0], 1.0f);
    EXPECT_FLOAT_EQ(output[499], 0.0f);
    // The blend is linear across the 500 overlapping samples: the old weight at index i is 1 −
    // i/499.
    EXPECT_FLOAT_EQ(output[250], 1.0f - 250.0f / 499.0f);
    EXPECT_EQ(output[500], 0.0f);

    std::vector<float> single{2.0f};
    LC::appendCrossfaded(std::vector<float>{4.0f, 5.0f}, single, 1440);
    // A one-sample overlap blends to the midpoint, (2 + 4) / 2 = 3, and then 5 is appended.
    EXPECT_EQ(single, (std::vector<float>{3.0f, 5.0f}));
    std::vector<float> none{2.0f};
    LC::appendCrossfaded(std::vector<float>{4.0f}, none, 0);
    // A fade length of 0 gives plain concatenation.
    EXPECT_EQ(none, (std::vector<float>{2.0f, 4.0f}));
}

}  // namespace luxtts_continuation_tests
}  // namespace sonaric

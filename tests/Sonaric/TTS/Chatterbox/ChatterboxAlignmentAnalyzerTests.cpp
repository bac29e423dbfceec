// The alignment-based end-of-speech analyzer: stop suppression, position tracking, completion, the
// late-attention checks and token repetition.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"

namespace sonaric {
namespace chatterbox_analyzer_tests {

// Index of the stop token in the 8194-wide logits; forced() checks this slot.
constexpr std::int64_t eos = 6562;
// Leading columns of each attention row that come before the text. The analyzer is given
// [condRows, condRows + width) as the text span.
constexpr std::int64_t condRows = 4;

// A full-length attention row (condRows + S columns) with `weight` at text column `column`.
std::vector<float> rowAt(std::int64_t width, std::int64_t column, float weight = 1.0f) {
    std::vector<float> row(static_cast<std::size_t>(condRows + width), 0.0f);
    row[static_cast<std::size_t>(condRows + column)] = weight;
    return row;
}

struct Stepper {
    // The width is the text length S, counted after the conditioning columns.
    explicit Stepper(std::int64_t width) : analyzer(condRows, condRows + width, eos), width(width) {}

    std::vector<float> step(const std::vector<std::vector<float>>& rows, std::optional<std::int64_t> token) {
        // All logits start at 1.0, so any value the analyzer writes stands out.
        std::vector<float> logits(8194, 1.0f);
        // The spans only view the rows, which must outlive the step call.
        std::vector<std::span<const float>> views(rows.begin(), rows.end());
        analyzer.step(logits, views, token);
        return logits;
    }
    // Advances with the attention on `column` and distinct tokens.
    std::vector<float> stepAt(std::int64_t column, float weight = 1.0f) {
        // Tokens count up from 100, so consecutive tokens never repeat and repetition never forces
        // a stop here.
        return step({rowAt(width, column, weight)}, nextToken++);
    }

    ChatterboxAlignmentAnalyzer analyzer;
    std::int64_t width;
    std::int64_t nextToken = 100;
};

// A forced stop means the stop logit is at 32768 and every other logit is at -32768.
bool forced(const std::vector<float>& logits) {
    for (std::size_t i = 0; i < logits.size(); ++i)
        if (logits[i] != (i == eos ? 32768.0f : -32768.0f)) return false;
    return true;
}

TEST(ChatterboxAlignmentAnalyzer, FirstStepKeepsColumnZeroAndSuppressesStop) {
    Stepper s(10);
    // Attention on columns 7 and 3 in the first step still leaves both alignment rows at zero and
    // the position at 0. Only the stop logit is pushed down.
    const auto logits = s.step({rowAt(10, 7), rowAt(10, 3)}, 6561);
    ASSERT_EQ(s.analyzer.alignment().size(), 2u);
    for (const auto& row : s.analyzer.alignment()) {
        ASSERT_EQ(row.size(), 10u);
        for (const float v : row) EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(s.analyzer.textPosition(), 0);
    EXPECT_EQ(logits[eos], -32768.0f);
    EXPECT_EQ(logits[0], 1.0f);
    EXPECT_EQ(s.analyzer.currFramePos(), 1);
}

TEST(ChatterboxAlignmentAnalyzer, ShortRowsArePaddedAndNarrowTextIsNeverSuppressed) {
    ChatterboxAlignmentAnalyzer a(condRows, condRows + 5, eos);
    std::vector<float> logits(8194, 1.0f);
    // One text column at 0.5 against a width of 5; the row is padded with zeros to five entries.
    const std::vector<float> shortRow(static_cast<std::size_t>(condRows + 1), 0.5f);
    const std::span<const float> views[] = {shortRow};
    a.step(logits, views, 6561);
    ASSERT_EQ(a.alignment().back().size(), 5u);
    EXPECT_EQ(a.alignment().back()[0], 0.5f);
    // With only five text columns, the stop logit is left at 1.0.
    EXPECT_EQ(logits[eos], 1.0f);
}

TEST(ChatterboxAlignmentAnalyzer, TracksPositionOnlyWithinItsWindow) {
    Stepper s(40);
    s.stepAt(0);
    for (std::int64_t c = 1; c <= 2; ++c) s.stepAt(c);
    EXPECT_EQ(s.analyzer.textPosition(), 2);
    for (int i = 0; i < 10; ++i) s.stepAt(0);  // allow columns up to 12
    s.stepAt(2);
    s.stepAt(12);  // jump of 10: ignored
    EXPECT_EQ(s.analyzer.textPosition(), 2);
    s.stepAt(8);  // jump of 6: taken
    EXPECT_EQ(s.analyzer.textPosition(), 8);
    s.stepAt(5);  // back by 3: taken
    EXPECT_EQ(s.analyzer.textPosition(), 5);
}

TEST(ChatterboxAlignmentAnalyzer, CompletionThenLongTailForcesStop) {
    Stepper s(8);
    // Columns 0 to 4 of an 8-wide text stay short of completion, and the stop stays suppressed.
    for (std::int64_t c = 0; c < 5; ++c) EXPECT_EQ(s.stepAt(c)[eos], -32768.0f);
    EXPECT_FALSE(s.analyzer.complete());
    const auto atEnd = s.stepAt(5);  // S - 3: completes; stop no longer suppressed
    EXPECT_TRUE(s.analyzer.complete());
    // Completion is recorded at frame 6, the number of steps taken so far.
    EXPECT_EQ(s.analyzer.completedAt(), std::optional<std::int64_t>(6));
    EXPECT_EQ(atEnd[eos], 1.0f);
    EXPECT_FALSE(forced(atEnd));
    // 2.5 per row on one of the last three text columns: the sum reaches 5 on the second row after
    // completion.
    EXPECT_FALSE(forced(s.stepAt(6, 2.5f)));
    EXPECT_TRUE(forced(s.stepAt(6, 2.5f)));
    EXPECT_TRUE(s.analyzer.complete());
}

TEST(ChatterboxAlignmentAnalyzer, AttentionFallingBackAfterCompletionForcesStop) {
    Stepper s(10);
    for (std::int64_t c = 0; c <= 7; ++c) s.stepAt(c);
    ASSERT_TRUE(s.analyzer.complete());
    // Attention on column 0 (within the first S - 5) after completion; the jump back is ignored.
    std::vector<float> logits;
    int steps = 0;
    do {
        logits = s.stepAt(0, 2.0f);
        ++steps;
    } while (!forced(logits) && steps < 10);
    EXPECT_EQ(steps, 3);  // 2 + 2 + 2 > 5
}

TEST(ChatterboxAlignmentAnalyzer, TokenRepetitionNeedsThreeEntries) {
    struct Case {
        std::vector<std::int64_t> tokens;
        bool forcedAtEnd;
    };
    // Three entries ending in two equal tokens force a stop, whatever the first one is. Two
    // entries, or differing last tokens, do not.
    const std::vector<Case> cases{
        {{6561, 812, 812}, true}, {{812, 812, 812}, true},   {{5, 812, 812}, true},
        {{6561, 812}, false},     {{6561, 812, 813}, false},
    };
    for (const auto& c : cases) {
        Stepper s(20);
        std::vector<float> logits;
        // Attention stays on column 0, so only token repetition can force the stop.
        for (const auto t : c.tokens) logits = s.step({rowAt(20, 0)}, t);
        EXPECT_EQ(forced(logits), c.forcedAtEnd) << c.tokens.size();
    }
}

TEST(ChatterboxAlignmentAnalyzer, KeepsAtMostEightTokens) {
    Stepper s(20);
    // Twelve steps use tokens 100 to 111; the analyzer keeps the last eight, 104 to 111.
    for (int i = 0; i < 12; ++i) s.stepAt(0);
    const auto& tokens = s.analyzer.generatedTokens();
    ASSERT_EQ(tokens.size(), 8u);
    EXPECT_EQ(tokens.front(), 104);
    EXPECT_EQ(tokens.back(), 111);
}

}  // namespace chatterbox_analyzer_tests
}  // namespace sonaric

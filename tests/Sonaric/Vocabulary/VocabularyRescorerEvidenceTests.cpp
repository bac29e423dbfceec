// Evidence records of an evaluation run: word ranges in the transcript, recording and final outcomes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {
namespace {

using Rescorer = VocabularyRescorer;
using Range = Rescorer::IndexRange;
using Ranges = std::vector<std::optional<Range>>;
using Outcome = Rescorer::LegacyApplicationOutcome;

// wordUTF8Ranges gives each word its byte range in the text, or none when the word cannot be
// placed in exactly one way. For "He said “hello.”" the opening quote takes bytes 8 to 10, so
// "hello" runs from 11 to 16 once the quote and the trailing ".”" are trimmed.
TEST(RescorerEvidenceRanges, LocatesWordsUniquely) {
    const std::nullopt_t none = std::nullopt;
    struct Case {
        std::string text;
        std::vector<std::string> words;
        Ranges expected;
    };
    // More worked offsets: the emoji is 4 bytes and the space 1, so "café" starts at 5 and its
    // two-byte é ends it at 10; in "x+ 5€" the three-byte € ends the range at 7.
    const Case cases[] = {
        {"New York is big", {"New", "York", "is", "big"}, {Range{0, 3}, Range{4, 8}, Range{9, 11}, Range{12, 15}}},
        {"I like it.", {"I", "like", "it."}, {Range{0, 1}, Range{2, 6}, Range{7, 9}}},
        {"He said \u201Chello.\u201D", {"He", "said", "\u201Chello.\u201D"}, {Range{0, 2}, Range{3, 7}, Range{11, 16}}},
        {"hello world", {"hello"}, {none}},
        {"Hello", {"hello"}, {none}},
        {"a b", {"a", ""}, {none, none}},
        {"", {}, {}},
        // Two placements: ambiguous.
        {"a a a", {"a", "a"}, {none, none}},
        {"a, a", {"a", "a"}, {Range{0, 1}, Range{3, 4}}},
        // Emoji and combining marks: offsets are bytes, matches end on character boundaries.
        {"\U0001F600 caf\u00E9 ok", {"caf\u00E9", "ok"}, {Range{5, 10}, Range{11, 13}}},
        {"cafe\u0301", {"cafe"}, {none}},
        {"cafe\u0301 x", {"cafe\u0301", "x"}, {Range{0, 6}, Range{7, 8}}},
        // Only quotes and closing punctuation are trimmed; what is left must start and end with a
        // token character.
        {"(hi)", {"(hi)"}, {none}},
        {"x+ 5\u20AC", {"x+", "5\u20AC"}, {Range{0, 2}, Range{3, 7}}},
        {"\"\"", {"\"\""}, {none}},
        {"what?", {"what?"}, {none}},
        {"rock - roll", {"rock", "roll"}, {Range{0, 4}, Range{7, 11}}},
    };
    // The text is printed with each failure so the failing case can be found.
    for (const auto& c : cases) {
        EXPECT_EQ(Rescorer::wordUTF8Ranges(c.text, c.words), c.expected) << c.text;
    }
}

// 300 "a" words followed by "c", which is absent from the text; every one of the 301 words is
// expected to have no range.
TEST(RescorerEvidenceRanges, ManyRepeatedWordsStayQuick) {
    // Every word could start at many places; dead states are expanded once.
    std::string text;
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
        text += "a ";
        words.push_back("a");
    }
    text += "b";
    words.push_back("c");
    EXPECT_EQ(Rescorer::wordUTF8Ranges(text, words), Ranges(words.size()));
}

// The candidate's span length always follows the number of indices; its terms, similarity, token
// range and times are the same for every candidate.
Rescorer::CTCMatchCandidate candidateOf(std::vector<std::int64_t> indices, std::string phrase) {
    Rescorer::CTCMatchCandidate c;
    c.origin = Rescorer::CandidateOrigin::termCentricMultiWord;
    c.originalPhrase = std::move(phrase);
    c.vocabTerm = "Rock and Roll";
    c.matchedAlias = "rock n roll";
    c.similarity = 0.8f;
    c.spanLength = static_cast<std::int64_t>(indices.size());
    c.spanIndices = std::move(indices);
    c.tokenRange = Range{2, 5};
    c.spanStartTime = 1.5;
    c.spanEndTime = 2.5;
    return c;
}

// Scores of -6 and -4 and a boost of 3 are fixed; only whether the comparison ran, whether it
// passed and the reason vary.
Rescorer::CTCMatchResult resultOf(bool performed, bool passed, std::string reason = "-3.0 > -4.0") {
    Rescorer::CTCMatchResult r;
    r.comparisonWasPerformed = performed;
    r.shouldReplace = passed;
    r.rawVocabularyCTCScore = -6.0f;
    r.rawOriginalCTCScore = -4.0f;
    r.effectiveBoost = 3.0f;
    r.reason = std::move(reason);
    return r;
}

// Word ranges are computed from the strings already moved into the collector, so they refer to its
// own baseText.
Rescorer::EvidenceCollector collectorFor(std::string text, std::vector<std::string> words) {
    Rescorer::EvidenceCollector collector{std::move(text), std::move(words), {}, {}};
    collector.wordUTF8Ranges = Rescorer::wordUTF8Ranges(collector.baseText, collector.baseWords);
    return collector;
}

TEST(RescorerEvidenceRecording, FillsRecordsFromCandidateAndResult) {
    // Without a collector nothing is recorded, and no id is returned.
    EXPECT_EQ(Rescorer::recordEvidence(candidateOf({0}, "x"), resultOf(true, true), nullptr), std::nullopt);

    auto collector =
        collectorFor("I love \u201Crock and roll.\u201D", {"I", "love", "\u201Crock", "and", "roll.\u201D"});
    // The returned id is the new record's index in collector.candidates.
    EXPECT_EQ(Rescorer::recordEvidence(candidateOf({2, 3, 4}, "\u201Crock and roll.\u201D"), resultOf(true, true),
                                       &collector),
              0);
    const auto& first = collector.candidates[0];
    EXPECT_EQ(first.candidateID, 0);
    EXPECT_EQ(first.origin, Rescorer::CandidateOrigin::termCentricMultiWord);
    EXPECT_EQ(first.basePhrase, "\u201Crock and roll.\u201D");
    EXPECT_EQ(first.canonicalTerm, "Rock and Roll");
    EXPECT_EQ(first.matchedAlias, "rock n roll");
    EXPECT_EQ(first.similarity, 0.8f);
    EXPECT_EQ(first.rawVocabularyCTCScore, -6.0f);
    EXPECT_EQ(first.rawOriginalCTCScore, -4.0f);
    EXPECT_EQ(first.effectiveBoost, 3.0f);
    EXPECT_EQ(first.wordRange, (Range{2, 5}));
    EXPECT_EQ(first.tokenRange, (Range{2, 5}));
    EXPECT_EQ(first.baseTextUTF8Range, (Range{10, 23}));
    EXPECT_EQ(collector.baseText.substr(10, 13), "rock and roll");
    EXPECT_EQ(first.startTime, 1.5);
    EXPECT_EQ(first.endTime, 2.5);
    EXPECT_TRUE(first.comparisonPassed);
    EXPECT_EQ(first.legacyOutcome, Outcome::applied);
    EXPECT_EQ(first.reason, "-3.0 > -4.0");

    // Not consecutive: no word range, no text range.
    EXPECT_EQ(Rescorer::recordEvidence(candidateOf({2, 4}, "rock roll"), resultOf(true, false), &collector), 1);
    // Indices 2 and 4 skip word 3, so the word range is empty {0, 0}.
    EXPECT_EQ(collector.candidates[1].wordRange, (Range{0, 0}));
    EXPECT_EQ(collector.candidates[1].baseTextUTF8Range, std::nullopt);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, Outcome::rejectedByComparison);
    // Beyond the words: a word range, no text range.
    EXPECT_EQ(Rescorer::recordEvidence(candidateOf({4, 5}, "roll x"), resultOf(false, true), &collector), 2);
    // Indices 4 and 5 are consecutive, giving {4, 6}, but only five words exist, so no text range
    // can be found.
    EXPECT_EQ(collector.candidates[2].wordRange, (Range{4, 6}));
    EXPECT_EQ(collector.candidates[2].baseTextUTF8Range, std::nullopt);
    EXPECT_FALSE(collector.candidates[2].comparisonPassed);
    // A comparison that did not run counts as not passed, whatever shouldReplace says.
    EXPECT_EQ(collector.candidates[2].legacyOutcome, Outcome::unavailableEvidence);
}

TEST(RescorerEvidenceRecording, TextBetweenWordsMustNormaliseToThePhrase) {
    // The " - " between the words does not normalise away, so the text no longer matches "rock
    // roll".
    auto collector = collectorFor("rock - roll", {"rock", "roll"});
    Rescorer::recordEvidence(candidateOf({0, 1}, "rock roll"), resultOf(true, true), &collector);
    EXPECT_EQ(collector.candidates[0].wordRange, (Range{0, 2}));
    EXPECT_EQ(collector.candidates[0].baseTextUTF8Range, std::nullopt);
    auto plain = collectorFor("rock, roll", {"rock", "roll"});
    Rescorer::recordEvidence(candidateOf({0, 1}, "rock roll"), resultOf(true, true), &plain);
    // A dropped comma joins nothing here: "rock, roll" normalises to "rock roll".
    EXPECT_EQ(plain.candidates[0].baseTextUTF8Range, (Range{0, 10}));
}

TEST(RescorerEvidenceRecording, MissingScoresAndTimesBecomeAbsentAndRewordTheReason) {
    // Non-finite scores and times are recorded as absent. A reason is reworded when a score is
    // unavailable, except in the fourth case, which keeps its text as given.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        bool performed, passed;
        std::optional<float> original;
        std::string reason, expected;
    };
    const Case cases[] = {
        {true, false, nan, "vocab -9 <= original -4",
         "CTC comparison rejected: one or more finite diagnostic scores were unavailable"},
        {true, true, -inf, "vocab -1 > original -4",
         "CTC comparison passed: one or more finite diagnostic scores were unavailable"},
        {false, false, std::nullopt, "a <= b",
         "CTC comparison unavailable: required finite score evidence was missing"},
        {true, false, std::nullopt, "no comparison text", "no comparison text"},
        {true, false, -4.0f, "vocab -9 <= original -4", "vocab -9 <= original -4"},
    };
    for (const auto& c : cases) {
        auto collector = collectorFor("x", {"x"});
        auto result = resultOf(c.performed, c.passed, c.reason);
        result.rawOriginalCTCScore = c.original;
        auto candidate = candidateOf({0}, "x");
        // NaN and infinite span times both become absent start and end times, while the text range
        // is still found.
        candidate.spanStartTime = std::nan("");
        candidate.spanEndTime = std::numeric_limits<double>::infinity();
        Rescorer::recordEvidence(candidate, result, &collector);
        const auto& record = collector.candidates[0];
        EXPECT_EQ(record.reason, c.expected);
        EXPECT_EQ(record.rawOriginalCTCScore, c.original && std::isfinite(*c.original) ? c.original : std::nullopt);
        EXPECT_EQ(record.startTime, std::nullopt);
        EXPECT_EQ(record.endTime, std::nullopt);
        EXPECT_EQ(record.baseTextUTF8Range, (Range{0, 1}));
    }
}

TEST(RescorerEvidenceRecording, FinalOutcomesSettlePassedRecordsOnly) {
    // Records 0 and 1 both pass and both cover word "a"; record 2 fails its comparison and record
    // 3 never ran one.
    auto collector = collectorFor("a b c", {"a", "b", "c"});
    Rescorer::recordEvidence(candidateOf({0}, "a"), resultOf(true, true), &collector);
    Rescorer::recordEvidence(candidateOf({0, 1}, "a b"), resultOf(true, true), &collector);
    Rescorer::recordEvidence(candidateOf({1}, "b"), resultOf(true, false), &collector);
    Rescorer::recordEvidence(candidateOf({2}, "c"), resultOf(false, false), &collector);
    // Record 0 passed but is not among the applied ids, so it is superseded. Records 2 and 3 are
    // listed, yet they keep the outcomes they were given when they were recorded.
    Rescorer::markLegacyOutcomes(collector.candidates, {1, 2, 3});
    EXPECT_EQ(collector.candidates[0].legacyOutcome, Outcome::supersededByOverlap);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, Outcome::applied);
    EXPECT_EQ(collector.candidates[2].legacyOutcome, Outcome::rejectedByComparison);
    EXPECT_EQ(collector.candidates[3].legacyOutcome, Outcome::unavailableEvidence);
}

}  // namespace
}  // namespace sonaric

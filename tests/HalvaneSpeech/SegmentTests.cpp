/*
 * Tests mergeWords, which groups timed words into OfflineSpeechSegments. The cases show its rules:
 * a word joins the open segment while its gap stays under 1.5 s, the span stays under 15 s, the
 * joined text stays within 512 bytes, and the speaker stays the same. Words with non-finite times
 * are dropped, times are clamped into the recording, and a word takes the speaker of the turn
 * holding its midpoint. validateSegments then enforces the count, length and time limits. The JSON
 * tests fix the key order and escaping of encodeSegments and the required fields of fromJson.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "HalvaneSpeech/OfflineSpeechSegment.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Diarization/Online/TimedSpeakerSegment.hpp"

namespace halvane::speech {
namespace {

using sonaric::TimedSpeakerSegment;
using sonaric::WordTiming;

// Builds a speaker turn from a label and its times, with the other constructor arguments held
// fixed.
TimedSpeakerSegment turn(const char* speaker, float start, float end) {
    return TimedSpeakerSegment(speaker, {}, start, end, 1.0f);
}

std::vector<std::string> texts(const std::vector<OfflineSpeechSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& segment : segments) out.push_back(segment.text);
    return out;
}

TEST(MergeWords, JoinsWhileTheGapSpanAndSizeAllow) {
    struct Case {
        const char* name;
        std::vector<WordTiming> words;
        std::vector<std::string> expected;
    };
    const std::string word500(500, 'a');
    // The gap is measured from the open segment's latest end: in the overlap case b ends at 2 but
    // a reached 5, so c at 5.5 is 0.5 s away and joins. Size: 500 bytes plus a space plus 11 is
    // 512 and fits, while a 12-byte word makes 513 and splits.
    const Case cases[] = {
        {"gap under 1.5 s joins", {{"a", 0, 1}, {"b", 2.49, 3}}, {"a b"}},
        {"gap of 1.5 s splits", {{"a", 0, 1}, {"b", 2.5, 3}}, {"a", "b"}},
        {"span of 15 s splits", {{"a", 0, 1}, {"b", 1.5, 14.9}, {"c", 14.9, 15.0}}, {"a b", "c"}},
        {"overlapping words join", {{"a", 0, 5}, {"b", 1, 2}, {"c", 5.5, 6}}, {"a b c"}},
        {"500 bytes take an 11-byte word", {{word500, 0, 1}, {"bbbbbbbbbbb", 1, 2}}, {word500 + " bbbbbbbbbbb"}},
        {"500 bytes refuse a 12-byte word", {{word500, 0, 1}, {"bbbbbbbbbbbb", 1, 2}}, {word500, "bbbbbbbbbbbb"}},
        {"non-finite times drop the word",
         {{"a", 0, 1}, {"x", 1, std::numeric_limits<double>::infinity()}, {"y", std::nan(""), 2}, {"b", 1, 2}},
         {"a b"}},
    };
    for (const auto& c : cases) {
        // No turns and a 100 s recording, so nothing is clamped and no segment gets a speaker.
        const auto segments = mergeWords(c.words, {}, 100);
        EXPECT_EQ(texts(segments), c.expected) << c.name;
        for (const auto& segment : segments) EXPECT_FALSE(segment.speaker) << c.name;
    }
    // No words give no segments, even when turns exist.
    EXPECT_TRUE(mergeWords({}, {turn("S1", 0, 1)}, 10).empty());
}

TEST(MergeWords, ClampsTimesIntoTheRecording) {
    // With a 20 s recording, early's start of -2 clamps to 0, and late's 30 and 40 both clamp to
    // 20.
    const auto segments = mergeWords({{"early", -2, 0.5}, {"late", 30, 40}}, {}, 20);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (OfflineSpeechSegment{"early", 0, 0.5, std::nullopt}));
    EXPECT_EQ(segments[1], (OfflineSpeechSegment{"late", 20, 20, std::nullopt}));
}

TEST(MergeWords, LabelsWordsByTheTurnHoldingTheirMidpoint) {
    const std::vector<TimedSpeakerSegment> turns{turn("S1", 0, 2), turn("S2", 3, 5)};
    const auto segments =
        mergeWords({{"one", 0, 1}, {"two", 1, 2}, {"gap", 2.2, 2.8}, {"three", 3, 4}, {"after", 6, 7}}, turns, 10);
    ASSERT_EQ(segments.size(), 4u);
    EXPECT_EQ(segments[0], (OfflineSpeechSegment{"one two", 0, 2, "S1"}));
    EXPECT_EQ(segments[1], (OfflineSpeechSegment{"gap", 2.2, 2.8, std::nullopt})) << "midpoint between turns";
    EXPECT_EQ(segments[2], (OfflineSpeechSegment{"three", 3, 4, "S2"})) << "a change of speaker splits";
    EXPECT_EQ(segments[3], (OfflineSpeechSegment{"after", 6, 7, std::nullopt})) << "after the last turn";
}

TEST(MergeWords, StopsOncePastTheSegmentLimit) {
    std::vector<WordTiming> words;
    // Words too long to share a segment, so that each opens one.
    const std::string word(300, 'w');
    // 300 bytes twice plus a space is 601, over the 512 limit, so each of the 32005 words would
    // open its own segment.
    for (int i = 0; i < 32005; ++i) words.push_back({word, i * 0.01, i * 0.01 + 0.01});
    const auto segments = mergeWords(words, {}, 14400);
    // Merging stops one segment past 32000, which lets validateSegments see the overflow and
    // reject it while accepting the first 32000.
    EXPECT_EQ(segments.size(), 32001u);
    EXPECT_FALSE(validateSegments(segments));
    EXPECT_TRUE(validateSegments({segments.begin(), segments.begin() + 32000}));
}

TEST(ValidateSegments, EnforcesEveryLimit) {
    const auto ok = OfflineSpeechSegment{"a", 0, 1, std::nullopt};
    // Copies the valid segment, applies one change and validates it alone, so each check tests a
    // single limit.
    auto with = [&](auto change) {
        auto segment = ok;
        change(segment);
        return validateSegments({segment});
    };
    EXPECT_TRUE(validateSegments({}));
    EXPECT_TRUE(validateSegments({ok}));
    // An end of 14401.0 still passes while 14401.5 fails.
    EXPECT_TRUE(with([](auto& s) { s.end = 14401.0; }));
    EXPECT_FALSE(with([](auto& s) { s.end = 14401.5; }));
    EXPECT_TRUE(with([](auto& s) { s.speaker = std::string(128, 's'); }));
    EXPECT_FALSE(with([](auto& s) { s.speaker = std::string(129, 's'); }));
    EXPECT_TRUE(with([](auto& s) { s.text = std::string(32768, 't'); }));
    EXPECT_FALSE(with([](auto& s) { s.text = std::string(32769, 't'); }));
    // Text must be non-empty, start must be at least 0 and no later than end, and every time must
    // be finite.
    EXPECT_FALSE(with([](auto& s) { s.text.clear(); }));
    EXPECT_FALSE(with([](auto& s) { s.start = -0.1; }));
    EXPECT_FALSE(with([](auto& s) { s.start = 2; }));
    EXPECT_FALSE(with([](auto& s) { s.end = std::numeric_limits<double>::infinity(); }));
    EXPECT_FALSE(with([](auto& s) { s.start = std::nan(""); }));
}

TEST(OfflineSpeechSegmentJson, EncodesInKeyOrderAndLeavesOutAMissingSpeaker) {
    EXPECT_EQ(encodeSegments({}), "[]");
    const std::vector<OfflineSpeechSegment> segments{{"hello world", 0, 1.5, std::nullopt},
                                                     {"a/b \"q\"", 2.25, 3, "S2"}};
    const auto text = encodeSegments(segments);
    EXPECT_EQ(
        text,
        R"([{"text":"hello world","start":0,"end":1.5},{"text":"a\/b \"q\"","start":2.25,"end":3,"speaker":"S2"}])");
    const auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(parsed[0].size(), 3u);
    EXPECT_EQ(parsed[1].size(), 4u);
    // Decoding each encoded object gives back the original segment, including the absent speaker.
    for (std::size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(OfflineSpeechSegment::fromJson(parsed[i]), segments[i]);
}

TEST(OfflineSpeechSegmentJson, DecodingRequiresTheTimesAndTextAndIgnoresOtherKeys) {
    auto decoded =
        OfflineSpeechSegment::fromJson(nlohmann::ordered_json::parse(R"({"text":"x","start":1,"end":2,"extra":true})"));
    EXPECT_EQ(decoded, (OfflineSpeechSegment{"x", 1, 2, std::nullopt}));
    // Each of these throws: a missing text, a missing start, a start given as a string, or a
    // speaker that is not a string.
    for (const char* bad : {R"({"start":1,"end":2})", R"({"text":"x","end":2})", R"({"text":"x","start":"1","end":2})",
                            R"({"text":"x","start":1,"end":2,"speaker":3})"}) {
        EXPECT_ANY_THROW(OfflineSpeechSegment::fromJson(nlohmann::ordered_json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace halvane::speech

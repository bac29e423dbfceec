/*
 * Tests erhua detection and merging and the two tone-sandhi passes, one driven by tones alone and
 * one also given word ranges and part-of-speech tags. Syllables come from small helpers whose
 * flags mark a merged erhua syllable or an er suffix. Results are compared as whole syllable
 * vectors for merging and as tone lists for sandhi. PrintTo sits in the Syllable's namespace so
 * gtest finds it and prints failing syllables compactly.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinErhua.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace sonaric::MandarinPinyinNormalizer {
// Readable failures: "hua1+er" for an erhua syllable, "er2*" for a suffix.
void PrintTo(const Syllable& syllable, std::ostream* out) {
    *out << syllable.base << syllable.tone << (syllable.erhua ? "+er" : "") << (syllable.isErhuaSuffix ? "*" : "");
}
}  // namespace sonaric::MandarinPinyinNormalizer

namespace {

using sonaric::MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;
using sonaric::MandarinToneSandhiPOS::WordRange;

// suffix marks the syllable as an er that may merge into the one before it; erhua is always false
// here.
Syllable s(std::string base, std::int64_t tone, bool suffix = false) {
    return Syllable{std::move(base), tone, false, suffix};
}

// The shape merge leaves behind: erhua set, suffix cleared, the base and tone of the syllable the
// er merged into.
Syllable merged(std::string base, std::int64_t tone) {
    return Syllable{std::move(base), tone, true, false};
}

std::vector<std::int64_t> tones(const Syllables& syllables) {
    std::vector<std::int64_t> out;
    for (const auto& syllable : syllables) out.push_back(syllable.tone);
    return out;
}

// isSuffix takes lists of characters rather than strings, so both arguments are split here.
std::vector<std::string_view> characters(std::string_view text) {
    return platform::Unicode::characters(text);
}

// The preceding text matters for a bare er character: after one context it counts as a suffix,
// after others it does not. In these cases a word not ending in er, or an empty word, is never a
// suffix.
TEST(MandarinErhua, IsSuffix) {
    struct Case {
        std::string_view word, preceding;
        bool expected;
    };
    const std::vector<Case> cases{
        {"一会儿", "", true},  {"女儿", "", false},      {"花儿", "", false},       {"婴幼儿", "", false},
        {"胡同兒", "", true},  {"小院儿", "我家", true}, {"儿", "小孩", true},      {"儿", "", false},
        {"儿", "幼", false},   {"儿", "婴幼", false},    {"儿", "我们婴幼", false}, {"兒", "女", false},
        {"儿童", "", false},   {"好", "", false},        {"", "小孩", false},       {"小婴儿", "", false},
        {"老婴儿", "", false}, {"侄孙儿", "", false},    {"玩儿", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " after " + std::string(c.preceding));
        EXPECT_EQ(sonaric::MandarinErhua::isSuffix(characters(c.word), characters(c.preceding)), c.expected);
    }
}

// merge removes each er flagged as a suffix and marks the syllable before it as erhua, keeping
// that syllable's tone. It does not merge an unflagged er, an er into another er, or an er into an
// empty base. A leading er with nothing before it also stays.
TEST(MandarinErhua, Merge) {
    struct Case {
        Syllables input, expected;
    };
    const std::vector<Case> cases{
        {{s("hua", 1), s("er", 2, true)}, {merged("hua", 1)}},
        {{s("er", 2), s("er", 2, true)}, {s("er", 2), s("er", 2, true)}},
        {{s("hua", 1), s("er", 2)}, {s("hua", 1), s("er", 2)}},
        {{s("a", 1), s("er", 2, true), s("b", 3), s("er", 5, true)}, {merged("a", 1), merged("b", 3)}},
        {{s("", 1), s("er", 2, true)}, {s("", 1), s("er", 2, true)}},
        // The last er cannot merge into an er; the one before it merges into x.
        {{s("x", 1), s("er", 2, true), s("er", 2, true)}, {merged("x", 1), s("er", 2, true)}},
        {{s("er", 2, true)}, {s("er", 2, true)}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        // merge works in place, so each case gets a copy of its input.
        Syllables syllables = c.input;
        sonaric::MandarinErhua::merge(syllables);
        EXPECT_EQ(syllables, c.expected);
    }
}

// bu becomes 2 before tone 4 and stays before 3. yi becomes 2 before tone 4 and 4 before tones 1
// to 3, but stays 1 before neutral tone 5 and when it comes last. In a run of tone 3, all but the
// last become 2: zhan lan guan gives 2 2 3.
TEST(MandarinToneSandhi, Apply) {
    struct Case {
        Syllables input;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {{s("bu", 4), s("shi", 4)}, {2, 4}},
        {{s("bu", 4), s("hao", 3)}, {4, 3}},
        {{s("yi", 1), s("ge", 4)}, {2, 4}},
        {{s("yi", 1), s("tian", 1)}, {4, 1}},
        {{s("yi", 1), s("nian", 2)}, {4, 2}},
        {{s("yi", 1), s("qi", 3)}, {4, 3}},
        {{s("yi", 1), s("ge", 5)}, {1, 5}},
        {{s("di", 4), s("yi", 1)}, {4, 1}},
        {{s("ni", 3), s("hao", 3)}, {2, 3}},
        {{s("zhan", 3), s("lan", 3), s("guan", 3)}, {2, 2, 3}},
        {{s("mai", 3), s("hao", 3), s("jiu", 3)}, {2, 2, 3}},
        // Every decision sees the tones from before its own step: bu before a yi that becomes 4 stays.
        {{s("bu", 4), s("yi", 1), s("yang", 4)}, {4, 2, 4}},
        {{s("yi", 1), s("bu", 4), s("qu", 4)}, {2, 2, 4}},
        {{s("ni", 3)}, {3}},
        {{s("yi", 1)}, {1}},
    };
    for (const auto& c : cases) {
        Syllables syllables = c.input;
        sonaric::MandarinToneSandhi::apply(syllables);
        EXPECT_EQ(tones(syllables), c.expected) << syllables.size() << " syllables, first " << c.input[0].base;
    }
}

// Each WordRange is a half-open syllable range, paired with the tag at the same index. The cases
// show tagging changing the result: the verb mai split from hao jiu keeps 3; bu between two tagged
// verbs stays 4; yi tagged as a numeral before a measure word keeps 1.
TEST(MandarinToneSandhiPOS, Apply) {
    struct Case {
        Syllables input;
        std::vector<WordRange> words;
        std::vector<std::string> tags;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {{s("mai", 3), s("hao", 3), s("jiu", 3)}, {{0, 1}, {1, 3}}, {"v", "n"}, {3, 2, 3}},
        {{s("zhan", 3), s("lan", 3), s("guan", 3)}, {{0, 2}, {2, 3}}, {"n", "n"}, {2, 2, 3}},
        {{s("shi", 4), s("bu", 4), s("shi", 4)}, {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, {4, 4, 4}},
        {{s("bu", 4), s("shi", 4)}, {{0, 2}}, {"v"}, {2, 4}},
        {{s("yi", 1), s("tian", 1)}, {{0, 1}, {1, 2}}, {"m", "q"}, {1, 1}},
        {{s("yi", 1), s("ge", 4)}, {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
        {{s("yi", 1), s("ge", 4)}, {{0, 2}}, {"m"}, {2, 4}},
        {{s("yi", 1), s("ge", 4)}, {{1, 2}}, {"q"}, {2, 4}},  // yi outside every word takes the rule
        // Across words, each decision sees the tones left by the previous one.
        {{s("ni", 3), s("hao", 3), s("ma", 3)}, {{0, 1}, {1, 2}, {2, 3}}, {"r", "a", "y"}, {2, 2, 3}},
        {{s("ni", 3), s("hao", 3)}, {{0, 1}, {1, 1}, {1, 2}}, {"r", "x", "a"}, {3, 3}},
        {{s("ni", 3)}, {}, {}, {3}},
    };
    for (const auto& c : cases) {
        Syllables syllables = c.input;
        sonaric::MandarinToneSandhiPOS::apply(syllables, c.words, c.tags);
        EXPECT_EQ(tones(syllables), c.expected) << syllables.size() << " syllables, first " << c.input[0].base;
    }
}

// apply throws invalid_argument when the ranges and tags differ in count, when a range ends past
// the two syllables, when a range starts after its end, or when one lies beyond the input.
TEST(MandarinToneSandhiPOS, CallsOutsideTheLimitsAreRefusedWithoutChanges) {
    const Syllables original{s("ni", 3), s("hao", 3)};
    struct Case {
        std::vector<WordRange> words;
        std::vector<std::string> tags;
    };
    const std::vector<Case> cases{
        {{{0, 2}}, {}},    {{{0, 2}}, {"a", "b"}}, {{}, {}},
        {{{0, 3}}, {"a"}}, {{{2, 1}}, {"a"}},      {{{0, 1}, {5, 9}}, {"a", "b"}},
    };
    for (const auto& c : cases) {
        Syllables syllables = original;
        EXPECT_THROW(sonaric::MandarinToneSandhiPOS::apply(syllables, c.words, c.tags), std::invalid_argument);
        // Comparing with the original shows that apply checks its arguments before changing any
        // tone.
        EXPECT_EQ(syllables, original);
    }
}

}  // namespace

/*
 * Checks pinyin normalization and bopomofo encoding against tables of inputs and expected results.
 * Normalizer::normalize turns tone-marked pinyin into a Syllable with a tone number and ü written
 * as v, and parseDigitForm accepts only the trailing-digit form, returning nullopt for anything
 * else. Bopomofo::encode turns a base, a tone and an erhua flag into a string or nullopt. The last
 * test calls encode from eight threads at once and expects the same string from each.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Sonaric/TTS/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace {

using sonaric::MandarinPinyinNormalizer::Syllable;
namespace Normalizer = sonaric::MandarinPinyinNormalizer;
namespace Bopomofo = sonaric::MandarinBopomofoMap;

// Builds a syllable with both trailing flags false, so every expected value in these tables is
// neither merged erhua nor an er suffix.
Syllable syllable(std::string base, std::int64_t tone) {
    return Syllable{std::move(base), tone, false, false};
}

// A syllable with no tone mark gets tone 5, as "ma" shows, and ü comes out as v whether it carries
// the mark or sits beside it.
TEST(MandarinPinyinNormalizer, NormalizeReadsToneMarks) {
    const std::vector<std::pair<std::string, Syllable>> cases{
        {"zhōng", syllable("zhong", 1)},
        {"ma", syllable("ma", 5)},
        {"lǜ", syllable("lv", 4)},
        {"lüè", syllable("lve", 4)},
        {"ḿ", syllable("m", 2)},
        {"ň", syllable("n", 3)},
        {"ǹg", syllable("ng", 4)},
        // The last tone mark wins; upper case and anything else outside the table is copied.
        {"hǎó", syllable("hao", 2)},
        {"Zhōng", syllable("Zhong", 1)},
        {"Ā", syllable("Ā", 5)},
        {"x-1", syllable("x-1", 5)},
        {"", syllable("", 5)},
        // A combining tone mark is the precomposed letter under canonical equivalence.
        {"zho\u0304ng", syllable("zhong", 1)},
        {"lu\u0308\u0300", syllable("lv", 4)},
        {"ha\u0301o好", syllable("hao好", 2)},
    };
    // SCOPED_TRACE names the input that failed, since one test body checks every row.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Normalizer::normalize(text), expected);
    }
}

// Only a final ASCII digit from 1 to 5 is accepted: 0, 6, a missing digit, a full-width digit, a
// mark after the digit or a tone mark already on the vowel all give nullopt. Upper case LÜ folds
// to "lv" here, while normalize copies upper case as it stands.
TEST(MandarinPinyinNormalizer, ParseDigitForm) {
    const std::vector<std::pair<std::string, std::optional<Syllable>>> cases{
        {"zi4", syllable("zi", 4)},  {"LÜ3", syllable("lv", 3)}, {"lu\u03083", syllable("lv", 3)},
        {"er5", syllable("er", 5)},  {"ma0", std::nullopt},      {"ma6", std::nullopt},
        {"ma", std::nullopt},        {"4", std::nullopt},        {"ma-4", std::nullopt},
        {"", std::nullopt},          {"mā4", std::nullopt},      {"ma\uFF14", std::nullopt},  // full-width 4
        {"ma4\u0301", std::nullopt}, {"İ1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Normalizer::parseDigitForm(text), expected);
    }
}

// Tones 0 and 6 encode with no digit, while tone 5 keeps its digit. With erhua set, one more
// character goes before the digit. Unknown, upper-case, empty or over-long syllables give nullopt,
// with or without erhua.
TEST(MandarinBopomofoMap, Encode) {
    struct Case {
        std::string syllable;
        std::int64_t tone;
        bool erhua;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"zhong", 1, false, "ㄓ中1"},      {"zi", 4, false, "ㄗㄭ4"},
        {"shi", 4, false, "ㄕ十4"},        {"ri", 4, false, "ㄖ十4"},
        {"yi", 1, false, "ㄧ1"},           {"wei", 4, false, "为4"},
        {"gui", 4, false, "ㄍ为4"},        {"niu", 2, false, "ㄋ又2"},
        {"jun", 1, false, "ㄐ云1"},        {"xue", 2, false, "ㄒ月2"},
        {"quan", 2, false, "ㄑ元2"},       {"nv", 3, false, "ㄋㄩ3"},
        {"lun", 2, false, "ㄌ文2"},        {"hua", 1, true, "ㄏ穵ㄦ1"},
        {"er", 2, false, "ㄦ2"},           {"m", 2, false, "ㄇ2"},
        {"yuan", 2, false, "元2"},         {"ma", 0, false, "ㄇㄚ"},
        {"ma", 6, false, "ㄇㄚ"},          {"ma", 5, false, "ㄇㄚ5"},
        {"ng", 4, false, std::nullopt},    {"yo", 1, false, std::nullopt},
        {"Zhong", 1, false, std::nullopt}, {"", 1, false, std::nullopt},
        {"", 1, true, std::nullopt},       {"zhongx", 1, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.syllable + std::to_string(c.tone));
        EXPECT_EQ(Bopomofo::encode(c.syllable, c.tone, c.erhua), c.expected);
    }
}

TEST(MandarinBopomofoMap, TablesAndPunctuation) {
    // These counts pin the table sizes: 21 initials, 38 finals and 15 allowed punctuation
    // characters. A full-width comma, a letter, the empty string, an apostrophe and a hyphen are
    // all outside the set.
    EXPECT_EQ(Bopomofo::initialTable().size(), 21u);
    EXPECT_EQ(Bopomofo::finalTable().size(), 38u);
    EXPECT_EQ(Bopomofo::allowedPunctuation().size(), 15u);
    for (const char* character : {" ", ",", "\u2014", "\u2026", "\u201C", "\""})
        EXPECT_TRUE(Bopomofo::isAllowedPunctuation(character)) << character;
    for (const char* character : {"，", "a", "", "'", "-"})
        EXPECT_FALSE(Bopomofo::isAllowedPunctuation(character)) << character;
}

// Eight threads encode the same erhua syllable at once, and each must get the same string, so
// whatever encode reads has to tolerate concurrent callers.
TEST(MandarinBopomofoMap, TablesAreSafeUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> results(8);
    // k is captured by value so each thread writes its own slot. results is sized before any
    // thread starts, so the vector never reallocates while they write.
    for (std::size_t k = 0; k < results.size(); ++k)
        threads.emplace_back([&, k] { results[k] = Bopomofo::encode("zhuang", 4, true); });
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, "ㄓ王ㄦ4");
}

}  // namespace

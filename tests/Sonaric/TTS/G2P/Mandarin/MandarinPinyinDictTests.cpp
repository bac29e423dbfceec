/*
 * Tests the Mandarin pinyin dictionary. parseSingles and parsePhrases decode binary records, built
 * here by the singleRecord and phraseRecord helpers, into a code-point map and a phrase map. Any
 * malformed input raises a LoadError that names the part at fault. Phrase lookups go through
 * canonical equivalence, and load reads a singles file and then a phrases file, passing read
 * failures on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "tests/Sonaric/TTS/G2P/Mandarin/MandarinTestAssets.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace {

using sonaric::MandarinPinyinDict;

using mandarintest::phraseRecord;
using mandarintest::singleRecord;

// Runs one parse, checks the standard message built from the error's name, and returns that name.
// It returns "(no error)" when nothing throws so that the caller's comparison fails; any other
// exception type propagates.
std::string truncatedName(const std::function<void()>& parse) {
    try {
        parse();
    } catch (const MandarinPinyinDict::LoadError& error) {
        EXPECT_EQ(error.errorDescription(), "Mandarin G2P dict " + error.name() + " is truncated");
        return error.name();
    }
    return "(no error)";
}

TEST(MandarinPinyinDict, ParsesSinglesAndPhrasesWithTheLastRecordWinning) {
    // Five records, two of them for U+4E00: the later one wins, which leaves four entries. A
    // record with no readings and one whose only reading is empty are both kept as written.
    const std::string singles = singleRecord(0x884C, {"xíng", "háng"}) + singleRecord(0x4E00, {"yī"}) +
                                singleRecord(0x4E00, {"yí", "yì"}) + singleRecord(0x5440, {}) +
                                singleRecord(0x55EF, {""});
    const auto parsedSingles = MandarinPinyinDict::parseSingles(singles);
    ASSERT_EQ(parsedSingles.size(), 4u);
    EXPECT_EQ(parsedSingles.at(0x884C), (std::vector<std::string>{"xíng", "háng"}));
    EXPECT_EQ(parsedSingles.at(0x4E00), (std::vector<std::string>{"yí", "yì"}));
    EXPECT_TRUE(parsedSingles.at(0x5440).empty());
    EXPECT_EQ(parsedSingles.at(0x55EF), (std::vector<std::string>{""}));

    // The empty key is accepted as a phrase, and the second 银行 record replaces the first, giving
    // three phrases.
    const std::string phrases = phraseRecord("银行", {"yín", "háng"}) + phraseRecord("", {"x"}) +
                                phraseRecord("银行", {"yin", "hang"}) + phraseRecord("一会儿", {"yī", "huì", "ér"});
    const auto parsedPhrases = MandarinPinyinDict::parsePhrases(phrases);
    EXPECT_EQ(parsedPhrases.size(), 3u);
    EXPECT_EQ(parsedPhrases.at("银行"), (std::vector<std::string>{"yin", "hang"}));
    EXPECT_EQ(parsedPhrases.at(""), (std::vector<std::string>{"x"}));
}

TEST(MandarinPinyinDict, EmptyFilesGiveEmptyMaps) {
    EXPECT_TRUE(MandarinPinyinDict::parseSingles("").empty());
    EXPECT_TRUE(MandarinPinyinDict::parsePhrases("").empty());
    // A default-constructed dictionary reports a longest phrase of 1 character.
    EXPECT_EQ(MandarinPinyinDict().maxPhraseCharCount(), 1);
}

TEST(MandarinPinyinDict, EveryFaultNamesTheFilePart) {
    const std::string valid = singleRecord(0x4E00, {"yī", "yí"});
    const std::string validPhrase = phraseRecord("一个", {"yí", "gè"});
    // Each case pairs the part name the error must carry with a parse that should fail there. The
    // names run from the record itself to its pinyin list, the pinyin bytes and their UTF-8 check,
    // for singles and phrases alike. Most inputs are valid records cut short at a chosen offset.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"singles", [] { MandarinPinyinDict::parseSingles(std::string("\x00\x4E\x00\x00", 4)); }},
        {"singles", [&] { MandarinPinyinDict::parseSingles(valid + "\x01"); }},
        // Announces two readings and ends after the first.
        {"singles pinyin", [&] { MandarinPinyinDict::parseSingles(valid.substr(0, 5 + 1 + 3)); }},
        {"singles pinyin payload", [&] { MandarinPinyinDict::parseSingles(valid.substr(0, valid.size() - 1)); }},
        {"singles pinyin utf8", [] { MandarinPinyinDict::parseSingles(singleRecord(0x4E00, {"y\xC3"})); }},
        {"phrases", [] { MandarinPinyinDict::parsePhrases(std::string("\x02\x00", 2)); }},
        {"phrases payload", [&] { MandarinPinyinDict::parsePhrases(validPhrase.substr(0, 2 + 6)); }},
        // The key cut in the middle of a UTF-8 sequence.
        {"phrases utf8",
         [] { MandarinPinyinDict::parsePhrases(phraseRecord("一个", {"yí"}).replace(2 + 5, 1, "\x01")); }},
        {"phrases utf8", [] { MandarinPinyinDict::parsePhrases(phraseRecord(std::string("\xE4\xB8"), {"yí"})); }},
        {"phrases pinyin", [&] { MandarinPinyinDict::parsePhrases(validPhrase.substr(0, 2 + 6 + 1 + 4)); }},
        {"phrases pinyin payload",
         [&] { MandarinPinyinDict::parsePhrases(validPhrase.substr(0, validPhrase.size() - 1)); }},
        {"phrases pinyin utf8", [] { MandarinPinyinDict::parsePhrases(phraseRecord("一个", {"\xFF"})); }},
    };
    for (const auto& [name, parse] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(truncatedName(parse), name);
    }
}

TEST(MandarinPinyinDict, MaxPhraseCharCountCountsCharactersNotBytes) {
    MandarinPinyinDict::PhraseMap phrases;
    phrases["一心一意"] = {"yī", "xīn", "yī", "yì"};  // 4 characters, 12 bytes
    phrases["银行"] = {"yín", "háng"};
    // The constructor takes the phrase map first and the singles map second. The longest key
    // counts 4 code points, not its 12 bytes.
    const MandarinPinyinDict dict(std::move(phrases), {});
    EXPECT_EQ(dict.maxPhraseCharCount(), 4);
}

TEST(MandarinPinyinDict, PhraseLookupIsByCanonicalEquivalence) {
    MandarinPinyinDict::PhraseMap phrases;
    phrases["cafe\u0301x"] = {"a"};  // decomposed in the file
    const MandarinPinyinDict dict(std::move(phrases), {{0x4E00, {"yī"}}});
    // The stored key is decomposed (e plus U+0301), yet the precomposed é finds it, while a plain
    // e without the accent does not.
    ASSERT_NE(dict.phraseReadings("caf\u00E9x"), nullptr);
    ASSERT_NE(dict.phraseReadings("cafe\u0301x"), nullptr);
    EXPECT_EQ(dict.phraseReadings("cafex"), nullptr);
    // Single readings are looked up by code point, and an absent code point gives nullptr.
    ASSERT_NE(dict.singleReadings(0x4E00), nullptr);
    EXPECT_EQ(dict.singleReadings(0x4E01), nullptr);
}

TEST(MandarinPinyinDict, LoadReadsBothFilesAndPassesReadFailuresOn) {
    sonaric::testing::TemporaryDirectory directory;
    platform::FileIO::writeFile(directory / "pinyin_single.bin", singleRecord(0x4E00, {"yī"}));
    platform::FileIO::writeFile(directory / "pinyin_phrases.bin", phraseRecord("一个", {"yí", "gè"}));
    const auto dict = MandarinPinyinDict::load(directory / "pinyin_single.bin", directory / "pinyin_phrases.bin");
    EXPECT_EQ(dict.singles().size(), 1u);
    EXPECT_EQ(dict.phrases().size(), 1u);
    // The longest phrase is the loaded 一个, two characters.
    EXPECT_EQ(dict.maxPhraseCharCount(), 2);

    // A missing singles file surfaces as the platform read error, not as a LoadError.
    EXPECT_THROW(MandarinPinyinDict::load(directory / "missing.bin", directory / "pinyin_phrases.bin"),
                 platform::PlatformError);
    // A malformed singles file fails before the phrases file is looked at.
    platform::FileIO::writeFile(directory / "bad.bin", "abcd");
    EXPECT_THROW(MandarinPinyinDict::load(directory / "bad.bin", directory / "missing.bin"),
                 MandarinPinyinDict::LoadError);
    // A folder is not a dictionary.
    EXPECT_THROW(MandarinPinyinDict::load(directory.path(), directory / "pinyin_phrases.bin"), platform::PlatformError);
}

}  // namespace

// The Tindel byte-level tokenizer: its three files and their errors, the id check, the byte
// characters, merges, added tokens and text preparation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelTokenizer.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"

namespace sonaric {
namespace {

using chatterboxtest::malformedMessage;
using chatterboxtest::writeText;

// "Ġ" is U+0120, the space byte.
const char* const tindelVocab =
    R"({"\u0120world": 10, "H": 5, "e": 2, "l": 3, "o": 4, "\u0120": 6, "\u00c3\u00a9": 7, "<|x|>": 99, "!": 8})";
const char* const tindelMerges = "#version: 0.2\n\u0120 w\no r\n\u0120w or\n\nl d\n\u0120wor ld\n\u00c3 \u00a9\n";
const char* const tindelAdded = R"({"<|x|>": 99, "\u00e9": 20, "<|xy|>": 98})";

class ChatterboxTindelTokenizerTest : public ::testing::Test {
protected:
    ChatterboxTindelTokenizer load(const std::string& vocab = tindelVocab, const std::string& merges = tindelMerges,
                                   const std::string& added = tindelAdded) {
        writeText(vocabURL(), vocab);
        writeText(mergesURL(), merges);
        writeText(addedURL(), added);
        return ChatterboxTindelTokenizer(vocabURL(), mergesURL(), addedURL());
    }
    std::string loadMessage(const std::string& vocab, const std::string& merges, const std::string& added) {
        return malformedMessage([&] { load(vocab, merges, added); });
    }
    std::filesystem::path vocabURL() const { return folder / "tokenizer" / "vocab.json"; }
    std::filesystem::path mergesURL() const { return folder / "tokenizer" / "merges.txt"; }
    std::filesystem::path addedURL() const { return folder / "tokenizer" / "added_tokens.json"; }

    testing::TemporaryDirectory folder;
};

TEST_F(ChatterboxTindelTokenizerTest, LoadsTheThreeFiles) {
    const auto tokenizer = load();
    EXPECT_EQ(tokenizer.vocab().size(), 9u);
    // The comment line takes no rank; empty lines are dropped.
    EXPECT_EQ(tokenizer.mergeRank().at("\u0120 w"), 0);
    EXPECT_EQ(tokenizer.mergeRank().at("l d"), 3);
    EXPECT_EQ(tokenizer.mergeRank().size(), 6u);
    std::vector<std::string> order;
    for (const auto& token : tokenizer.addedTokens()) order.push_back(token.content);
    EXPECT_EQ(order, (std::vector<std::string>{"<|xy|>", "<|x|>", "\u00e9"}));

    // A line seen twice keeps the later rank; a line is taken as it stands.
    const auto twice = load(tindelVocab, "a b\nc d\na b\r\n", "{}");
    EXPECT_EQ(twice.mergeRank().at("c d"), 1);
    EXPECT_EQ(twice.mergeRank().at("a b"), 0);
    EXPECT_EQ(twice.mergeRank().at("a b\r"), 2);
    EXPECT_TRUE(twice.addedTokens().empty());
}

TEST_F(ChatterboxTindelTokenizerTest, FileErrorsInLoadOrder) {
    EXPECT_EQ(loadMessage("[1]", tindelMerges, "[]"), "vocab.json: not an object");
    EXPECT_EQ(loadMessage(R"({"a": "1"})", tindelMerges, "[]"), "vocab.json: non-integer id for 'a'");
    EXPECT_EQ(loadMessage(R"({"a": 1})", tindelMerges, "[]"), "added_tokens.json: not an object");
    EXPECT_EQ(loadMessage(R"({"a": 1})", tindelMerges, R"({"<s>": 0.5})"),
              "added_tokens.json: non-integer id for '<s>'");
    // Merges come between the two JSON files: their decoding error wins over a bad added-tokens file.
    EXPECT_THROW(load(R"({"a": 1})", "a \xff\n", "[]"), platform::PlatformError);
    try {
        load(R"({"a": 1})", "a \xff\n", "{}");
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.code(), platform::CocoaErrorCode::fileReadInapplicableStringEncoding);
    }
    EXPECT_THROW(load("{", tindelMerges, "{}"), platform::PlatformError);
}

TEST_F(ChatterboxTindelTokenizerTest, IdCheck) {
    const auto tokenizer = load();
    EXPECT_NO_THROW(tokenizer.validateIds(100));
    EXPECT_EQ(malformedMessage([&] { tokenizer.validateIds(99); }), "vocab id 99 for '<|x|>' outside 0..<99");
    const auto added = load(R"({"a": 1})", "", R"({"<s>": 50})");
    EXPECT_EQ(malformedMessage([&] { added.validateIds(50); }), "added-token id 50 for '<s>' outside 0..<50");
    const auto negative = load(R"({"a": -3})", "", "{}");
    EXPECT_EQ(malformedMessage([&] { negative.validateIds(50); }), "vocab id -3 for 'a' outside 0..<50");
}

TEST_F(ChatterboxTindelTokenizerTest, ByteCharactersAndMerges) {
    const auto tokenizer = load();
    EXPECT_EQ(tokenizer.byteLevelCharacters(" world"), (std::vector<std::string>{"\u0120", "w", "o", "r", "l", "d"}));
    EXPECT_EQ(tokenizer.byteLevelCharacters("\u00e9"), (std::vector<std::string>{"\u00c3", "\u00a9"}));
    EXPECT_EQ(tokenizer.applyMerges(tokenizer.byteLevelCharacters(" world")),
              (std::vector<std::string>{"\u0120world"}));
    EXPECT_EQ(tokenizer.applyMerges({"x"}), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(tokenizer.applyMerges({}).empty());

    EXPECT_EQ(tokenizer.encode("Hello world"), (std::vector<std::int64_t>{5, 2, 3, 3, 4, 10}));
    // Symbols outside the vocabulary give no id, so there can be fewer ids than symbols.
    EXPECT_EQ(tokenizer.encode("Hello"), (std::vector<std::int64_t>{5, 2, 3, 3, 4}));
    EXPECT_TRUE(tokenizer.encode("zzz").empty());
    EXPECT_EQ(tokenizer.encode("Hellz"), (std::vector<std::int64_t>{5, 2, 3, 3}));
    // " !" is one piece: the space byte and the mark.
    EXPECT_EQ(tokenizer.encode("Hello !"), (std::vector<std::int64_t>{5, 2, 3, 3, 4, 6, 8}));

    // No normalisation: "é" merges from its two bytes, while "e" + U+0301 is a letter and a mark
    // whose bytes are not in the vocabulary.
    const auto plain = load(tindelVocab, tindelMerges, "{}");
    EXPECT_EQ(plain.encode("\u00e9"), (std::vector<std::int64_t>{7}));
    EXPECT_EQ(plain.encode("e\u0301"), (std::vector<std::int64_t>{2}));
}

TEST_F(ChatterboxTindelTokenizerTest, AddedTokensAnywhereByCharacter) {
    const auto tokenizer = load();
    // In the middle of a word, the longer token first.
    EXPECT_EQ(tokenizer.encode("He<|x|>lo"), (std::vector<std::int64_t>{5, 2, 99, 3, 4}));
    EXPECT_EQ(tokenizer.encode("<|xy|><|x|>"), (std::vector<std::int64_t>{98, 99}));
    // "é" matches composed or decomposed, but not inside a longer character.
    EXPECT_EQ(tokenizer.encode("\u00e9"), (std::vector<std::int64_t>{20}));
    EXPECT_EQ(tokenizer.encode("e\u0301"), (std::vector<std::int64_t>{20}));
    EXPECT_EQ(tokenizer.encode("\u00e9\u0323"), (std::vector<std::int64_t>{7}));
    const auto segments = tokenizer.splitAddedTokens("ab<|x|>");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "ab");
    EXPECT_TRUE(segments[1].isAdded);

    const auto plain = load(tindelVocab, tindelMerges, "{}");
    const auto whole = plain.splitAddedTokens("ab<|x|>cd");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_FALSE(whole[0].isAdded);
    EXPECT_EQ(whole[0].text, "ab<|x|>cd");
}

TEST(ChatterboxTindelTokenizerText, PrepareText) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "You need to add some text for me to talk."},
        {"   ", ""},
        {"Wait - what", "Wait - what."},
        {"a; b", "A; b."},
        {"Hello... world", "Hello... world."},
        {"hi\u2026", "Hi,"},
        {"x \u2013 y", "X - y."},
        {"\u201Cq\u201D", "\"q\"."},
        {"\u65e5\u672c\u3002", "\u65e5\u672c\u3002."},
        {"ok!", "Ok!"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(ChatterboxTindelTokenizer::prepareText(input), expected) << input;
}

}  // namespace
}  // namespace sonaric

// The multilingual tokenizer: loading and its errors, the id check, text preparation and encoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTokenizer.hpp"
#include "tests/Sonaric/TTS/Chatterbox/ChatterboxTestSupport.hpp"

namespace sonaric {
namespace {

using chatterboxtest::malformedMessage;
using chatterboxtest::writeText;

// Merges build "hi" and "there"; "e" + U+0301 joins into the precomposed "é" of the vocabulary.
const char* const multilingualJson = R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 50, "content": "[e", "special": true},
    {"id": 2, "content": "[en]"},
    {"id": 3, "content": "[SPACE]"},
    {"id": 51, "content": "[fr]"},
    {"id": 52, "content": "[\u00e9]"}
  ],
  "model": {
    "type": "BPE",
    "vocab": {"[UNK]": 1, "[en]": 2, "[SPACE]": 3, "h": 4, "i": 5, "hi": 6, "t": 7, "e": 8, "r": 9,
              "th": 10, "the": 11, "there": 12, "a": 13, "[": 14, "b": 15, "\u00e9": 16, "!": 17},
    "merges": ["h i", "t h", ["th", "e"], "r e", "the re", ["e", "\u0301"]]
  }
})";

// Fixture that writes tokenizer JSON into a temporary folder and builds ChatterboxTokenizer from
// it. Every call to write replaces the same file, so a test that builds several tokenizers reads
// each one right after writing its text.
class ChatterboxTokenizerTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& json) {
        const auto path = folder / "tokenizer" / "grapheme_mtl_merged_expanded_v1.json";
        writeText(path, json);
        return path;
    }
    std::string loadMessage(const std::string& json) {
        const auto path = write(json);
        // The tokenizer is built inside the lambda so that malformedMessage can catch the load
        // error and return its text.
        return malformedMessage([&] { ChatterboxTokenizer tokenizer(path); });
    }
    testing::TemporaryDirectory folder;
};

TEST_F(ChatterboxTokenizerTest, LoadsTablesAndSortsAddedTokens) {
    // "[UNK]" is 1 in the vocabulary, and the merge ranks are positions in the merges array:
    // ["th", "e"] at index 2 is stored under the key "th e".
    const ChatterboxTokenizer tokenizer(write(multilingualJson));
    EXPECT_EQ(tokenizer.unkId(), 1);
    EXPECT_EQ(tokenizer.vocab().size(), 17u);
    EXPECT_EQ(tokenizer.mergeRank().at("th e"), 2);
    EXPECT_EQ(tokenizer.mergeRank().at("the re"), 4);
    std::vector<std::string> order;
    for (const auto& token : tokenizer.addedTokens()) order.push_back(token.content);
    // Longest first in characters ("[é]" is 3 long); "[en]" and "[fr]" keep their file order.
    EXPECT_EQ(order, (std::vector<std::string>{"[SPACE]", "[en]", "[fr]", "[\u00e9]", "[e"}));
}

TEST_F(ChatterboxTokenizerTest, EncodesWithLanguageTagSpacesAndMerges) {
    const ChatterboxTokenizer tokenizer(write(multilingualJson));
    // Worked trace: "EN" lower-cases to the tag "[en]" (2), "Hi" lower-cases to "hi" and merges to
    // 6, the space becomes "[SPACE]" (3), and "there" merges through "th", "the" and "re" to 12.
    EXPECT_EQ(tokenizer.encode("Hi there", "EN"), (std::vector<std::int64_t>{2, 6, 3, 12}));
    // "[" that starts no added token is an ordinary character; unknown symbols are [UNK].
    EXPECT_EQ(tokenizer.encode("a[b", "en"), (std::vector<std::int64_t>{2, 13, 14, 15}));
    // "[" followed by "q" matches no added token, so "[" is 14 and "q" is the unknown id 1.
    EXPECT_EQ(tokenizer.encode("a [q", "en"), (std::vector<std::int64_t>{2, 13, 3, 14, 1}));
    // Punctuation runs and words are separate pieces.
    EXPECT_EQ(tokenizer.encode("hi!", "en"), (std::vector<std::int64_t>{2, 6, 17}));
    // The longer "[en]" wins over "[e"; without "]" the shorter one matches.
    EXPECT_EQ(tokenizer.encode("[en", "fr"), (std::vector<std::int64_t>{51, 50, 1}));
    // Decomposed by NFKD, "é" merges back into the vocabulary's precomposed symbol; "[É]" lower-cases
    // and decomposes into the added token "[é]".
    EXPECT_EQ(tokenizer.encode("\u00c9", "en"), (std::vector<std::int64_t>{2, 16}));
    EXPECT_EQ(tokenizer.encode("[\u00c9]", "en"), (std::vector<std::int64_t>{2, 52}));
    // Empty text still yields the language tag.
    EXPECT_EQ(tokenizer.encode("", "en"), (std::vector<std::int64_t>{2}));
    // Compatibility forms: the ligature "ﬁ" is "f" "i".
    EXPECT_EQ(tokenizer.encode("\uFB01", "en"), (std::vector<std::int64_t>{2, 1, 5}));
    // A language code that is not decomposed still finds equivalent symbols.
    EXPECT_EQ(tokenizer.bpe("\u00e9"), (std::vector<std::int64_t>{16}));
    EXPECT_EQ(tokenizer.bpe("e\u0301"), (std::vector<std::int64_t>{16}));
    // Here the language code "é" forms the tag "[é]", which is the added token 52.
    EXPECT_EQ(tokenizer.encode("hi", "\u00e9"), (std::vector<std::int64_t>{52, 6}));
}

TEST_F(ChatterboxTokenizerTest, MergesOfOtherFormsKeepTheirIndex) {
    // Each entry has a rank equal to its array index, even entries that are skipped. Only a string
    // or a two-element array of strings becomes a key. So 5, ["a"], the triple and the object use
    // up ranks 0, 2, 3 and 4 but add nothing, which leaves two keys.
    const ChatterboxTokenizer tokenizer(write(R"({"model": {"vocab": {"a": 0},
        "merges": [5, "a b", ["a"], ["x", "y", "z"], {"a": "b"}, ["c", "d"], "a b"]}})"));
    EXPECT_EQ(tokenizer.mergeRank().size(), 2u);
    // A key seen twice keeps its later index.
    EXPECT_EQ(tokenizer.mergeRank().at("a b"), 6);
    EXPECT_EQ(tokenizer.mergeRank().at("c d"), 5);

    // The number at index 0 is skipped, so "a b" gets rank 1. A file with no "added_tokens" key
    // gives an empty list.
    const ChatterboxTokenizer first(write(R"({"model": {"vocab": {}, "merges": [5, "a b"]}})"));
    EXPECT_EQ(first.mergeRank().at("a b"), 1);
    EXPECT_TRUE(first.addedTokens().empty());
    // A "merges" value that is not an array gives no ranks.
    const ChatterboxTokenizer noMerges(write(R"({"model": {"vocab": {}, "merges": "a b"}, "added_tokens": {}})"));
    EXPECT_TRUE(noMerges.mergeRank().empty());
    // An array that is not all objects gives no added tokens.
    const ChatterboxTokenizer mixed(
        write(R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]", "id": 1}, 7]})"));
    EXPECT_TRUE(mixed.addedTokens().empty());
}

TEST_F(ChatterboxTokenizerTest, FormatErrors) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"([1])", "tokenizer json missing model.vocab"},
        {R"({})", "tokenizer json missing model.vocab"},
        {R"({"model": []})", "tokenizer json missing model.vocab"},
        {R"({"model": {"merges": []}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": [1]}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": {"a": "1"}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {"b": 1.5}}})", "tokenizer json: non-integer id for vocab entry 'b'"},
        {R"({"model": {"vocab": {"c": true}}})", "tokenizer json: non-integer id for vocab entry 'c'"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{}]})", "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "x"}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": 1, "id": 1}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "x", "id": "1"}]})",
         "tokenizer json: malformed added_tokens entry"},
    };
    // Each failing case reports its input JSON.
    for (const auto& [json, message] : cases) EXPECT_EQ(loadMessage(json), message) << json;

    // Text that is not valid JSON, and a file that does not exist, both fail with a PlatformError
    // rather than a format message.
    const auto broken = write("{\"model\": ");
    EXPECT_THROW(ChatterboxTokenizer tokenizer(broken), platform::PlatformError);
    EXPECT_THROW(ChatterboxTokenizer(folder / "absent.json"), platform::PlatformError);
}

TEST_F(ChatterboxTokenizerTest, IdCheck) {
    const ChatterboxTokenizer tokenizer(write(multilingualJson));
    // The largest id is 52, which belongs to "[é]", so a bound of 53 passes and 52 fails.
    EXPECT_NO_THROW(tokenizer.validateIds(53));
    EXPECT_EQ(malformedMessage([&] { tokenizer.validateIds(52); }),
              "tokenizer added-token id 52 for '[\u00e9]' outside 0..<52");
    // At bound 17 the added tokens 50 to 52 are out of range too, yet the vocabulary entry is
    // reported. The vocabulary is therefore checked before the added tokens.
    EXPECT_EQ(malformedMessage([&] { tokenizer.validateIds(17); }), "tokenizer vocab id 17 for '!' outside 0..<17");

    const ChatterboxTokenizer negative(write(R"({"model": {"vocab": {"a": -1}}})"));
    EXPECT_EQ(malformedMessage([&] { negative.validateIds(10); }), "tokenizer vocab id -1 for 'a' outside 0..<10");
    // Without "[UNK]" unknown symbols are 1, which must then be below the bound.
    const ChatterboxTokenizer noUnknown(write(R"({"model": {"vocab": {"a": 0}}})"));
    EXPECT_EQ(noUnknown.unkId(), 1);
    // Without added tokens or vocabulary symbols, the tag "[en]" breaks into "[", "e", "n" and
    // "]". With "z" that makes five symbols, each of which is the unknown id 1.
    EXPECT_EQ(noUnknown.encode("z", "en"), (std::vector<std::int64_t>{1, 1, 1, 1, 1}));
    // The unknown id is also checked against the bound. It fails at 1 and passes at 2, since "a"
    // is 0.
    EXPECT_EQ(malformedMessage([&] { noUnknown.validateIds(1); }), "tokenizer [UNK] id 1 out of range");
    EXPECT_NO_THROW(noUnknown.validateIds(2));
}

TEST(ChatterboxTokenizerText, PrepareText) {
    // Capitalisation looks at the first character before leading spaces are trimmed, so "  hello"
    // stays lower-case. "..." becomes a comma and keeps the following space, which gives two
    // spaces. A full stop is added unless the text already ends in a listed mark, such as "?",
    // ",", "!" or the CJK marks. Upper-casing "ß" gives "SS".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "You need to add some text for me to talk."},
        {"hello world", "Hello world."},
        {"  hello", "hello."},
        {"Wait - what", "Wait, what."},
        {"Hello... world", "Hello,  world."},
        {"Really?", "Really?"},
        {"Ok,", "Ok,"},
        {"ok,", "Ok,"},
        {"   ", "."},
        {"a\t\n\u3000b\u2028c", "A b c."},
        {"x;", "X,"},
        {"a \u2014 b", "A - b."},
        {"a\u2026", "A,"},
        {"time: now", "Time, now."},
        {"say , then", "Say, then."},
        {"\u201Chi\u201D", "\"hi\"."},
        {"\u2018it\u2019s", "'it's."},
        {"\u00dfa", "SSa."},
        {"\u00e9t\u00e9", "\u00c9t\u00e9."},
        {"\u65e5\u672c\u3002", "\u65e5\u672c\u3002"},
        {"Hola\uFF01", "Hola\uFF01"},
        {"one\u3001", "One\u3001"},
        {"trailing - ", "Trailing -"},
        {"1 apple", "1 apple."},
    };
    // Each failing case reports its input text.
    for (const auto& [input, expected] : cases) EXPECT_EQ(ChatterboxTokenizer::prepareText(input), expected) << input;
}

}  // namespace
}  // namespace sonaric

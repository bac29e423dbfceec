// Loading "tokenizer.json" (field checks, merge strings, added tokens) and encoding (normalisation,
// grapheme pieces, rank order, all-occurrence merges, the id fallback).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Vocabulary/BpeTokenizer.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

using namespace sonaric;
using Ids = std::vector<std::int64_t>;
namespace fs = std::filesystem;

namespace {

// Pieces of a small vocabulary: single letters, "▁" and a few merged forms.
const std::string vocabJSON =
    R"({"<unk>":99,"▁":1,"a":2,"b":3,"c":4,"ab":5,"abc":6,"▁a":7,"x":8,"▁ab":9,"aa":10,"é":11,"\t":12})";

std::string tokenizerJSON(const std::string& merges, const std::string& vocab = vocabJSON,
                          const std::string& extra = "") {
    return R"({"version":"1.0",)" + extra + R"("normalizer":null,"model":{"type":"BPE","vocab":)" + vocab +
           R"(,"merges":)" + merges + "}}";
}

class BpeTokenizerTest : public vocabtest::FolderTest {
protected:
    std::shared_ptr<const BpeTokenizer> load(const std::string& json) {
        writeTokenizer(json);
        return BpeTokenizer::load(directory);
    }
    // Without a text, of what the folder holds.
    BpeTokenizerError loadError(const std::optional<std::string>& json) {
        if (json) writeTokenizer(*json);
        try {
            BpeTokenizer::load(directory);
        } catch (const BpeTokenizerError& e) {
            return e;
        }
        ADD_FAILURE() << "no error for " << json.value_or("the folder's file");
        return BpeTokenizerError::invalidJSON("none");
    }
};

TEST_F(BpeTokenizerTest, MergeStringsSplitAtTheFirstSpaceAfterTheLeftSide) {
    const auto tokenizer = load(tokenizerJSON(R"(["a b", "  ab c", "a  b", "ab", "x ", "", "   "])"));
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", "b"}, {"ab", "c"}, {"a", " b"}};
    EXPECT_EQ(tokenizer->merges(), expected);
    EXPECT_EQ(tokenizer->vocab().at("abc"), 6);
    EXPECT_TRUE(tokenizer->addedTokens().empty());
}

TEST_F(BpeTokenizerTest, EncodingTable) {
    const auto tokenizer = load(tokenizerJSON(R"(["a b", "ab c", "▁ a", "▁ ab", "a a"])"));
    const struct {
        const char* text;
        bool boundary;
        Ids expected;
    } cases[] = {
        {"", false, {}},
        {"", true, {1}},
        {"cba", false, {4, 3, 2}},               // known characters, no merge applies
        {"abc", false, {6}},                     // merges chain by rank
        {"ABC", false, {6}},                     // lower-cased first
        {"\uFF41\uFF42", false, {5}},            // full-width letters become their NFKC forms
        {"ab", true, {9}},                       // "▁ a" outranks nothing here: "a b" goes first, then "▁ ab"
        {"a a", false, {2, 7}},                  // the space becomes "▁", which then merges with "a"
        {"a\u00A0b", false, {2, 1, 3}},          // NFKC turns a no-break space into a space, then the marker
        {"a\tb", false, {2, 12, 3}},             // other white space stays
        {"e\u0301", false, {11}},                // one grapheme cluster, one piece (NFKC composes it)
        {"zz", false, {99, 99}},                 // unknown pieces take "<unk>"
        {"<unk>", false, {99, 99, 99, 99, 99}},  // added tokens are never searched in the text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->encode(c.text, {.prependWordBoundary = c.boundary}), c.expected) << c.text;
        EXPECT_EQ(tokenizer->encode(c.text, {.addSpecialTokens = false, .prependWordBoundary = c.boundary}), c.expected)
            << c.text;
    }
}

TEST_F(BpeTokenizerTest, OnlyTheBestPairsStringsAreRememberedAndEveryOccurrenceMerges) {
    // "a a" is the best pair; in "aaa" the leftmost two merge and the third stays, in "aaaa" both pairs
    // merge in the same pass and no "aa aa" rule exists to go further.
    const auto tokenizer = load(tokenizerJSON(R"(["a a", "a b"])"));
    EXPECT_EQ(tokenizer->encode("aaa"), (Ids{10, 2}));
    EXPECT_EQ(tokenizer->encode("aaaa"), (Ids{10, 10}));
    // Pairs elsewhere in the text with the same strings merge too, whatever their position.
    EXPECT_EQ(tokenizer->encode("ab ab"), (Ids{5, 1, 5}));
}

TEST_F(BpeTokenizerTest, LowerRankWinsAndARepeatedRuleKeepsItsFirstRank) {
    // "b c" ranks before "a b", so "abc" becomes a + bc ("bc" is unknown) rather than ab + c.
    const auto tokenizer = load(tokenizerJSON(R"(["b c", "a b", "b c"])"));
    EXPECT_EQ(tokenizer->encode("abc"), (Ids{2, 99}));
}

TEST_F(BpeTokenizerTest, IdFallbackOrder) {
    const struct {
        const char* name;
        std::string vocab;
        std::string added;
        Ids expected;  // for "ab" with the rule "a b"
    } cases[] = {
        {"added token wins over vocab", R"({"a":2,"ab":5})", R"("added_tokens":[{"content":"ab","id":50}],)", {50}},
        {"later added entry wins",
         R"({"ab":5})",
         R"("added_tokens":[{"content":"ab","id":50},{"content":"ab","id":51}],)",
         {51}},
        {"unk in added tokens first", R"({"<unk>":3})", R"("added_tokens":[{"content":"<unk>","id":40}],)", {40}},
        {"unk in vocab", R"({"<unk>":3})", "", {3}},
        {"no unk anywhere", R"({"b":3})", "", {0}},
        {"malformed entries skipped",
         R"({"ab":5})",
         R"("added_tokens":[{"content":"ab","id":"7"},{"content":1,"id":8},{"id":9}],)",
         {5}},
        {"not all objects: no added tokens", R"({"ab":5})", R"("added_tokens":[{"content":"ab","id":50},3],)", {5}},
        {"not an array: no added tokens", R"({"ab":5})", R"("added_tokens":{"content":"ab","id":50},)", {5}},
    };
    for (const auto& c : cases) {
        const auto tokenizer = load(tokenizerJSON(R"(["a b"])", c.vocab, c.added));
        EXPECT_EQ(tokenizer->encode("ab"), c.expected) << c.name;
    }
    const auto tokenizer = load(tokenizerJSON("[]", R"({"a":2})"));
    EXPECT_EQ(tokenizer->encode("", {.prependWordBoundary = true}), (Ids{0}));
}

TEST_F(BpeTokenizerTest, LoadErrorsTable) {
    using Case = BpeTokenizerError::Case;
    const struct {
        std::string json;
        Case errorCase;
        std::string description;
    } cases[] = {
        {"[1,2]", Case::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"\"text\"", Case::invalidJSON, "Invalid JSON: Root is not a dictionary"},
        {"{}", Case::missingField, "Missing required field: model"},
        {R"({"model":[]})", Case::missingField, "Missing required field: model"},
        {R"({"model":{"vocab":{},"merges":[]}})", Case::missingField, "Missing required field: model.type"},
        {R"({"model":{"type":3}})", Case::missingField, "Missing required field: model.type"},
        {R"({"model":{"type":"WordPiece","vocab":{}}})", Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model":{"type":"bpe"}})", Case::unsupportedTokenizerType,
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {tokenizerJSON("[]", "[]"), Case::missingField, "Missing required field: model.vocab"},
        {tokenizerJSON("[]", R"({"a":1,"b":"2"})"), Case::missingField, "Missing required field: model.vocab"},
        {tokenizerJSON("[]", R"({"a":1,"b":2.5})"), Case::missingField, "Missing required field: model.vocab"},
        {tokenizerJSON(R"([["a","b"]])"), Case::missingField, "Missing required field: model.merges"},
        {tokenizerJSON(R"({"a":"b"})"), Case::missingField, "Missing required field: model.merges"},
        {R"({"model":{"type":"BPE","vocab":{}}})", Case::missingField, "Missing required field: model.merges"},
    };
    for (const auto& c : cases) {
        const auto error = loadError(c.json);
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.json;
        EXPECT_EQ(error.errorDescription(), c.description) << c.json;
    }
}

TEST_F(BpeTokenizerTest, MissingFileNamesTheFileAndBadSyntaxIsTheParsersError) {
    try {
        BpeTokenizer::load(directory);
        FAIL();
    } catch (const BpeTokenizerError& e) {
        EXPECT_EQ(e.errorCase(), BpeTokenizerError::Case::fileNotFound);
        EXPECT_EQ(e.errorDescription(), "tokenizer.json not found at " + (directory / "tokenizer.json").string());
    }
    writeTokenizer("{\"model\": ");
    EXPECT_THROW(BpeTokenizer::load(directory), platform::PlatformError);
}

// What a model folder may hold in the file's place: each is a clear error at once, never a read that
// blocks on a FIFO, follows a device without end or allocates what a sparse file claims.
TEST_F(BpeTokenizerTest, WhatIsNotABoundedRegularFileIsRefusedWithoutBeingRead) {
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, directory / "tokenizer.json", BpeTokenizer::maximumFileSize);
        if (kind == test_support::HostileFile::oversizedSparse) {
            const auto error = loadError(std::nullopt);
            EXPECT_EQ(error.errorCase(), BpeTokenizerError::Case::invalidJSON);
            EXPECT_EQ(error.errorDescription(), "Invalid JSON: File is larger than 268435456 bytes");
        } else {
            EXPECT_THROW(BpeTokenizer::load(directory), platform::PlatformError);
        }
    }
}

}  // namespace

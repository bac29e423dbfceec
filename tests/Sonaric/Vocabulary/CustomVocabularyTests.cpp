// Custom vocabularies: the sanitiser, the JSON and plain-text file formats with their defaults,
// warnings and decoding errors, the format sniffing, encoding, and tokenising the terms.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

using namespace sonaric;
using Strings = std::vector<std::string>;
using Ids = std::vector<std::int64_t>;

namespace {

class CustomVocabularyTest : public vocabtest::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        // Console mirroring is turned off and a fresh capture sink is installed for each test, so
        // warnings() sees only that test's records. TearDown releases the sink before the base
        // fixture tears down.
        AppLogger::setMirrorsToConsole(false);
        log = std::make_unique<platform::logging::CaptureSink>();
    }
    void TearDown() override {
        log.reset();
        FolderTest::TearDown();
    }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        writeFile(directory / name, content);
        return directory / name;
    }
    // Keeps only records in the "CustomVocabulary" category, in the order they were logged.
    Strings warnings() const {
        Strings result;
        for (const auto& r : log->records())
            if (r.category == "CustomVocabulary") result.push_back(r.message);
        return result;
    }
    // Expects load to throw a DecodingError for `json`. Otherwise it records a failure and returns
    // a placeholder so the caller's comparisons still run.
    platform::DecodingError decodingError(const std::string& json) const {
        try {
            CustomVocabularyContext::load(write("bad.json", json));
        } catch (const platform::DecodingError& e) {
            return e;
        }
        ADD_FAILURE() << "no error for " << json;
        return platform::DecodingError(platform::DecodingError::Case::dataCorrupted, "", "");
    }

    std::unique_ptr<platform::logging::CaptureSink> log;
};

// Term texts in stored order; terms that were skipped do not appear.
Strings texts(const CustomVocabularyContext& context) {
    Strings result;
    for (const auto& term : context.terms) result.push_back(term.text);
    return result;
}

// Warnings always come in the fixed order control, diacritics, numbers, unusual, whichever
// character triggers them first.
TEST(CustomVocabularySanitizerTest, WarningsAndTexts) {
    const std::string control = "contains control characters";
    const std::string diacritics = "contains diacritics - consider adding ASCII alias";
    const std::string numbers = "contains numbers";
    const std::string unusual = "contains unusual characters";
    const struct {
        std::string input;
        std::string text;
        Strings warnings;
    } cases[] = {
        {"", "", {}},
        {"  word  ", "  word  ", {}},  // never trimmed
        {"O'Brien-Smith", "O'Brien-Smith", {}},
        {"Kubernetes", "Kubernetes", {}},
        {"\t", "", {control}},
        {"Zo\u00EB", "Zo\u00EB", {diacritics}},
        {"Zoe\u0308", "Zoe\u0308", {diacritics}},
        {"R2-D2", "R2-D2", {numbers, unusual}},
        {"C++", "C++", {unusual}},
        {"New\r\nYork", "NewYork", {control}},
        {"a\tb\u00A0c d", "abc d", {control}},         // white space other than U+0020 goes
        {"x\u200By", "x\u200By", {control, unusual}},  // a format character that is no space stays
        {"\u0085Caf\u00E9\u000B", "Caf\u00E9", {control, diacritics}},
        {"a\u2028b", "a\u2028b", {unusual}},  // a line separator is no control character
        {"\u00A0", "\u00A0", {}},             // Zs alone: usual, and not rebuilt
    };
    for (const auto& c : cases) {
        const auto result = CustomVocabularyContext::sanitize(c.input);
        EXPECT_EQ(result.text, c.text) << c.input;
        EXPECT_EQ(result.warnings, c.warnings) << c.input;
    }
}

// minSimilarity is clamped into [0, 1]: NaN and negative infinity both become 0, and a missing
// value stays missing.
TEST(CustomVocabularyTermTest, ConstructionClampsSimilarityAndLowercases) {
    const struct {
        std::optional<float> given;
        std::optional<float> stored;
    } cases[] = {{std::nullopt, std::nullopt},
                 {1.7f, 1.0f},
                 {-0.2f, 0.0f},
                 {0.4f, 0.4f},
                 {std::nanf(""), 0.0f},
                 {-std::numeric_limits<float>::infinity(), 0.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(CustomVocabularyTerm("x", std::nullopt, {}, {}, {}, c.given).minSimilarity, c.stored);
    EXPECT_EQ(CustomVocabularyTerm("\u00C0B\u0130\u03A3").textLowercased, "\u00E0bi\u0307\u03C3");
    // Weight is not clamped, unlike minSimilarity: 25 is stored as given.
    const CustomVocabularyTerm term("T", 25.0f);
    EXPECT_EQ(term.weight, 25.0f);  // stored unchanged
}

TEST_F(CustomVocabularyTest, JsonTermsAreSanitisedWithWarnings) {
    // The JSON terms cover empty and tab-only text, aliases of varying quality, an unknown nested
    // key and explicit nulls. Unknown keys and nulls are ignored rather than rejected.
    const auto context = CustomVocabularyContext::load(write("v.json", R"({
        "terms": [
            {"text": ""},
            {"text": "\t"},
            {"text": "  padded  "},
            {"text": "Zo\u00eb", "aliases": ["Zoe", "\n", "Zo\u00e9"]},
            {"text": "R2-D2", "weight": 2.5, "tokenIds": [1, 2], "ctcTokenIds": [3], "minSimilarity": 1.7},
            {"text": "Low", "minSimilarity": -0.2, "aliases": ["\r\n"], "unknown": {"nested": true}},
            {"text": "Null", "weight": null, "aliases": null}
        ],
        "alpha": 0.25, "minTermLength": 2
    })"));
    // Five of seven terms survive: the empty one and the lone tab drop out, and the padded text
    // keeps its spaces.
    EXPECT_EQ(texts(context), (Strings{"  padded  ", "Zo\u00EB", "R2-D2", "Low", "Null"}));
    // A term's warnings are joined by commas into one line, and that line comes before the skip
    // message for the same term.
    EXPECT_EQ(warnings(), (Strings{
                              "Term '' is empty after sanitization, skipping",
                              "Term '\t': contains control characters",
                              "Term '\t' is empty after sanitization, skipping",
                              "Term 'Zo\u00EB': contains diacritics - consider adding ASCII alias",
                              "Term 'R2-D2': contains numbers, contains unusual characters",
                          }));
    // Aliases are sanitised as well: the "\n" alias becomes empty and is dropped, and no warnings
    // are logged for aliases.
    EXPECT_EQ(context.terms[1].aliases, (Strings{"Zoe", "Zo\u00E9"}));  // alias warnings are discarded
    EXPECT_EQ(context.terms[2].weight, 2.5f);
    EXPECT_EQ(context.terms[2].tokenIds, (Ids{1, 2}));
    EXPECT_EQ(context.terms[2].ctcTokenIds, (Ids{3}));
    EXPECT_EQ(context.terms[2].minSimilarity, 1.0f);
    EXPECT_EQ(context.terms[2].textLowercased, "r2-d2");
    EXPECT_EQ(context.terms[3].minSimilarity, 0.0f);
    EXPECT_EQ(context.terms[3].aliases, std::nullopt);  // every alias sanitised away
    EXPECT_EQ(context.terms[4].weight, std::nullopt);
    EXPECT_EQ(context.terms[4].aliases, std::nullopt);
    EXPECT_EQ(context.alpha, 0.25f);
    // Thresholds missing from the file take defaults: -12 for the CTC score, 0.52 for similarity
    // and 0.54 for combined confidence.
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 2);
}

TEST_F(CustomVocabularyTest, JsonWithoutTermsOrWithTheWrongTypesFailsNamingTheKey) {
    using Case = platform::DecodingError::Case;
    // Each malformed file must fail with the given case and the key of the innermost value at
    // fault. Array elements are reported as "Index n".
    const struct {
        std::string json;
        Case errorCase;
        std::string key;
    } cases[] = {
        {R"({"alpha": 1})", Case::keyNotFound, "terms"},
        {R"({"terms": null})", Case::valueNotFound, "terms"},
        {R"({"terms": {}})", Case::typeMismatch, "terms"},
        {R"({"terms": [{"weight": 1}]})", Case::keyNotFound, "text"},
        {R"({"terms": [{"text": 5}]})", Case::typeMismatch, "text"},
        {R"({"terms": [{"text": "a", "weight": "heavy"}]})", Case::typeMismatch, "weight"},
        {R"({"terms": [{"text": "a", "aliases": ["b", 1]}]})", Case::typeMismatch, "Index 1"},
        {R"({"terms": [{"text": "a", "aliases": [null]}]})", Case::valueNotFound, "Index 0"},
        {R"({"terms": [{"text": "a", "tokenIds": [1.5]}]})", Case::dataCorrupted, "Index 0"},
        {R"({"terms": [{"text": "a", "ctcTokenIds": "1"}]})", Case::typeMismatch, "ctcTokenIds"},
        {R"({"terms": [], "minTermLength": 2.5})", Case::dataCorrupted, "minTermLength"},
        {R"({"terms": [], "minSimilarity": 1e300})", Case::dataCorrupted, "minSimilarity"},
        {R"({"terms": ["a"]})", Case::typeMismatch, ""},
        {R"({"terms": [)", Case::dataCorrupted, ""},
    };
    for (const auto& c : cases) {
        const auto error = decodingError(c.json);
        EXPECT_EQ(error.errorCase(), c.errorCase) << c.json;
        EXPECT_EQ(error.key(), c.key) << c.json;
    }
    // An empty list is a vocabulary: the file's thresholds or the defaults.
    const auto empty = CustomVocabularyContext::load(write("e.json", R"({"terms": [], "minCtcScore": -8})"));
    EXPECT_TRUE(empty.terms.empty());
    EXPECT_EQ(empty.minCtcScore, -8.0f);
    EXPECT_EQ(empty.alpha, 0.5f);
    EXPECT_EQ(empty.minTermLength, 3);
}

TEST_F(CustomVocabularyTest, PlainTextLines) {
    // Each line is a term, cut at its first colon, followed by comma-separated aliases. Lines
    // starting with # after blanks are comments, and lines with empty text are dropped. Unicode
    // line and paragraph separators, vertical tab, NEL and form feed also end lines.
    const auto context = CustomVocabularyContext::loadFromSimpleFormat(write("v.txt",
                                                                             "Kubernetes: k8s, kube,,  \n"
                                                                             "  # note\n"
                                                                             "#tag: a, b\n"
                                                                             ": orphan\n"
                                                                             "a: b: c\r\n"
                                                                             "\r\n"
                                                                             "\u2028  Zo\u00EB  \u2029"
                                                                             "plain\u000Bnext\u0085last\f"
                                                                             "tab\there: ,\t\n"
                                                                             "   \n"));
    // Unlike JSON terms, plain lines are trimmed, so "  Zoë  " gives "Zoë". The tab inside
    // "tab\there" is then removed by sanitising.
    EXPECT_EQ(texts(context), (Strings{"Kubernetes", "a", "Zo\u00EB", "plain", "next", "last", "tabhere"}));
    EXPECT_EQ(context.terms[0].aliases, (Strings{"k8s", "kube"}));
    EXPECT_EQ(context.terms[1].aliases, (Strings{"b: c"}));
    // When every alias is empty, aliases stays missing rather than becoming an empty list.
    EXPECT_EQ(context.terms[6].aliases, std::nullopt);
    for (const auto& term : context.terms) {
        // Every plain-format term gets weight 10 and no ids or similarity.
        EXPECT_EQ(term.weight, 10.0f);
        EXPECT_EQ(term.tokenIds, std::nullopt);
        EXPECT_EQ(term.ctcTokenIds, std::nullopt);
        EXPECT_EQ(term.minSimilarity, std::nullopt);
    }
    EXPECT_EQ(context.alpha, 0.5f);
    EXPECT_EQ(context.minCtcScore, -12.0f);
    EXPECT_EQ(context.minSimilarity, 0.52f);
    EXPECT_EQ(context.minCombinedConfidence, 0.54f);
    EXPECT_EQ(context.minTermLength, 3);
    EXPECT_TRUE(warnings().empty());  // the plain format logs nothing
}

TEST_F(CustomVocabularyTest, FormatIsChosenByTheFirstByteThatIsNotBlank) {
    const struct {
        std::string content;
        Strings terms;
    } cases[] = {
        {"\n\r\t  {\"terms\": [{\"text\": \"json\"}]}", {"json"}},
        {"[\"json\"]", {"[\"json\"]"}},
        {"", {}},
        {" \n\t\r\n", {}},
        {"plain\nwords", {"plain", "words"}},
    };
    for (const auto& c : cases) {
        const auto context = CustomVocabularyContext::loadVocabularyFile(write("v", c.content));
        EXPECT_EQ(texts(context), c.terms) << c.content;
        // The in-memory decoder must choose the same format as the file loader for each case.
        EXPECT_EQ(texts(CustomVocabularyContext::decodeVocabularyFile(c.content)), c.terms) << c.content;
    }
    // A byte-order mark sends even JSON to the plain format: one term, cut at the first colon.
    const auto marked =
        CustomVocabularyContext::loadVocabularyFile(write("bom", "\xEF\xBB\xBF{\"terms\": [{\"text\": \"json\"}]}"));
    EXPECT_EQ(texts(marked), (Strings{"\uFEFF{\"terms\""}));
    EXPECT_EQ(marked.terms[0].aliases, (Strings{"[{\"text\": \"json\"}]}"}));
    // Once "{" has chosen JSON, decoding errors are thrown instead of falling back to plain text.
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(write("bad", "  {\"terms\": 1}")),
                 platform::DecodingError);
}

TEST_F(CustomVocabularyTest, FileErrorsPassThrough) {
    // Returns the PlatformError's code, or 0 when nothing was thrown; any other exception type
    // escapes.
    const auto code = [](auto&& load) -> std::int64_t {
        try {
            load();
        } catch (const platform::PlatformError& e) {
            return e.code();
        }
        return 0;
    };
    const auto missing = directory / "missing.txt";
    // A missing file gives the same code through the sniffing loader and through the JSON loader.
    EXPECT_EQ(code([&] { CustomVocabularyContext::loadVocabularyFile(missing); }), 260);
    EXPECT_EQ(code([&] { CustomVocabularyContext::load(missing); }), 260);
    // A folder passed in place of a file fails with a different code.
    EXPECT_EQ(code([&] { CustomVocabularyContext::loadFromSimpleFormat(directory); }), 256);
    const auto latin1 = write("latin1.txt", "Caf\xE9\n");
    // A lone 0xE9 byte is not valid UTF-8, and both the plain and the sniffing loaders report the
    // same code for it.
    EXPECT_EQ(code([&] { CustomVocabularyContext::loadFromSimpleFormat(latin1); }), 261);
    EXPECT_EQ(code([&] { CustomVocabularyContext::loadVocabularyFile(latin1); }), 261);
}

TEST(CustomVocabularyConfigTest, EncodingWritesOnlyWhatIsPresent) {
    CustomVocabularyConfig config;
    // From the encoded keys, the arguments are text, weight, aliases, tokenIds, ctcTokenIds and
    // minSimilarity; a bare term encodes as its text alone.
    config.terms = {CustomVocabularyTerm("a"),
                    CustomVocabularyTerm("b", 0.1f, Strings{"c"}, Ids{1}, Ids{2, -1}, 0.52f)};
    config.minSimilarity = 0.52f;
    config.minTermLength = 4;
    EXPECT_EQ(config.encoded(),
              R"({"terms":[{"text":"a"},{"text":"b","weight":0.1,"aliases":["c"],"tokenIds":[1],"ctcTokenIds":[2,-1],)"
              R"("minSimilarity":0.52}],"minSimilarity":0.52,"minTermLength":4})");
    EXPECT_EQ(CustomVocabularyConfig().encoded(), R"({"terms":[]})");
    // Decoding what was encoded gives the same terms back.
    const auto decoded = CustomVocabularyConfig::fromJson(nlohmann::json::parse(config.encoded()));
    EXPECT_EQ(decoded.terms, config.terms);
    EXPECT_EQ(decoded.minTermLength, 4);
    EXPECT_EQ(decoded.alpha, std::nullopt);
    // A term encoded alone matches its entry inside the whole config's JSON.
    EXPECT_EQ(config.terms[1].toJson().dump(), config.toJson()["terms"][1].dump());
    EXPECT_FALSE(config.toJson()["terms"][0].contains("weight"));
}

TEST_F(CustomVocabularyTest, TokenizingKeepsExistingCtcIdsAndEncodesTheRest) {
    writeTokenizer(R"({"model":{"type":"BPE","vocab":{"▁":1,"a":2,"b":3,"▁a":4,"ab":5},"merges":["▁ a","a b"]}})");
    // The tokenizer is built straight from the folder rather than through load.
    const CtcTokenizer tokenizer(directory);
    // The trailing arguments 0.1, -9 and 5 are read back below as alpha, minCtcScore and
    // minTermLength.
    const CustomVocabularyContext context({CustomVocabularyTerm("ab", 2.0f, Strings{"x"}, Ids{9}, Ids{7}, 0.6f),
                                           CustomVocabularyTerm("ab", 3.0f, Strings{"y"}, Ids{8}, Ids{}, 0.7f),
                                           CustomVocabularyTerm("b", std::nullopt, std::nullopt, Ids{6})},
                                          0.1f, -9.0f, 0.6f, 0.7f, 5);
    const auto result = context.tokenizingTerms(tokenizer);
    // Two terms lacked CTC ids (one list empty, one missing), so two are encoded; the first term
    // comes back unchanged.
    EXPECT_EQ(result.tokenizedCount, 2);
    EXPECT_TRUE(result.droppedTerms.empty());
    ASSERT_EQ(result.context.terms.size(), 3u);
    EXPECT_EQ(result.context.terms[0], context.terms[0]);
    EXPECT_EQ(result.context.terms[1].ctcTokenIds, (Ids{4, 3}));  // an empty list counts as missing
    EXPECT_EQ(result.context.terms[1].tokenIds, (Ids{8}));
    EXPECT_EQ(result.context.terms[1].aliases, (Strings{"y"}));
    EXPECT_EQ(result.context.terms[1].minSimilarity, 0.7f);
    // "b" gets the marked encoding, the marker then "b" (1, 3), because no merge joins "▁" and
    // "b".
    EXPECT_EQ(result.context.terms[2].ctcTokenIds, (Ids{1, 3}));
    EXPECT_EQ(result.context.alpha, 0.1f);
    EXPECT_EQ(result.context.minCtcScore, -9.0f);
    EXPECT_EQ(result.context.minTermLength, 5);
}

}  // namespace

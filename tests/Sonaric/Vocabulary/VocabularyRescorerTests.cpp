// The vocabulary rescorer's configuration, construction, records, word timings and text matching.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

namespace sonaric {
namespace {

using Rescorer = VocabularyRescorer;
using Range = VocabularyRescorer::IndexRange;

// Builds a configuration with both spotter rescue similarities at zero and rescue enabled, so each
// row of the adaptive weight table varies only the first four arguments.
Rescorer::Config config(bool adaptive, std::int64_t reference, std::int64_t pivot, float exponent) {
    return Rescorer::Config(adaptive, reference, pivot, exponent, 0, 0, true);
}

CustomVocabularyContext vocabularyOf(std::vector<CustomVocabularyTerm> terms) {
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

// Passes no tokenizer, so this rescorer serves only the string helpers (termForms,
// vocabularyNormalizedTexts, findCandidates), which never compare audio scores.
Rescorer rescorerOf(std::vector<CustomVocabularyTerm> terms) {
    return Rescorer(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf(std::move(terms)), nullptr,
                    Rescorer::Config::defaultConfig());
}

// ----- Configuration -----

bool environmentCase() {
    // Picks which of the two default-configuration tests runs. The defaults are read once per
    // process, so the case with tuning variables set must run in a separate process where this
    // variable is present, and each test skips itself in the other run.
    return std::getenv("SONARIC_RESCORER_ENV_CASE") != nullptr;
}

TEST(RescorerDefaultConfig, HoldsTheStoredDefaultsWhenNoVariableIsSet) {
    if (environmentCase()) GTEST_SKIP() << "run with the tuning variables set";
    // defaultConfig hands back a reference to one stored object, which the address check at the
    // end relies on.
    const auto& c = Rescorer::Config::defaultConfig();
    EXPECT_TRUE(c.useAdaptiveThresholds());
    EXPECT_EQ(c.referenceTokenCount(), 3);
    EXPECT_EQ(c.shortTermCbwTaperPivot(), 1);
    EXPECT_EQ(c.shortTermCbwTaperExponent(), 2.0f);
    EXPECT_EQ(c.spotterRescueMinSimilarity(), 0.0f);
    EXPECT_EQ(c.spotterRescueMultiWordMinSimilarity(), 0.0f);
    EXPECT_TRUE(c.spotterRescueEnabled());
    // Read once: a later change of the environment does not reach it.
    ScopedEnvironment pivot("VEXA_CBW_TAPER_PIVOT", "7");
    EXPECT_EQ(Rescorer::Config::defaultConfig().shortTermCbwTaperPivot(), 1);
    EXPECT_EQ(&Rescorer::Config::defaultConfig(), &c);
}

TEST(RescorerDefaultConfigEnvironment, ReadsTheTuningVariablesAtTheFirstRead) {
    if (!environmentCase()) GTEST_SKIP() << "runs as its own test with the tuning variables set";
    const auto& c = Rescorer::Config::defaultConfig();
    // With pivot 2 and exponent 1, one token tapers a base of 4 to 4 × (1/2)^1 = 2, which the last
    // check confirms.
    EXPECT_EQ(c.shortTermCbwTaperPivot(), 2);
    EXPECT_EQ(c.shortTermCbwTaperExponent(), 1.0f);
    EXPECT_EQ(c.spotterRescueMinSimilarity(), 0.25f);
    EXPECT_EQ(c.spotterRescueMultiWordMinSimilarity(), 0.5f);
    EXPECT_FALSE(c.spotterRescueEnabled());
    EXPECT_FLOAT_EQ(c.adaptiveCbw(4.0f, 1), 2.0f);
}

TEST(RescorerAdaptiveCbw, FollowsTaperAndGrowth) {
    struct Case {
        Rescorer::Config config;
        float base;
        std::int64_t tokens;
        float expected;
    };
    // Traced rules: without adaptive thresholds the base comes back unchanged, and counts below 1
    // are treated as 1. Counts under the pivot scale the base by (count/pivot)^exponent, so pivot
    // 3 with exponent 2 turns 9 into 1 at one token and 4 at two. Counts above the reference
    // multiply it by 1 + 0.3 × log2(count/reference), giving 1.3 at 6 and 1.6 at 12 for a
    // reference of 3. A negative pivot never tapers.
    const Case cases[] = {
        {config(false, 3, 1, 2), 3.0f, 20, 3.0f},
        {config(true, 3, 1, 2), 3.0f, 0, 3.0f},
        {config(true, 3, 1, 2), 3.0f, 1, 3.0f},
        {config(true, 3, 1, 2), 3.0f, 3, 3.0f},
        {config(true, 3, 1, 2), 1.0f, 4, 1.0f + 0.3f * std::log2(4.0f / 3.0f)},
        {config(true, 3, 1, 2), 1.0f, 6, 1.3f},
        {config(true, 3, 1, 2), 1.0f, 12, 1.6f},
        {config(true, 3, 3, 2), 9.0f, 0, 1.0f},
        {config(true, 3, 3, 2), 9.0f, -5, 1.0f},
        {config(true, 3, 3, 2), 9.0f, 1, 1.0f},
        {config(true, 3, 3, 2), 9.0f, 2, 4.0f},
        {config(true, 3, 3, 2), 9.0f, 3, 9.0f},
        {config(true, 3, -4, 2), 9.0f, 1, 9.0f},
        {config(true, 3, 2, 1), 4.0f, 1, 2.0f},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(c.config.adaptiveCbw(c.base, c.tokens), c.expected) << c.tokens;
    }
}

TEST(RescorerAdaptiveCbw, PassesNonFiniteResultsOn) {
    // A reference of 0 makes count/reference infinite, so the growth factor is infinite. A
    // reference of -2 makes the ratio -1, whose log2 is NaN. Neither result is clamped.
    EXPECT_TRUE(std::isinf(config(true, 0, 1, 2).adaptiveCbw(3.0f, 2)));
    EXPECT_TRUE(std::isnan(config(true, -2, 1, 2).adaptiveCbw(3.0f, 2)));
}

class RescorerCreate : public vocabtest::FolderTest {};

TEST_F(RescorerCreate, LoadsTheTokenizerAndSetsTheFixedFields) {
    // The vocabulary maps the merged "▁a" to id 4 and the merge joins "▁" with "a", so encoding
    // "a" as {4} shows the file in this folder was loaded and its merge applied.
    writeTokenizer(R"({"model":{"type":"BPE","vocab":{"▁":1,"a":2,"▁a":4},"merges":["▁ a"]}})");
    // Every value differs from the defaults, so the equality check below shows create stores the
    // configuration as given.
    const auto config = Rescorer::Config(true, 5, 2, 1.5f, 0.1f, 0.2f, false);
    const auto rescorer = Rescorer::create(CtcKeywordSpotter(CtcModels{}, 7),
                                           vocabularyOf({CustomVocabularyTerm("Sonaric")}), config, directory);
    ASSERT_NE(rescorer.ctcTokenizer(), nullptr);
    EXPECT_EQ(rescorer.ctcTokenizer()->encode("a"), (std::vector<std::int64_t>{4}));
    // create leaves the tree off and keeps a maximum tree distance of 3.
    EXPECT_FALSE(rescorer.useBKTree());
    EXPECT_EQ(rescorer.bkTreeMaxDistance(), 3);
    EXPECT_EQ(rescorer.config(), config);
    EXPECT_EQ(rescorer.spotter().blankId(), 7);
    EXPECT_EQ(rescorer.vocabulary().terms.size(), 1u);
    EXPECT_EQ(rescorer.logger().category(), "VocabularyRescorer");
}

TEST_F(RescorerCreate, UsesTheDefaultFolderAndRethrowsTokenizerErrors) {
    // Nothing has been written to the folder yet, so loading fails and create passes the
    // CtcTokenizerError on instead of returning a rescorer without a tokenizer.
    EXPECT_THROW(Rescorer::create(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf({}),
                                  Rescorer::Config::defaultConfig(), directory),
                 CtcTokenizerError);
    // Without an explicit folder, create looks under XDG_DATA_HOME in Sonaric/Models and the
    // tokenizer's default model folder. Pointing the variable at the test folder lets the file
    // written next be found.
    ScopedEnvironment data("XDG_DATA_HOME", directory.string());
    writeFile(directory / "Sonaric" / "Models" / std::string(CtcTokenizer::defaultModelFolderName) / "tokenizer.json",
              R"({"model":{"type":"BPE","vocab":{"▁":1,"b":2},"merges":[]}})");
    const auto rescorer =
        Rescorer::create(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf({}), Rescorer::Config::defaultConfig());
    ASSERT_NE(rescorer.ctcTokenizer(), nullptr);
}

// ----- Records -----

TEST(RescorerRecords, EnumerationsRoundTripTheirRawValues) {
    // Each enumerator's raw string parses back to the same enumerator.
    for (auto origin : {Rescorer::CandidateOrigin::wordCentric, Rescorer::CandidateOrigin::termCentricSingleWord,
                        Rescorer::CandidateOrigin::termCentricMultiWord, Rescorer::CandidateOrigin::spotterRescue}) {
        EXPECT_EQ(Rescorer::candidateOrigin(Rescorer::rawValue(origin)), origin);
    }
    for (auto outcome :
         {Rescorer::LegacyApplicationOutcome::applied, Rescorer::LegacyApplicationOutcome::rejectedByComparison,
          Rescorer::LegacyApplicationOutcome::unavailableEvidence,
          Rescorer::LegacyApplicationOutcome::supersededByOverlap}) {
        EXPECT_EQ(Rescorer::legacyApplicationOutcome(Rescorer::rawValue(outcome)), outcome);
    }
    EXPECT_EQ(Rescorer::rawValue(Rescorer::CandidateOrigin::spotterRescue), "spotterRescue");
    // Parsing is exact: a capitalised spelling or an empty string gives no value.
    EXPECT_EQ(Rescorer::candidateOrigin("SpotterRescue"), std::nullopt);
    EXPECT_EQ(Rescorer::candidateOrigin(""), std::nullopt);
    EXPECT_EQ(Rescorer::legacyApplicationOutcome("Applied"), std::nullopt);
}

TEST(RescorerRecords, WasModifiedExactlyWhenThereAreReplacements) {
    Rescorer::RescoreOutput unchanged("hello", {});
    EXPECT_FALSE(unchanged.wasModified());
    EXPECT_TRUE(unchanged.detectedTerms.empty());
    // The fields in order are the original phrase, its score, the replacement, its score, whether
    // to replace, and the reason text.
    Rescorer::RescoreOutput changed("Sonaric", {Rescorer::RescoringResult{"sonar ick", -3, "Sonaric", -1, true, "x"}});
    EXPECT_TRUE(changed.wasModified());
}

// ----- Word timings -----

std::vector<TokenTiming> tokens(std::initializer_list<std::string> texts) {
    // Lays tokens end to end, half a second each, so token i spans i × 0.5 to (i + 1) × 0.5
    // seconds, with id 0 and confidence 1.
    std::vector<TokenTiming> out;
    double t = 0;
    for (const auto& text : texts) {
        out.push_back(TokenTiming{text, 0, t, t + 0.5, 1.0f});
        t += 0.5;
    }
    return out;
}

TEST(RescorerWordTimings, BuildsWordsFromMarkedTokens) {
    struct Case {
        std::vector<TokenTiming> tokens;
        std::vector<Rescorer::WordTiming> expected;
    };
    // A "▁" or space prefix opens a word, and a first token without a marker still opens one.
    // "<blank>", "<pad>" and empty tokens add no text. A word with such a token inside loses its
    // token range while its end still grows to 1.5. Leading skipped tokens move the start to 0.5,
    // and trailing ones leave the word untouched. Ranges are half-open token indices.
    const Case cases[] = {
        {tokens({"▁Hel", "lo", "▁world"}), {{"Hello", 0.0, 1.0, Range{0, 2}}, {"world", 1.0, 1.5, Range{2, 3}}}},
        {tokens({"▁Hel", "<blank>", "lo"}), {{"Hello", 0.0, 1.5, std::nullopt}}},
        {tokens({"<pad>", "▁Hi"}), {{"Hi", 0.5, 1.0, Range{1, 2}}}},
        {tokens({"▁Hi", "<pad>", ""}), {{"Hi", 0.0, 0.5, Range{0, 1}}}},
        {tokens({"▁", "▁x"}), {{"x", 0.5, 1.0, Range{1, 2}}}},
        {tokens({"abc", "de"}), {{"abcde", 0.0, 1.0, Range{0, 2}}}},
        {tokens({" x", "y"}), {{"xy", 0.0, 1.0, Range{0, 2}}}},
        // Only horizontal white space is trimmed; a line break stays in the word.
        {tokens({"▁\u00A0a\t", "▁\n"}), {{"a", 0.0, 0.5, Range{0, 1}}, {"\n", 0.5, 1.0, Range{1, 2}}}},
        // A marker-only token leaves the word empty, so the next piece opens a word of its own.
        {tokens({"▁", "ab"}), {{"ab", 0.5, 1.0, Range{1, 2}}}},
        {{}, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Rescorer::wordTimings(cases[i].tokens), cases[i].expected) << "case " << i;
    }
}

TEST(RescorerWordTimings, TokenRangeJoinsAdjoiningConsecutiveWords) {
    // Word b has no token range, and c ends at token 7 while d starts at 8, so only d and e
    // adjoin.
    const std::vector<Rescorer::WordTiming> words = {
        {"a", 0, 1, Range{0, 2}}, {"b", 1, 2, std::nullopt}, {"c", 2, 3, Range{5, 7}},
        {"d", 3, 4, Range{8, 9}}, {"e", 4, 5, Range{9, 10}},
    };
    struct Case {
        std::vector<std::int64_t> indices;
        std::optional<Range> expected;
    };
    // The result is nullopt for an empty list, out-of-range indices such as -1 or 5, a word
    // without a range, indices that skip, repeat or run backwards, and ranges with a gap. Only {0}
    // alone and {3, 4} give a range, the latter joining {8, 9} and {9, 10} into {8, 10}.
    const Case cases[] = {
        {{}, std::nullopt},     {{0}, Range{0, 2}},     {{1}, std::nullopt},    {{2, 4}, std::nullopt},
        {{2, 3}, std::nullopt}, {{3, 4}, Range{8, 10}}, {{4, 3}, std::nullopt}, {{4, 5}, std::nullopt},
        {{-1}, std::nullopt},   {{0, 1}, std::nullopt}, {{3, 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Rescorer::tokenRange(c.indices, words), c.expected) << ::testing::PrintToString(c.indices);
    }
    auto joined = words;
    // Closing the gap between c and d lets all three words join into one range from token 5 to 10.
    joined[3].tokenRange = Range{7, 9};
    EXPECT_EQ(Rescorer::tokenRange({2, 3, 4}, joined), (Range{5, 10}));
}

TEST(RescorerWordTimings, NearestWordByMidpointFirstWinsTies) {
    // The midpoints are 0.5, 2.5 and 5, and each returned distance is measured from the chosen
    // word's midpoint.
    const std::vector<Rescorer::WordTiming> words = {{"a", 0, 1, {}}, {"b", 2, 3, {}}, {"c", 4, 6, {}}};
    // 1.5 lies 1.0 from both a and b, and the tie goes to the earlier word.
    EXPECT_EQ(Rescorer::nearestWordIndex(1.5, words), (Rescorer::NearestWord{0, 1.0}));
    EXPECT_EQ(Rescorer::nearestWordIndex(2.25, words), (Rescorer::NearestWord{1, 0.25}));
    EXPECT_EQ(Rescorer::nearestWordIndex(100, words), (Rescorer::NearestWord{2, 95.0}));
    // Times before or after every word still map to the nearest one; only an empty list gives no
    // word.
    EXPECT_EQ(Rescorer::nearestWordIndex(-1, words), (Rescorer::NearestWord{0, 1.5}));
    EXPECT_EQ(Rescorer::nearestWordIndex(1.0, {}), std::nullopt);
}

// ----- Text matching -----

TEST(RescorerText, WordBoundaryMarkers) {
    // Both "▁" and an ASCII space count as the marker, and stripping removes just one of them.
    EXPECT_TRUE(isWordBoundary("▁the"));
    EXPECT_TRUE(isWordBoundary(" the"));
    EXPECT_FALSE(isWordBoundary("the"));
    EXPECT_FALSE(isWordBoundary(""));
    EXPECT_EQ(stripWordBoundaryPrefix("▁▁x"), "▁x");
    EXPECT_EQ(stripWordBoundaryPrefix("  x"), " x");
    EXPECT_EQ(stripWordBoundaryPrefix("x"), "x");
    EXPECT_EQ(stripWordBoundaryPrefix(""), "");
}

TEST(RescorerText, NormalizeForMatching) {
    // Letters are lowercased. Runs of spaces, tabs and line breaks collapse to one space, and the
    // ends are trimmed. Punctuation such as "+", "&", "." and "," is dropped, while hyphens and
    // apostrophes inside a word stay. A no-break space is dropped rather than turned into a space.
    // Combining marks are kept without composing, and an emoji vanishes with the space after it
    // trimmed.
    const std::pair<std::string, std::string> cases[] = {
        {"  New   York \t ", "new york"},
        {"New\t\nYork", "new york"},
        {"A+", "a"},
        {"AT&T", "att"},
        {"co-op", "co-op"},
        {"rock'n'roll", "rock'n'roll"},
        {"e.g.", "eg"},
        {"Hello, world!", "hello world"},
        {"...", ""},
        {"", ""},
        {"a\r\nb", "a b"},
        {"a\u00A0b", "ab"},
        {"a , b", "a b"},
        {"Caf\u00C9 CAFE\u0301", "caf\u00E9 cafe\u0301"},
        {"\u0130stanbul", "i\u0307stanbul"},
        {"x\u00B2 \u2167", "x\u00B2 \u2177"},
        {"\U0001F600 smile", "smile"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalizeForMatching(input), expected) << input;
}

TEST(RescorerText, StringSimilarity) {
    struct Case {
        std::string a, b;
        float expected;
    };
    // The score is 1 minus the edit distance over the longer length, counted in user-perceived
    // characters after case and canonical equivalence are unified. "flaw" against "lawn" differs
    // by 2 of 4, giving 0.5. CR LF is one character, so "a\r\nb" against "a\nb" is 1 − 1/3, and a
    // flag pair is one character. "ß" is not expanded, so STRASSE against straße is 1 − 2/7.
    const Case cases[] = {
        {"Nvidia", "nvidia", 1.0f},
        {"", "", 1.0f},
        {"flaw", "lawn", 0.5f},
        {"", "abc", 0.0f},
        {"abc", "", 0.0f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"caf\u00E9", "CAFE\u0301", 1.0f},
        {"caf\u00E9", "cafe", 0.75f},
        {"\u00DCber", "uber", 0.75f},
        {"a\r\nb", "a\nb", 2.0f / 3.0f},
        {"\U0001F1E9\U0001F1EA", "x", 0.0f},
        {"STRASSE", "stra\u00DFe", 1.0f - 2.0f / 7.0f},
    };
    // Each pair is also checked reversed, so the measure must be symmetric.
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(stringSimilarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
        EXPECT_FLOAT_EQ(stringSimilarity(c.b, c.a), c.expected) << c.b << " / " << c.a;
    }
}

TEST(RescorerText, StringSimilarityAsciiPathMatchesTheGeneralOne) {
    // A long ASCII text leaves the small buffer of the byte path.
    const std::string a(100, 'a');
    std::string b = a;
    b[50] = 'B';
    // One substitution in 100 characters gives 0.99.
    EXPECT_FLOAT_EQ(stringSimilarity(a, b), 0.99f);
    // The accented character takes the text off the byte path, and the general path must give the
    // same rule's 1 − 1/101.
    EXPECT_FLOAT_EQ(stringSimilarity(a + "\u00E9", b + "\u00E9"), 1.0f - 1.0f / 101.0f);
}

TEST(RescorerText, PreserveCase) {
    // The replacement's first letter is capitalised when the word starts with an upper- or
    // titlecase letter, and ß upper-cases to SS. A digit first in either string leaves the
    // replacement as it is, and an empty replacement stays empty.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Data", "dataframe", "Dataframe"},
        {"data", "dataframe", "dataframe"},
        {"Data", "DataFrame", "DataFrame"},
        {"Data", "", ""},
        {"", "dataframe", "dataframe"},
        {"Stra\u00DFe", "\u00DFtest", "SStest"},
        {"\u00C9cole", "\u00E9cole", "\u00C9cole"},
        {"E\u0301", "e\u0301x", "E\u0301x"},
        {"1abc", "abc", "abc"},
        {"Abc", "1abc", "1abc"},
        {"\u01C5a", "xyz", "Xyz"},
    };
    for (const auto& [word, replacement, expected] : cases) {
        EXPECT_EQ(preserveCase(word, replacement), expected) << word << " / " << replacement;
    }
}

TEST(RescorerText, NormalizedFormsKeepTheFirstOfEachForm) {
    using Form = Rescorer::NormalizedForm;
    // The canonical text comes first with no alias and a word count of 1. An alias whose
    // normalized form repeats an earlier form is dropped, and a kept alias records its original
    // spelling.
    EXPECT_EQ(Rescorer::normalizedForms("Kubernetes", {"kubernetes", "K8s"}),
              (std::vector<Form>{{"kubernetes", 1, std::nullopt}, {"k8s", 1, "K8s"}}));
    // A canonical text that normalizes to nothing and an empty alias are left out. "new york"
    // counts two words and keeps the first spelling seen, "New  York!".
    EXPECT_EQ(Rescorer::normalizedForms("...", {"New  York!", "", "new york", "LA"}),
              (std::vector<Form>{{"new york", 2, "New  York!"}, {"la", 1, "LA"}}));
    EXPECT_TRUE(Rescorer::normalizedForms("", {}).empty());
    // Forms differ when one carries an alias and the other does not, even with equal text and
    // count.
    EXPECT_NE((Form{"a", 1, std::nullopt}), (Form{"a", 1, "a"}));
}

TEST(RescorerText, TermFormsGatherAliasesOfTheSameLowerCasedText) {
    using Form = Rescorer::NormalizedForm;
    const std::vector<std::string> first = {"K8s"};
    const std::vector<std::string> second = {"kube", "K8S"};
    // Two entries share the lower-cased text kubernetes, so their aliases pool. K8S repeats k8s
    // after normalizing and is dropped.
    const auto rescorer = rescorerOf({CustomVocabularyTerm("Kubernetes", std::nullopt, first),
                                      CustomVocabularyTerm("Docker", std::nullopt, std::vector<std::string>{"dock"}),
                                      CustomVocabularyTerm("KUBERNETES", std::nullopt, second)});
    const CustomVocabularyTerm outside("kubernetes", std::nullopt, std::vector<std::string>{"kates"});
    // The term passed in need not be in the vocabulary: its text selects the matching entries,
    // whose aliases come before its own alias "kates".
    EXPECT_EQ(rescorer.termForms(outside),
              (std::vector<Form>{
                  {"kubernetes", 1, std::nullopt}, {"k8s", 1, "K8s"}, {"kube", 1, "kube"}, {"kates", 1, "kates"}}));
    EXPECT_EQ(rescorer.termForms(CustomVocabularyTerm("Helm")), (std::vector<Form>{{"helm", 1, std::nullopt}}));
    // The set holds every normalized text and alias across all terms, with duplicates merged.
    EXPECT_EQ(rescorer.vocabularyNormalizedTexts(),
              (std::unordered_set<std::string>{"kubernetes", "k8s", "docker", "dock", "kube"}));
    // Texts and aliases that normalize to nothing add no entry.
    EXPECT_TRUE(rescorerOf({CustomVocabularyTerm("!!", std::nullopt, std::vector<std::string>{"?"})})
                    .vocabularyNormalizedTexts()
                    .empty());
}

// ----- Candidate search -----

using Match = std::tuple<std::string, float, std::int64_t>;

std::vector<Match> matchesOf(const std::vector<Rescorer::CandidateMatch>& found) {
    std::vector<Match> out;
    // Keeps each match's canonical text, its similarity and the number of words its span covers.
    for (const auto& m : found) out.emplace_back(m.term.text, m.similarity, m.spanLength);
    return out;
}

void expectMatches(const std::vector<Rescorer::CandidateMatch>& found, const std::vector<Match>& expected) {
    const auto actual = matchesOf(found);
    // Stops at a size mismatch, so the element checks below never index past either list.
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(std::get<0>(actual[i]), std::get<0>(expected[i])) << i;
        EXPECT_FLOAT_EQ(std::get<1>(actual[i]), std::get<1>(expected[i])) << i;
        EXPECT_EQ(std::get<2>(actual[i]), std::get<2>(expected[i])) << i;
    }
}

Rescorer treeRescorerOf(std::vector<CustomVocabularyTerm> terms, std::int64_t maxDistance = 3) {
    // The tree is built from the terms before they are moved into the vocabulary; reversing the
    // order would build it from a moved-from vector.
    BKTree tree(terms);
    return Rescorer(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf(std::move(terms)), nullptr,
                    Rescorer::Config::defaultConfig(), true, std::move(tree), maxDistance);
}

TEST(RescorerCandidates, LinearScan) {
    struct Case {
        std::vector<CustomVocabularyTerm> terms;
        std::string word;
        std::vector<std::string> following;
        float minSimilarity;
        std::vector<Match> expected;
    };
    // "ab" glued with "c" is "abc", 1 − 2/5 = 0.6 against "abcde", scaled by the square root of
    // glued length over term length, 3/5. That gives about 0.465, just above the 0.45 asked, while
    // "ab" alone scores 0.4 and fails.
    const float dataPenalty = 0.6f * std::sqrt(3.0f / 5.0f);
    CustomVocabularyTerm strict("kubernetes");
    strict.minSimilarity = 0.95f;
    CustomVocabularyTerm loose("zebra");
    loose.minSimilarity = 0.1f;
    // Matches come sorted by similarity, highest first. A term whose text normalizes to nothing
    // never matches, and an empty word yields nothing even when the next word would match.
    const Case cases[] = {
        {{CustomVocabularyTerm("Sonaric"), CustomVocabularyTerm("Sonar")},
         "sonaric",
         {},
         0.5f,
         {{"Sonaric", 1.0f, 1}, {"Sonar", 1.0f - 2.0f / 7.0f, 1}}},
        // Glued words carry the length penalty against the term.
        {{CustomVocabularyTerm("database")}, "data", {"base"}, 0.5f, {{"database", 1.0f, 2}, {"database", 0.5f, 1}}},
        {{CustomVocabularyTerm("abcde")}, "ab", {"c"}, 0.45f, {{"abcde", dataPenalty, 2}}},
        // A glued three-word string of 5 characters is not considered; one of 6 is.
        {{CustomVocabularyTerm("abcde")}, "ab", {"c", "de"}, 0.9f, {}},
        {{CustomVocabularyTerm("abcdef")}, "ab", {"c", "def"}, 0.9f, {{"abcdef", 1.0f, 3}}},
        // Multi-word terms match phrases only.
        {{CustomVocabularyTerm("New York")},
         "new",
         {"york", "city"},
         0.6f,
         {{"New York", 1.0f, 2}, {"New York", 1.0f - 5.0f / 13.0f, 3}}},
        {{CustomVocabularyTerm("New York")}, "newyork", {}, 0.1f, {}},
        // A term's own threshold overrides the argument.
        {{strict}, "kubernetis", {}, 0.5f, {}},
        {{loose}, "zebu", {}, 0.99f, {{"zebra", 0.6f, 1}}},
        // Equal similarities put the longer span first.
        {{CustomVocabularyTerm("x"), CustomVocabularyTerm("xy")}, "x", {"y"}, 0.9f, {{"xy", 1.0f, 2}, {"x", 1.0f, 1}}},
        {{CustomVocabularyTerm("!!!"), CustomVocabularyTerm("x")}, "x", {}, 0.0f, {{"x", 1.0f, 1}}},
        {{CustomVocabularyTerm("x")}, "", {"x"}, 0.0f, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        expectMatches(rescorerOf(c.terms).findCandidates(c.word, c.following, std::nullopt, c.minSimilarity),
                      c.expected);
    }
}

TEST(RescorerCandidates, TreeSearch) {
    CustomVocabularyTerm strict("kubernetes");
    strict.minSimilarity = 0.95f;
    // The phrase search finds a one-word term that differs only by the space, with a radius one wider.
    expectMatches(
        treeRescorerOf({CustomVocabularyTerm("dataset")}, 0).findCandidates("data", {"set"}, std::nullopt, 0.5f),
        {{"dataset", 1.0f, 2}, {"dataset", 0.875f, 2}});
    expectMatches(treeRescorerOf({CustomVocabularyTerm("Sonaric"), CustomVocabularyTerm("Sonar")})
                      .findCandidates("sonaric", {}, std::nullopt, 0.7f),
                  {{"Sonaric", 1.0f, 1}, {"Sonar", 1.0f - 2.0f / 7.0f, 1}});
    // kubernetis scores 0.9, below the term's own 0.95, so the tree search honours per-term
    // thresholds as the linear scan does.
    expectMatches(treeRescorerOf({strict}).findCandidates("kubernetis", {}, std::nullopt, 0.5f), {});
    expectMatches(
        treeRescorerOf({CustomVocabularyTerm("abcdef")}).findCandidates("ab", {"c", "def"}, std::nullopt, 0.9f),
        {{"abcdef", 1.0f, 3}});
    // As in the linear scan, a three-word glue of five characters is not tried.
    expectMatches(treeRescorerOf({CustomVocabularyTerm("abcde")}).findCandidates("ab", {"c", "de"}, std::nullopt, 0.9f),
                  {});
    // Phrases against multi-word terms use the lower-cased text, punctuation and all.
    expectMatches(
        treeRescorerOf({CustomVocabularyTerm("New York")}).findCandidates("new", {"york"}, std::nullopt, 0.9f),
        {{"New York", 1.0f, 2}});
}

TEST(RescorerCandidates, TreeRadiusFollowsTheFloorAndNeverOverflows) {
    const std::vector<CustomVocabularyTerm> terms = {CustomVocabularyTerm("abcdefgh")};
    // Each call builds a fresh tree rescorer over the one eight-letter term with the default
    // maximum distance of 3.
    auto searchFloor = [&](std::optional<float> floor, float minSimilarity) {
        return treeRescorerOf(terms).findCandidates("abcdxxxx", {}, floor, minSimilarity);
    };
    // Distance 4: beyond a radius of int(0.5 x 8) = 4 capped at 3, so a low floor cannot reach it...
    EXPECT_TRUE(searchFloor(0.0f, 0.5f).empty());
    EXPECT_TRUE(searchFloor(-std::numeric_limits<float>::infinity(), 0.5f).empty());
    EXPECT_TRUE(searchFloor(-1e30f, 0.5f).empty());
    // ...while a closer word is found, also with an infinite or huge floor (the radius is the cap).
    auto near = [&](std::optional<float> floor, float minSimilarity) {
        return treeRescorerOf(terms).findCandidates("abcdexxx", {}, floor, minSimilarity);
    };
    // "abcdexxx" is 3 edits away, similarity 0.625, within the cap of 3, so floors of minus
    // infinity, -1e30 or NaN all still find it.
    EXPECT_EQ(near(-std::numeric_limits<float>::infinity(), 0.5f).size(), 1u);
    EXPECT_EQ(near(-1e30f, 0.5f).size(), 1u);
    EXPECT_EQ(near(std::numeric_limits<float>::quiet_NaN(), 0.5f).size(), 1u);
    // A NaN or an above-one minimum leaves no radius: no search, no candidates.
    EXPECT_TRUE(near(std::nullopt, std::numeric_limits<float>::quiet_NaN()).empty());
    EXPECT_TRUE(near(std::nullopt, 3.0f).empty());
}

TEST(RescorerCandidates, StrategyFollowsTheFlagAndTheTree) {
    const std::vector<CustomVocabularyTerm> terms = {CustomVocabularyTerm("database")};
    // With the flag on and a tree given, the tree is searched even when empty, so an exact word
    // finds nothing.
    const Rescorer emptyTree(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf(terms), nullptr,
                             Rescorer::Config::defaultConfig(), true, BKTree({}), 3);
    EXPECT_TRUE(emptyTree.findCandidates("database", {}, std::nullopt, 0.5f).empty());
    // With the flag on but no tree, the linear scan runs and finds the exact term.
    const Rescorer noTree(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf(terms), nullptr,
                          Rescorer::Config::defaultConfig(), true, std::nullopt, 3);
    EXPECT_EQ(noTree.findCandidates("database", {}, std::nullopt, 0.5f).size(), 1u);
    // With the flag off the tree is ignored and the linear scan finds the term.
    const Rescorer flagOff(CtcKeywordSpotter(CtcModels{}, 0), vocabularyOf(terms), nullptr,
                           Rescorer::Config::defaultConfig(), false, BKTree({}), 3);
    EXPECT_EQ(flagOff.findCandidates("database", {}, std::nullopt, 0.5f).size(), 1u);
}

}  // namespace
}  // namespace sonaric

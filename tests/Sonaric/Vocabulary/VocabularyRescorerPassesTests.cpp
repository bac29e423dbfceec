// The rescoring passes through the two entry points: the acoustic comparison and its reasons, the
// string gates of the term-centric passes, the settlement of overlapping proposals, the spotter rescue,
// the word-centric pass over the BK-tree, the evidence of every evaluated proposal, and the calls that
// come back unchanged.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"
#include "tests/Sonaric/Vocabulary/RescorerTestSupport.hpp"
#include "tests/Sonaric/Vocabulary/TokenizerTestSupport.hpp"

namespace sonaric {
namespace {

using Rescorer = VocabularyRescorer;
using Origin = Rescorer::CandidateOrigin;
using Outcome = Rescorer::LegacyApplicationOutcome;
using Range = Rescorer::IndexRange;
using Strings = std::vector<std::string>;
using vocabtest::Scene;

constexpr double frame = 0.125;
const Rescorer::Config noRescue(true, 3, 1, 2.0f, 0.0f, 0.0f, false);
const Rescorer::Config rescue(true, 3, 1, 2.0f, 0.0f, 0.0f, true);

// What an evaluation proposed: the pass, the words and the alias.
using Proposal = std::tuple<Origin, Range, std::optional<std::string>>;

class RescorerPassTest : public vocabtest::FolderTest {
protected:
    void SetUp() override {
        FolderTest::SetUp();
        writeTokenizer(vocabtest::letterTokenizerJson());
        tokenizer = CtcTokenizer::load(directory);
    }

    CustomVocabularyTerm term(const std::string& text, std::optional<Strings> aliases = std::nullopt,
                              std::optional<float> minSimilarity = std::nullopt) const {
        return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, tokenizer->encode(text),
                                    minSimilarity);
    }
    Rescorer rescorer(std::vector<CustomVocabularyTerm> terms, const Rescorer::Config& config = noRescue,
                      bool tree = false, bool withTokenizer = true) const {
        std::optional<BKTree> bkTree;
        if (tree) bkTree.emplace(terms);
        return Rescorer(CtcKeywordSpotter(CtcModels{}, vocabtest::letterBlank),
                        CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3),
                        withTokenizer ? tokenizer : nullptr, config, tree, std::move(bkTree));
    }
    Scene scene() const { return Scene(*tokenizer, frame); }

    static Rescorer::RescoreOutput rescore(const Rescorer& r, const Scene& s, float cbw = 4.5f, double margin = 0.25,
                                           float minSimilarity = 0.5f) {
        return r.ctcTokenRescore(s.transcript, s.tokens, s.logProbs, frame, cbw, margin, minSimilarity);
    }
    static Rescorer::CandidateEvidenceOutput evaluate(const Rescorer& r, const Scene& s, float cbw = 4.5f,
                                                      double margin = 0.25, float minSimilarity = 0.5f) {
        return r.ctcTokenEvaluateCandidates(s.transcript, s.tokens, s.logProbs, frame, cbw, margin, minSimilarity);
    }
    static std::vector<Proposal> proposals(const Rescorer::CandidateEvidenceOutput& evidence) {
        std::vector<Proposal> result;
        for (const auto& c : evidence.candidates) result.emplace_back(c.origin, c.wordRange, c.matchedAlias);
        return result;
    }

    std::shared_ptr<const CtcTokenizer> tokenizer;
};

// ----- The comparison -----

TEST_F(RescorerPassTest, ReplacesAMisheardWordAndRejoinsTheTimedWords) {
    auto s = scene();
    s.word("we", "we").word("load", "load").word("Dayta", "data");
    const auto r = rescorer({term("data")});
    const auto output = r.ctcTokenRescore("We  load dayta!!", s.tokens, s.logProbs, frame, 4.5f, 0.0, 0.5f);
    EXPECT_EQ(output.text(), "we load Data");  // from the timed words, the capital carried over
    ASSERT_EQ(output.replacements().size(), 1u);
    const auto& replacement = output.replacements()[0];
    EXPECT_EQ(replacement.originalWord, "Dayta");
    EXPECT_EQ(replacement.replacementWord, "Data");
    EXPECT_TRUE(replacement.shouldReplace);
    // "data" is heard exactly (0 per token, boosted by 4.5 x 1.1245 for 4 tokens); "dayta" needs three
    // of its five pieces where they were not heard (-20 each).
    EXPECT_EQ(replacement.reason, "CTC-vs-CTC: 'data'=5.06 > 'Dayta'=-12.00");
    EXPECT_NEAR(replacement.originalScore, -12.0f, 1e-5);
    EXPECT_NEAR(*replacement.replacementScore, 4.5f * (1.0f + 0.3f * std::log2(4.0f / 3.0f)), 1e-5);
    EXPECT_TRUE(output.wasModified());
    EXPECT_TRUE(output.detectedTerms.empty());

    // Nothing to replace: the text still comes back re-joined from the timed words.
    const auto untouched =
        rescorer({term("quasar")}).ctcTokenRescore("We  load dayta!!", s.tokens, s.logProbs, frame, 4.5f, 0.0, 0.5f);
    EXPECT_EQ(untouched.text(), "we load Dayta");
    EXPECT_FALSE(untouched.wasModified());
}

TEST_F(RescorerPassTest, AnEqualScoreKeepsTheWord) {
    auto s = scene();
    s.word("nvidia", "nvidia");
    // The term's ids are the word's own, and no boost: both score the same.
    auto t = term("envidia");
    t.ctcTokenIds = tokenizer->encode("nvidia");
    const auto evidence = evaluate(rescorer({t}), s, 0.0f, 0.0);
    ASSERT_EQ(evidence.candidates.size(), 1u);
    EXPECT_EQ(evidence.candidates[0].reason, "CTC-vs-CTC: 'envidia'=0.00 <= 'nvidia'=0.00");
    EXPECT_FALSE(evidence.candidates[0].comparisonPassed);
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, Outcome::rejectedByComparison);
    EXPECT_EQ(rescore(rescorer({t}), s, 0.0f, 0.0).text(), "nvidia");
}

TEST_F(RescorerPassTest, AWordAtTheVeryStartIsScoredFromFrameZero) {
    auto s = scene();
    s.word("dayta", "data").word("is", "is");
    // A margin wider than the word's start: the window starts at frame 0, not before.
    const auto output = rescore(rescorer({term("data")}), s, 4.5f, 2.0);
    EXPECT_EQ(output.text(), "data is");
}

TEST_F(RescorerPassTest, WithoutATokenizerNothingIsCompared) {
    auto s = scene();
    s.word("dayta", "data");
    const auto evidence = evaluate(rescorer({term("data")}, noRescue, false, false), s);
    ASSERT_EQ(evidence.candidates.size(), 1u);
    const auto& c = evidence.candidates[0];
    EXPECT_EQ(c.reason, "No tokenizer available");
    EXPECT_FALSE(c.comparisonPassed);
    EXPECT_EQ(c.legacyOutcome, Outcome::unavailableEvidence);
    EXPECT_EQ(c.rawVocabularyCTCScore, 0.0f);
    EXPECT_EQ(c.rawOriginalCTCScore, std::nullopt);
    EXPECT_EQ(c.effectiveBoost, std::nullopt);
    EXPECT_EQ(rescore(rescorer({term("data")}, noRescue, false, false), s).text(), "dayta");
}

TEST_F(RescorerPassTest, CallsThatCannotBeFramedComeBackUnchanged) {
    auto s = scene();
    s.word("dayta", "data");
    const auto r = rescorer({term("data")});
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Frame durations that are not positive and finite, a margin or times that give no frame index.
    const struct {
        double frameDuration;
        double margin;
        double wordEnd;
    } cases[] = {{0.0, 0.25, 0.625}, {-0.125, 0.25, 0.625}, {nan, 0.25, 0.625},
                 {inf, 0.25, 0.625}, {0.125, nan, 0.625},   {0.125, 1e300, 0.625},
                 {0.125, 0.25, nan}, {0.125, 0.25, inf},    {1e-300, 0.25, 0.625}};
    for (const auto& c : cases) {
        auto tokens = s.tokens;
        tokens.back().endTime = c.wordEnd;
        const auto output = r.ctcTokenRescore("the dayta.", tokens, s.logProbs, c.frameDuration, 4.5f, c.margin, 0.5f);
        EXPECT_EQ(output.text(), "the dayta.") << c.frameDuration << " " << c.margin << " " << c.wordEnd;
        EXPECT_FALSE(output.wasModified());
        const auto evidence =
            r.ctcTokenEvaluateCandidates("the dayta.", tokens, s.logProbs, c.frameDuration, 4.5f, c.margin, 0.5f);
        EXPECT_TRUE(evidence.candidates.empty());
        EXPECT_EQ(evidence.baseWords, Strings{"dayta"});
    }
    // No words or no frames.
    EXPECT_EQ(r.ctcTokenRescore("as is", {}, s.logProbs, frame, 4.5f, 0.25, 0.5f).text(), "as is");
    EXPECT_EQ(r.ctcTokenRescore("as is", s.tokens, {}, frame, 4.5f, 0.25, 0.5f).text(), "as is");
}

// ----- Gates of the term-centric passes -----

TEST_F(RescorerPassTest, SingleWordGatesAndGluing) {
    const struct {
        std::vector<CustomVocabularyTerm> terms;
        Strings words;
        std::vector<Proposal> expected;
    } cases[] = {
        // A four-letter word much shorter than the term needs 0.8 (it has 0.5).
        {{term("datums")}, {"data"}, {}},
        // Five letters are not short: 0.56 passes 0.5.
        {{term("databases")}, {"datab"}, {{Origin::termCentricSingleWord, {0, 1}, std::nullopt}}},
        // A length ratio of exactly 0.75 keeps the plain threshold.
        {{term("daty")}, {"dat"}, {{Origin::termCentricSingleWord, {0, 1}, std::nullopt}}},
        // A stopword alone is never replaced.
        {{term("thee")}, {"the"}, {}},
        // A term of three characters never glues ("on" alone is a stopword).
        {{term("kon")}, {"k", "on"}, {}},
        // Seven characters glue two words, never three.
        {{term("tensors")},
         {"ten", "sor", "s"},
         {{Origin::termCentricSingleWord, {0, 2}, std::nullopt},
          {Origin::termCentricSingleWord, {1, 3}, std::nullopt}}},
        // Eight characters glue three.
        {{term("datagram")}, {"data", "gra", "m"}, {{Origin::termCentricSingleWord, {0, 3}, std::nullopt}}},
        // The next word is the term already: no gluing, the word is proposed alone.
        {{term("tensors")}, {"tensor", "tensors"}, {{Origin::termCentricSingleWord, {0, 1}, std::nullopt}}},
        // A glued span with a stopword needs 0.85 ("ten so" glues to 0.71, "so rs" to 0.57).
        {{term("tensors")}, {"ten", "so", "rs"}, {}},
        // A word that is another term's form belongs to that term.
        {{term("kubernetes"), term("kuber")}, {"kuber"}, {}},
        {{term("kubernetes")}, {"kuber"}, {{Origin::termCentricSingleWord, {0, 1}, std::nullopt}}},
        // An alias of the term matches exactly and is proposed for the canonical text.
        {{term("kubernetes", Strings{"kube"})}, {"kube"}, {{Origin::termCentricSingleWord, {0, 1}, "kube"}}},
        // So does an alias given on another entry of the same text.
        {{term("kubernetes"), term("Kubernetes", Strings{"kube"})},
         {"kube"},
         {{Origin::termCentricSingleWord, {0, 1}, "kube"}, {Origin::termCentricSingleWord, {0, 1}, "kube"}}},
        // Terms shorter than the vocabulary's minimum length are left out.
        {{term("ox")}, {"ax"}, {}},
    };
    for (const auto& c : cases) {
        auto s = scene();
        for (const auto& w : c.words) s.word(w);
        EXPECT_EQ(proposals(evaluate(rescorer(c.terms), s)), c.expected) << s.transcript;
    }
}

TEST_F(RescorerPassTest, ARaisedSpanThresholdIsLogged) {
    AppLogger::setMirrorsToConsole(false);
    platform::logging::CaptureSink log;
    auto s = scene();
    s.word("ten").word("so").word("rs");
    evaluate(rescorer({term("tensors")}), s);
    Strings lines;
    for (const auto& record : log.records())
        if (record.category == "VocabularyRescorer") lines.push_back(record.message);
    EXPECT_EQ(lines, (Strings{"Span 'ten so' contains a stopword; similarity threshold raised to 0.85",
                              "Span 'so rs' contains a stopword; similarity threshold raised to 0.85"}));
}

TEST_F(RescorerPassTest, MultiWordTermsAndTheirSpans) {
    const struct {
        std::vector<CustomVocabularyTerm> terms;
        Strings words;
        std::vector<Proposal> expected;
    } cases[] = {
        // Spans up to one word longer than the form are compared ("knew york city" is 0.57 like it).
        {{term("new york")},
         {"knew", "york", "city"},
         {{Origin::termCentricMultiWord, {0, 2}, std::nullopt}, {Origin::termCentricMultiWord, {0, 3}, std::nullopt}}},
        // Spans are compared in their matching form: case and punctuation go.
        {{term("new york")}, {"New,", "Yorkk!"}, {{Origin::termCentricMultiWord, {0, 2}, std::nullopt}}},
        {{term("new york")}, {"NEW", "YORK."}, {}},
        // Already the term: nothing.
        {{term("new york")}, {"new", "york"}, {}},
        // A multi-word term against one word: only its single-word aliases can act.
        {{term("new york", Strings{"manhattan"})},
         {"manhatan"},
         {{Origin::termCentricSingleWord, {0, 1}, "manhattan"}}},
        // Forms of four words are reached by spans of four.
        {{term("one two three four", Strings{"unoduo"})},
         {"unodua"},
         {{Origin::termCentricSingleWord, {0, 1}, "unoduo"}}},
        // A term whose only multi-word form has six words is left out, aliases and all.
        {{term("one two three four five six", Strings{"unoduo"})}, {"unodua"}, {}},
    };
    for (const auto& c : cases) {
        auto s = scene();
        for (const auto& w : c.words) s.word(w);
        EXPECT_EQ(proposals(evaluate(rescorer(c.terms), s)), c.expected) << s.transcript;
    }

    // The span gives way to the one term, and its second word disappears with its space.
    auto s = scene();
    s.word("knew", "new").word("york", "york").word("city", "city");
    EXPECT_EQ(rescore(rescorer({term("new york")}), s).text(), "new york city");
}

// ----- Settling overlapping proposals -----

TEST_F(RescorerPassTest, OverlappingProposalsAreSettledByBucketSpanAndSimilarity) {
    const struct {
        std::vector<CustomVocabularyTerm> terms;
        Strings words;
        std::string text;
        std::vector<Outcome> outcomes;  // per evidence record
    } cases[] = {
        // A higher 0.05 bucket wins over a shorter span: 0.93 (glued) against 0.86.
        {{term("quantex"), term("quantelmechanic")},
         {"quantel", "mechanix"},
         "quantelmechanic",
         {Outcome::supersededByOverlap, Outcome::applied}},
        // In one bucket the shorter span wins, though the glued match is closer (0.857 against 0.867).
        {{term("quantex"), term("quantalmechanic")},
         {"quantel", "mechanix"},
         "quantex mechanix",
         {Outcome::applied, Outcome::supersededByOverlap}},
        // In one bucket and span the higher similarity wins (0.909 against 0.917), whatever the order.
        {{term("mechanicalz"), term("mechanicalsx")},
         {"mechanicals"},
         "mechanicalsx",
         {Outcome::supersededByOverlap, Outcome::applied}},
    };
    for (const auto& c : cases) {
        auto s = scene();
        for (const auto& w : c.words) s.word(w, w);
        const auto r = rescorer(c.terms);
        // A weight this large lets every comparison pass: only the settlement decides.
        const auto output = rescore(r, s, 100.0f);
        EXPECT_EQ(output.text(), c.text);
        EXPECT_EQ(output.replacements().size(), 1u);
        std::vector<Outcome> outcomes;
        for (const auto& record : evaluate(r, s, 100.0f).candidates) {
            EXPECT_TRUE(record.comparisonPassed);
            outcomes.push_back(record.legacyOutcome);
        }
        EXPECT_EQ(outcomes, c.outcomes) << c.text;
    }
}

TEST_F(RescorerPassTest, EvidenceHoldsOneRecordPerEvaluatedProposal) {
    auto s = scene();
    s.word("the", "the").word("dayta", "data").word("base", "base").word("nvidia", "nvidia");
    const auto r = rescorer({term("data"), term("database"), term("envidia")});
    // A weight of 1: the missing "e" of envidia (-20 / 7 per token) is not made up for.
    const auto evidence =
        r.ctcTokenEvaluateCandidates("The dayta base, nvidia.", s.tokens, s.logProbs, frame, 1.0f, 0.25, 0.5f);
    EXPECT_EQ(evidence.baseText, "The dayta base, nvidia.");
    EXPECT_EQ(evidence.baseWords, (Strings{"the", "dayta", "base", "nvidia"}));
    // "dayta" for data, "dayta base" for database, "base nvidia" (glued, 0.7) and "nvidia" for envidia.
    ASSERT_EQ(evidence.candidates.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(evidence.candidates[k].candidateID, static_cast<std::int64_t>(k));
    const auto& data = evidence.candidates[0];
    EXPECT_EQ(data.basePhrase, "dayta");
    EXPECT_EQ(data.canonicalTerm, "data");
    EXPECT_EQ(data.wordRange, (Range{1, 2}));
    EXPECT_EQ(data.tokenRange, (Range{3, 8}));
    EXPECT_EQ(data.baseTextUTF8Range, std::nullopt);  // "The" is not "the": the words cannot be placed
    EXPECT_EQ(data.startTime, 0.5);
    const auto& database = evidence.candidates[1];
    EXPECT_EQ(database.basePhrase, "dayta base");
    EXPECT_EQ(database.origin, Origin::termCentricSingleWord);
    EXPECT_EQ(database.wordRange, (Range{1, 3}));
    EXPECT_EQ(database.legacyOutcome, Outcome::applied);  // 0.89 (glued) is the higher bucket
    EXPECT_EQ(data.legacyOutcome, Outcome::supersededByOverlap);
    EXPECT_EQ(evidence.candidates[2].basePhrase, "base nvidia");
    EXPECT_EQ(evidence.candidates[2].legacyOutcome, Outcome::rejectedByComparison);
    const auto& nvidia = evidence.candidates[3];
    EXPECT_EQ(nvidia.canonicalTerm, "envidia");
    EXPECT_EQ(nvidia.legacyOutcome, Outcome::rejectedByComparison);  // the audio says "nvidia"
    EXPECT_FALSE(nvidia.comparisonPassed);
    ASSERT_TRUE(nvidia.rawOriginalCTCScore);
    EXPECT_EQ(*nvidia.rawOriginalCTCScore, 0.0f);
}

// ----- Spotter rescue -----

// "xyz" is nothing like "kon", so only the rescue can propose it; "kon" is heard at 1.0 to 1.375 s.
class RescueTest : public RescorerPassTest {
protected:
    Scene heardKon() const {
        auto s = scene();
        s.hear("kon", 8).pause(20);
        return s;
    }
    static void addWord(Scene& s, const std::string& text, double start, double end) {
        s.tokens.push_back(TokenTiming{"\u2581" + text, 0, start, end, 1.0f});
        s.transcript += (s.transcript.empty() ? "" : " ") + text;
    }
    std::vector<Range> rescued(const Scene& s, std::vector<CustomVocabularyTerm> terms = {}) const {
        if (terms.empty()) terms.push_back(term("kon"));
        std::vector<Range> ranges;
        for (const auto& c : evaluate(rescorer(std::move(terms), rescue), s).candidates) {
            if (c.origin == Origin::spotterRescue) ranges.push_back(c.wordRange);
        }
        return ranges;
    }
};

TEST_F(RescueTest, DetectionsMapToTheWordsTheyOverlapOrTheNearestOne) {
    const struct {
        std::vector<std::tuple<std::string, double, double>> words;
        std::vector<Range> expected;
    } cases[] = {
        // In a pause: the nearer word's midpoint 0.3 s away maps; 0.6 s does not.
        {{{"xyz", 0.8, 0.975}, {"qqq", 3.0, 3.5}}, {{0, 1}}},
        {{{"xyz", 0.5, 0.675}, {"qqq", 3.0, 3.5}}, {}},
        // Overlapping words 1, 2 and 4 (word 3 ends before the detection): the first run, 1 and 2.
        {{{"qqq", 0.0, 0.3},
          {"xyz", 0.9, 1.1},
          {"zyx", 1.1, 1.2},
          {"qqq", 0.1, 0.2},
          {"xzy", 1.2, 1.3},
          {"yyy", 3.0, 3.2}},
         {{1, 3}}},
        // Five overlapping words are too many.
        {{{"xa", 0.95, 1.05}, {"xb", 1.05, 1.1}, {"xc", 1.1, 1.2}, {"xd", 1.2, 1.3}, {"xe", 1.3, 1.4}}, {}},
        // Two stopwords are skipped; a stopword beside another word is not.
        {{{"of", 0.9, 1.1}, {"the", 1.1, 1.4}}, {}},
        {{{"of", 0.9, 1.1}, {"xyz", 1.1, 1.4}}, {{0, 2}}},
        // A lone stopword is skipped.
        {{{"the", 0.9, 1.4}}, {}},
    };
    for (const auto& c : cases) {
        auto s = heardKon();
        for (const auto& [text, start, end] : c.words) addWord(s, text, start, end);
        EXPECT_EQ(rescued(s), c.expected) << s.transcript;
    }
}

TEST_F(RescueTest, OneProposalPerTermAndWordsAndOnlyForSmallVocabularies) {
    auto twice = heardKon();
    twice.hear("kon", 16);
    addWord(twice, "xyz", 0.9, 2.5);
    EXPECT_EQ(rescued(twice), (std::vector<Range>{{0, 1}}));

    auto s = heardKon();
    addWord(s, "xyz", 0.9, 1.4);
    std::vector<CustomVocabularyTerm> terms{term("kon")};
    for (const char* filler : {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii"})
        terms.push_back(term(filler));
    EXPECT_EQ(rescued(s, terms), (std::vector<Range>{{0, 1}}));  // 10 terms
    terms.push_back(term("jjjj"));
    EXPECT_TRUE(rescued(s, terms).empty());  // 11 terms
    // Disabled by the configuration.
    EXPECT_TRUE(evaluate(rescorer({term("kon")}, noRescue), s).candidates.empty());
}

TEST_F(RescueTest, ARescuedWordIsReplacedWhenTheAudioSaysTheTerm) {
    auto s = heardKon();
    addWord(s, "xyz", 1.0, 1.375);
    const auto output = rescore(rescorer({term("kon")}, rescue), s, 4.5f, 0.0);
    EXPECT_EQ(output.text(), "kon");
    ASSERT_EQ(output.replacements().size(), 1u);
    EXPECT_EQ(output.replacements()[0].originalWord, "xyz");
    // The string floor: a term threshold above the similarity keeps the word.
    EXPECT_EQ(rescore(rescorer({term("kon", std::nullopt, 0.2f)}, rescue), s, 4.5f, 0.0).text(), "xyz");
}

// ----- Word-centric pass -----

TEST_F(RescorerPassTest, WordCentricPassOverTheTree) {
    const struct {
        std::vector<CustomVocabularyTerm> terms;
        Strings words;
        float minSimilarity;
        std::vector<Proposal> expected;
    } cases[] = {
        {{term("thee")}, {"the"}, 0.5f, {}},
        {{term("datums", std::nullopt, 0.0f)}, {"dat"}, 0.5f, {}},  // three letters: 0.8 needed
        {{term("datums", std::nullopt, 0.0f)}, {"datum"}, 0.5f, {{Origin::wordCentric, {0, 1}, std::nullopt}}},
        // Two words with "of": 0.85 needed (0.71); without it 0.55 is enough.
        {{term("of mice")}, {"of", "mse"}, 0.0f, {}},
        {{term("oh mice")}, {"oh", "mse"}, 0.0f, {{Origin::wordCentric, {0, 2}, std::nullopt}}},
        // A term threshold of 0.5 becomes 0.55 for a span: 0.5 fails.
        {{term("oh mices", std::nullopt, 0.5f)}, {"ah", "mzee"}, 0.0f, {}},
        // A span that is another term's form is left alone.
        {{term("oh mice"), term("oh mace")}, {"oh", "mace"}, 0.0f, {}},
    };
    for (const auto& c : cases) {
        auto s = scene();
        for (const auto& w : c.words) s.word(w);
        const auto r = rescorer(c.terms, rescue, true);
        EXPECT_EQ(proposals(evaluate(r, s, 4.5f, 0.25, c.minSimilarity)), c.expected) << s.transcript;
    }

    auto s = scene();
    s.word("the", "the").word("dayta", "data").word("base", "base");
    const auto r = rescorer({term("data"), term("database")}, rescue, true);
    EXPECT_EQ(rescore(r, s).text(), "the database");
    // The same rescorer without its tree runs the term-centric pass.
    const auto linear = rescorer({term("data"), term("database")}, rescue, false);
    EXPECT_EQ(evaluate(linear, s).candidates.front().origin, Origin::termCentricSingleWord);
}

TEST(RescorerStopwords, ListsAreComplete) {
    EXPECT_EQ(VocabularyRescorer::stopwords().size(), 122u);
    EXPECT_EQ(VocabularyRescorer::spanStopwords().size(), 83u);
    for (const char* word : {"go", "thought", "just", "last"}) {
        EXPECT_TRUE(VocabularyRescorer::stopwords().contains(word));
        EXPECT_FALSE(VocabularyRescorer::spanStopwords().contains(word));
    }
    for (const char* word : {"a", "did", "would", "could", "i", "why"})
        EXPECT_TRUE(VocabularyRescorer::spanStopwords().contains(word));
}

}  // namespace
}  // namespace sonaric

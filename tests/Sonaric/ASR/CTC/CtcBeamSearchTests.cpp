// Prefix beam search: logAddExp, the empty and pruned-away cases, repeats across blanks, the blank id
// outside the rows, word scoring with an ARPA model (at the next marker, at the end, marker-only
// pieces), the tensor overload through strides, the inputs refused, and a property test against the
// exhaustive sum over all alignments.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "Sonaric/ASR/CTC/CtcBeamSearch.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using namespace sonaric;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Rows = std::vector<std::vector<float>>;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float low = -30.0f;

// 0 blank, then pieces of words; 6 has no vocabulary entry.
const TokenVocabulary vocabulary{{0, "<b>"}, {1, "\u2581the"}, {2, "\u2581cat"},
                                 {3, "s"},   {4, "\u2581"},    {5, "\u2581a"}};

// One row per frame over seven ids: the named id holds 0, the others `low`.
Rows framesOf(const std::vector<int>& best) {
    Rows rows;
    for (const int id : best) {
        std::vector<float> row(7, low);
        row[static_cast<std::size_t>(id)] = 0.0f;
        rows.push_back(row);
    }
    return rows;
}

std::string search(const Rows& rows, const ARPALanguageModel* lm = nullptr, std::int64_t beams = 4,
                   std::int64_t candidates = 7, std::int64_t blankId = 0, float alpha = 1, float beta = 0) {
    return ctcBeamSearch(rows, vocabulary, lm, beams, alpha, beta, blankId, candidates);
}

TEST(LogAddExpTest, FollowsTheDefinition) {
    EXPECT_EQ(logAddExp(-inf, 3.0f), 3.0f);
    EXPECT_EQ(logAddExp(3.0f, -inf), 3.0f);
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
    EXPECT_FLOAT_EQ(logAddExp(0.0f, 0.0f), std::log(2.0f));
    EXPECT_FLOAT_EQ(logAddExp(-1.0f, -3.0f), -1.0f + std::log(1.0f + std::exp(-2.0f)));
    EXPECT_EQ(logAddExp(-1.0f, -3.0f), logAddExp(-3.0f, -1.0f));
}

TEST(CtcBeamSearchTest, EmptyInputsAndNothingToSearchGiveEmptyText) {
    EXPECT_EQ(search({}), "");
    EXPECT_EQ(search({{}, {0.0f}}), "");
    EXPECT_EQ(search(framesOf({1, 2}), nullptr, /*beams*/ 0), "");
    EXPECT_EQ(search(framesOf({1, 2}), nullptr, 4, /*candidates*/ 0), "");
    EXPECT_TRUE(ctcBeamSearchBeams(framesOf({1}), vocabulary, nullptr, 0, 1, 0, 0, 3).empty());
}

TEST(CtcBeamSearchTest, CollapsesRepeatsButNotAcrossABlank) {
    const struct {
        std::vector<int> frames;
        std::string text;
    } cases[] = {
        {{5, 5}, "a"},   {{5, 0, 5}, "a a"}, {{1, 0, 0, 2, 2, 3}, "the cats"},
        {{6, 1}, "the"},  // a token without a piece adds nothing to the text
        {{0, 0}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(search(framesOf(c.frames)), c.text);
    // The prefix keeps both a's and the unnamed token.
    const auto beams = ctcBeamSearchBeams(framesOf({5, 0, 5}), vocabulary, nullptr, 1, 1, 0, 0, 7);
    ASSERT_EQ(beams.size(), 1u);
    EXPECT_EQ(beams[0].prefix, (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(ctcBeamSearchBeams(framesOf({6, 1}), vocabulary, nullptr, 1, 1, 0, 0, 7)[0].prefix,
              (std::vector<std::int64_t>{6, 1}));
}

TEST(CtcBeamSearchTest, BlankIdOutsideTheRowsMakesEveryIdACandidate) {
    // Blank -1: no blank probability, so id 0 is a token too and repeats can never be split.
    const TokenVocabulary digits{{0, "0"}, {1, "1"}};
    const Rows rows = {{0.0f, low}, {0.0f, low}, {low, 0.0f}};
    EXPECT_EQ(ctcBeamSearch(rows, digits, nullptr, 4, 1, 0, -1, 2), "01");
    EXPECT_EQ(ctcBeamSearch(rows, digits, nullptr, 4, 1, 0, 7, 2), "01");
    const auto beams = ctcBeamSearchBeams(rows, digits, nullptr, 8, 1, 0, -1, 2);
    for (const auto& beam : beams) EXPECT_EQ(beam.pBlank, -inf);
}

TEST(CtcBeamSearchTest, WithoutAModelTheBonusHasNoEffect) {
    // Acoustics favour "a" slightly over "the".
    Rows rows = framesOf({1, 2});
    rows[0][5] = -0.1f;
    rows[0][1] = -0.2f;
    rows[0][0] = low;
    for (const float beta : {0.0f, 5.0f, -5.0f}) EXPECT_EQ(search(rows, nullptr, 4, 7, 0, 1, beta), "a cat");
    const auto beams = ctcBeamSearchBeams(rows, vocabulary, nullptr, 4, 1, 9, 0, 7);
    for (const auto& beam : beams) {
        EXPECT_EQ(beam.lmScore, 0.0f);
        EXPECT_TRUE(beam.wordPieces.empty());
        EXPECT_FALSE(beam.prevWord);
    }
}

class CtcBeamSearchLmTest : public ::testing::Test {
protected:
    CtcBeamSearchLmTest() {
        lm.unigrams = {{"the", {-1.0f, -0.5f}}, {"a", {-8.0f, -0.25f}}, {"cat", {-3.0f, 0}}, {"cats", {-4.0f, 0}}};
        lm.bigrams = {{"the", {{"cat", {-0.75f, 0}}}}};
    }
    // The single surviving beam of a one-path search.
    CtcBeam only(const std::vector<int>& frames, float alpha, float beta) {
        const auto beams = ctcBeamSearchBeams(framesOf(frames), vocabulary, &lm, 1, alpha, beta, 0, 1);
        EXPECT_EQ(beams.size(), 1u);
        return beams.at(0);
    }
    ARPALanguageModel lm;
};

TEST_F(CtcBeamSearchLmTest, TheModelOverridesACloseAcousticChoice) {
    Rows rows = framesOf({1, 2});
    rows[0][5] = -0.1f;
    rows[0][1] = -0.2f;
    EXPECT_EQ(search(rows, nullptr), "a cat");
    EXPECT_EQ(search(rows, &lm), "the cat");
    EXPECT_EQ(search(rows, &lm, 4, 7, 0, /*alpha*/ 0), "a cat");
}

TEST_F(CtcBeamSearchLmTest, WordsAreScoredAtTheNextMarkerAndAtTheEnd) {
    const float alpha = 0.5f;
    const float beta = 2.0f;
    // A single word: scored at the end with no previous word; pieces and previous word unchanged.
    const auto one = only({1}, alpha, beta);
    EXPECT_EQ(one.lmScore, beta + alpha * lm.score("the", std::nullopt));
    EXPECT_EQ(one.wordPieces, std::vector<std::string>{"the"});
    EXPECT_FALSE(one.prevWord);

    // "the" closed by "▁cat" (no previous word), then "cats" at the end with the back-off of "the".
    const auto two = only({1, 2, 3}, alpha, beta);
    const float first = beta + alpha * lm.score("the", std::nullopt);
    EXPECT_EQ(two.lmScore, first + (beta + alpha * lm.score("cats", std::string("the"))));
    EXPECT_EQ(two.prevWord, std::optional<std::string>("the"));
    EXPECT_EQ(two.wordPieces, (std::vector<std::string>{"cat", "s"}));

    // A marker-only piece closes "the" and starts an empty word, which the next marker skips.
    const auto marker = only({1, 4, 0, 2}, alpha, beta);
    EXPECT_EQ(marker.lmScore, first + (beta + alpha * lm.score("cat", std::string("the"))));
    EXPECT_EQ(search(framesOf({1, 4, 0, 2}), &lm), "the  cat");

    // An empty pending word at the end is not scored.
    EXPECT_EQ(only({1, 4}, alpha, beta).lmScore, first);
}

// The model's contribution along a prefix, worked out from its pieces alone: a piece beginning with
// "▁" closes the pending word (scored after the previous word) and starts a new one; any other piece
// continues it; the word pending at the end is scored too.
float referenceLmScore(const std::vector<std::int64_t>& prefix, const ARPALanguageModel& lm, float alpha, float beta) {
    const std::string marker = "\u2581";
    float score = 0;
    std::string pending;
    std::optional<std::string> previous;
    for (const std::int64_t id : prefix) {
        const auto entry = vocabulary.find(id);
        const std::string piece = entry == vocabulary.end() ? "" : entry->second;
        if (piece.starts_with(marker)) {
            if (!pending.empty()) {
                score += beta + alpha * lm.score(pending, previous);
                previous = pending;
            }
            pending = piece.substr(marker.size());
        } else {
            pending += piece;
        }
    }
    if (!pending.empty()) score += beta + alpha * lm.score(pending, previous);
    return score;
}

TEST_F(CtcBeamSearchLmTest, OnlyPiecesThatStartAWordAddAScoreAsTheyExtendAPrefix) {
    const float alpha = 0.5f;
    const float beta = 1.5f;
    // "▁the" then "s" or "▁cat" nearly equally likely: "thes" is one word, scored once at the end.
    Rows rows = framesOf({1, 3});
    rows[1][2] = -0.05f;
    rows[1][3] = -0.05f;
    const auto beams = ctcBeamSearchBeams(rows, vocabulary, &lm, 16, alpha, beta, 0, 7);
    bool sawThes = false;
    for (const auto& beam : beams) {
        if (beam.prefix == std::vector<std::int64_t>{1, 3}) {
            sawThes = true;
            EXPECT_FLOAT_EQ(beam.lmScore, beta + alpha * lm.score("thes", std::nullopt));
        }
        if (beam.prefix == std::vector<std::int64_t>{1, 2}) {
            EXPECT_FLOAT_EQ(beam.lmScore, beta + alpha * lm.score("the", std::nullopt) +
                                              (beta + alpha * lm.score("cat", std::string("the"))));
        }
    }
    EXPECT_TRUE(sawThes);

    // Random frames over the whole vocabulary: every surviving beam's score is its prefix's.
    std::uint32_t state = 7;
    const auto uniform = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int trial = 0; trial < 40; ++trial) {
        Rows random(5, std::vector<float>(7));
        for (auto& row : random)
            for (auto& value : row) value = -4.0f * uniform();
        for (const auto& beam : ctcBeamSearchBeams(random, vocabulary, &lm, 6, alpha, beta, 0, 7))
            EXPECT_FLOAT_EQ(beam.lmScore, referenceLmScore(beam.prefix, lm, alpha, beta)) << trial;
    }
}

TEST(CtcBeamSearchTest, OfBeamsWithEqualTotalsTheFirstIsChosen) {
    // "▁cat" (2) and "▁a" (5) equally likely in the only frame: their beams tie, and the earlier one
    // in the search's order (candidates of equal value in ascending id order) gives the text.
    Rows rows{std::vector<float>(7, low)};
    rows[0][2] = std::log(0.5f);
    rows[0][5] = std::log(0.5f);
    const auto beams = ctcBeamSearchBeams(rows, vocabulary, nullptr, 4, 1, 0, 0, 7);
    ASSERT_GE(beams.size(), 2u);
    EXPECT_EQ(beams[0].total(), beams[1].total());
    EXPECT_EQ(beams[0].prefix, std::vector<std::int64_t>{2});
    EXPECT_EQ(search(rows), "cat");
    // With "▁the" (1) and "▁a" tied instead, "▁the" comes first.
    std::swap(rows[0][2], rows[0][1]);
    EXPECT_EQ(search(rows), "the");
}

TEST(CtcBeamSearchTensorTest, ReadsThroughStridesLikeTheRows) {
    Rows rows = framesOf({1, 0, 2, 2, 3});
    rows[2][5] = -0.5f;
    std::vector<float> storage(5 * 16, 1000.0f);  // frames of 7 values two apart, padded to 16
    for (std::size_t t = 0; t < 5; ++t)
        for (std::size_t v = 0; v < 7; ++v) storage[t * 16 + v * 2] = rows[t][v];
    MLMultiArray strided(storage.data(), {1, 5, 7}, MLMultiArrayDataType::Float32, {1000, 16, 2});
    EXPECT_EQ(ctcBeamSearch(strided, vocabulary, nullptr, 4, 1, 0, 0, 7), search(rows));
    EXPECT_EQ(ctcBeamSearch(strided, vocabulary, nullptr, 4, 1, 0, 0, 7), "the cats");
    EXPECT_EQ(ctcBeamSearch(*coreml::testing::floatArray({1, 0, 7}, {}), vocabulary, nullptr, 4, 1, 0, 0, 7), "");
    EXPECT_EQ(ctcBeamSearch(*coreml::testing::floatArray({0, 2, 7}, {}), vocabulary, nullptr, 4, 1, 0, 0, 7), "");
}

TEST(CtcBeamSearchTensorTest, RefusesInputsThatWouldBeReadOutOfBounds) {
    auto expectRefused = [](auto&& call) {
        try {
            call();
            FAIL() << "accepted";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
        }
    };
    expectRefused([] { search({{0.0f, 1.0f, 2.0f}, {0.0f, 1.0f}}); });
    expectRefused([] { search(framesOf({1}), nullptr, -1); });
    expectRefused([] { search(framesOf({1}), nullptr, 4, -1); });
    const auto flat = coreml::testing::floatArray({2, 3}, {0, 1, 2, 3, 4, 5});
    const auto ints = coreml::testing::int32Array({1, 2, 3}, {0, 1, 2, 3, 4, 5});
    expectRefused([&] { ctcBeamSearch(*flat, vocabulary, nullptr, 4, 1, 0, 0, 3); });
    expectRefused([&] { ctcBeamSearch(*ints, vocabulary, nullptr, 4, 1, 0, 0, 3); });
}

// Without a model and with no pruning, each surviving beam's acoustic total is the log of the sum,
// over all alignments that collapse to its prefix, of their probabilities.
TEST(CtcBeamSearchPropertyTest, AcousticTotalsEqualTheSumOverAllAlignments) {
    const int V = 3;
    for (const int T : {1, 2, 3, 5}) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            Rows rows(static_cast<std::size_t>(T), std::vector<float>(V));
            unsigned state = seed * 2654435761u + static_cast<unsigned>(T);
            for (auto& row : rows) {
                double sum = 0;
                std::vector<double> p(V);
                for (auto& x : p) {
                    state = state * 1664525u + 1013904223u;
                    x = 0.05 + (state >> 8) / double(1u << 24);
                    sum += x;
                }
                for (int v = 0; v < V; ++v) row[static_cast<std::size_t>(v)] = static_cast<float>(std::log(p[v] / sum));
            }
            std::map<std::vector<std::int64_t>, double> expected;
            int alignments = 1;
            for (int t = 0; t < T; ++t) alignments *= V;
            for (int a = 0; a < alignments; ++a) {
                std::vector<std::int64_t> prefix;
                double logP = 0;
                std::int64_t previous = -1;
                int code = a;
                for (int t = 0; t < T; ++t) {
                    const int id = code % V;
                    code /= V;
                    logP += rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(id)];
                    if (id != 0 && id != previous) prefix.push_back(id);
                    previous = id;
                }
                expected[prefix] += std::exp(logP);
            }
            const auto beams = ctcBeamSearchBeams(rows, {}, nullptr, 10000, 1, 0, 0, V);
            // A repeat extended from a beam without a blank-ending part is kept with probability 0.
            std::size_t possible = 0;
            for (const auto& beam : beams) {
                if (beam.totalAcoustic() == -inf) {
                    EXPECT_FALSE(expected.contains(beam.prefix));
                    continue;
                }
                ++possible;
                ASSERT_TRUE(expected.contains(beam.prefix));
                EXPECT_NEAR(beam.totalAcoustic(), std::log(expected[beam.prefix]), 1e-4) << "T " << T;
            }
            EXPECT_EQ(possible, expected.size()) << "T " << T;
        }
    }
}

}  // namespace

// Greedy CTC decoding over rows and tensors, the frame argmax and the assembly of ids into text:
// collapsing across blanks and empty rows, ties and NaN, the marker and trim rules, strides, half
// precision, and the tensors the public functions refuse.

#include <gtest/gtest.h>

#include <random>

#include <cmath>
#include <limits>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using namespace sonaric;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const TokenVocabulary greedyVocabulary{{0, "<b>"}, {1, "\u2581hello"}, {2, "\u2581world"}, {3, "lo"}, {4, "a"}};

// One row per best id over a vocabulary of five: the best id holds 1, the others 0.
std::vector<std::vector<float>> rowsFor(const std::vector<int>& best) {
    std::vector<std::vector<float>> rows;
    for (const int id : best) {
        if (id < 0) {
            rows.emplace_back();
            continue;
        }
        std::vector<float> row(5, 0.0f);
        row[static_cast<std::size_t>(id)] = 1.0f;
        rows.push_back(row);
    }
    return rows;
}

std::shared_ptr<MLMultiArray> tensorFor(const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return coreml::testing::floatArray({1, static_cast<std::int64_t>(rows.size()), 5}, flat);
}

TEST(CtcGreedyDecodeTest, CollapsesRepeatsButNotAcrossBlanksOrEmptyRows) {
    const struct {
        std::vector<int> best;  // -1 is an empty row
        std::string text;
    } cases[] = {
        {{}, ""},         {{0, 0, 0}, ""},   {{4, 4, 0, 4}, "aa"},
        {{4, 4, 4}, "a"}, {{4, -1, 4}, "a"}, {{1, 1, 3, 0, 2, 2}, "hellolo world"},
        {{-1, -1}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctcGreedyDecode(rowsFor(c.best), greedyVocabulary, 0), c.text);
        std::vector<std::vector<float>> rows;
        for (auto& row : rowsFor(c.best))
            if (!row.empty()) rows.push_back(row);
        // The tensor decoder sees the same frames without the empty rows.
        EXPECT_EQ(ctcGreedyDecode(*tensorFor(rows), greedyVocabulary, 0), c.text);
    }
    // Another blank id: id 0 is a token then, and 4 the blank.
    EXPECT_EQ(ctcGreedyDecode(rowsFor({0, 4, 0}), greedyVocabulary, 4), "<b><b>");
}

TEST(CtcGreedyDecodeTest, TiesGoToTheLowestIdAndNaNNeverWins) {
    const struct {
        std::vector<float> row;
        std::int64_t rowsBest;    // search from id 0's own value
        std::int64_t tensorBest;  // search from −∞
    } cases[] = {
        {{0, 2, 2, 1, 0}, 1, 1},           {{nan, 1, 3, 3, 0}, 0, 2},  // a NaN at id 0 keeps id 0 for rows only
        {{0, nan, 1, nan, 0}, 2, 2},       {{-kInf, -kInf, -kInf, -kInf, -kInf}, 0, 0},
        {{nan, nan, nan, nan, nan}, 0, 0}, {{nan, -kInf, -kInf, -kInf, -kInf}, 0, 0},
        {{-0.0f, 0.0f, -1, -1, -1}, 0, 0}, {{-5, -4, -3, -2, -1}, 4, 4},
    };
    const TokenVocabulary digits{{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(ctcGreedyDecode(std::vector<std::vector<float>>{c.row}, digits, -1), std::to_string(c.rowsBest));
        EXPECT_EQ(ctcGreedyDecode(*tensorFor({c.row}), digits, -1), std::to_string(c.tensorBest));
        EXPECT_EQ(argmaxTokenIds(*tensorFor({c.row}), 1), std::vector<std::int64_t>{c.tensorBest});
        EXPECT_EQ(argmaxTokenIds(*coreml::testing::halfArray({1, 1, 5}, c.row), 1),
                  std::vector<std::int64_t>{c.tensorBest});
    }
}

TEST(CtcGreedyDecodeTest, TheArgmaxMatchesTheOneLoopRuleAtEveryLength) {
    // The rule written as one loop: from −∞, a strictly greater value moves on.
    const auto oneLoop = [](const std::vector<float>& values) {
        std::int64_t best = 0;
        float bestValue = -kInf;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (values[i] > bestValue) {
                bestValue = values[i];
                best = static_cast<std::int64_t>(i);
            }
        return best;
    };
    std::mt19937 random(3);
    const float pool[] = {nan, -kInf, kInf, -0.0f, 0.0f, -1.0f, 1.0f, 2.0f, 2.0f, 7.5f};
    for (const std::size_t length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 100, 16384}) {
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<float> values(length);
            // Few distinct values, so that ties, NaN and signed zeros meet across lanes and in the tail.
            const int spread = 1 + trial % 9;
            for (auto& v : values) v = pool[std::uniform_int_distribution<int>(0, spread)(random)];
            EXPECT_EQ(argmaxFromNegativeInfinity(values.data(), static_cast<std::int64_t>(length)), oneLoop(values))
                << "length " << length << " trial " << trial;
        }
    }
}

TEST(DecodeCtcTokenIdsTest, MarkersBecomeSpacesAndOnlySpacesAndTabsAreTrimmed) {
    const TokenVocabulary pieces{{1, "\u2581hello"}, {2, "\u2581world"},   {3, "lo"},
                                 {4, "\u2581"},      {5, "end\n"},         {6, "\t x"},
                                 {7, "\u3000"},      {8, "\u2581\u2581a"}, {-3, "neg"}};
    const struct {
        std::vector<std::int64_t> ids;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{1, 2}, "hello world"},
        {{1, 3}, "hellolo"},
        {{1, 99, 2}, "hello world"},  // no entry: nothing, no error
        {{1, 5}, "helloend\n"},       // a line break at the end stays
        {{6, 1, 4}, "x hello"},       // tab and space trimmed at the front, marker-space at the end
        {{7, 1, 7}, "hello"},         // U+3000 is a space separator
        {{8, 8}, "a  a"},             // inner runs stay
        {{-3}, "neg"},
        {{4, 4}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, pieces), c.text);
}

TEST(ArgmaxTokenIdsTest, ReadsFramesThroughTheStridesInBothPrecisions) {
    // Frames of 4 values padded to 6, and every value two elements apart: [1, 3, 4] with strides
    // {100, 12, 2} over 40 floats (the unused elements hold a large value that must never win).
    std::vector<float> storage(40, 1000.0f);
    const float frames[3][4] = {{0, 3, 1, 3}, {5, 0, 0, 0}, {-1, -2, -0.5f, -3}};
    for (int t = 0; t < 3; ++t)
        for (int v = 0; v < 4; ++v) storage[static_cast<std::size_t>(t * 12 + v * 2)] = frames[t][v];
    MLMultiArray strided(storage.data(), {1, 3, 4}, MLMultiArrayDataType::Float32, {100, 12, 2});
    EXPECT_EQ(argmaxTokenIds(strided, 3), (std::vector<std::int64_t>{1, 0, 2}));
    EXPECT_EQ(argmaxTokenIds(strided, 2), (std::vector<std::int64_t>{1, 0}));
    EXPECT_TRUE(argmaxTokenIds(strided, 0).empty());

    std::vector<std::uint16_t> halves(storage.size());
    for (std::size_t i = 0; i < storage.size(); ++i) halves[i] = coreml::floatToHalf(storage[i]);
    MLMultiArray half(halves.data(), {1, 3, 4}, MLMultiArrayDataType::Float16, {100, 12, 2});
    EXPECT_EQ(argmaxTokenIds(half, 3), (std::vector<std::int64_t>{1, 0, 2}));

    // Contiguous float16 equals float32, subnormals and infinities included.
    const std::vector<float> values = {6e-8f, 1e-7f, 0, -kInf, kInf, 65504, 1, 2, -6e-8f, 0, -1e-7f, -2e-7f};
    EXPECT_EQ(argmaxTokenIds(*coreml::testing::halfArray({1, 3, 4}, values), 3),
              argmaxTokenIds(*coreml::testing::floatArray({1, 3, 4}, values), 3));

    // The greedy decoder honours the strides too.
    const TokenVocabulary digits{{0, "0"}, {1, "1"}, {2, "2"}};
    EXPECT_EQ(ctcGreedyDecode(strided, digits, -1), "102");

    // V = 0: every frame yields id 0.
    const auto empty = coreml::testing::floatArray({1, 2, 0}, {});
    EXPECT_EQ(argmaxTokenIds(*empty, 2), (std::vector<std::int64_t>{0, 0}));
    EXPECT_EQ(ctcGreedyDecode(*empty, digits, -1), "0");
}

TEST(ArgmaxTokenIdsTest, RefusesTensorsOutsideTheContract) {
    auto expectRefused = [](auto&& call) {
        try {
            call();
            FAIL() << "accepted";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
        }
    };
    const auto flat = coreml::testing::floatArray({2, 3}, {0, 1, 2, 3, 4, 5});
    const auto ints = coreml::testing::int32Array({1, 2, 3}, {0, 1, 2, 3, 4, 5});
    const auto good = coreml::testing::floatArray({1, 2, 3}, {0, 1, 2, 3, 4, 5});
    const auto half = coreml::testing::halfArray({1, 2, 3}, {0, 1, 2, 3, 4, 5});
    expectRefused([&] { argmaxTokenIds(*flat, 1); });
    expectRefused([&] { argmaxTokenIds(*ints, 1); });
    expectRefused([&] { argmaxTokenIds(*good, 3); });
    expectRefused([&] { argmaxTokenIds(*good, -1); });
    expectRefused([&] { ctcGreedyDecode(*flat, greedyVocabulary, 0); });
    expectRefused([&] { ctcGreedyDecode(*half, greedyVocabulary, 0); });
    try {
        argmaxTokenIds(*flat, 1);
    } catch (const ASRError& e) {
        EXPECT_NE(std::string(e.what()).find("argmaxTokenIds"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Float32 2 × 3"), std::string::npos) << e.what();
    }
}

}  // namespace

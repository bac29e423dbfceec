// The executor's compute layer: vector math against the standard library, the few-row product
// kernels and the prepared weights against a double-precision product, the general products of both
// libraries, and the work sharing (also on callers' shares of the threads).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/PanelProduct.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Settings.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/ExecutorThreads.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"

namespace coreml::compute {
namespace {

std::vector<float> randomFloats(std::size_t n, float scale, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = uniform(random);
    return v;
}

double relativeError(double actual, double expected) {
    return std::fabs(actual - expected) / std::max(std::fabs(expected), 1e-30);
}

// Kernels hand an empty value's memory to memcpy and memset, for which a null pointer is undefined
// even for no bytes: a program whose values are all empty plans an arena of none.
TEST(WorkingMemory, BuffersAndScratchNeverHandOutNullAndKeepWhatFits) {
    compute::Buffer buffer;
    void* none = buffer.reserve(0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(none) % 64, 0u);
    EXPECT_EQ(buffer.reserve(0), none);  // kept, not made again
    void* grown = buffer.reserve(1000);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(buffer.capacity(), 1000u);
    EXPECT_EQ(buffer.reserve(10), grown);
    std::memset(grown, 1, 1000);  // all of it is ours

    compute::Scratch scratch;
    EXPECT_NE(scratch.allocate(0), nullptr);
    EXPECT_NE(scratch.allocate(0), scratch.allocate(0));  // each request takes a line of its own
}

// Sizes and counts from the environment (the cache's bound, the memory limit, loop iterations): a
// positive whole number with an optional K, M or G; anything else is no setting, so that a mistyped
// one leaves the default rather than lifting the bound.
TEST(Settings, SizesAreWholeNumbersWithAnOptionalSuffixAndAnythingElseIsNoSetting) {
    const char* const name = "SONARIC_TEST_SIZE_SETTING";
    const struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"4096", 4096},
        {"1", 1},
        {"3k", 3ull << 10},
        {"4K", 4ull << 10},
        {"5m", 5ull << 20},
        {"6M", 6ull << 20},
        {"7g", 7ull << 30},
        {"8G", 8ull << 30},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"17179869183G", 17179869183ull << 30},  // the largest number of G that fits
        {"17179869184G", std::nullopt},          // one more does not
        {"18446744073709551616", std::nullopt},  // past 64 bits
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0K", std::nullopt},
        {"-1", std::nullopt},
        {" -1", std::nullopt},  // strtoull skips the space and wraps the sign around
        {"-0", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"K", std::nullopt},
        {"4KB", std::nullopt},
        {"4T", std::nullopt},
        {"1.5G", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? "\"" + *c.text + "\"" : std::string("unset"));
        const ScopedEnvironment setting(name, c.text);
        EXPECT_EQ(sizeSetting(name), c.value);
    }
}

TEST(VectorMath, MatchesTheStandardFunctionsAcrossTheRange) {
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.0137f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-8f, -1e-8f, 0.549f, 0.551f, 88.7f, -87.3f, 88.72f, -87.34f}) x.push_back(v);
    std::vector<float> e(x.size()), s(x.size()), t(x.size());
    vectorExp(x.data(), e.data(), static_cast<std::int64_t>(x.size()));
    vectorSigmoid(x.data(), s.data(), static_cast<std::int64_t>(x.size()));
    vectorTanh(x.data(), t.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double xd = x[i];
        const double ee = std::exp(xd);
        if (ee > std::numeric_limits<float>::max()) {
            EXPECT_TRUE(std::isinf(e[i])) << x[i];
        } else if (ee >= std::numeric_limits<float>::min()) {
            EXPECT_LT(relativeError(e[i], ee), 4e-7) << x[i];
        }
        EXPECT_LT(std::fabs(s[i] - 1.0 / (1.0 + std::exp(-xd))), 1e-7 + 4e-7 / (1.0 + std::exp(-xd))) << x[i];
        EXPECT_LT(std::fabs(t[i] - std::tanh(xd)), 1e-7 + 4e-7 * std::fabs(std::tanh(xd))) << x[i];
        EXPECT_EQ(std::signbit(t[i]), std::signbit(x[i])) << x[i];
    }
}

TEST(VectorMath, SpecialValuesAndPositionIndependence) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x{nan, inf, -inf, 1000.0f, -1000.0f};
    std::vector<float> e(5), s(5), t(5);
    vectorExp(x.data(), e.data(), 5);
    vectorSigmoid(x.data(), s.data(), 5);
    vectorTanh(x.data(), t.data(), 5);
    EXPECT_TRUE(std::isnan(e[0]) && std::isnan(s[0]) && std::isnan(t[0]));
    EXPECT_EQ(e[1], inf);
    EXPECT_EQ(e[2], 0.0f);
    EXPECT_EQ(s[1], 1.0f);
    EXPECT_EQ(s[2], 0.0f);
    EXPECT_EQ(t[3], 1.0f);
    EXPECT_EQ(t[4], -1.0f);
    // The same value gives the same result at every position of arrays of every length (tails included).
    const auto values = randomFloats(40, 5.0f, 3);
    for (std::int64_t n = 1; n <= 40; ++n) {
        std::vector<float> out(static_cast<std::size_t>(n));
        vectorTanh(values.data(), out.data(), n);
        for (std::int64_t i = 0; i < n; ++i)
            ASSERT_EQ(out[static_cast<std::size_t>(i)], scalarTanh(values[static_cast<std::size_t>(i)])) << n;
        vectorSilu(values.data(), out.data(), n);
        for (std::int64_t i = 0; i < n; ++i)
            ASSERT_EQ(out[static_cast<std::size_t>(i)],
                      values[static_cast<std::size_t>(i)] * scalarSigmoid(values[static_cast<std::size_t>(i)]));
    }
}

TEST(VectorMath, SoftmaxRows) {
    for (std::int64_t n : {1, 7, 8, 9, 15, 16, 17, 100}) {
        auto row = randomFloats(static_cast<std::size_t>(n), 30.0f, static_cast<unsigned>(n));
        std::vector<double> expected(row.begin(), row.end());
        double mx = *std::max_element(expected.begin(), expected.end()), sum = 0;
        for (auto& v : expected) sum += (v = std::exp(v - mx));
        softmaxRow(row.data(), n);
        for (std::int64_t i = 0; i < n; ++i)
            EXPECT_NEAR(row[static_cast<std::size_t>(i)], expected[static_cast<std::size_t>(i)] / sum, 1e-6);
    }
    std::vector<float> masked(5, -std::numeric_limits<float>::infinity());
    softmaxRow(masked.data(), 5);
    for (float v : masked) EXPECT_TRUE(std::isnan(v));
}

TEST(VectorMath, TapSumsAddTheBiasThenEachTapInOrder) {
    // Lengths around the vector widths (8, 16) and the four-vector blocks (32, 64), up to several
    // blocks plus a tail; the result must be the scalar chain of fused multiply-adds bit for bit.
    const auto inputs = randomFloats(9 * 200, 2.0f, 11);
    const auto weights = randomFloats(9, 1.0f, 12);
    std::vector<const float*> rows;
    for (int k = 0; k < 9; ++k) rows.push_back(inputs.data() + k * 200);
    for (std::int64_t taps : {0, 1, 3, 9})
        for (std::int64_t n : {1, 5, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 150, 200}) {
            std::vector<float> y(static_cast<std::size_t>(n) + 1, -7.0f);
            tapSum(n, taps, rows.data(), weights.data(), 0.25f, y.data());
            for (std::int64_t i = 0; i < n; ++i) {
                float expected = 0.25f;
                for (std::int64_t k = 0; k < taps; ++k)
                    expected =
                        std::fma(weights[static_cast<std::size_t>(k)], rows[static_cast<std::size_t>(k)][i], expected);
                ASSERT_EQ(y[static_cast<std::size_t>(i)], expected) << "taps " << taps << ", n " << n << ", i " << i;
            }
            EXPECT_EQ(y[static_cast<std::size_t>(n)], -7.0f) << "wrote past the row, n " << n;
        }
}

// Single-precision values copied, and half values widened, from every stride-th one.
TEST(VectorMath, StridedCopiesReadOnlyTheirElements) {
    // Every kind of half value: a subnormal, infinities, a quiet and a signalling NaN (widened exactly
    // as convertHalfToFloat widens them), among the integers.
    const std::uint16_t specials[] = {0x0001, 0x7c00, 0xfc00, 0x7e00, 0x7d01};
    for (std::int64_t stride : {1, 2, 3})
        for (std::int64_t n : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 100}) {
            SCOPED_TRACE(::testing::Message() << "stride " << stride << ", n " << n);
            // Exactly (n - 1)·stride + 1 source values, so that a read past the end shows under the
            // address sanitizer; the vector paths use masked loads there.
            std::vector<float> x(static_cast<std::size_t>((n - 1) * stride + 1));
            for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
            std::vector<float> y(static_cast<std::size_t>(n) + 1, -1.0f);
            stridedCopy(x.data(), stride, n, y.data());
            for (std::int64_t i = 0; i < n; ++i)
                ASSERT_EQ(y[static_cast<std::size_t>(i)], static_cast<float>(i * stride));
            EXPECT_EQ(y[static_cast<std::size_t>(n)], -1.0f);

            std::vector<std::uint16_t> half(x.size());
            for (std::size_t i = 0; i < half.size(); ++i)
                half[i] = i % 7 == 3 ? specials[(i / 7) % std::size(specials)] : floatToHalf(x[i]);
            std::vector<float> widened(half.size());
            convertHalfToFloat(half.data(), widened.data(), half.size());
            std::fill(y.begin(), y.end(), -1.0f);
            stridedHalfToFloat(half.data(), stride, n, y.data());
            for (std::int64_t i = 0; i < n; ++i) {
                std::uint32_t got = 0, want = 0;
                std::memcpy(&got, &y[static_cast<std::size_t>(i)], sizeof got);
                std::memcpy(&want, &widened[static_cast<std::size_t>(i * stride)], sizeof want);
                ASSERT_EQ(got, want) << "element " << i;
            }
            EXPECT_EQ(y[static_cast<std::size_t>(n)], -1.0f);
        }
}

// Each element the one IEEE operation of the plain loop, whichever operand repeats, at every
// length around the vector width (the last vector partly filled); max and min give b where the values
// are unordered or equal (NaN on either side, zeros of both signs). Nothing past the row is written,
// and the result may overwrite either operand.
TEST(VectorMath, RowArithmeticIsTheScalarOperationForEveryElement) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto expected = [](RowArith op, float x, float y) {
        switch (op) {
            case RowArith::add:
                return x + y;
            case RowArith::sub:
                return x - y;
            case RowArith::mul:
                return x * y;
            case RowArith::div:
                return x / y;
            case RowArith::max:
                return x > y ? x : y;
            case RowArith::min:
                return x < y ? x : y;
        }
        return std::numeric_limits<float>::quiet_NaN();
    };
    auto sameBits = [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); };
    std::vector<float> a = randomFloats(70, 3.0f, 11), b = randomFloats(70, 2.0f, 12);
    // Specials at the first elements, in the middle and at the end of the longest row.
    const float specials[][2] = {{nan, 1.0f}, {1.0f, nan}, {0.0f, -0.0f}, {-0.0f, 0.0f}, {inf, -inf}, {2.0f, 0.0f}};
    for (std::size_t i = 0; i < std::size(specials); ++i) {
        a[i] = specials[i][0], b[i] = specials[i][1];
        a[69 - i] = specials[i][1], b[69 - i] = specials[i][0];
        a[30 + i] = specials[i][0], b[30 + i] = specials[i][1];
    }
    for (RowArith op : {RowArith::add, RowArith::sub, RowArith::mul, RowArith::div, RowArith::max, RowArith::min})
        for (std::int64_t n : {1, 7, 15, 16, 17, 32, 33, 70})
            for (int repeats = 0; repeats < 3; ++repeats) {
                SCOPED_TRACE(::testing::Message()
                             << "op " << static_cast<int>(op) << ", n " << n << ", repeats " << repeats);
                const bool aRepeats = repeats == 1, bRepeats = repeats == 2;
                // A repeating operand is one value: the sanitizer shows a read past it.
                std::vector<float> one{aRepeats ? a[0] : b[0]};
                const float* pa = aRepeats ? one.data() : a.data();
                const float* pb = bRepeats ? one.data() : b.data();
                std::vector<float> y(static_cast<std::size_t>(n) + 1, -7.0f);
                arithRow(op, pa, aRepeats, pb, bRepeats, y.data(), n);
                for (std::int64_t i = 0; i < n; ++i) {
                    const float want = expected(op, pa[aRepeats ? 0 : i], pb[bRepeats ? 0 : i]);
                    ASSERT_TRUE(sameBits(y[static_cast<std::size_t>(i)], want) ||
                                (std::isnan(want) && std::isnan(y[static_cast<std::size_t>(i)])))
                        << "element " << i << ": " << y[static_cast<std::size_t>(i)] << " for " << want;
                }
                EXPECT_EQ(y[static_cast<std::size_t>(n)], -7.0f) << "wrote past the row";
                // In place over either row operand.
                if (!aRepeats) {
                    std::vector<float> inPlace(a.begin(), a.begin() + n);
                    arithRow(op, inPlace.data(), false, pb, bRepeats, inPlace.data(), n);
                    for (std::int64_t i = 0; i < n; ++i)
                        ASSERT_TRUE(sameBits(inPlace[static_cast<std::size_t>(i)], y[static_cast<std::size_t>(i)]) ||
                                    std::isnan(y[static_cast<std::size_t>(i)]))
                            << "in place over a, element " << i;
                }
                if (!bRepeats) {
                    std::vector<float> inPlace(b.begin(), b.begin() + n);
                    arithRow(op, pa, aRepeats, inPlace.data(), false, inPlace.data(), n);
                    for (std::int64_t i = 0; i < n; ++i)
                        ASSERT_TRUE(sameBits(inPlace[static_cast<std::size_t>(i)], y[static_cast<std::size_t>(i)]) ||
                                    std::isnan(y[static_cast<std::size_t>(i)]))
                            << "in place over b, element " << i;
                }
            }
}

TEST(VectorMath, NormalizedRowsMatchADoublePrecisionReference) {
    struct Case {
        std::int64_t n;
        float offset;  // rows far from zero test the two-pass variance
        bool gamma, beta;
    } cases[] = {{1, 0, true, true},    {7, 0, false, false},  {16, 3, true, false},     {17, 0, false, true},
                 {100, -2, true, true}, {1024, 0, true, true}, {1030, 1000, true, true}, {63, 0, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        auto x = randomFloats(static_cast<std::size_t>(c.n), 1.0f, static_cast<unsigned>(c.n));
        for (auto& v : x) v += c.offset;
        const auto gamma = randomFloats(static_cast<std::size_t>(c.n), 2.0f, 5);
        const auto beta = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 6);
        double mean = 0, variance = 0;
        for (float v : x) mean += v;
        mean /= static_cast<double>(c.n);
        for (float v : x) variance += (v - mean) * (v - mean);
        variance /= static_cast<double>(c.n);
        const float epsilon = 1e-5f;
        std::vector<float> y(x.size());
        normalizeRow(x.data(), y.data(), c.n, epsilon, c.gamma ? gamma.data() : nullptr,
                     c.beta ? beta.data() : nullptr);
        for (std::size_t i = 0; i < x.size(); ++i) {
            double expected = (x[i] - mean) / std::sqrt(variance + epsilon);
            if (c.gamma) expected *= gamma[i];
            if (c.beta) expected += beta[i];
            // The offset rows lose what float inputs cannot hold; the rest is rounding.
            EXPECT_NEAR(y[i], expected, (c.offset > 100 ? 2e-3 : 2e-5) * std::max(1.0, std::fabs(expected))) << i;
        }
        // In place gives the same values.
        std::vector<float> inPlace = x;
        normalizeRow(inPlace.data(), inPlace.data(), c.n, epsilon, c.gamma ? gamma.data() : nullptr,
                     c.beta ? beta.data() : nullptr);
        EXPECT_EQ(inPlace, y);
    }
    // A constant row has no spread: zeros (then beta).
    std::vector<float> flat(40, 3.5f), out(40);
    normalizeRow(flat.data(), out.data(), 40, 1e-5f, nullptr, nullptr);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(VectorMath, ClampTakesTheLowBoundForNaN) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> x;
    for (int i = 0; i < 37; ++i) x.push_back(static_cast<float>(i - 18) * 0.5f);
    x.insert(x.end(), {nan, -0.0f, inf, -inf, 6.0f, 6.5f});
    for (auto [low, high] : {std::pair{0.0f, inf}, std::pair{0.0f, 6.0f}, std::pair{-1.0f, 1.0f}}) {
        std::vector<float> y(x.size());
        for (std::size_t n : {x.size(), std::size_t{5}, std::size_t{17}}) {
            std::fill(y.begin(), y.end(), 99.0f);
            vectorClamp(x.data(), y.data(), static_cast<std::int64_t>(n), low, high);
            for (std::size_t i = 0; i < n; ++i) {
                const float above = x[i] > low ? x[i] : low, expected = above < high ? above : high;
                ASSERT_EQ(y[i], expected) << x[i];
                ASSERT_FALSE(std::signbit(y[i]) && low == 0.0f) << "relu of " << x[i] << " kept a sign";
            }
            for (std::size_t i = n; i < y.size(); ++i) ASSERT_EQ(y[i], 99.0f);
        }
    }
}

TEST(VectorMath, Bfloat16RoundsToNearestEven) {
    auto bits = [](std::uint32_t b) {
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    };
    const std::vector<float> x{1.0f,
                               bits(0x3F808000u),
                               bits(0x3F818000u),
                               bits(0x3F808001u),
                               -2.5f,
                               std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN()};
    std::vector<std::uint16_t> y(x.size());
    convertFloatToBfloat16(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
    EXPECT_EQ(y[0], 0x3F80u);
    EXPECT_EQ(y[1], 0x3F80u);  // tie: to even
    EXPECT_EQ(y[2], 0x3F82u);  // tie: to even (up)
    EXPECT_EQ(y[3], 0x3F81u);  // above the tie
    EXPECT_EQ(y[4], 0xC020u);
    EXPECT_EQ(y[5], 0x7F80u);
    EXPECT_EQ(y[6] & 0x7F80u, 0x7F80u);
    EXPECT_NE(y[6] & 0x7Fu, 0u);
}

// y = x·Wᵀ + bias (+ y) in double precision.
// Row o of w (ldw apart) times row i of x (ldx apart) over k steps, in double precision.
double dotInDouble(const std::vector<float>& w, std::int64_t ldw, const std::vector<float>& x, std::int64_t ldx,
                   std::int64_t k, std::int64_t o, std::int64_t i) {
    double s = 0.0;
    for (std::int64_t j = 0; j < k; ++j)
        s += static_cast<double>(w[static_cast<std::size_t>(o * ldw + j)]) * x[static_cast<std::size_t>(i * ldx + j)];
    return s;
}

std::vector<double> reference(const std::vector<float>& w, std::int64_t n, std::int64_t k, std::int64_t stride,
                              const std::vector<float>& x, std::int64_t m, const float* bias,
                              const std::vector<float>* previous) {
    std::vector<double> y(static_cast<std::size_t>(m * n));
    for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t o = 0; o < n; ++o) {
            double s = (bias ? bias[o] : 0.0) + dotInDouble(w, stride, x, k, k, o, i);
            if (previous) s += (*previous)[static_cast<std::size_t>(i * n + o)];
            y[static_cast<std::size_t>(i * n + o)] = s;
        }
    return y;
}

TEST(LinearWeights, FewAndManyRowsMatchTheReferenceProduct) {
    struct Case {
        std::int64_t m, n, k;
        bool half, bias, accumulate;
    } cases[] = {
        {1, 37, 1, false, true, false},
        {1, 64, 15, false, false, false},
        {3, 33, 16, true, true, false},
        {8, 21, 17, false, true, true},
        {2, 2560, 640, true, true, false},
        {1, 1030, 640, false, false, true},
        {9, 50, 33, false, true, false},
        {40, 130, 70, true, true, true},
        {200, 64, 128, false, false, false},
        {130, 96, 40, false, true, true},     // row blocks of unequal size
        {100, 128, 128, false, true, false},  // operand and result blocks of the same shape
        // Half weights kept half once packed: several column slices (the last one narrower), odd
        // sizes, and more row blocks than threads, so that workers reuse a widened slice.
        {67, 1030, 33, true, true, true},
        {300, 200, 129, true, false, false},
        {9, 17, 1, true, true, false},
    };
    compute::Scratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " half " << c.half);
        const std::int64_t stride = c.k + 3;  // rows further apart than their length
        auto w = randomFloats(static_cast<std::size_t>(c.n * stride), 1.0f, 11);
        std::vector<std::uint16_t> half(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            half[i] = floatToHalf(w[i]);
            if (c.half) w[i] = halfToFloat(half[i]);
        }
        const auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 1.0f, 12);
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 13);
        auto y = randomFloats(static_cast<std::size_t>(c.m * c.n), 1.0f, 14);
        const auto previous = y;
        LinearWeights weights(c.half ? static_cast<const void*>(half.data()) : w.data(),
                              c.half ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, c.n, c.k, stride);
        weights.apply(x.data(), c.m, c.k, y.data(), c.n, c.bias ? bias.data() : nullptr, c.accumulate, scratch);
        scratch.reset();
        const auto expected =
            reference(w, c.n, c.k, stride, x, c.m, c.bias ? bias.data() : nullptr, c.accumulate ? &previous : nullptr);
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], expected[i], 1e-4 * (1 + std::sqrt(static_cast<double>(c.k)))) << i;
        // Packing gives the source's pages back to the system, which keeps their contents: the few-row
        // kernels, which read the source, still see the weights.
        std::vector<float> first(static_cast<std::size_t>(c.n));
        weights.apply(x.data(), 1, c.k, first.data(), c.n, nullptr, false, scratch);
        scratch.reset();
        const auto expectedFirst = reference(w, c.n, c.k, stride, x, 1, nullptr, nullptr);
        for (std::size_t i = 0; i < first.size(); ++i)
            ASSERT_NEAR(first[i], expectedFirst[i], 1e-4 * (1 + std::sqrt(static_cast<double>(c.k)))) << i;
    }
}

// The layers of a model repeat a few shapes, and matrices of one shape share the library's products:
// each matrix must still give its own result, whatever else shares its shape (with or without a
// bias, summing into the result or not, in any order and on several threads at once).
TEST(LinearWeights, MatricesOfOneShapeEachGiveTheirOwnResults) {
    constexpr std::int64_t kN = 200, kK = 96;
    struct Case {
        std::int64_t m;
        bool half, bias, accumulate;
    } cases[] = {
        {130, false, true, false}, {130, false, false, false}, {130, false, true, true},
        {131, false, true, false}, {130, true, true, false},   {67, true, false, true},
    };
    struct Matrix {
        std::vector<float> w;
        std::vector<std::uint16_t> half;
        std::unique_ptr<LinearWeights> weights;
    };
    std::vector<Matrix> matrices(4);
    for (std::size_t i = 0; i < matrices.size(); ++i) {
        Matrix& matrix = matrices[i];
        matrix.w = randomFloats(static_cast<std::size_t>(kN * kK), 1.0f, 40 + static_cast<unsigned>(i));
        matrix.half.resize(matrix.w.size());
        for (std::size_t j = 0; j < matrix.w.size(); ++j) matrix.half[j] = floatToHalf(matrix.w[j]);
        // Every other matrix stores half weights (exactly the values of its single-precision copy).
        const bool half = i % 2 == 1;
        if (half)
            for (std::size_t j = 0; j < matrix.w.size(); ++j) matrix.w[j] = halfToFloat(matrix.half[j]);
        matrix.weights = std::make_unique<LinearWeights>(
            half ? static_cast<const void*>(matrix.half.data()) : matrix.w.data(),
            half ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, kN, kK, kK);
    }
    auto check = [&](const Case& c, std::size_t index, compute::Scratch& scratch) {
        const Matrix& matrix = matrices[index];
        const auto x = randomFloats(static_cast<std::size_t>(c.m * kK), 1.0f, 50 + static_cast<unsigned>(index));
        const auto bias = randomFloats(static_cast<std::size_t>(kN), 1.0f, 60 + static_cast<unsigned>(index));
        auto y = randomFloats(static_cast<std::size_t>(c.m * kN), 1.0f, 70);
        const auto previous = y;
        matrix.weights->apply(x.data(), c.m, kK, y.data(), kN, c.bias ? bias.data() : nullptr, c.accumulate, scratch);
        scratch.reset();
        const auto expected =
            reference(matrix.w, kN, kK, kK, x, c.m, c.bias ? bias.data() : nullptr, c.accumulate ? &previous : nullptr);
        int wrong = 0;
        for (std::size_t i = 0; i < y.size(); ++i)
            if (!(std::fabs(y[i] - expected[i]) <= 1e-4 * (1 + std::sqrt(static_cast<double>(kK))))) ++wrong;
        return wrong;
    };
    compute::Scratch scratch;
    for (const auto& c : cases)
        for (std::size_t i = 0; i < matrices.size(); ++i) {
            if ((i % 2 == 1) != c.half) continue;
            SCOPED_TRACE(::testing::Message()
                         << "m " << c.m << " matrix " << i << " bias " << c.bias << " accumulate " << c.accumulate);
            EXPECT_EQ(check(c, i, scratch), 0);
        }
    // The same products from several threads at once, each matrix on its own thread.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < matrices.size(); ++i)
        threads.emplace_back([&, i] {
            compute::Scratch own;
            for (int round = 0; round < 3; ++round)
                for (const auto& c : cases)
                    if ((i % 2 == 1) == c.half) wrong += check(c, i, own);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The library's code for a shape is made by the first product that needs it, outside the lock that
// shares it, so that threads preparing products of different shapes make their code side by side.
// Threads that first need a shape at the same moment (a load's preparation threads on a model's
// layers) must each get a working product: the one another thread is making, or their own.
TEST(LinearWeights, ProductsOfNewShapesMadeOnSeveralThreadsAtOnceGiveEachMatrixItsResult) {
    // Shapes no other test uses, so that the first products of each are made here; two of each
    // shape, and a row count that makes blocks of two sizes.
    struct Shape {
        std::int64_t n, k;
        bool half;
    } shapes[] = {{328, 72, false}, {328, 72, false}, {136, 88, true}, {136, 88, true}, {328, 88, false}};
    constexpr std::int64_t kM = 151;
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::size(shapes); ++t)
        threads.emplace_back([&, t] {
            const Shape& s = shapes[t];
            auto w = randomFloats(static_cast<std::size_t>(s.n * s.k), 1.0f, 80 + static_cast<unsigned>(t));
            std::vector<std::uint16_t> half(w.size());
            for (std::size_t i = 0; i < w.size(); ++i) {
                half[i] = floatToHalf(w[i]);
                if (s.half) w[i] = halfToFloat(half[i]);
            }
            const auto x = randomFloats(static_cast<std::size_t>(kM * s.k), 1.0f, 90 + static_cast<unsigned>(t));
            const auto bias = randomFloats(static_cast<std::size_t>(s.n), 1.0f, 100 + static_cast<unsigned>(t));
            std::vector<float> y(static_cast<std::size_t>(kM * s.n), NAN);
            const LinearWeights weights(s.half ? static_cast<const void*>(half.data()) : w.data(),
                                        s.half ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, s.n, s.k,
                                        s.k);
            compute::Scratch scratch;
            // Every thread at the starting line before any makes a product.
            ready.fetch_add(1);
            while (ready.load() < static_cast<int>(std::size(shapes))) std::this_thread::yield();
            weights.prepareManyRows(kM, true, false, scratch);
            weights.apply(x.data(), kM, s.k, y.data(), s.n, bias.data(), false, scratch);
            const auto expected = reference(w, s.n, s.k, s.k, x, kM, bias.data(), nullptr);
            for (std::size_t i = 0; i < y.size(); ++i)
                if (!(std::fabs(y[i] - expected[i]) <= 1e-4 * (1 + std::sqrt(static_cast<double>(s.k))))) ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Asserts that two results hold the same bits at every place (rows ld apart, for the message).
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, std::int64_t ld) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::uint32_t a = 0, b = 0;
        std::memcpy(&a, &got[i], sizeof a);
        std::memcpy(&b, &want[i], sizeof b);
        ASSERT_EQ(a, b) << "row " << i / static_cast<std::size_t>(ld) << ", column "
                        << i % static_cast<std::size_t>(ld);
    }
}

// A case of the panel kernel's tests: m rows of x, n columns, k steps, with or without a bias and y's
// values added to.
struct PanelCase {
    std::int64_t m, n, k;
    bool bias, accumulate;
};

// The operands of a panel case, from seeds seed to seed + 3: weights of n rows of k (ldw apart) laid
// out as panels, m rows of x (ldx apart), a bias, and y's values before (ldy apart).
struct PanelOperands {
    PanelOperands(const PanelCase& c, std::int64_t ldw, std::int64_t ldx, std::int64_t ldy, unsigned seed)
        : w(randomFloats(static_cast<std::size_t>(c.n * ldw), 1.0f, seed)),
          x(randomFloats(static_cast<std::size_t>(c.m * ldx), 1.0f, seed + 1)),
          bias(randomFloats(static_cast<std::size_t>(c.n), 1.0f, seed + 2)),
          before(randomFloats(static_cast<std::size_t>(c.m * ldy), 1.0f, seed + 3)),
          memory(compute::allocateAligned(panelFloats(c.n, c.k) * sizeof(float))) {
        layOutPanels(w.data(), c.n, c.k, ldw, 0, (c.n + kPanelColumns - 1) / kPanelColumns, panels());
    }
    float* panels() const { return reinterpret_cast<float*>(memory.get()); }

    std::vector<float> w, x, bias, before;
    compute::AlignedMemory memory;
};

// Runs `call` once with the rows copied interleaved and once with them read as stored (where several
// threads share a product; one thread copies them either way), whichever this processor would take,
// naming the way in the failures; the choice is the processor's again after.
template <typename F>
void forEachPanelRows(F call) {
    struct Reset {
        ~Reset() { setPanelRows(std::nullopt); }
    } reset;
    for (const auto rows : {PanelRows::interleaved, PanelRows::asStored}) {
        SCOPED_TRACE(rows == PanelRows::interleaved ? "rows interleaved" : "rows as stored");
        setPanelRows(rows);
        call();
    }
}

// Runs `call` on all cores, or with `serial` on the calling thread inside a parallel range (where the
// products take no other thread).
template <typename F>
void onCoresOrCaller(bool serial, F call) {
    if (!serial) {
        call();
        return;
    }
    parallelFor(2, 1, kParallelThreshold * 4, [&](std::int64_t begin, std::int64_t) {
        if (begin == 0) call();
    });
}

// The panel kernel on its own, at the edges of its blocks: a last panel with 1, 16, 17, 32, 33 or 47
// of its 48 columns (the kernel then multiplies only the vectors that hold columns), a last block of
// 1 to 7 rows, steps that end inside a group of eight, on a chunk's edge and one past it, rows of x
// and y further apart than their length, and on all cores (rows split into blocks) as well as on the
// calling thread inside a parallel range; with the rows copied interleaved and read where they are.
TEST(PanelProduct, EdgesOfPanelsRowBlocksAndChunksMatchTheReferenceProduct) {
    if (!panelKernelAvailable()) GTEST_SKIP() << "no AVX-512 or AVX2";
    const PanelCase cases[] = {
        {1, 1, 1, true, false},      {7, 16, 9, false, true},    {9, 17, 128, true, false},
        {8, 47, 129, true, true},    {15, 49, 7, false, false},  {188, 97, 257, true, false},
        {61, 145, 300, false, true}, {130, 400, 64, true, true}, {3, 1030, 40, true, false},
        {11, 80, 130, true, true},   {5, 81, 33, false, false},  {20, 32, 9, true, false},
    };
    for (const bool serial : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " serial " << serial);
            const std::int64_t ldw = c.k + 5, ldx = c.k + 3, ldy = c.n + 2;
            const PanelOperands operands(c, ldw, ldx, ldy, 51);
            const auto &w = operands.w, &x = operands.x, &bias = operands.bias, &before = operands.before;
            auto* panels = operands.panels();
            forEachPanelRows([&] {
                auto y = before;
                compute::Scratch scratch;
                onCoresOrCaller(serial, [&] {
                    panelProduct(panels, c.n, c.k, x.data(), c.m, ldx, y.data(), ldy, c.bias ? bias.data() : nullptr,
                                 c.accumulate, nullptr, scratch);
                });
                for (std::int64_t i = 0; i < c.m; ++i)
                    for (std::int64_t o = 0; o < ldy; ++o) {
                        const std::size_t at = static_cast<std::size_t>(i * ldy + o);
                        if (o >= c.n) {
                            ASSERT_EQ(y[at], before[at]) << "past the last column, row " << i;
                            continue;
                        }
                        double s =
                            (c.bias ? bias[static_cast<std::size_t>(o)] : 0.0) + dotInDouble(w, ldw, x, ldx, c.k, o, i);
                        if (c.accumulate) s += before[at];
                        ASSERT_NEAR(y[at], s, 1e-5 * (1 + std::sqrt(static_cast<double>(c.k)))) << i << ", " << o;
                    }
            });
            if (HasFatalFailure()) return;
        }
    }
}

// The panel kernel's sums are a fixed sequence of single roundings, which single-precision programs
// rely on to give the same bits whatever kernel runs them: per chunk of steps (the steps split into
// equal chunks of at most 128) a sum from zero of one fused multiply-add per step, in the order of the
// steps; the chunks' sums added to the result in turn (to y's values first when accumulating, else the
// first chunk's sum is stored as it is); the bias added last. Whole tiles of eight rows by a panel of
// 48 columns and the shorter ones at the edges, one chunk and several, steps that end inside a group of
// eight, with and without a bias and y's values, on the calling thread and on all cores, whichever way
// the rows are read; and products deep enough that the AVX2 kernel takes their steps in several spans.
TEST(PanelProduct, SumsAreTheChunksFusedMultiplyAddsInOrderBitForBit) {
    if (!panelKernelAvailable()) GTEST_SKIP() << "no AVX-512 or AVX2";
    const PanelCase cases[] = {
        {8, 48, 128, false, false},  {16, 96, 256, true, false},   {8, 48, 1, true, true},
        {13, 50, 300, true, true},   {24, 144, 1024, false, true}, {9, 47, 129, false, false},
        {40, 96, 1000, true, false}, {7, 50, 2100, true, true},   {5, 49, 3000, false, false},
    };
    for (const bool serial : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " serial " << serial);
            const std::int64_t ldy = c.n + 3;
            const PanelOperands operands(c, c.k, c.k, ldy, 71);
            const auto &w = operands.w, &x = operands.x, &bias = operands.bias, &before = operands.before;
            auto* panels = operands.panels();
            const std::int64_t chunks = (c.k + 127) / 128, chunkSteps = (c.k + chunks - 1) / chunks;
            auto want = before;
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t o = 0; o < c.n; ++o) {
                    float value = before[static_cast<std::size_t>(i * ldy + o)];
                    for (std::int64_t k0 = 0; k0 < c.k; k0 += chunkSteps) {
                        float sum = 0.0f;
                        for (std::int64_t j = k0; j < std::min(c.k, k0 + chunkSteps); ++j)
                            sum = std::fma(w[static_cast<std::size_t>(o * c.k + j)],
                                           x[static_cast<std::size_t>(i * c.k + j)], sum);
                        value = k0 == 0 && !c.accumulate ? sum : value + sum;
                    }
                    if (c.bias) value += bias[static_cast<std::size_t>(o)];
                    want[static_cast<std::size_t>(i * ldy + o)] = value;
                }
            forEachPanelRows([&] {
                auto y = before;
                compute::Scratch scratch;
                onCoresOrCaller(serial, [&] {
                    panelProduct(panels, c.n, c.k, x.data(), c.m, c.k, y.data(), ldy, c.bias ? bias.data() : nullptr,
                                 c.accumulate, nullptr, scratch);
                });
                expectSameBits(y, want, ldy);
            });
            if (HasFatalFailure()) return;
        }
    }
}

// Activations of more than a second-level cache (over a megabyte once interleaved) are asked for a
// chunk ahead of their use: the products are those of the same rows taken a block of eight at a time
// (a few kilobytes each), bit for bit, with a last block of rows shorter than eight, steps that end
// inside a chunk, a last panel of a few columns, with a bias and added to y, on the calling thread
// and on all cores (where each thread's next task may hold other rows); the same with the rows read
// where they are, many kilobytes apart.
TEST(PanelProduct, ActivationsBeyondTheSecondLevelCacheGiveTheProductsOfFewerRowsBitForBit) {
    if (!panelKernelAvailable()) GTEST_SKIP() << "no AVX-512 or AVX2";
    const PanelCase cases[] = {
        {67, 50, 4100, true, false},
        {188, 97, 2049, false, true},
        {41, 16, 8193, true, true},
    };
    for (const bool serial : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " serial " << serial);
            ASSERT_GT(c.m * c.k * static_cast<std::int64_t>(sizeof(float)), std::int64_t{1} << 20);
            const std::int64_t ldx = c.k + 3, ldy = c.n + 2;
            const PanelOperands operands(c, c.k, ldx, ldy, 61);
            const auto &w = operands.w, &x = operands.x, &bias = operands.bias, &before = operands.before;
            auto* panels = operands.panels();
            const float* b = c.bias ? bias.data() : nullptr;
            auto whole = before;
            forEachPanelRows([&] {
                auto byBlocks = before;
                whole = before;
                compute::Scratch scratch;
                onCoresOrCaller(serial, [&] {
                    panelProduct(panels, c.n, c.k, x.data(), c.m, ldx, whole.data(), ldy, b, c.accumulate, nullptr,
                                 scratch);
                });
                for (std::int64_t r0 = 0; r0 < c.m; r0 += 8) {
                    scratch.reset();
                    onCoresOrCaller(true, [&] {
                        panelProduct(panels, c.n, c.k, x.data() + r0 * ldx, std::min<std::int64_t>(8, c.m - r0), ldx,
                                     byBlocks.data() + r0 * ldy, ldy, b, c.accumulate, nullptr, scratch);
                    });
                }
                expectSameBits(whole, byBlocks, ldy);
            });
            if (HasFatalFailure()) return;
            // The last row's last column against the sum itself, so that both cannot be wrong alike.
            const std::int64_t i = c.m - 1, o = c.n - 1;
            double s = (c.bias ? bias[static_cast<std::size_t>(o)] : 0.0) + dotInDouble(w, c.k, x, ldx, c.k, o, i);
            if (c.accumulate) s += before[static_cast<std::size_t>(i * ldy + o)];
            EXPECT_NEAR(whole[static_cast<std::size_t>(i * ldy + o)], s,
                        1e-5 * (1 + std::sqrt(static_cast<double>(c.k))));
        }
    }
}

// Half weights in the panels are widened as the kernel reads them (once per chunk where several blocks
// of rows meet it, the first block's call leaving them for the others): their products are those of the
// single-precision panels of the same values, bit for bit, at the panels' edges (a last panel with 1,
// 17, 32 or 47 of its columns, a first and only panel, one step, steps past a chunk's edge, a last block
// of rows shorter than eight, a task of one block, groups of many panels per task) and with the values
// at the ends of half precision (subnormals, the largest finite, infinities and NaNs), on all cores and
// on the calling thread; with the chunks widened once into a buffer and in every call, whichever this
// processor would take, and with the rows interleaved and as stored (which widen in every call).
TEST(PanelProduct, HalfPanelsGiveTheSinglePrecisionPanelsProductsOfTheSameValues) {
    if (!panelKernelAvailable()) GTEST_SKIP() << "no AVX-512 or AVX2";
    struct Case {
        std::int64_t m, n, k;
        bool bias, accumulate, special;
    } cases[] = {
        {1, 1, 1, true, false, false},      {9, 47, 1, false, true, true},      {8, 17, 129, true, false, true},
        {13, 49, 131, false, false, false}, {188, 97, 257, true, true, true},   {61, 145, 300, true, false, false},
        {3, 1030, 40, false, true, true},   {130, 48, 1023, true, false, true}, {17, 80, 200, true, true, true},
        {24, 2000, 300, true, false, true},
    };
    // Every kind of half value: smallest and largest subnormals, smallest normal, largest finite,
    // both infinities, a quiet and a signalling NaN.
    const std::uint16_t specials[] = {0x0001, 0x83ff, 0x0400, 0x7bff, 0xfbff, 0x7c00, 0xfc00, 0x7e00, 0x7d01};
    struct WideningReset {
        ~WideningReset() { setHalfWidening(std::nullopt); }
    } reset;
    for (const bool serial : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " serial " << serial);
            const std::int64_t ldw = c.k + 3, ldx = c.k + 1, ldy = c.n + 5;
            const auto drawn = randomFloats(static_cast<std::size_t>(c.n * ldw), 1.0f, 61);
            std::vector<std::uint16_t> half(drawn.size());
            for (std::size_t i = 0; i < drawn.size(); ++i) half[i] = floatToHalf(drawn[i]);
            if (c.special)
                // One special value per column, at steps spread over k.
                for (std::int64_t o = 0; o < c.n; ++o)
                    half[static_cast<std::size_t>(o * ldw + (o * 7) % c.k)] = specials[o % std::size(specials)];
            std::vector<float> widened(half.size());
            for (std::size_t i = 0; i < half.size(); ++i) widened[i] = halfToFloat(half[i]);
            const auto x = randomFloats(static_cast<std::size_t>(c.m * ldx), 1.0f, 62);
            const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 63);
            const auto before = randomFloats(static_cast<std::size_t>(c.m * ldy), 1.0f, 64);
            const std::int64_t panelCount = (c.n + kPanelColumns - 1) / kPanelColumns;
            compute::AlignedMemory floatMemory = compute::allocateAligned(panelFloats(c.n, c.k) * sizeof(float));
            compute::AlignedMemory halfMemory = compute::allocateAligned(panelFloats(c.n, c.k) * sizeof(std::uint16_t));
            auto* floatPanels = reinterpret_cast<float*>(floatMemory.get());
            auto* halfPanels = reinterpret_cast<std::uint16_t*>(halfMemory.get());
            layOutPanels(widened.data(), c.n, c.k, ldw, 0, panelCount, floatPanels);
            // Laid out in two calls, as the cores share the panels out.
            layOutHalfPanels(half.data(), c.n, c.k, ldw, 0, panelCount / 2, halfPanels);
            layOutHalfPanels(half.data(), c.n, c.k, ldw, panelCount / 2, panelCount, halfPanels);
            auto expected = before;
            compute::Scratch scratch;
            auto run = [&](const auto* panels, std::vector<float>& out) {
                onCoresOrCaller(serial, [&] {
                    panelProduct(panels, c.n, c.k, x.data(), c.m, ldx, out.data(), ldy, c.bias ? bias.data() : nullptr,
                                 c.accumulate, nullptr, scratch);
                });
                scratch.reset();
            };
            run(floatPanels, expected);
            forEachPanelRows([&] {
                for (const auto widening : {HalfWidening::perChunk, HalfWidening::perCall}) {
                    SCOPED_TRACE(widening == HalfWidening::perChunk ? "widened per chunk" : "widened per call");
                    setHalfWidening(widening);
                    auto y = before;
                    run(halfPanels, y);
                    int nans = 0;
                    for (std::size_t i = 0; i < y.size(); ++i) {
                        nans += std::isnan(expected[i]) ? 1 : 0;
                        std::uint32_t got = 0, want = 0;
                        std::memcpy(&got, &y[i], sizeof got);
                        std::memcpy(&want, &expected[i], sizeof want);
                        ASSERT_EQ(got, want) << "row " << i / static_cast<std::size_t>(ldy) << ", column "
                                             << i % static_cast<std::size_t>(ldy);
                    }
                    if (c.special) {
                        EXPECT_GT(nans, 0) << "the NaNs reach the results";
                    }
                }
            });
            if (HasFatalFailure()) return;
        }
    }
}

// Half activations are widened as the kernel interleaves them, or sixteen steps at a time where it reads
// them as stored: the products are those of the widened rows with the rows interleaved, bit for bit, on
// single-precision and half panels, rows further apart than their length, chunks of steps that are not whole vectors
// (ending 1 to 15 steps past one), a last block shorter than eight rows, an epilogue, and the ends of half precision in
// the rows (subnormals, infinities, NaNs), on all cores and on the calling thread.
TEST(PanelProduct, HalfRowsGiveTheProductsOfTheirWidenedValues) {
    if (!panelKernelAvailable()) GTEST_SKIP() << "no AVX-512 or AVX2";
    struct Case {
        std::int64_t m, n, k;
        bool bias, accumulate, epilogue;
    } cases[] = {
        {1, 1, 1, false, false, false},      {8, 48, 16, true, false, false},    {9, 47, 17, false, true, false},
        {15, 97, 129, true, false, true},    {188, 145, 257, true, true, false}, {61, 100, 301, false, false, true},
        {188, 1024, 130, true, false, true},
    };
    // A quiet NaN first (row 0 of every case has one), a signalling one, subnormals, infinities, the
    // smallest normal and the largest finite value.
    const std::uint16_t specials[] = {0x7e00, 0x0001, 0x7d01, 0x83ff, 0x7c00, 0x0400, 0xfc00, 0x7bff};
    for (const bool halfWeights : {false, true}) {
        for (const bool serial : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " half weights "
                                                  << halfWeights << " serial " << serial);
                const std::int64_t ldx = c.k + 5, ldy = c.n + 2;
                const auto drawn = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 91);
                std::vector<std::uint16_t> halfW(drawn.size());
                for (std::size_t i = 0; i < drawn.size(); ++i) halfW[i] = floatToHalf(drawn[i]);
                std::vector<float> w(drawn.size());
                for (std::size_t i = 0; i < drawn.size(); ++i) w[i] = halfToFloat(halfW[i]);
                const auto drawnX = randomFloats(static_cast<std::size_t>(c.m * ldx), 1.0f, 92);
                std::vector<std::uint16_t> halfX(drawnX.size());
                for (std::size_t i = 0; i < drawnX.size(); ++i) halfX[i] = floatToHalf(drawnX[i]);
                // A special value in each of a few rows, the last row's included (it may be in the short block).
                for (std::int64_t r = 0; r < c.m; r += 7)
                    halfX[static_cast<std::size_t>(r * ldx + (r * 5) % c.k)] = specials[(r / 7) % std::size(specials)];
                std::vector<float> x(halfX.size());
                for (std::size_t i = 0; i < halfX.size(); ++i) x[i] = halfToFloat(halfX[i]);
                const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 93);
                const auto before = randomFloats(static_cast<std::size_t>(c.m * ldy), 1.0f, 94);
                const auto residual = randomFloats(static_cast<std::size_t>(c.m * ldy), 1.0f, 95);
                LinearEpilogue epilogue;
                epilogue.activation = LinearEpilogue::Activation::silu;
                epilogue.residual = residual.data();
                epilogue.residualStride = ldy;
                const std::int64_t panelCount = (c.n + kPanelColumns - 1) / kPanelColumns;
                compute::AlignedMemory memory = compute::allocateAligned(panelFloats(c.n, c.k) * sizeof(float));
                if (halfWeights)
                    layOutHalfPanels(halfW.data(), c.n, c.k, c.k, 0, panelCount,
                                     reinterpret_cast<std::uint16_t*>(memory.get()));
                else
                    layOutPanels(w.data(), c.n, c.k, c.k, 0, panelCount, reinterpret_cast<float*>(memory.get()));
                auto run = [&](const auto* rows) {
                    auto y = before;
                    compute::Scratch scratch;
                    const float* b = c.bias ? bias.data() : nullptr;
                    const LinearEpilogue* e = c.epilogue ? &epilogue : nullptr;
                    onCoresOrCaller(serial, [&] {
                        if (halfWeights)
                            panelProduct(reinterpret_cast<const std::uint16_t*>(memory.get()), c.n, c.k, rows, c.m, ldx,
                                         y.data(), ldy, b, c.accumulate, e, scratch);
                        else
                            panelProduct(reinterpret_cast<const float*>(memory.get()), c.n, c.k, rows, c.m, ldx,
                                         y.data(), ldy, b, c.accumulate, e, scratch);
                    });
                    return y;
                };
                setPanelRows(PanelRows::interleaved);
                const auto expected = run(x.data());
                // Either way of reading the rows, single-precision or half ones, gives those bits.
                forEachPanelRows([&] {
                    expectSameBits(run(x.data()), expected, ldy);
                    expectSameBits(run(halfX.data()), expected, ldy);
                });
                if (HasFatalFailure()) return;
                EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](float v) { return std::isnan(v); }))
                    << "the NaNs reach the results";
            }
        }
    }
}

// On all cores each thread takes an equal share of the (panel, block of rows) pairs, which may start
// or end inside a panel, cut into tasks of a few blocks of rows that other threads may take over; the
// sums are those of the calling thread's product, bit for bit, whatever the split: fewer pairs than
// threads, a share of a single block, shares ending on a last panel of 1, 16, 32 or 47 columns (which
// weighs less in the split) and on a last block shorter than eight rows, rows enough for several
// tasks per group of panels, shares of whole panels one by one (activations that stay in a core's
// cache) and in groups of eight (larger ones), with bias, accumulation and an epilogue, on
// single-precision and half panels, with the rows interleaved and as stored. Against the reference product too.
TEST(PanelProduct, ThreadSharesGiveTheCallingThreadsProductsBitForBit) {
    if (!panelKernelAvailable()) GTEST_SKIP() << "no AVX-512 or AVX2";
    struct Case {
        std::int64_t m, n, k;
        bool bias, accumulate, epilogue;
    } cases[] = {
        {9, 97, 40, true, false, false},      {1, 1024, 33, false, true, false},   {188, 1024, 130, true, false, true},
        {188, 1009, 1, true, true, false},    {61, 480, 129, false, false, true},  {13, 49, 300, true, true, false},
        {100, 4096, 16, false, false, false}, {188, 2017, 64, true, false, true},  {188, 1040, 70, true, true, false},
        {301, 1009, 140, true, false, true},  {375, 200, 260, false, true, false}, {264, 1540, 1000, true, false, true},
    };
    for (const bool half : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " half " << half);
            const std::int64_t ldx = c.k + 3, ldy = c.n + 1;
            const auto drawn = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 81);
            std::vector<std::uint16_t> halfW(drawn.size());
            std::vector<float> w(drawn.size());
            for (std::size_t i = 0; i < drawn.size(); ++i) {
                halfW[i] = floatToHalf(drawn[i]);
                w[i] = half ? halfToFloat(halfW[i]) : drawn[i];
            }
            const auto x = randomFloats(static_cast<std::size_t>(c.m * ldx), 1.0f, 82);
            const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 83);
            const auto before = randomFloats(static_cast<std::size_t>(c.m * ldy), 1.0f, 84);
            const auto residual = randomFloats(static_cast<std::size_t>(c.m * ldy), 1.0f, 85);
            LinearEpilogue epilogue;
            epilogue.activation = LinearEpilogue::Activation::silu;
            epilogue.scaled = true;
            epilogue.scale = 0.5f;
            epilogue.residual = residual.data();
            epilogue.residualStride = ldy;
            const std::int64_t panelCount = (c.n + kPanelColumns - 1) / kPanelColumns;
            compute::AlignedMemory memory = compute::allocateAligned(panelFloats(c.n, c.k) * sizeof(float));
            if (half)
                layOutHalfPanels(halfW.data(), c.n, c.k, c.k, 0, panelCount,
                                 reinterpret_cast<std::uint16_t*>(memory.get()));
            else
                layOutPanels(w.data(), c.n, c.k, c.k, 0, panelCount, reinterpret_cast<float*>(memory.get()));
            auto run = [&](bool serial) {
                auto y = before;
                compute::Scratch scratch;
                onCoresOrCaller(serial, [&] {
                    const float* b = c.bias ? bias.data() : nullptr;
                    const LinearEpilogue* e = c.epilogue ? &epilogue : nullptr;
                    const bool accumulate = c.accumulate && !c.epilogue;
                    if (half)
                        panelProduct(reinterpret_cast<const std::uint16_t*>(memory.get()), c.n, c.k, x.data(), c.m, ldx,
                                     y.data(), ldy, b, accumulate, e, scratch);
                    else
                        panelProduct(reinterpret_cast<const float*>(memory.get()), c.n, c.k, x.data(), c.m, ldx,
                                     y.data(), ldy, b, accumulate, e, scratch);
                });
                return y;
            };
            forEachPanelRows([&] { expectSameBits(run(false), run(true), ldy); });
            if (HasFatalFailure()) return;
            const auto onCores = run(false);
            for (std::int64_t i = 0; i < c.m; ++i)
                for (std::int64_t o = 0; o < ldy; ++o) {
                    const std::size_t at = static_cast<std::size_t>(i * ldy + o);
                    if (o >= c.n) {
                        ASSERT_EQ(onCores[at], before[at]) << "past the last column, row " << i;
                        continue;
                    }
                    double s =
                        (c.bias ? bias[static_cast<std::size_t>(o)] : 0.0) + dotInDouble(w, c.k, x, ldx, c.k, o, i);
                    if (c.epilogue)
                        s = 0.5 * (s / (1 + std::exp(-s))) + residual[at];
                    else if (c.accumulate)
                        s += before[at];
                    ASSERT_NEAR(onCores[at], s, 1e-5 * (1 + std::sqrt(static_cast<double>(c.k)))) << i << ", " << o;
                }
        }
    }
}

// Weights whose memory the object owns are freed once laid out for the library; every product,
// few-row ones included, then runs on the laid-out copy and still gives the same values.
TEST(LinearWeights, AnAdoptedSourceIsFreedOncePackedAndProductsStayRight) {
    for (const bool half : {false, true}) {
        SCOPED_TRACE(half ? "half" : "float");
        const std::int64_t n = 70, k = 45;
        auto w = randomFloats(static_cast<std::size_t>(n * k), 1.0f, 21);
        const std::size_t bytes = w.size() * (half ? 2 : 4);
        bool freed = false;
        std::shared_ptr<void> memory(std::malloc(bytes), [&freed](void* p) {
            freed = true;
            std::free(p);
        });
        for (std::size_t i = 0; i < w.size(); ++i) {
            const std::uint16_t bits = floatToHalf(w[i]);
            if (half) {
                static_cast<std::uint16_t*>(memory.get())[i] = bits;
                w[i] = halfToFloat(bits);
            } else {
                static_cast<float*>(memory.get())[i] = w[i];
            }
        }
        LinearWeights weights(memory.get(), half ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, n, k,
                              k);
        weights.adoptSource(std::move(memory));
        compute::Scratch scratch;
        const auto check = [&](std::int64_t m) {
            SCOPED_TRACE(::testing::Message() << "m " << m);
            const auto x = randomFloats(static_cast<std::size_t>(m * k), 1.0f, 22);
            std::vector<float> y(static_cast<std::size_t>(m * n));
            weights.apply(x.data(), m, k, y.data(), n, nullptr, false, scratch);
            scratch.reset();
            const auto expected = reference(w, n, k, k, x, m, nullptr, nullptr);
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_NEAR(y[i], expected[i], 1e-4 * (1 + std::sqrt(45.0))) << i;
        };
        check(1);  // before packing: read as stored
        EXPECT_FALSE(freed);
        check(100);
        // OpenBLAS reads the weights as stored: nothing is laid out and nothing freed.
        EXPECT_EQ(freed, gemmLibrary() != GemmLibrary::openblas);
        for (const std::int64_t m : {1, 3, 8, 9, 100}) check(m);
    }
}

// Half weights that are not rounded to bf16 go to the half panels: many-row products, fp16 rows in
// and epilogues included, give exactly the panel kernel's products of the same values in single
// precision, where they used to go through a widened copy of the weights.
TEST(LinearWeights, HalfWeightsGiveThePanelProductsOfTheirValues) {
    // OpenBLAS reads the weights as stored, before any layout.
    if (!halfPanelProductsEnabled() || gemmLibrary() == GemmLibrary::openblas)
        GTEST_SKIP() << "half weights are not on the panels here";
    struct Case {
        std::int64_t m, n, k;
        bool bias, accumulate, halfRows, epilogue;
    } cases[] = {
        {9, 1, 1, true, false, false, false},      {100, 47, 33, false, true, false, false},
        {188, 145, 257, true, false, true, false}, {65, 49, 130, true, false, false, true},
        {130, 200, 96, false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k);
        const std::int64_t stride = c.k + 2;
        const auto drawn = randomFloats(static_cast<std::size_t>(c.n * stride), 1.0f, 71);
        std::vector<std::uint16_t> half(drawn.size());
        std::vector<float> widened(drawn.size());
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            half[i] = floatToHalf(drawn[i]);
            widened[i] = halfToFloat(half[i]);
        }
        // fp16 rows where the case takes them, and their widened values for the expected product.
        const auto drawnX = randomFloats(static_cast<std::size_t>(c.m * c.k), 1.0f, 72);
        std::vector<std::uint16_t> halfX(drawnX.size());
        std::vector<float> x(drawnX.size());
        for (std::size_t i = 0; i < drawnX.size(); ++i) {
            halfX[i] = floatToHalf(drawnX[i]);
            x[i] = c.halfRows ? halfToFloat(halfX[i]) : drawnX[i];
        }
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 73);
        const auto residual = randomFloats(static_cast<std::size_t>(c.m * c.n), 1.0f, 74);
        LinearEpilogue epilogue;
        epilogue.activation = LinearEpilogue::Activation::silu;
        epilogue.scaled = true;
        epilogue.scale = 0.5f;
        epilogue.residual = residual.data();
        epilogue.residualStride = c.n;
        const auto before = randomFloats(static_cast<std::size_t>(c.m * c.n), 1.0f, 75);
        compute::AlignedMemory memory = compute::allocateAligned(panelFloats(c.n, c.k) * sizeof(float));
        auto* panels = reinterpret_cast<float*>(memory.get());
        layOutPanels(widened.data(), c.n, c.k, stride, 0, (c.n + kPanelColumns - 1) / kPanelColumns, panels);
        compute::Scratch scratch;
        auto expected = before;
        panelProduct(panels, c.n, c.k, x.data(), c.m, c.k, expected.data(), c.n, c.bias ? bias.data() : nullptr,
                     c.accumulate, c.epilogue ? &epilogue : nullptr, scratch);
        scratch.reset();
        LinearWeights weights(half.data(), LinearWeights::Storage::fp16, c.n, c.k, stride);
        auto y = before;
        const float* b = c.bias ? bias.data() : nullptr;
        if (c.halfRows)
            weights.apply(halfX.data(), c.m, c.k, y.data(), c.n, b, c.epilogue ? epilogue : LinearEpilogue{}, scratch);
        else if (c.epilogue)
            weights.apply(x.data(), c.m, c.k, static_cast<void*>(y.data()), c.n, b, epilogue, scratch);
        else
            weights.apply(x.data(), c.m, c.k, y.data(), c.n, b, c.accumulate, scratch);
        expectSameBits(y, expected, c.n);
        if (HasFatalFailure()) return;
    }
}

// Threads making few-row products side by side, while another lays the weights out for many rows
// and frees the adopted source under them: each product reads either the panels or the laid-out
// copy, never the source once it is gone (the freed memory is filled with NaN first, which would
// show in the products).
TEST(LinearWeights, ConcurrentFewRowProductsStayRightWhileAnotherThreadFreesTheSource) {
    const std::int64_t n = 96, k = 64;
    const auto w = randomFloats(static_cast<std::size_t>(n * k), 1.0f, 51);
    const std::size_t bytes = w.size() * sizeof(float);
    std::shared_ptr<void> memory(std::malloc(bytes), [bytes](void* p) {
        std::memset(p, 0xff, bytes);
        std::free(p);
    });
    std::memcpy(memory.get(), w.data(), bytes);
    LinearWeights weights(memory.get(), LinearWeights::Storage::fp32, n, k, k);
    weights.adoptSource(std::move(memory));
    const auto productsRight = [&](std::int64_t m, unsigned seed, compute::Scratch& scratch) {
        const auto x = randomFloats(static_cast<std::size_t>(m * k), 1.0f, seed);
        std::vector<float> y(static_cast<std::size_t>(m * n));
        weights.apply(x.data(), m, k, y.data(), n, nullptr, false, scratch);
        scratch.reset();
        const auto expected = reference(w, n, k, k, x, m, nullptr, nullptr);
        for (std::size_t i = 0; i < y.size(); ++i)
            if (!(std::fabs(y[i] - expected[i]) <= 1e-4f * (1 + std::sqrt(64.0f)))) return false;
        return true;
    };
    compute::Scratch first;
    EXPECT_TRUE(productsRight(1, 52, first));  // lays out the panels
    std::atomic<int> wrong{0};
    std::atomic<bool> packing{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            compute::Scratch scratch;
            for (int call = 0; call < 200; ++call) {
                if (t == 0 && call == 50) {
                    packing = true;
                    if (!productsRight(100, 53, scratch)) ++wrong;
                }
                if (!productsRight(1 + (call + t) % LinearWeights::kFewRows, 54 + static_cast<unsigned>(call), scratch))
                    ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(packing.load());
    EXPECT_EQ(wrong.load(), 0);
    compute::Scratch last;
    for (const std::int64_t m : {std::int64_t{1}, LinearWeights::kFewRows}) EXPECT_TRUE(productsRight(m, 60, last));
}

// The epilogue is the activation, the scaling and the residual addition done one after another on
// the plain product: the same arithmetic, so the same bits, in both layouts.
TEST(LinearWeights, EpilogueEqualsTheSeparateSteps) {
    using Activation = LinearEpilogue::Activation;
    struct Case {
        std::int64_t m, n, k;
        Activation activation;
        bool scaled, residual, transposed;
        bool half = false;  // each step rounded to half precision
    } cases[] = {
        {3, 40, 24, Activation::silu, false, false, false},
        {5, 33, 17, Activation::relu, true, true, true},
        {130, 96, 40, Activation::sigmoid, true, true, false},
        {188, 80, 32, Activation::none, false, true, true},
        {70, 50, 16, Activation::silu, true, false, true},
        {3, 40, 24, Activation::silu, true, true, false, true},
        {130, 96, 40, Activation::sigmoid, true, true, true, true},
        {77, 33, 17, Activation::none, true, true, false, true},
    };
    auto rounded = [](float v) { return halfToFloat(floatToHalf(v)); };
    compute::Scratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " transposed " << c.transposed);
        const auto w = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 41);
        auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 1.0f, 42);
        x[3] = std::numeric_limits<float>::quiet_NaN();
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 43);
        const auto residual = randomFloats(static_cast<std::size_t>(c.m * c.n), 1.0f, 44);
        LinearWeights weights(w.data(), LinearWeights::Storage::fp32, c.n, c.k, c.k);
        std::vector<float> plain(static_cast<std::size_t>(c.m * c.n));
        weights.apply(x.data(), c.m, c.k, plain.data(), c.n, bias.data(), false, scratch);
        scratch.reset();
        std::vector<float> expected(plain.size());
        for (std::int64_t r = 0; r < c.m; ++r)
            for (std::int64_t o = 0; o < c.n; ++o) {
                float v = plain[static_cast<std::size_t>(r * c.n + o)];
                if (c.half) v = rounded(v);
                if (c.activation == Activation::relu) v = v > 0 ? v : 0.0f;
                if (c.activation == Activation::sigmoid) vectorSigmoid(&v, &v, 1);
                if (c.activation == Activation::silu) vectorSilu(&v, &v, 1);
                if (c.half) v = rounded(v);
                if (c.scaled) v *= -0.75f;
                if (c.half) v = rounded(v);
                const std::size_t at = static_cast<std::size_t>(c.transposed ? o * c.m + r : r * c.n + o);
                if (c.residual) v = residual[at] + v;
                expected[at] = v;
            }
        LinearEpilogue epilogue;
        epilogue.activation = c.activation;
        epilogue.scaled = c.scaled;
        epilogue.scale = -0.75f;
        epilogue.residual = c.residual ? residual.data() : nullptr;
        epilogue.residualStride = c.transposed ? c.m : c.n;
        epilogue.transposed = c.transposed;
        epilogue.roundSteps = c.half;
        std::vector<float> y(plain.size(), 99.0f);
        weights.apply(x.data(), c.m, c.k, y.data(), c.transposed ? c.m : c.n, bias.data(), epilogue, scratch);
        scratch.reset();
        for (std::size_t i = 0; i < y.size(); ++i) {
            std::uint32_t a, b;
            std::memcpy(&a, &y[i], 4);
            std::memcpy(&b, &expected[i], 4);
            ASSERT_EQ(a, b) << i << ": " << y[i] << " vs " << expected[i];
        }
    }
}

// The end of a half chain in one pass: each step rounded to half precision as a separate fp16
// operation would store it, the residual widened from fp16, the result narrowed. Lengths around the
// vector widths (tails), and the values where rounding decides: overflow past the largest half, the
// largest finite one, subnormal halves, NaN, infinities and -0.
TEST(VectorMath, HalfChainEndsRoundEachStepLikeTheSeparateOperations) {
    using Activation = RowActivation;
    auto rounded = [](float v) { return halfToFloat(floatToHalf(v)); };
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              70000.0f,
                              65519.0f,
                              65520.0f,
                              -65504.0f,
                              1e-6f,
                              -3e-8f,
                              -0.0f,
                              40000.0f};
    for (const Activation activation : {Activation::none, Activation::relu, Activation::sigmoid, Activation::silu})
        for (const bool scaled : {false, true})
            for (const bool withResidual : {false, true})
                for (const std::int64_t n : {1, 7, 15, 16, 17, 31, 33, 300}) {
                    SCOPED_TRACE(::testing::Message() << "activation " << static_cast<int>(activation) << " scaled "
                                                      << scaled << " residual " << withResidual << " n " << n);
                    auto in = randomFloats(static_cast<std::size_t>(n), 8.0f, 61);
                    const auto added = randomFloats(static_cast<std::size_t>(n), 8.0f, 62);
                    std::vector<std::uint16_t> residual(added.size());
                    for (std::size_t i = 0; i < added.size(); ++i) residual[i] = floatToHalf(added[i]);
                    // Specials spread over the row, the last element included.
                    for (std::size_t i = 0; i < std::size(specials) && i < in.size(); ++i)
                        in[(i * 7) % in.size()] = specials[i];
                    in.back() = specials[(static_cast<std::size_t>(n) + 3) % std::size(specials)];
                    if (n > 4) residual[2] = 0x7C00;  // +inf
                    const float scale = -1.75f;
                    std::vector<std::uint16_t> expected(in.size());
                    for (std::size_t i = 0; i < in.size(); ++i) {
                        float v = rounded(in[i]);
                        if (activation != Activation::none) {
                            if (activation == Activation::relu) v = v > 0 ? v : 0.0f;
                            if (activation == Activation::sigmoid) vectorSigmoid(&v, &v, 1);
                            if (activation == Activation::silu) vectorSilu(&v, &v, 1);
                            v = rounded(v);
                        }
                        if (scaled) v = rounded(v * scale);
                        if (withResidual) v = halfToFloat(residual[i]) + v;
                        expected[i] = floatToHalf(v);
                    }
                    std::vector<std::uint16_t> out(in.size() + 1, 0x1234);
                    epilogueRowToHalf(in.data(), out.data(), n, activation, scaled ? &scale : nullptr,
                                      withResidual ? residual.data() : nullptr);
                    for (std::size_t i = 0; i < in.size(); ++i)
                        ASSERT_EQ(out[i], expected[i]) << i << ": from " << in[i];
                    EXPECT_EQ(out.back(), 0x1234) << "wrote past the row";
                }
}

// Sigmoid and SiLU at the end of a half chain read a value already rounded to half precision, so
// they may be looked up by its bits: for every half value (NaN payloads, subnormals, infinities and
// both zeros included), and for single-precision inputs that round to it from either side, the
// result is what the separate fp16 operations give step by step, with and without a scale and a
// residual after the activation.
TEST(VectorMath, HalfChainActivationsMatchTheSeparateOperationsForEveryHalfValue) {
    constexpr std::size_t kValues = 1 << 16;
    std::vector<std::uint16_t> bits(kValues);
    for (std::size_t i = 0; i < kValues; ++i) bits[i] = static_cast<std::uint16_t>(i);
    std::vector<float> widened(kValues);
    convertHalfToFloat(bits.data(), widened.data(), kValues);
    // Inputs a product would give: each half value itself, and nudged towards zero by one
    // single-precision step (still rounding to it, except at the ends of the ties).
    std::vector<float> inputs(2 * kValues);
    for (std::size_t i = 0; i < kValues; ++i) {
        inputs[i] = widened[i];
        const float v = widened[i];
        inputs[kValues + i] = std::isfinite(v) && v != 0.0f ? std::nextafter(v, 0.0f) : v;
    }
    const std::int64_t n = static_cast<std::int64_t>(inputs.size());
    std::vector<std::uint16_t> residual(inputs.size());
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = static_cast<std::uint16_t>((i * 40503u) & 0xFFFFu);
    std::vector<float> added(residual.size());
    convertHalfToFloat(residual.data(), added.data(), added.size());
    const float scale = 0.5f;
    for (const RowActivation activation : {RowActivation::sigmoid, RowActivation::silu})
        for (const bool scaled : {false, true})
            for (const bool withResidual : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "activation " << static_cast<int>(activation) << " scaled "
                                                  << scaled << " residual " << withResidual);
                std::vector<float> steps(inputs.size());
                roundToHalfPrecision(inputs.data(), steps.data(), steps.size());
                if (activation == RowActivation::sigmoid)
                    vectorSigmoid(steps.data(), steps.data(), n);
                else
                    vectorSilu(steps.data(), steps.data(), n);
                roundToHalfPrecision(steps.data(), steps.data(), steps.size());
                if (scaled) {
                    for (float& v : steps) v *= scale;
                    roundToHalfPrecision(steps.data(), steps.data(), steps.size());
                }
                if (withResidual)
                    for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = added[i] + steps[i];
                std::vector<std::uint16_t> expected(steps.size());
                convertFloatToHalf(steps.data(), expected.data(), steps.size());
                std::vector<std::uint16_t> out(inputs.size() + 1, 0x1234);
                epilogueRowToHalf(inputs.data(), out.data(), n, activation, scaled ? &scale : nullptr,
                                  withResidual ? residual.data() : nullptr);
                const auto isHalfNaN = [](std::uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; };
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    // Two NaNs added: which payload survives is the processor's choice of operand order.
                    if (withResidual && std::isnan(added[i]) && isHalfNaN(expected[i])) {
                        ASSERT_TRUE(isHalfNaN(out[i])) << i << ": from " << inputs[i];
                        continue;
                    }
                    ASSERT_EQ(out[i], expected[i]) << i << ": from " << inputs[i];
                }
                EXPECT_EQ(out.back(), 0x1234) << "wrote past the row";
            }
    // The table itself, first and last entries included, is the op's widen-compute-narrow.
    for (const RowActivation activation : {RowActivation::sigmoid, RowActivation::silu}) {
        std::vector<float> values = widened;
        if (activation == RowActivation::sigmoid)
            vectorSigmoid(values.data(), values.data(), static_cast<std::int64_t>(kValues));
        else
            vectorSilu(values.data(), values.data(), static_cast<std::int64_t>(kValues));
        std::vector<std::uint16_t> expected(kValues);
        convertFloatToHalf(values.data(), expected.data(), kValues);
        const std::uint16_t* table = halfActivationTable(activation);
        ASSERT_NE(table, nullptr);
        std::vector<std::uint16_t> looked(kValues);
        lookUpHalf(table, bits.data(), looked.data(), static_cast<std::int64_t>(kValues));
        EXPECT_EQ(looked, expected);
    }
    EXPECT_EQ(halfActivationTable(RowActivation::none), nullptr);
    EXPECT_EQ(halfActivationTable(RowActivation::relu), nullptr);
}

// fp16 to bf16 directly gives what the route through single precision gives, for every half value
// (NaN payloads and subnormals included), and at every tail length.
TEST(VectorMath, HalfToBfloat16MatchesTheRouteThroughSinglePrecision) {
    std::vector<std::uint16_t> all(1 << 16);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
    std::vector<float> widened(all.size());
    convertHalfToFloat(all.data(), widened.data(), all.size());
    std::vector<std::uint16_t> expected(all.size()), direct(all.size());
    convertFloatToBfloat16(widened.data(), expected.data(), static_cast<std::int64_t>(all.size()));
    convertHalfToBfloat16(all.data(), direct.data(), static_cast<std::int64_t>(all.size()));
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(direct[i], expected[i]) << "half bits " << i;
    for (std::int64_t n = 1; n <= 33; ++n) {
        std::vector<std::uint16_t> part(static_cast<std::size_t>(n) + 1, 0x5555);
        convertHalfToBfloat16(all.data() + 0x7BF0, part.data(), n);
        for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(part[static_cast<std::size_t>(i)], expected[0x7BF0 + i]) << n;
        EXPECT_EQ(part.back(), 0x5555) << "wrote past " << n << " values";
    }
}

// The arg extremes of a row equal the plain walk (the first extreme wins ties, the first NaN wins
// outright) at every length around the vector width, with the extreme or NaN first, last and in the
// tail, signed zeros and infinities tied, and NaN just past the row that must not be read.
TEST(VectorMath, ArgExtremesMatchThePlainWalk) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto walk = [](const std::vector<float>& x, std::int64_t n, bool max) {
        std::int64_t best = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            const float v = x[static_cast<std::size_t>(k)];
            if (std::isnan(v)) return k;
            if (k > 0 && (max ? v > x[static_cast<std::size_t>(best)] : v < x[static_cast<std::size_t>(best)]))
                best = k;
        }
        return best;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, float>> set;  // negative positions count from the end
        bool fill = true;                                 // the rest random, else all `rest`
        float rest = 0;
    };
    const Case cases[] = {
        {"random", {}},
        {"extreme first", {{0, 50}, {1, -50}}},
        {"extreme last", {{-1, 50}, {-2, -50}}},
        {"ties first wins", {{2, 50}, {-1, 50}, {3, -50}, {-2, -50}}},
        {"nan first", {{0, nan}, {1, 50}}},
        {"nan last", {{-1, nan}, {0, 50}, {1, -50}}},
        {"two nans", {{-2, nan}, {-1, nan}}},
        {"nans in two vectors of a block", {{40, nan}, {20, nan}}},
        {"nans in two narrow vectors of a block", {{25, nan}, {10, nan}}},
        {"ties in two vectors of a block", {{33, 50}, {17, 50}, {49, -50}, {18, -50}}},
        {"signed zeros", {{1, -0.0f}, {-1, 0.0f}}, false, -1},
        {"zeros then positive zero", {{0, -0.0f}}, false, 0.0f},
        {"infinities", {{1, inf}, {-1, inf}, {2, -inf}, {-2, -inf}}},
        {"all minus infinity", {}, false, -inf},
        {"all plus infinity", {}, false, inf},
    };
    for (std::int64_t n : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 80, 127, 250, 8193})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << n << " values");
            // Values that survive fp16 exactly, and NaN after the row.
            auto values = randomFloats(static_cast<std::size_t>(n) + 16, 100, static_cast<unsigned>(n));
            std::vector<std::uint16_t> half(values.size());
            for (auto& v : values) v = std::round(v);
            if (!c.fill) std::fill(values.begin(), values.begin() + n, c.rest);
            for (const auto& [at, v] : c.set) {
                const std::int64_t i = at < 0 ? n + at : at;
                if (i >= 0 && i < n) values[static_cast<std::size_t>(i)] = v;
            }
            std::fill(values.begin() + n, values.end(), nan);
            convertFloatToHalf(values.data(), half.data(), values.size());
            for (bool max : {true, false}) {
                const std::int64_t expected = walk(values, n, max);
                EXPECT_EQ(argExtreme(values.data(), n, max), expected) << (max ? "max" : "min");
                EXPECT_EQ(argExtremeHalf(half.data(), n, max), expected) << (max ? "max" : "min") << ", fp16";
            }
        }
    EXPECT_EQ(argExtreme(nullptr, 0, true), 0);
}

// Half rows in and a half result out (a fused fp16 chain's own tensors) give the bits of the route
// through single precision: x widened, each step rounded, the residual widened, the result narrowed;
// in rows, channels-first and attention-head layouts, on every product route (few rows, many rows,
// bf16 operands where the processor has them), with odd widths and NaN.
TEST(LinearWeights, HalfRowsInAndOutEqualTheSinglePrecisionRoute) {
    using Activation = LinearEpilogue::Activation;
    enum class Layout { rows, transposed, heads };
    struct Case {
        std::int64_t m, n, k;
        Layout layout;
        Activation activation;
        bool scaled, residual, bf16;
    } cases[] = {
        {1, 40, 24, Layout::rows, Activation::silu, false, true, false},
        {8, 33, 17, Layout::transposed, Activation::relu, true, true, true},
        {9, 33, 17, Layout::rows, Activation::none, true, true, true},
        {130, 96, 40, Layout::rows, Activation::sigmoid, false, false, true},
        {188, 80, 64, Layout::transposed, Activation::none, false, true, true},
        {300, 50, 16, Layout::transposed, Activation::silu, true, false, false},
        {70, 64, 48, Layout::heads, Activation::none, false, false, true},
        {3, 64, 48, Layout::heads, Activation::none, true, false, false},
        {77, 33, 17, Layout::rows, Activation::silu, true, true, false},
    };
    compute::Scratch scratch;
    for (const auto& c : cases) {
        const bool bf16 = c.bf16 && hasBfloat16();
        SCOPED_TRACE(::testing::Message()
                     << "m " << c.m << " n " << c.n << " layout " << static_cast<int>(c.layout) << " bf16 " << bf16);
        const auto w = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 71);
        const auto values = randomFloats(static_cast<std::size_t>(c.m * c.k), 2.0f, 72);
        std::vector<std::uint16_t> x(values.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = floatToHalf(values[i]);
        x[1] = 0x7E00;  // NaN
        std::vector<float> widenedX(x.size());
        convertHalfToFloat(x.data(), widenedX.data(), x.size());
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 73);
        const auto residualValues = randomFloats(static_cast<std::size_t>(c.m * c.n), 4.0f, 74);
        std::vector<std::uint16_t> residual(residualValues.size());
        for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = floatToHalf(residualValues[i]);
        std::vector<float> widenedResidual(residual.size());
        convertHalfToFloat(residual.data(), widenedResidual.data(), residual.size());

        LinearWeights weights(w.data(), LinearWeights::Storage::fp32, c.n, c.k, c.k, bf16);
        LinearEpilogue epilogue;
        epilogue.activation = c.activation;
        epilogue.scaled = c.scaled;
        epilogue.scale = 0.3f;
        epilogue.roundSteps = true;
        epilogue.transposed = c.layout == Layout::transposed;
        const std::int64_t ld = epilogue.transposed ? c.m : c.n;
        epilogue.residualStride = ld;
        if (c.layout == Layout::heads) {  // [1, m, 4 heads, n / 4] -> [1, 4, m, n / 4]
            epilogue.headRows = c.m;
            epilogue.headLength = c.n / 4;
        }
        epilogue.residual = c.residual ? widenedResidual.data() : nullptr;
        std::vector<float> single(static_cast<std::size_t>(c.m * c.n), 99.0f);
        weights.apply(widenedX.data(), c.m, c.k, single.data(), ld, bias.data(), epilogue, scratch);
        scratch.reset();
        std::vector<std::uint16_t> expected(single.size());
        for (std::size_t i = 0; i < single.size(); ++i) expected[i] = floatToHalf(single[i]);

        epilogue.residual = nullptr;
        epilogue.halfResidual = c.residual ? residual.data() : nullptr;
        epilogue.halfOutput = true;
        std::vector<std::uint16_t> half(single.size() + 1, 0x1234);
        weights.apply(x.data(), c.m, c.k, half.data(), ld, bias.data(), epilogue, scratch);
        scratch.reset();
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(half[i], expected[i]) << i;
        EXPECT_EQ(half.back(), 0x1234) << "wrote past the result";
        // A second call: the weights laid out by the first are used as they are.
        std::fill(half.begin(), half.end(), 0x1234);
        weights.apply(x.data(), c.m, c.k, half.data(), ld, bias.data(), epilogue, scratch);
        scratch.reset();
        for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(half[i], expected[i]) << "again " << i;
    }
}

TEST(LinearWeights, HalfChannelsFirstEqualsWideningThenTheSinglePrecisionProduct) {
    // Position counts around the blocks the positions are cut into (fewer than one, a block and a
    // part, many with a part at the end), a convolution's 256 channels both ways, half weights, and
    // every epilogue step; a NaN and infinities among the inputs.
    using Activation = LinearEpilogue::Activation;
    struct Case {
        std::int64_t n, k, positions;
        Activation activation;
        bool scaled, residual, halfWeights, bias;
    } cases[] = {
        {8, 5, 40, Activation::relu, false, false, false, true},
        {24, 40, 4099, Activation::silu, true, true, true, true},
        {256, 256, 3008, Activation::relu, false, false, true, true},
        {33, 17, 200, Activation::none, false, true, false, false},
        {64, 48, 2050, Activation::sigmoid, true, false, false, true},
    };
    compute::Scratch scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " k " << c.k << " positions " << c.positions);
        const auto w = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 81);
        std::vector<std::uint16_t> halfW(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) halfW[i] = floatToHalf(w[i]);
        const auto values = randomFloats(static_cast<std::size_t>(c.k * c.positions), 2.0f, 82);
        std::vector<std::uint16_t> x(values.size());
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = floatToHalf(values[i]);
        x[1] = 0x7E00;                                          // NaN
        x[static_cast<std::size_t>(c.positions) - 1] = 0x7C00;  // +inf, the last position of a channel
        x[x.size() - 1] = 0xFC00;                               // -inf, the very last value
        std::vector<float> widenedX(x.size());
        convertHalfToFloat(x.data(), widenedX.data(), x.size());
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 83);
        const auto residual = randomFloats(static_cast<std::size_t>(c.n * c.positions), 4.0f, 84);

        LinearWeights weights(c.halfWeights ? static_cast<const void*>(halfW.data()) : w.data(),
                              c.halfWeights ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, c.n, c.k,
                              c.k);
        LinearEpilogue epilogue;
        epilogue.activation = c.activation;
        epilogue.scaled = c.scaled;
        epilogue.scale = 0.3f;
        epilogue.roundSteps = true;
        epilogue.residual = c.residual ? residual.data() : nullptr;
        const float* b = c.bias ? bias.data() : nullptr;
        const auto count = static_cast<std::size_t>(c.n * c.positions);
        std::vector<float> staging(count, 99.0f);
        std::vector<std::uint16_t> expected(count, 0x1234);
        weights.applyChannelsFirst(widenedX.data(), c.positions, staging.data(), b, epilogue, expected.data());

        std::vector<std::uint16_t> half(count + 1, 0x1234);
        weights.applyChannelsFirst(x.data(), c.positions, half.data(), b, epilogue, scratch);
        scratch.reset();
        // The blocks' products run on oneDNN (on each core's thread); only where the whole one does
        // too are the sums added in the same order. OpenBLAS's differ by their rounding.
        const bool sameLibrary = gemmLibrary() == GemmLibrary::onednn;
        for (std::size_t i = 0; i < count; ++i) {
            const float got = halfToFloat(half[i]), want = halfToFloat(expected[i]);
            if (sameLibrary || !std::isfinite(want))
                ASSERT_EQ(half[i], expected[i]) << "channel " << i / c.positions << " position " << i % c.positions;
            else
                ASSERT_NEAR(got, want, 2e-3f * std::max(1.0f, std::abs(want))) << i;
        }
        EXPECT_EQ(half.back(), 0x1234) << "wrote past the result";
    }
}

TEST(VectorMath, RowSumsOfSquaresAddEachRowInOrderFromItsStartingSum) {
    // Rows fewer than, as many as and more than a register holds, lengths with and without a tail,
    // starting sums that are not zero, and values whose order of addition shows (a large value then
    // small ones), NaN, infinity and squares that overflow or vanish; nothing past the last row's sum
    // is written.
    struct Shape {
        std::int64_t rows, length;
    } shapes[] = {{1, 1}, {1, 9}, {3, 8}, {7, 13}, {8, 160}, {9, 160}, {17, 1280}, {24, 1283}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.length);
        auto x = randomFloats(static_cast<std::size_t>(s.rows * s.length), 3.0f, 52);
        x[0] = 4096.0f;  // then small squares, each lost or kept depending on the order
        if (x.size() > 20) {
            x[5] = std::numeric_limits<float>::quiet_NaN();
            x[x.size() - 1] = 3e20f;
            x[x.size() / 2] = -std::numeric_limits<float>::infinity();
            x[x.size() / 3] = 1e-30f;
        }
        std::vector<float> sums(static_cast<std::size_t>(s.rows + 1), 0.0f);
        for (std::int64_t r = 0; r < s.rows; ++r) sums[static_cast<std::size_t>(r)] = 0.25f * static_cast<float>(r);
        sums.back() = -7.0f;
        std::vector<float> expected(sums);
        for (std::int64_t r = 0; r < s.rows; ++r) {
            float sum = expected[static_cast<std::size_t>(r)];
            for (std::int64_t i = 0; i < s.length; ++i) {
                const float v = x[static_cast<std::size_t>(r * s.length + i)];
                sum += v * v;
            }
            expected[static_cast<std::size_t>(r)] = sum;
        }
        rowSumsOfSquares(x.data(), s.rows, s.length, sums.data());
        EXPECT_EQ(std::memcmp(sums.data(), expected.data(), sums.size() * sizeof(float)), 0);
    }
}

TEST(VectorMath, TransposesMatchThePlainLoops) {
    // The last two are cut into tiles both ways, part-tiles at the ends of both (as a convolution's
    // channels by its positions are), and are large enough to be spread over the cores.
    struct Shape {
        std::int64_t rows, cols;
    } shapes[] = {{1, 1}, {7, 9}, {8, 8}, {16, 33}, {33, 65}, {100, 3}, {3, 100}, {188, 1024}, {70, 1001}, {256, 3000}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols);
        const auto src = randomFloats(static_cast<std::size_t>(s.rows * s.cols), 1.0f, 51);
        std::vector<float> whole(src.size(), -7.0f);
        transpose(src.data(), s.rows, s.cols, whole.data());
        // A tile into a wider destination: nothing outside the tile's rows and columns changes.
        const std::int64_t ldd = s.rows + 5;
        std::vector<float> tile(static_cast<std::size_t>(s.cols * ldd), -7.0f);
        transposeTile(src.data(), s.cols, s.rows, s.cols, tile.data(), ldd);
        for (std::int64_t r = 0; r < s.rows; ++r)
            for (std::int64_t c = 0; c < s.cols; ++c) {
                const float v = src[static_cast<std::size_t>(r * s.cols + c)];
                ASSERT_EQ(whole[static_cast<std::size_t>(c * s.rows + r)], v);
                ASSERT_EQ(tile[static_cast<std::size_t>(c * ldd + r)], v);
            }
        for (std::int64_t c = 0; c < s.cols; ++c)
            for (std::int64_t r = s.rows; r < ldd; ++r) ASSERT_EQ(tile[static_cast<std::size_t>(c * ldd + r)], -7.0f);
        // 16-bit values move as they are: every bit pattern, NaN and infinity patterns of fp16 included.
        std::vector<std::uint16_t> bits(src.size()), turned(src.size(), 0x5555);
        for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = static_cast<std::uint16_t>((i * 40503u) ^ (i >> 3));
        transposeHalf(bits.data(), s.rows, s.cols, turned.data());
        for (std::int64_t r = 0; r < s.rows; ++r)
            for (std::int64_t c = 0; c < s.cols; ++c)
                ASSERT_EQ(turned[static_cast<std::size_t>(c * s.rows + r)],
                          bits[static_cast<std::size_t>(r * s.cols + c)])
                    << "row " << r << " column " << c;
    }
}

TEST(LinearWeights, Bfloat16ProductsStayCloseWhereSupported) {
    if (!hasBfloat16()) GTEST_SKIP() << "no bf16 instructions";
    // Row counts around the bf16 row blocks (one block, an encoder window's 188 rows, 256 rows, blocks
    // that differ by a row, many) and column counts that are not a multiple of a slice.
    struct Shape {
        std::int64_t m, n, k;
    };
    for (const Shape s :
         {Shape{64, 96, 256}, Shape{9, 96, 256}, Shape{33, 200, 100}, Shape{128, 96, 256}, Shape{129, 200, 256},
          Shape{188, 96, 256}, Shape{256, 96, 256}, Shape{257, 200, 256}, Shape{600, 520, 64}}) {
        SCOPED_TRACE(::testing::Message() << s.m << "x" << s.n << "x" << s.k);
        const auto w = randomFloats(static_cast<std::size_t>(s.n * s.k), 1.0f, 21);
        const auto x = randomFloats(static_cast<std::size_t>(s.m * s.k), 1.0f, 22);
        std::vector<float> y(static_cast<std::size_t>(s.m * s.n), NAN);
        compute::Scratch scratch;
        LinearWeights weights(w.data(), LinearWeights::Storage::fp32, s.n, s.k, s.k, true);
        weights.apply(x.data(), s.m, s.k, y.data(), s.n, nullptr, false, scratch);
        const auto expected = reference(w, s.n, s.k, s.k, x, s.m, nullptr, nullptr);
        double worst = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
            ASSERT_FALSE(std::isnan(y[i])) << "element " << i << " was not written";
            worst = std::max(worst, std::fabs(y[i] - expected[i]));
        }
        EXPECT_LT(worst, 0.3);   // bf16 keeps 8 significant bits
        EXPECT_GT(worst, 1e-6);  // and it did round
    }
}

// A row's bf16 product does not depend on the rows computed with it: the same bits whether the rows
// go in one block, in blocks that differ by a row, or in a product of their own. How the rows are cut
// into blocks is a matter of speed, and a window's result must not change with it.
TEST(LinearWeights, Bfloat16RowsGetTheSameBitsWhateverTheirBlocks) {
    if (!hasBfloat16()) GTEST_SKIP() << "no bf16 instructions";
    struct Case {
        std::int64_t m, n, k, split;  // rows [0, split) and [split, m) again as products of their own
    };
    for (const Case c :
         {Case{188, 520, 1024, 94}, Case{300, 96, 256, 257}, Case{600, 200, 64, 188}, Case{129, 520, 1024, 9}}) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << "x" << c.k << " split at " << c.split);
        const auto w = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 23);
        const auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 1.0f, 24);
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 25);
        compute::Scratch scratch;
        LinearWeights weights(w.data(), LinearWeights::Storage::fp32, c.n, c.k, c.k, true);
        std::vector<float> whole(static_cast<std::size_t>(c.m * c.n), NAN), parts(whole.size(), NAN);
        weights.apply(x.data(), c.m, c.k, whole.data(), c.n, bias.data(), false, scratch);
        weights.apply(x.data(), c.split, c.k, parts.data(), c.n, bias.data(), false, scratch);
        weights.apply(x.data() + c.split * c.k, c.m - c.split, c.k, parts.data() + c.split * c.n, c.n, bias.data(),
                      false, scratch);
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(whole[i]), std::bit_cast<std::uint32_t>(parts[i]))
                << "row " << i / static_cast<std::size_t>(c.n) << " column " << i % static_cast<std::size_t>(c.n);
    }
}

TEST(Gemm, BothLibrariesComputeAllTransposeForms) {
    const std::int64_t m = 37, n = 29, k = 45;
    const auto a = randomFloats(static_cast<std::size_t>(m * k), 1.0f, 31);
    const auto b = randomFloats(static_cast<std::size_t>(k * n), 1.0f, 32);
    for (GemmLibrary library : {GemmLibrary::onednn, GemmLibrary::openblas})
        for (bool ta : {false, true})
            for (bool tb : {false, true}) {
                SCOPED_TRACE(::testing::Message() << gemmLibraryName(library) << " " << ta << tb);
                std::vector<float> c(static_cast<std::size_t>(m * n), 1.0f);
                sgemmWith(library, ta, tb, m, n, k, 0.5f, a.data(), ta ? m : k, b.data(), tb ? k : n, 2.0f, c.data(),
                          n);
                for (std::int64_t i = 0; i < m; ++i)
                    for (std::int64_t j = 0; j < n; ++j) {
                        double s = 0;
                        for (std::int64_t p = 0; p < k; ++p)
                            s += static_cast<double>(a[static_cast<std::size_t>(ta ? p * m + i : i * k + p)]) *
                                 b[static_cast<std::size_t>(tb ? j * k + p : p * n + j)];
                        ASSERT_NEAR(c[static_cast<std::size_t>(i * n + j)], 0.5 * s + 2.0, 1e-4);
                    }
            }
}

// Threads calling OpenBLAS at once (predictions side by side) get the bits one caller gets alone, for
// products large enough to be split over its threads and small ones alike.
TEST(Gemm, OpenBlasCallersSideBySideEqualOneCallerAloneBitForBit) {
    struct Case {
        std::int64_t m, n, k;
    } cases[] = {{256, 320, 288}, {7, 5, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k);
        const auto a = randomFloats(static_cast<std::size_t>(c.m * c.k), 1.0f, 41);
        const auto b = randomFloats(static_cast<std::size_t>(c.k * c.n), 1.0f, 42);
        const auto product = [&] {
            std::vector<float> out(static_cast<std::size_t>(c.m * c.n));
            sgemmWith(GemmLibrary::openblas, false, false, c.m, c.n, c.k, 1.0f, a.data(), c.k, b.data(), c.n, 0.0f,
                      out.data(), c.n);
            return out;
        };
        const std::vector<float> alone = product();
        constexpr int kCallers = 4, kRounds = 6;
        std::atomic<int> differing{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t)
            callers.emplace_back([&] {
                for (int r = 0; r < kRounds; ++r) {
                    const std::vector<float> out = product();
                    if (std::memcmp(out.data(), alone.data(), out.size() * sizeof(float)) != 0) ++differing;
                }
            });
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(differing.load(), 0);
    }
}

// Callers side by side on their shares of the threads (uneven ones among three) compute every product
// bit for bit as the whole pool does alone: few rows (a decoder step's, on fixed slices), many rows
// in single and half precision, and odd sizes.
TEST(Parallel, ProductsOnSharesOfTheThreadsEqualThoseOfTheWholePoolBitForBit) {
    struct Case {
        std::int64_t m, n, k;
        bool half;
    } cases[] = {{1, 2560, 640, true},
                 {2, 1030, 640, false},
                 {300, 512, 256, true},
                 {188, 1024, 1024, false},
                 {67, 1030, 33, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k << " half " << c.half);
        auto w = randomFloats(static_cast<std::size_t>(c.n * c.k), 1.0f, 21);
        std::vector<std::uint16_t> half(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) half[i] = floatToHalf(w[i]);
        const LinearWeights weights(c.half ? static_cast<const void*>(half.data()) : w.data(),
                                    c.half ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32, c.n, c.k,
                                    c.k);
        const auto x = randomFloats(static_cast<std::size_t>(c.m * c.k), 1.0f, 22);
        const auto bias = randomFloats(static_cast<std::size_t>(c.n), 1.0f, 23);
        const auto product = [&] {
            compute::Scratch scratch;
            std::vector<float> y(static_cast<std::size_t>(c.m * c.n));
            weights.apply(x.data(), c.m, c.k, y.data(), c.n, bias.data(), false, scratch);
            return y;
        };
        const std::vector<float> whole = product();
        constexpr int kCallers = 3;
        std::vector<int> differing(kCallers, 0);
        std::vector<std::thread> callers;
        for (int k = 0; k < kCallers; ++k)
            callers.emplace_back([&, k] {
                const ExecutorThreadShare share(kCallers, k);
                for (int round = 0; round < 4; ++round)
                    if (std::memcmp(product().data(), whole.data(), whole.size() * sizeof(float)) != 0)
                        ++differing[static_cast<std::size_t>(k)];
            });
        for (auto& t : callers) t.join();
        for (int k = 0; k < kCallers; ++k) EXPECT_EQ(differing[static_cast<std::size_t>(k)], 0) << "share " << k;
    }
}

TEST(Parallel, CoversEveryIndexOnceWithStableRanges) {
    for (std::int64_t n : {1, 15, 16, 17, 1000, 2561}) {
        for (std::int64_t grain : {1, 16}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            std::vector<std::pair<std::int64_t, std::int64_t>> first(static_cast<std::size_t>(maxThreads()), {-1, -1});
            for (int round = 0; round < 2; ++round)
                parallelForWorkers(n, grain, 1 << 20, [&](std::int64_t begin, std::int64_t end, int worker) {
                    if (round == 0)
                        first[static_cast<std::size_t>(worker)] = {begin, end};
                    else
                        EXPECT_EQ(first[static_cast<std::size_t>(worker)], std::make_pair(begin, end));
                    EXPECT_TRUE(begin % grain == 0);
                    for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)]++;
                });
            for (const auto& h : hits) ASSERT_EQ(h.load(), 2) << n;
        }
    }
    // Small work stays on the calling thread.
    int calls = 0;
    parallelFor(100, 1, 100, [&](std::int64_t begin, std::int64_t end) {
        ++calls;
        EXPECT_EQ(begin, 0);
        EXPECT_EQ(end, 100);
    });
    EXPECT_EQ(calls, 1);
}

TEST(Parallel, TasksRunOnceEachAndASlowThreadsTasksAreTakenOver) {
    for (std::int64_t count : {1, 7, 48, 300, 1001}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        std::vector<std::atomic<int>> busy(static_cast<std::size_t>(maxThreads()));
        std::atomic<bool> overlap{false};
        parallelTasks(count, 1 << 20, [&](std::int64_t begin, std::int64_t end, int worker) {
            EXPECT_EQ(end, begin + 1);
            ASSERT_GE(worker, 0);
            ASSERT_LT(worker, maxThreads());
            if (busy[static_cast<std::size_t>(worker)].fetch_add(1) != 0) overlap = true;
            hits[static_cast<std::size_t>(begin)]++;
            busy[static_cast<std::size_t>(worker)].fetch_sub(1);
        });
        EXPECT_FALSE(overlap.load());  // a worker number is never in use twice at once
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
    }
    if (maxThreads() < 2) GTEST_SKIP() << "one thread";
    // One task blocks until every other task is done: the run finishes only because the other threads
    // take over the blocked thread's remaining tasks. Which thread runs task 0 is not fixed (a thief
    // may take it when its owner is late), but no task can run under the blocked thread's number.
    const std::int64_t count = 8 * maxThreads();
    std::atomic<std::int64_t> done{0};
    std::atomic<int> blockedWorker{-1};
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
    parallelTasks(count, 1 << 20, [&](std::int64_t task, std::int64_t, int worker) {
        runs[static_cast<std::size_t>(task)]++;
        if (task == 0) {
            blockedWorker = worker;
            while (done.load() < count - 1) std::this_thread::yield();
        } else {
            EXPECT_NE(worker, blockedWorker.load());
        }
        done++;
    });
    EXPECT_EQ(done.load(), count);
    for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
}

TEST(Parallel, AnExceptionInOneRangeReachesTheCallerAndThePoolKeepsWorking) {
    std::atomic<int> ranges{0};
    EXPECT_THROW(parallelFor(1000, 1, 1 << 20,
                             [&](std::int64_t begin, std::int64_t) {
                                 ranges++;
                                 if (begin == 0) throw std::runtime_error("range failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ranges.load(), std::min(maxThreads(), 1000));  // the other ranges still ran to the end
    std::atomic<std::int64_t> sum{0};
    parallelFor(1000, 1, 1 << 20, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

}  // namespace
}  // namespace coreml::compute

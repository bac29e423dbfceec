// Normalisation: batch_norm, instance_norm, l2_norm, local_response_norm, layer_norm.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "OpsReference.hpp"
#include "Platform/CoreML/Compute/Half.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;

TEST(NormalizationOpsTest, MatchNumpyReference) {
    runReferenceFamily("normalization");
}

TEST(NormalizationOpsTest, HandComputedChannelStatistics) {
    OpRunner runner;
    // x [1, 2, 2]: channel 0 = (1, 3), channel 1 = (2, 2).
    auto x = floatArray({1, 2, 2}, {1, 3, 2, 2});
    // Channel 0 has mean 2, deviations of plus and minus 1 and variance 1, so with epsilon 0 it
    // becomes -1, 1.
    auto in = runner.run1({{"x", x}}, "tensor<fp32, [1, 2, 2]> y = instance_norm(epsilon = fp32(0), x = x);");
    // Channel 1 has no spread: (x - mean) is 0, so 0 / sqrt(0 + 0) is NaN, as the formula says.
    expectValues(*in, {1, 2, 2}, {-1, 1, NAN, NAN});
    // Channel 0 uses mean 1 and variance 4 (divide by 2): (1-1)/2 = 0 and (3-1)/2 = 1. Channel 1
    // uses mean 2 and variance 1, so both 2s become 0.
    auto bn = runner.run1({{"x", x}},
                          "tensor<fp32, [1, 2, 2]> y = batch_norm(epsilon = fp32(0), mean = tensor<fp32, [2]>([1, 2]), "
                          "variance = tensor<fp32, [2]>([4, 1]), x = x);");
    expectValues(*bn, {1, 2, 2}, {0, 1, 0, 0});
    // The norm of (3, 4) is 5, giving 0.6 and 0.8.
    auto l2 = runner.run1({{"x", floatArray({1, 1, 2}, {3, 4})}},
                          "tensor<fp32, [1, 1, 2]> y = l2_norm(epsilon = fp32(0), x = x);");
    expectValues(*l2, {1, 1, 2}, {0.6f, 0.8f});
}

TEST(NormalizationOpsTest, BatchNormTakesStatisticsComputedAtRunTime) {
    OpRunner runner;
    // Batch 0 holds channels (1, 2) and batch 1 holds (3, 4). Channel 0: (1-1)/1*2 = 0 and
    // (3-1)/1*2 = 4. Channel 1: (2-2)/2 + 10 = 10 and (4-2)/2 + 10 = 11. The mean and variance
    // arrive as inputs.
    auto x = floatArray({2, 2, 1}, {1, 2, 3, 4});
    auto y = runner.run({{"x", x}, {"m", floatArray({2}, {1, 2})}, {"v", floatArray({2}, {1, 4})}},
                        "tensor<fp32, [2, 2, 1]> y = batch_norm(epsilon = fp32(0), gamma = tensor<fp32, [2]>([2, 1]), "
                        "beta = tensor<fp32, [2]>([0, 10]), mean = m, variance = v, x = x);");
    expectValues(*y->multiArray("y"), {2, 2, 1}, {0, 10, 4, 11});
}

TEST(NormalizationOpsTest, HalfPrecisionAndEmptyBatches) {
    OpRunner runner;
    auto x = halfArray({1, 2, 3}, {1, 2, 3, -1, 0, 1});
    auto y = runner.run1({{"x", x}}, "tensor<fp16, [1, 2, 3]> y = instance_norm(x = x);");
    EXPECT_EQ(y->dataType(), MLMultiArrayDataType::Float16);
    // Both channels, (1, 2, 3) and (-1, 0, 1), have a middle value at the mean and a variance of
    // 2/3. So s is the normalised value of a deviation of 1, with an epsilon of 1e-5. The check
    // allows 1e-3 for half rounding.
    const float s = 1.0f / std::sqrt(2.0f / 3.0f + 1e-5f);
    expectValues(*y, {1, 2, 3}, {-s, 0, s, -s, 0, s}, 1e-3f);
    // A batch of size 0 must still give a [0, 2, 3] result.
    auto empty = runner.run1({{"x", floatArray({0, 2, 3}, {})}},
                             "tensor<fp32, [0, 2, 3]> y = batch_norm(mean = tensor<fp32, [2]>([0, 0]), variance = "
                             "tensor<fp32, [2]>([1, 1]), x = x);");
    EXPECT_EQ(empty->shape(), (std::vector<std::int64_t>{0, 2, 3}));
}

TEST(NormalizationOpsTest, ParameterShapesAreChecked) {
    auto x = floatArray({1, 2, 3}, std::vector<float>(6, 1));
    // Axis 1 of x [1, 2, 3] gives 2 channels, but mean has 3 values.
    expectOpError({{"x", x}},
                  "tensor<fp32, [1, 2, 3]> y = batch_norm(mean = tensor<fp32, [3]>([0, 0, 0]), variance = tensor<fp32, "
                  "[2]>([1, 1]), x = x);",
                  "batch_norm", "mean has 3 values for 2 channels");
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 3]> y = instance_norm(gamma = tensor<fp32, [1]>([1]), x = x);",
                  "instance_norm", "gamma has 1 values for 2 channels");
    // Instance norm refuses a rank-1 input.
    expectOpError({{"x", floatArray({4}, {1, 2, 3, 4})}}, "tensor<fp32, [4]> y = instance_norm(x = x);",
                  "instance_norm", "at least 3 dimensions");
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 3]> y = local_response_norm(size = int32(0), x = x);",
                  "local_response_norm", "size must be positive");
    // Gamma has 2 values, but the normalised last axis has length 3.
    expectOpError({{"x", x}},
                  "tensor<fp32, [1, 2, 3]> y = layer_norm(axes = tensor<int32, [1]>([-1]), gamma = tensor<fp32, "
                  "[2]>([1, 1]), x = x);",
                  "layer_norm", "does not match the normalised axes");
    // Axis 3 is outside rank 3.
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 3]> y = layer_norm(axes = tensor<int32, [1]>([3]), x = x);",
                  "layer_norm", "out of range");
}

// Half layer norms over the last axis go a row at a time: each row widened, normalised and narrowed
// on the worker that takes it. The result must be the single-precision layer norm of the widened rows
// rounded to half: many rows (split over the cores), one row, odd lengths whose vector loops end in
// tails, with and without gamma and beta; a row holding NaN or an infinity gives NaN in that row only.
TEST(NormalizationOpsTest, HalfLayerNormRoundsTheSinglePrecisionRows) {
    struct Case {
        // Rows and row length of the [1, rows, length] input.
        std::int64_t rows, length;
        // Whether gamma and beta are given.
        bool affine;
    };
    const Case cases[] = {{96, 1024, true}, {1, 1023, true}, {65, 37, false}, {200, 17, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.length) + (c.affine ? ", affine" : ""));
        std::vector<float> xv(static_cast<std::size_t>(c.rows * c.length));
        // Inputs are rounded through half first, so the fp32 and fp16 runs see exactly the same
        // numbers.
        for (std::size_t i = 0; i < xv.size(); ++i)
            xv[i] = halfToFloat(floatToHalf(std::sin(0.37f * static_cast<float>(i)) * 3.0f + 0.5f));
        // The NaN goes in row 0. The infinity goes in the last element only when there are three
        // or more rows, so with two rows the second row stays finite.
        xv.front() = std::numeric_limits<float>::quiet_NaN();
        if (c.rows > 2) xv[xv.size() - 1] = std::numeric_limits<float>::infinity();
        std::vector<float> gamma(static_cast<std::size_t>(c.length)), beta(gamma.size());
        for (std::size_t i = 0; i < gamma.size(); ++i) {
            // Gamma steps by 1/8 around 1 and beta by 1/16 around 0. Both are exact binary
            // fractions that std::to_string's six decimals print without loss.
            gamma[i] = 1.0f + static_cast<float>(static_cast<int>(i % 7) - 3) / 8.0f;
            beta[i] = static_cast<float>(static_cast<int>(i % 5) - 2) / 16.0f;
        }
        const std::vector<std::int64_t> shape{1, c.rows, c.length};
        // Builds the program body for one element type. The fp32 program casts its layer norm to
        // fp16 at the end, and the fp16 program passes its result through identity. Both outputs
        // are therefore fp16 and can be compared bit for bit.
        auto programOf = [&](const std::string& type) {
            const std::string vector = "tensor<" + type + ", [" + std::to_string(c.length) + "]>";
            std::string args = "axes = tensor<int32, [1]>([-1]), epsilon = fp32(1e-5), x = x";
            std::string body;
            if (c.affine) {
                // Joins the values with commas for a const tensor literal.
                auto list = [](const std::vector<float>& v) {
                    std::string text;
                    for (std::size_t i = 0; i < v.size(); ++i) text += (i ? ", " : "") + std::to_string(v[i]);
                    return text;
                };
                body += "        " + vector + " g = const()[val = " + vector + "([" + list(gamma) + "])];\n";
                body += "        " + vector + " b = const()[val = " + vector + "([" + list(beta) + "])];\n";
                args = "beta = b, gamma = g, " + args;
            }
            const std::string out = "[1, " + std::to_string(c.rows) + ", " + std::to_string(c.length) + "]";
            body += "        tensor<" + type + ", " + out + "> n = layer_norm(" + args + ")[name = string(\"n\")];\n";
            body += type == "fp32" ? "        tensor<fp16, " + out +
                                         "> y = cast(dtype = string(\"fp16\"), x = n)[name = string(\"y\")];\n"
                                   : "        tensor<fp16, " + out + "> y = identity(x = n)[name = string(\"y\")];\n";
            return body;
        };
        // A separate runner for each element type.
        OpRunner single, half;
        const auto expected = single.run({{"x", floatArray(shape, xv)}}, programOf("fp32"))->multiArray("y");
        const auto got = half.run({{"x", halfArray(shape, xv)}}, programOf("fp16"))->multiArray("y");
        ASSERT_EQ(got->dataType(), MLMultiArrayDataType::Float16);
        // Compares the raw half bit patterns. Any two NaNs count as equal because their bits may
        // differ, and only the first three mismatches are reported.
        const auto* e = static_cast<const std::uint16_t*>(expected->dataPointer());
        const auto* g = static_cast<const std::uint16_t*>(got->dataPointer());
        std::int64_t mismatches = 0;
        for (std::int64_t i = 0; i < got->count(); ++i) {
            const bool bothNaN = std::isnan(halfToFloat(e[i])) && std::isnan(halfToFloat(g[i]));
            if (!bothNaN && e[i] != g[i] && ++mismatches <= 3)
                ADD_FAILURE() << "element " << i << ": " << halfToFloat(g[i]) << " instead of " << halfToFloat(e[i]);
        }
        EXPECT_EQ(mismatches, 0);
        // The first row holds the NaN, the last (of three or more) the infinity; the others are finite.
        const auto values = got->floatValues();
        for (std::int64_t r = 0; r < c.rows; ++r) {
            const bool poisoned = r == 0 || (c.rows > 2 && r == c.rows - 1);
            EXPECT_EQ(std::isnan(values[static_cast<std::size_t>(r * c.length + c.length / 2)]), poisoned)
                << "row " << r;
        }
    }
}

}  // namespace
}  // namespace coreml::test

// Normalisation: batch_norm, instance_norm, l2_norm, local_response_norm, layer_norm.

#include <gtest/gtest.h>

#include <cmath>

#include "OpsReference.hpp"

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
    auto in = runner.run1({{"x", x}}, "tensor<fp32, [1, 2, 2]> y = instance_norm(epsilon = fp32(0), x = x);");
    // Channel 1 has no spread: (x - mean) is 0, so 0 / sqrt(0 + 0) is NaN, as the formula says.
    expectValues(*in, {1, 2, 2}, {-1, 1, NAN, NAN});
    auto bn = runner.run1({{"x", x}},
                          "tensor<fp32, [1, 2, 2]> y = batch_norm(epsilon = fp32(0), mean = tensor<fp32, [2]>([1, 2]), "
                          "variance = tensor<fp32, [2]>([4, 1]), x = x);");
    expectValues(*bn, {1, 2, 2}, {0, 1, 0, 0});
    auto l2 = runner.run1({{"x", floatArray({1, 1, 2}, {3, 4})}},
                          "tensor<fp32, [1, 1, 2]> y = l2_norm(epsilon = fp32(0), x = x);");
    expectValues(*l2, {1, 1, 2}, {0.6f, 0.8f});
}

TEST(NormalizationOpsTest, BatchNormTakesStatisticsComputedAtRunTime) {
    OpRunner runner;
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
    const float s = 1.0f / std::sqrt(2.0f / 3.0f + 1e-5f);
    expectValues(*y, {1, 2, 3}, {-s, 0, s, -s, 0, s}, 1e-3f);
    auto empty = runner.run1({{"x", floatArray({0, 2, 3}, {})}},
                             "tensor<fp32, [0, 2, 3]> y = batch_norm(mean = tensor<fp32, [2]>([0, 0]), variance = "
                             "tensor<fp32, [2]>([1, 1]), x = x);");
    EXPECT_EQ(empty->shape(), (std::vector<std::int64_t>{0, 2, 3}));
}

TEST(NormalizationOpsTest, ParameterShapesAreChecked) {
    auto x = floatArray({1, 2, 3}, std::vector<float>(6, 1));
    expectOpError({{"x", x}},
                  "tensor<fp32, [1, 2, 3]> y = batch_norm(mean = tensor<fp32, [3]>([0, 0, 0]), variance = tensor<fp32, "
                  "[2]>([1, 1]), x = x);",
                  "batch_norm", "mean has 3 values for 2 channels");
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 3]> y = instance_norm(gamma = tensor<fp32, [1]>([1]), x = x);",
                  "instance_norm", "gamma has 1 values for 2 channels");
    expectOpError({{"x", floatArray({4}, {1, 2, 3, 4})}}, "tensor<fp32, [4]> y = instance_norm(x = x);",
                  "instance_norm", "at least 3 dimensions");
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 3]> y = local_response_norm(size = int32(0), x = x);",
                  "local_response_norm", "size must be positive");
    expectOpError({{"x", x}},
                  "tensor<fp32, [1, 2, 3]> y = layer_norm(axes = tensor<int32, [1]>([-1]), gamma = tensor<fp32, "
                  "[2]>([1, 1]), x = x);",
                  "layer_norm", "does not match the normalised axes");
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 3]> y = layer_norm(axes = tensor<int32, [1]>([3]), x = x);",
                  "layer_norm", "out of range");
}

}  // namespace
}  // namespace coreml::test

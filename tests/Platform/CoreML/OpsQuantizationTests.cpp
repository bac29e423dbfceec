// Run-time quantisation: quantize and dequantize.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::int32Array;

// Checks run-time quantize and dequantize under the ios17 opset. It covers round-half-to-even,
// saturation to int8 and uint8, per-channel scale and zero point along a given axis, and the
// errors for inconsistent parameters.
TEST(QuantizationOpsTest, QuantizeRoundsHalfToEvenAndSaturates) {
    OpRunner runner;
    auto x = floatArray({6}, {0.25f, 0.75f, -0.25f, 100, -100, 1.0f});
    // x / 0.5 = 0.5, 1.5, -0.5, 200, -200, 2 -> round half to even 0, 2, -0, then + 3 and clamp.
    auto q = runner.run1({{"x", x}},
                         "tensor<int8, [6]> y = quantize(input = x, output_dtype = string(\"int8\"), scale = "
                         "fp32(0.5), zero_point = int8(3));",
                         "ios17");
    EXPECT_EQ(q->dataType(), MLMultiArrayDataType::Int8);
    // Adding the zero point 3 gives 3, 5, 3, 203, -197 and 5. These are then clamped to the int8
    // range, so 203 becomes 127 and -197 becomes -128.
    expectValues(*q, {6}, {3, 5, 3, 127, -128, 5});
    auto u = runner.run1(
        {{"x", x}}, "tensor<uint8, [6]> y = quantize(input = x, output_dtype = string(\"uint8\"), scale = fp32(0.5));",
        "ios17");
    // Without a zero_point the rounded values are used as they are. 200 fits in uint8, while -200
    // and -0 clamp to 0.
    expectValues(*u, {6}, {0, 2, 0, 200, 0, 2});
}

TEST(QuantizationOpsTest, PerChannelParametersRunAlongTheirAxis) {
    OpRunner runner;
    auto x = floatArray({2, 3}, {1, 2, 3, 4, 5, 6});
    auto q =
        runner.run1({{"x", x}},
                    "tensor<int8, [2, 3]> y = quantize(axis = int32(0), input = x, output_dtype = string(\"int8\"), "
                    "scale = tensor<fp32, [2]>([1, 2]), zero_point = tensor<int8, [2]>([0, -1]));",
                    "ios17");
    // Row 0 uses scale 1 and zero point 0, giving 1, 2, 3. Row 1 uses scale 2 and zero point -1: 4
    // / 2 - 1 = 1, 2.5 rounds to 2 and 2 - 1 = 1, and 6 / 2 - 1 = 2.
    expectValues(*q, {2, 3}, {1, 2, 3, 1, 1, 2});  // 5 / 2 = 2.5 rounds to 2
    // The int32 input is cast to int8 first, so dequantize receives the integer type it reads.
    // Axis -2 names the same axis as 0 in a rank-2 tensor.
    auto d = runner.run1(
        {{"x", int32Array({2, 3}, {1, 2, 3, 1, 2, 2})}},
        "tensor<int8, [2, 3]> c = cast(dtype = string(\"int8\"), x = x);\n"
        "tensor<fp32, [2, 3]> y = dequantize(axis = int32(-2), input = c, scale = tensor<fp32, [2]>([1, 2]), "
        "zero_point = tensor<int8, [2]>([0, -1]));",
        "ios17");
    // Each value is (q - zero point) * scale. In row 1 that is (1 + 1) * 2 = 4, then (2 + 1) * 2 =
    // 6 twice.
    expectValues(*d, {2, 3}, {1, 2, 3, 4, 6, 6});
    // A scale with more than one value is per-channel, so it cannot be used without an axis.
    expectOpError({{"x", x}},
                  "tensor<int8, [2, 3]> y = quantize(input = x, output_dtype = string(\"int8\"), scale = tensor<fp32, "
                  "[2]>([1, 2]));",
                  "quantize", "needs an axis", "ios17");
    // The scale length must equal the size of the chosen axis, which is 3 for axis 1.
    expectOpError({{"x", x}},
                  "tensor<int8, [2, 3]> y = quantize(axis = int32(1), input = x, output_dtype = string(\"int8\"), "
                  "scale = tensor<fp32, [2]>([1, 2]));",
                  "quantize", "scale has 2 values for an axis of 3", "ios17");
    expectOpError({{"x", x}},
                  "tensor<int8, [2, 3]> y = quantize(input = x, output_dtype = string(\"int4\"), scale = fp32(1));",
                  "quantize", "output_dtype", "ios17");
}

}  // namespace
}  // namespace coreml::test

// Resampling: upsample_nearest_neighbor, upsample_bilinear (align modes), resize_bilinear (sampling
// modes), resize_nearest_neighbor, resize.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;

// Checks the resampling operations against NumPy cases and against one-row upsamplings and resizes
// worked out by hand, in fp32 and fp16. It also checks the error messages for a low rank,
// non-positive scales or sizes, an unknown sampling mode, an invalid resized_dims and an empty
// axis.
TEST(ResampleOpsTest, MatchNumpyReference) {
    runReferenceFamily("resample");
}

TEST(ResampleOpsTest, HandComputedLines) {
    OpRunner runner;
    // A single row [0, 4] of height 1. With align_corners, widening it by 1.5 to width 3 samples
    // positions 0, 0.5 and 1, which gives 0, 2 and 4.
    auto x = floatArray({1, 1, 2}, {0, 4});
    // align_corners: the ends map onto the ends.
    expectValues(
        *runner.run1(
            {{"x", x}},
            "tensor<fp32, [1, 1, 3]> y = upsample_bilinear(align_corners = bool(true), scale_factor_height = fp32(1), "
            "scale_factor_width = fp32(1.5), x = x);"),
        {1, 1, 3}, {0, 2, 4});
    // Half-pixel centres: source (i + 0.5) * 2 / 4 - 0.5, clamped: -0.25 -> 0, 0.25, 0.75, 1.25 -> 1.
    expectValues(
        *runner.run1(
            {{"x", x}},
            "tensor<fp32, [1, 1, 4]> y = upsample_bilinear(align_corners = bool(false), scale_factor_height = fp32(1), "
            "scale_factor_width = fp32(2), x = x);"),
        {1, 1, 4}, {0, 1, 3, 4});
    // A nearest-neighbour factor of 2 repeats each value twice along the width.
    expectValues(*runner.run1({{"x", x}},
                              "tensor<fp32, [1, 1, 4]> y = upsample_nearest_neighbor(scale_factor_height = int32(1), "
                              "scale_factor_width = int32(2), x = x);"),
                 {1, 1, 4}, {0, 0, 4, 4});
    // STRICT_ALIGN_CORNERS to width 3 gives the same 0, 2, 4 as align_corners above, and the
    // result stays fp16.
    auto h =
        runner.run1({{"x", halfArray({1, 1, 2}, {0, 4})}},
                    "tensor<fp16, [1, 1, 3]> y = resize_bilinear(sampling_mode = string(\"STRICT_ALIGN_CORNERS\"), "
                    "target_size_height = int32(1), target_size_width = int32(3), x = x);");
    EXPECT_EQ(h->dataType(), MLMultiArrayDataType::Float16);
    expectValues(*h, {1, 1, 3}, {0, 2, 4});
}

TEST(ResampleOpsTest, Errors) {
    auto x = floatArray({1, 2, 2}, {1, 2, 3, 4});
    // A rank-2 input is rejected, since the operation needs at least 3 dimensions.
    expectOpError({{"x", floatArray({2, 2}, {1, 2, 3, 4})}},
                  "tensor<fp32, [4, 4]> y = upsample_nearest_neighbor(scale_factor_height = int32(2), "
                  "scale_factor_width = int32(2), x = x);",
                  "upsample_nearest_neighbor", "at least 3 dimensions");
    // A scale factor of 0 is rejected; factors must be positive.
    expectOpError({{"x", x}},
                  "tensor<fp32, [1, 2, 2]> y = upsample_bilinear(scale_factor_height = fp32(0), scale_factor_width = "
                  "fp32(1), x = x);",
                  "upsample_bilinear", "positive");
    expectOpError(
        {{"x", x}},
        "tensor<fp32, [1, 3, 3]> y = resize_bilinear(sampling_mode = string(\"CUBIC\"), target_size_height = int32(3), "
        "target_size_width = int32(3), x = x);",
        "resize_bilinear", "unknown sampling_mode");
    // A target height of 0 is rejected in the same way.
    expectOpError({{"x", x}},
                  "tensor<fp32, [1, 0, 3]> y = resize_nearest_neighbor(target_size_height = int32(0), "
                  "target_size_width = int32(3), x = x);",
                  "resize_nearest_neighbor", "positive");
    // Of the resized_dims values, only 3 is tried here, and it is rejected.
    expectOpError(
        {{"x", x}},
        "tensor<fp32, [1, 2, 2]> y = resize(resized_dims = uint32(3), shape = tensor<int32, [3]>([1, 2, 2]), x = x);",
        "resize", "resized_dims must be 1 or 2");
    // An input of height 0 has no values to interpolate from, so resize_bilinear fails naming the
    // empty axis.
    expectOpError({{"x", floatArray({1, 0, 2}, {})}},
                  "tensor<fp32, [1, 3, 3]> y = resize_bilinear(target_size_height = int32(3), target_size_width = "
                  "int32(3), x = x);",
                  "resize_bilinear", "empty axis");
}

}  // namespace
}  // namespace coreml::test

// Pooling: avg_pool, max_pool, l2_pool.

#include <gtest/gtest.h>

#include <cmath>

#include "OpsReference.hpp"
#include "Platform/CoreML/Compute/Half.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;

// Checks avg_pool, max_pool and l2_pool against NumPy reference cases and against short windows
// worked out by hand. It also covers fp16 rounding, empty batches and the error text for bad
// parameters. Each check writes a one-line program, runs it through OpRunner or expectOpError, and
// compares the values or the error message.
TEST(PoolingOpsTest, MatchNumpyReferenceForEveryPaddingType) {
    // Valid, same, same_lower and custom padding, ceil mode, excluded padding, 1-D to 3-D.
    runReferenceFamily("pooling");
}

// Each window is small enough to check by eye. Together they show where same and same_lower put
// the padding, and how padding enters an average or a maximum.
TEST(PoolingOpsTest, HandComputedWindows) {
    OpRunner runner;
    // The avg_pool windows are (1, -2) = -0.5, (-2, 3) = 0.5 and (3, 8) = 5.5. The last window is
    // (8, pad); because exclude_padding_from_average is false, the padded zero counts, giving 8 /
    // 2 = 4 rather than 8.
    auto x = floatArray({1, 1, 4}, {1, -2, 3, 8});
    // Same padding, kernel 2, stride 1: total padding 1, all of it at the end.
    expectValues(
        *runner.run1(
            {{"x", x}},
            "tensor<fp32, [1, 1, 4]> y = avg_pool(exclude_padding_from_average = bool(false), kernel_sizes = "
            "tensor<int32, [1]>([2]), pad_type = string(\"same\"), strides = tensor<int32, [1]>([1]), x = x);"),
        {1, 1, 4}, {-0.5f, 0.5f, 5.5f, 4.0f});
    // same_lower puts the padding first.
    expectValues(*runner.run1({{"x", x}},
                              "tensor<fp32, [1, 1, 4]> y = max_pool(kernel_sizes = tensor<int32, [1]>([2]), pad_type = "
                              "string(\"same_lower\"), strides = tensor<int32, [1]>([1]), x = x);"),
                 {1, 1, 4}, {1, 1, 3, 8});
    // Padding never wins a maximum, even over negative values.
    auto negative = floatArray({1, 1, 2}, {-3, -1});
    // Kernel 3 with one pad on each side gives windows (pad, -3, -1) and (-3, -1, pad). Both give
    // -1, whereas a zero pad would have made them 0.
    expectValues(
        *runner.run1({{"x", negative}},
                     "tensor<fp32, [1, 1, 2]> y = max_pool(kernel_sizes = tensor<int32, [1]>([3]), pad = tensor<int32, "
                     "[2]>([1, 1]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([1]), x = x);"),
        {1, 1, 2}, {-1, -1});
    // l2 of a window: sqrt(1 + 4 + 9 + 64) over the whole input.
    expectValues(*runner.run1({{"x", x}},
                              "tensor<fp32, [1, 1, 1]> y = l2_pool(kernel_sizes = tensor<int32, [1]>([4]), pad_type = "
                              "string(\"valid\"), strides = tensor<int32, [1]>([1]), x = x);"),
                 {1, 1, 1}, {std::sqrt(78.0f)}, 1e-6f);
}

// The expected fp16 average is built from the half-rounded inputs, summed and divided in float. It
// is rounded to half only at the end, and the raw 16-bit pattern must match exactly.
TEST(PoolingOpsTest, HalfInputsAreRoundedOnceAndEmptyBatchesWork) {
    OpRunner runner;
    auto x = halfArray({1, 1, 3}, {0.1f, 0.2f, 0.4f});
    auto y = runner.run1(
        {{"x", x}},
        "tensor<fp16, [1, 1, 1]> y = avg_pool(kernel_sizes = tensor<int32, [1]>([3]), pad_type = string(\"valid\"), "
        "strides = tensor<int32, [1]>([1]), x = x);");
    EXPECT_EQ(y->dataType(), MLMultiArrayDataType::Float16);
    // Each input is first rounded to half and back, because the array stores only the half values
    // that the executor can see.
    const float sum = halfToFloat(floatToHalf(0.1f)) + halfToFloat(floatToHalf(0.2f)) + halfToFloat(floatToHalf(0.4f));
    EXPECT_EQ(static_cast<const std::uint16_t*>(y->dataPointer())[0], floatToHalf(sum / 3.0f));

    // A batch of zero with two channels of width 4. A valid kernel of 2 with stride 2 gives width
    // 2, so the output shape is [0, 2, 2] with no elements.
    auto empty = floatArray({0, 2, 4}, {});
    auto e = runner.run1(
        {{"x", empty}},
        "tensor<fp32, [0, 2, 2]> y = max_pool(kernel_sizes = tensor<int32, [1]>([2]), pad_type = string(\"valid\"), "
        "strides = tensor<int32, [1]>([2]), x = x);");
    // Only the shape can be checked, since an empty output has no values.
    EXPECT_EQ(e->shape(), (std::vector<std::int64_t>{0, 2, 2}));
}

TEST(PoolingOpsTest, InvalidParametersFailNamingTheOperation) {
    auto x = floatArray({1, 1, 3}, {1, 2, 3});
    // A kernel of 5 cannot fit in a width of 3 without padding.
    expectOpError(
        {{"x", x}},
        "tensor<fp32, [1, 1, 1]> y = avg_pool(kernel_sizes = tensor<int32, [1]>([5]), pad_type = string(\"valid\"), "
        "strides = tensor<int32, [1]>([1]), x = x);",
        "avg_pool", "does not fit");
    expectOpError(
        {{"x", x}},
        "tensor<fp32, [1, 1, 3]> y = max_pool(kernel_sizes = tensor<int32, [1]>([1]), pad_type = string(\"mirror\"), "
        "strides = tensor<int32, [1]>([1]), x = x);",
        "max_pool", "unknown pad_type 'mirror'");
    // A rank-3 input has one spatial axis (the rank minus batch and channel), so two kernel sizes
    // are one too many.
    expectOpError(
        {{"x", x}},
        "tensor<fp32, [1, 1, 3]> y = max_pool(kernel_sizes = tensor<int32, [2]>([1, 1]), pad_type = string(\"valid\"), "
        "strides = tensor<int32, [1]>([1]), x = x);",
        "max_pool", "kernel_sizes needs 1 entries");
    expectOpError(
        {{"x", x}},
        "tensor<fp32, [1, 1, 3]> y = max_pool(kernel_sizes = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
        "strides = tensor<int32, [1]>([0]), x = x);",
        "max_pool", "stride 0");
    auto flat = floatArray({3}, {1, 2, 3});
    // A rank-1 input has no axes left over after batch and channel.
    expectOpError(
        {{"x", flat}},
        "tensor<fp32, [3]> y = max_pool(kernel_sizes = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), "
        "strides = tensor<int32, [1]>([1]), x = x);",
        "max_pool", "spatial dimensions");
    auto cube = floatArray({1, 1, 2, 2, 2}, std::vector<float>(8, 1));
    // A rank-5 input has three spatial axes, but l2_pool accepts only one or two.
    expectOpError({{"x", cube}},
                  "tensor<fp32, [1, 1, 1, 1, 1]> y = l2_pool(kernel_sizes = tensor<int32, [3]>([2, 2, 2]), pad_type = "
                  "string(\"valid\"), strides = tensor<int32, [3]>([1, 1, 1]), x = x);",
                  "l2_pool", "1 to 2 spatial dimensions");
}

}  // namespace
}  // namespace coreml::test

// Tensor creation and sequence utilities: fill, fill_like, range_1d, one_hot, band_part, cumsum,
// non_zero.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;
using testing::int32Array;

// Runs the reference cases registered under the family name "creation".
TEST(CreationOpsTest, CumsumMatchesNumpy) {
    runReferenceFamily("creation");
}

TEST(CreationOpsTest, FillAndFillLike) {
    OpRunner runner;
    auto x = floatArray({2, 2}, {1, 2, 3, 4});
    // `c` has no value and a zero-sized dimension, so it has no elements. `d` and `e` take their
    // shape from `x` but their element type from `value`, which gives int32 and fp16 results from
    // an fp32 reference.
    auto y = runner.run({{"x", x}},
                        "tensor<fp32, [2, 3]> a = fill(shape = tensor<int32, [2]>([2, 3]), value = fp32(-0.5));\n"
                        "tensor<int32, [3]> b = fill(shape = tensor<int32, [1]>([3]), value = int32(7));\n"
                        "tensor<fp32, [0, 2]> c = fill(shape = tensor<int32, [2]>([0, 2]));\n"
                        "tensor<int32, [2, 2]> d = fill_like(ref_tensor = x, value = int32(3));\n"
                        "tensor<fp16, [2, 2]> e = fill_like(ref_tensor = x, value = fp16(0.25));",
                        "a, b, c, d, e");
    expectValues(*y->multiArray("a"), {2, 3}, std::vector<float>(6, -0.5f));
    expectValues(*y->multiArray("b"), {3}, {7, 7, 7});
    expectValues(*y->multiArray("c"), {0, 2}, {});
    expectValues(*y->multiArray("d"), {2, 2}, {3, 3, 3, 3});
    EXPECT_EQ(y->multiArray("e")->dataType(), MLMultiArrayDataType::Float16);
    expectValues(*y->multiArray("e"), {2, 2}, {0.25f, 0.25f, 0.25f, 0.25f});

    // A shape from an input, checked before anything is allocated.
    TempDir dir;
    auto model = loadProgram(dir, programFor({{"s", int32Array({2}, {1, 1})}},
                                             "tensor<fp32, [?, ?]> y = fill(shape = s, value = fp32(1));", "y"));
    expectValues(*predict(*model, {{"s", int32Array({2}, {2, 1})}})->multiArray("y"), {2, 1}, {1, 1});
    // A negative dimension, and a 2^30 x 2^30 shape whose element count is far too large to
    // allocate, must both be rejected, with the error naming `fill`.
    for (auto bad : {std::vector<std::int32_t>{-1, 2}, std::vector<std::int32_t>{1 << 30, 1 << 30}}) {
        const auto error = expectModelError([&] { predict(*model, {{"s", int32Array({2}, bad)}}); });
        EXPECT_NE(error.errorDescription().find("op 'fill'"), std::string::npos) << error.errorDescription();
    }
}

TEST(CreationOpsTest, Range) {
    OpRunner runner;
    auto y = runner.run({},
                        "tensor<int32, [3]> a = range_1d(end = int32(10), start = int32(1), step = int32(3));\n"
                        "tensor<int32, [3]> b = range_1d(end = int32(-4), start = int32(2), step = int32(-2));\n"
                        "tensor<int32, [0]> c = range_1d(end = int32(0), start = int32(5), step = int32(1));\n"
                        "tensor<fp32, [3]> d = range_1d(end = fp32(1.0), start = fp32(0.0), step = fp32(0.4));",
                        "a, b, c, d");
    // `end` is exclusive in both directions: 1, 4, 7 stops before 10, and 2, 0, -2 stops before
    // -4. Start 5 with a positive step toward 0 gives an empty result. For fp32, 0.4 steps from 0
    // give three elements, because 1.0 is excluded.
    expectValues(*y->multiArray("a"), {3}, {1, 4, 7});
    expectValues(*y->multiArray("b"), {3}, {2, 0, -2});
    expectValues(*y->multiArray("c"), {0}, {});
    expectValues(*y->multiArray("d"), {3}, {0, 0.4f, 0.8f});
    TempDir dir;
    auto model = loadProgram(
        dir, programFor({{"n", int32Array({1}, {1})}},
                        "tensor<int32, [?]> y = range_1d(end = n, start = int32(0), step = int32(1));", "y"));
    expectValues(*predict(*model, {{"n", int32Array({1}, {3})}})->multiArray("y"), {3}, {0, 1, 2});
    // An end below the start with a positive step gives an empty result instead of an error.
    expectValues(*predict(*model, {{"n", int32Array({1}, {-3})}})->multiArray("y"), {0}, {});
    expectOpError({}, "tensor<int32, [1]> y = range_1d(end = int32(1), start = int32(0), step = int32(0));", "range_1d",
                  "non-zero step");
    expectOpError({}, "tensor<fp32, [1]> y = range_1d(end = fp32(1e30), start = fp32(0), step = fp32(1));", "range_1d",
                  "too long");
}

TEST(CreationOpsTest, OneHotAxesValuesAndIndexChecks) {
    OpRunner runner;
    auto i = int32Array({2}, {2, 0});
    // The default axis appends the one-hot dimension last: index 2 gives [0, 0, 1].
    expectValues(
        *runner.run1({{"i", i}}, "tensor<fp32, [2, 3]> y = one_hot(indices = i, one_hot_vector_size = int32(3));"),
        {2, 3}, {0, 0, 1, 1, 0, 0});
    // With axis 0 the output is [3, 2], and y[k][j] is `on_value` where i[j] == k. Only y[0][1]
    // and y[2][0] are 5, and everything else is -1.
    expectValues(*runner.run1({{"i", i}},
                              "tensor<int32, [3, 2]> y = one_hot(axis = int32(0), indices = i, off_value = int32(-1), "
                              "on_value = int32(5), one_hot_vector_size = int32(3));"),
                 {3, 2}, {-1, 5, -1, -1, 5, -1});
    auto grid = int32Array({2, 2}, {0, 1, 1, 0});
    // Axis -2 counts against the rank-3 output, so the one-hot dimension sits in the middle:
    // y[a][k][b] = (grid[a][b] == k).
    expectValues(
        *runner.run1(
            {{"i", grid}},
            "tensor<fp32, [2, 2, 2]> y = one_hot(axis = int32(-2), indices = i, one_hot_vector_size = int32(2));"),
        {2, 2, 2}, {1, 0, 0, 1, 0, 1, 1, 0});
    // A negative index does not wrap around; it is rejected like an index past the end.
    for (int bad : {3, -1}) {
        expectOpError({{"i", int32Array({2}, {0, bad})}},
                      "tensor<fp32, [2, 3]> y = one_hot(indices = i, one_hot_vector_size = int32(3));", "one_hot",
                      "index " + std::to_string(bad) + " is out of range");
    }
}

TEST(CreationOpsTest, BandPart) {
    OpRunner runner;
    auto x = floatArray({1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Element (i, j) is kept when j - i lies between -lower and upper, and a negative bound means
    // no limit on that side. So lower 0 and upper -1 keep the upper triangle, and lower 1 and
    // upper 0 keep the diagonal plus one below. The leading dimension of size 1 is a batch, so the
    // band applies to the last two axes.
    expectValues(
        *runner.run1({{"x", x}}, "tensor<fp32, [1, 3, 3]> y = band_part(lower = int32(0), upper = int32(-1), x = x);"),
        {1, 3, 3}, {1, 2, 3, 0, 5, 6, 0, 0, 9});
    expectValues(
        *runner.run1({{"x", x}}, "tensor<fp32, [1, 3, 3]> y = band_part(lower = int32(-1), upper = int32(0), x = x);"),
        {1, 3, 3}, {1, 0, 0, 4, 5, 0, 7, 8, 9});
    expectValues(
        *runner.run1({{"x", x}}, "tensor<fp32, [1, 3, 3]> y = band_part(lower = int32(1), upper = int32(0), x = x);"),
        {1, 3, 3}, {1, 0, 0, 4, 5, 0, 0, 8, 9});
    expectValues(*runner.run1({{"x", x}}, "tensor<fp32, [1, 3, 3]> y = band_part(x = x);"), {1, 3, 3},
                 {1, 2, 3, 4, 5, 6, 7, 8, 9});
    auto wide = int32Array({2, 4}, {1, 2, 3, 4, 5, 6, 7, 8});
    // On a non-square 2 x 4 input, row 1 keeps only columns 1 and 2.
    expectValues(
        *runner.run1({{"x", wide}}, "tensor<int32, [2, 4]> y = band_part(lower = int32(0), upper = int32(1), x = x);"),
        {2, 4}, {1, 2, 0, 0, 0, 6, 7, 0});
    expectOpError({{"x", floatArray({3}, {1, 2, 3})}}, "tensor<fp32, [3]> y = band_part(x = x);", "band_part",
                  "two dimensions");
}

TEST(CreationOpsTest, CumsumHalfAndIntegerWrap) {
    OpRunner runner;
    auto h = runner.run1({{"x", halfArray({3}, {1, 2048, 1})}}, "tensor<fp16, [3]> y = cumsum(x = x);");
    // 2049 is not a half value; the running sum is kept in single precision and rounded per element.
    expectValues(*h, {3}, {1, 2048, 2050});
    auto w = runner.run1({{"x", int32Array({2}, {2147483647, 1})}}, "tensor<int32, [2]> y = cumsum(x = x);");
    // Integer sums wrap in two's complement: 2147483647 + 1 becomes -2147483648.
    expectValues(*w, {2}, {2147483647.0f, -2147483648.0f});
    expectOpError({{"x", floatArray({2}, {1, 2})}}, "tensor<fp32, [2]> y = cumsum(axis = int32(1), x = x);", "cumsum",
                  "out of range");
}

TEST(CreationOpsTest, NonZero) {
    OpRunner runner;
    auto x = floatArray({2, 3}, {0, 1.5f, 0, -2, 0, 0});
    // Returns one row of coordinates for each non-zero element, in row-major order: (0, 1) for 1.5
    // and (1, 0) for -2.
    expectValues(*runner.run1({{"x", x}}, "tensor<int32, [?, 2]> y = non_zero(x = x);"), {2, 2}, {0, 1, 1, 0});
    // With no non-zero elements the result is an empty [0, 1] tensor, keeping one column per input
    // axis.
    expectValues(*runner.run1({{"x", floatArray({3}, {0, 0, 0})}}, "tensor<int32, [?, 1]> y = non_zero(x = x);"),
                 {0, 1}, {});
}

}  // namespace
}  // namespace coreml::test

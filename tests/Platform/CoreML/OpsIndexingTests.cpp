// Slicing and gathering: slice_by_size, slice_update, gather (batch_dims), gather_along_axis,
// gather_nd. Out-of-range indices from inputs fail the prediction naming the operation.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::int32Array;

// Fills 0, 1, ..., n-1, so each value in an expected result equals its row-major index in x.
std::vector<float> iota(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

TEST(IndexingOpsReferenceTest, MatchNumpyReference) {
    runReferenceFamily("indexing");
}

TEST(IndexingOpsReferenceTest, SliceBySize) {
    OpRunner runner;
    auto x = floatArray({3, 4}, iota(12));
    // On x [3, 4], begin (1, -3) resolves to row 1 and column 1 (-3 + 4). Size -1 takes the rest
    // of axis 0 (rows 1 and 2) and size 2 takes columns 1 and 2, giving 5, 6, 9, 10.
    expectValues(*runner.run1({{"x", x}},
                              "tensor<fp32, [2, 2]> y = slice_by_size(begin = tensor<int32, [2]>([1, -3]), size = "
                              "tensor<int32, [2]>([-1, 2]), x = x);"),
                 {2, 2}, {5, 6, 9, 10});
    // A begin of 3 on an axis of length 3 with size 0 is accepted and yields an empty [0, 4]
    // slice.
    expectValues(*runner.run1({{"x", x}},
                              "tensor<fp32, [0, 4]> y = slice_by_size(begin = tensor<int32, [2]>([3, 0]), size = "
                              "tensor<int32, [2]>([0, 4]), x = x);"),
                 {0, 4}, {});
    TempDir dir;
    // Here begin comes from the input "b", so it can only be checked when a prediction runs. The
    // program is built with b = (0, 0) as its example value.
    auto model = loadProgram(
        dir, programFor({{"x", x}, {"b", int32Array({2}, {0, 0})}},
                        "tensor<fp32, [2, 2]> y = slice_by_size(begin = b, size = tensor<int32, [2]>([2, 2]), x = x);",
                        "y"));
    // Begin (1, 2) with the fixed size (2, 2) takes rows 1-2 and columns 2-3 of the iota grid: 6,
    // 7, 10, 11.
    expectValues(*predict(*model, {{"x", x}, {"b", int32Array({2}, {1, 2})}})->multiArray("y"), {2, 2}, {6, 7, 10, 11});
    // Each begin pushes the 2x2 window outside x [3, 4]. Row 2 would need rows 2-3 of three,
    // column 3 would need columns 3-4 of four, and -4 does not resolve inside an axis of length 3.
    for (auto bad :
         {std::vector<std::int32_t>{2, 0}, std::vector<std::int32_t>{0, 3}, std::vector<std::int32_t>{-4, 0}}) {
        // The error raised by the prediction must name the op and say that the window does not
        // fit.
        const auto error = expectModelError([&] { predict(*model, {{"x", x}, {"b", int32Array({2}, bad)}}); });
        EXPECT_NE(error.errorDescription().find("op 'slice_by_size'"), std::string::npos) << error.errorDescription();
        EXPECT_NE(error.errorDescription().find("does not fit"), std::string::npos) << error.errorDescription();
    }
}

TEST(IndexingOpsReferenceTest, SliceUpdateWritesTheSlicedRegion) {
    OpRunner runner;
    auto x = floatArray({3, 4}, iota(12));
    // Rows 0 and 2 (stride 2), columns 1.. (begin mask on the end).
    auto y = runner.run1(
        {{"x", x}, {"u", floatArray({2, 3}, {-1, -2, -3, -4, -5, -6})}},
        "tensor<fp32, [3, 4]> y = slice_update(begin = tensor<int32, [2]>([0, 1]), end = tensor<int32, [2]>([3, 0]), "
        "end_mask = tensor<bool, [2]>([false, true]), stride = tensor<int32, [2]>([2, 1]), update = u, x = x);");
    // Axis 0 runs from 0 to 3 with stride 2, so rows 0 and 2. On axis 1 the end mask discards end
    // 0, so columns 1 to 3. Rows of u land there: row 0 becomes 0, -1, -2, -3 and row 2 becomes 8,
    // -4, -5, -6, while row 1 is untouched.
    expectValues(*y, {3, 4}, {0, -1, -2, -3, 4, 5, 6, 7, 8, -4, -5, -6});
    // A squeezed axis takes a lower-rank update; negative strides walk backwards.
    auto z = runner.run1(
        {{"x", x}, {"u", floatArray({2}, {100, 200})}},
        "tensor<fp32, [3, 4]> y = slice_update(begin = tensor<int32, [2]>([-1, 3]), end = tensor<int32, [2]>([0, 0]), "
        "squeeze_mask = tensor<bool, [2]>([true, false]), stride = tensor<int32, [2]>([1, -2]), update = u, x = x);");
    // The squeeze mask on axis 0 with begin -1 picks row 2 alone, so the update is rank 1. Axis 1
    // starts at column 3 with stride -2 and stops before 0, so columns 3 and 1 take 100 and 200 in
    // that order.
    expectValues(*z, {3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 200, 10, 100});
    // Begin (0, 0) and end (1, 2) make a [1, 2] slice, so a [3] update is refused with a message
    // giving both shapes.
    expectOpError({{"x", x}, {"u", floatArray({3}, {1, 2, 3})}},
                  "tensor<fp32, [3, 4]> y = slice_update(begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, "
                  "[2]>([1, 2]), update = u, x = x);",
                  "slice_update", "update has shape [3], but the slice has [1, 2]");
    // Begin and end from inputs: the update's shape is checked against the slice every prediction.
    TempDir dir;
    // End comes from the input "e". Its example value (1, 2) makes the slice match u's shape [1,
    // 2].
    auto model = loadProgram(
        dir,
        programFor(
            {{"x", x}, {"u", floatArray({1, 2}, {1, 2})}, {"e", int32Array({2}, {1, 2})}},
            "tensor<fp32, [3, 4]> y = slice_update(begin = tensor<int32, [2]>([0, 0]), end = e, update = u, x = x);",
            "y"));
    // With e = (1, 2), only x[0, 0] and x[0, 1] are replaced, by -1 and -1.
    expectValues(*predict(*model, {{"x", x}, {"u", floatArray({1, 2}, {-1, -1})}, {"e", int32Array({2}, {1, 2})}})
                      ->multiArray("y"),
                 {3, 4}, {-1, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // With e = (3, 4) the slice becomes [3, 4], which no longer matches u's [1, 2], so this
    // prediction must fail and name slice_update.
    const auto error = expectModelError([&] {
        predict(*model, {{"x", x}, {"u", floatArray({1, 2}, {-1, -1})}, {"e", int32Array({2}, {3, 4})}});
    });
    EXPECT_NE(error.errorDescription().find("op 'slice_update'"), std::string::npos) << error.errorDescription();
}

TEST(IndexingOpsReferenceTest, GatherVariantsRefuseOutOfRangeIndices) {
    auto x = floatArray({2, 3}, iota(6));
    OpRunner runner;
    // An embedding look-up with negative indices counting from the end.
    expectValues(*runner.run1({{"x", x}, {"i", int32Array({3}, {-1, 0, 1})}},
                              "tensor<fp32, [3, 3]> y = gather(axis = int32(0), indices = i, x = x);"),
                 {3, 3}, {3, 4, 5, 0, 1, 2, 3, 4, 5});
    // An empty index list along the last axis gives a [2, 0] result with no values.
    expectValues(*runner.run1({{"x", x}, {"i", int32Array({0}, {})}},
                              "tensor<fp32, [2, 0]> y = gather(axis = int32(-1), indices = i, x = x);"),
                 {2, 0}, {});
    // With no axis given, the declared [2, 3] output takes whole rows. Only two rows exist, so
    // index 2 is refused.
    expectOpError({{"x", x}, {"i", int32Array({2}, {0, 2})}}, "tensor<fp32, [2, 3]> y = gather(indices = i, x = x);",
                  "gather", "index 2 is out of range");
    // Axis 1 of x has three columns, so 3 is too large here, and -4 on the next call is below the
    // lowest valid index, -3.
    expectOpError({{"x", x}, {"i", int32Array({2, 1}, {0, 3})}},
                  "tensor<fp32, [2, 1]> y = gather_along_axis(axis = int32(1), indices = i, x = x);",
                  "gather_along_axis", "index 3 is out of range");
    expectOpError({{"x", x}, {"i", int32Array({2, 1}, {0, -4})}},
                  "tensor<fp32, [2, 1]> y = gather_along_axis(axis = int32(1), indices = i, x = x);",
                  "gather_along_axis", "index -4 is out of range");
    // The index row (1, 3) points at column 3 of a three-column x.
    expectOpError({{"x", x}, {"i", int32Array({1, 2}, {1, 3})}}, "tensor<fp32, [1]> y = gather_nd(indices = i, x = x);",
                  "gather_nd", "index 3 is out of range");
    // An index vector of length 3 is longer than x's rank of 2.
    expectOpError({{"x", x}, {"i", int32Array({1, 3}, {0, 0, 0})}},
                  "tensor<fp32, [1]> y = gather_nd(indices = i, x = x);", "gather_nd", "do not fit");
    // The indices have 3 rows, but x has only 2 along the non-gathered axis.
    expectOpError({{"x", x}, {"i", int32Array({3, 1}, {0, 0, 0})}},
                  "tensor<fp32, [3, 1]> y = gather_along_axis(axis = int32(1), indices = i, x = x);",
                  "gather_along_axis", "exceed x");
    // gather_nd with a full index vector picks single elements.
    expectValues(*runner.run1({{"x", x}, {"i", int32Array({2, 2}, {1, 2, 0, -3})}},
                              "tensor<fp32, [2]> y = gather_nd(indices = i, x = x);"),
                 {2}, {5, 0});
}

}  // namespace
}  // namespace coreml::test

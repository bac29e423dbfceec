// Reductions: every reduce_* with axes, negative axes and keep_dims against NumPy, and the arg
// reductions (ties, NaN, output types, empty axes).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::halfArray;
using testing::int32Array;

// Checks the reduce_* operations against NumPy cases and against hand-built inputs. The hand-built
// inputs cover which index the arg reductions pick under ties and NaN, the output types, empty
// axes and the error messages. Two larger tests compute the expected result with a scalar loop in
// the test itself. One does this for argmax and argmin over long rows in fp32 and fp16; the other
// does it for every fold across several row layouts and compares bit for bit.
TEST(ReductionOpsReferenceTest, MatchNumpyReference) {
    runReferenceFamily("reduction");
}

TEST(ReductionOpsReferenceTest, ArgReductionsPickTheFirstExtremeAndNan) {
    OpRunner runner;
    // Row 0 has its maximum 5 twice, at indices 1 and 2. Row 1 holds NaN at indices 1 and 3 around
    // 9.
    auto x = floatArray({2, 4}, {1, 5, 5, 2, 3, NAN, 9, NAN});
    // With no axis, an output of shape [2] shows that the last axis is reduced. Row 0 gives the
    // first 5 at index 1, and in row 1 the first NaN at index 1 wins over the 9.
    expectValues(*runner.run1({{"x", x}}, "tensor<int32, [2]> y = reduce_argmax(x = x);"), {2}, {1, 1});
    // Row 0 has its minimum 1 at index 0. In row 1, NaN wins for argmin as well.
    expectValues(*runner.run1({{"x", x}}, "tensor<int32, [2]> y = reduce_argmin(axis = int32(-1), x = x);"), {2},
                 {0, 1});
    // uint16 indices cross the model boundary as Int32.
    auto u =
        runner.run1({{"x", x}},
                    "tensor<uint16, [1, 4]> y = reduce_argmax(axis = int32(0), keep_dims = bool(true), output_dtype = "
                    "string(\"uint16\"), x = x);",
                    "ios17");
    // Down each column, (1, 3), (5, NaN), (5, 9) and (2, NaN) all pick row 1, through either the
    // larger value or the NaN.
    expectValues(*u, {1, 4}, {1, 1, 1, 1});
    // The tie at -4 resolves to the first index, 1. The scalar result comes back as a one-element
    // array.
    auto h = runner.run1({{"x", halfArray({3}, {-1, -4, -4})}}, "tensor<int32, []> y = reduce_argmin(x = x);");
    expectValues(*h, {1}, {1});
    // The cast makes the input int8, so this checks the integer path: 100 at index 1.
    auto i8 = runner.run1({{"x", testing::int32Array({3}, {-7, 100, 3})}},
                          "tensor<int8, [3]> c = cast(dtype = string(\"int8\"), x = x);\n"
                          "tensor<int32, []> y = reduce_argmax(axis = int32(0), x = c);",
                          "ios17");
    expectValues(*i8, {1}, {1});
}

TEST(ReductionOpsReferenceTest, EmptyAxesAndErrors) {
    OpRunner runner;
    // Reducing an empty axis: sums are 0, products 1, maxima -inf.
    auto empty = floatArray({2, 0}, {});
    // Sum over an axis of length 0 returns its identity 0 for each of the two rows.
    expectValues(
        *runner.run1({{"x", empty}}, "tensor<fp32, [2]> y = reduce_sum(axes = tensor<int32, [1]>([1]), x = x);"), {2},
        {0, 0});
    // Axis -1 is axis 1 here. The product of nothing is 1.
    expectValues(
        *runner.run1({{"x", empty}}, "tensor<fp32, [2]> y = reduce_prod(axes = tensor<int32, [1]>([-1]), x = x);"), {2},
        {1, 1});
    expectValues(
        *runner.run1(
            {{"x", empty}},
            "tensor<fp32, [2, 1]> y = reduce_max(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = x);"),
        {2, 1}, {-INFINITY, -INFINITY});
    // Over an empty outer axis nothing is reduced into an empty result.
    expectValues(*runner.run1({{"x", empty}}, "tensor<int32, [0]> y = reduce_argmax(axis = int32(0), x = x);"), {0},
                 {});
    // Reducing an axis of length 0 leaves argmax no index to return, so it is an error rather than
    // a value.
    expectOpError({{"x", empty}}, "tensor<int32, [2]> y = reduce_argmax(axis = int32(1), x = x);", "reduce_argmax",
                  "empty axis");
    auto x = floatArray({2, 3}, std::vector<float>(6, 1));
    // A rank-2 input accepts axes -2 to 1, so both 2 and -3 are out of range.
    expectOpError({{"x", x}}, "tensor<int32, [2]> y = reduce_argmax(axis = int32(2), x = x);", "reduce_argmax",
                  "out of range");
    expectOpError({{"x", x}}, "tensor<fp32, [2]> y = reduce_sum(axes = tensor<int32, [1]>([-3]), x = x);", "reduce_sum",
                  "out of range");
    // Of the output types, only int64 is tried here, and it is rejected.
    expectOpError({{"x", x}}, "tensor<int32, [2]> y = reduce_argmin(output_dtype = string(\"int64\"), x = x);",
                  "reduce_argmin", "output_dtype");
    // reduce_log_sum is refused for an int32 input.
    expectOpError({{"x", int32Array({2}, {1, 2})}}, "tensor<int32, []> y = reduce_log_sum(x = x);", "reduce_log_sum",
                  "unsupported element type int32");
}

// The expected index is recomputed with the same first-wins and first-NaN-wins rules. This is done
// on the values read back from the array, for three rows per case, in both float types and both
// directions.
TEST(ReductionOpsTest, ArgExtremesOfLongRowsFollowTheFirstWinsAndNanRules) {
    // Rows longer than the widening block (logits over thousands of tokens): the extreme first, last,
    // past the first block, tied (the first wins), and NaN anywhere (the first NaN wins), in both
    // float types and directions.
    struct Case {
        // Names the case in the trace.
        const char* name;
        // Number of elements in each row.
        std::int64_t length;
        // Positions and values written into each row over the background wave. Position 0 is
        // shifted by the row number.
        std::vector<std::pair<std::int64_t, float>> set;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"first", 3000, {{0, 50}}},
        {"last", 3000, {{2999, 50}}},
        {"second block", 2049, {{1500, 50}, {300, -50}}},
        {"ties", 2500, {{1800, 50}, {2400, 50}, {1030, -50}, {2000, -50}}},
        {"nan first", 1500, {{0, nan}, {700, 50}}},
        {"nan after the extreme", 3000, {{10, 50}, {11, -50}, {2500, nan}, {2600, nan}}},
        {"nan at a block start", 2048, {{1024, nan}}},
        {"one element", 1, {}},
        {"short", 7, {{3, 50}, {5, -50}}},
    };
    OpRunner runner;
    for (const Case& c : cases)
        for (bool half : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (half ? " fp16" : " fp32"));
            const std::int64_t rows = 3;
            std::vector<float> values(static_cast<std::size_t>(rows * c.length));
            // The background is sin(0.1 i) * 10, which stays within [-10, 10]. The planted values
            // of 50 and -50 are therefore the extremes unless a case plants a tie.
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i)) * 10);
            // Each row has the case's values, shifted by its row number.
            for (std::int64_t r = 0; r < rows; ++r)
                for (const auto& [at, v] : c.set)
                    values[static_cast<std::size_t>(r * c.length + (at + r) % c.length)] = v;
            auto x = half ? halfArray({rows, c.length}, values) : floatArray({rows, c.length}, values);
            // The values are read back after the array is built, so for fp16 the reference sees
            // the rounded values, including any ties that rounding creates.
            values = x->floatValues();
            for (bool max : {true, false}) {
                const auto y = runner.run1(
                    {{"x", x}}, std::string("tensor<int32, [3]> y = reduce_arg") + (max ? "max" : "min") + "(x = x);");
                std::vector<float> expected;
                for (std::int64_t r = 0; r < rows; ++r) {
                    // Starting from index 0, the loop stops once the current best is NaN, so the
                    // first NaN wins. A later NaN replaces a non-NaN best. A strict comparison
                    // keeps the earliest of equal values, so "ties" yields 1800 for argmax in row
                    // 0.
                    std::int64_t best = 0;
                    for (std::int64_t k = 1; k < c.length; ++k) {
                        const float current = values[static_cast<std::size_t>(r * c.length + best)];
                        const float v = values[static_cast<std::size_t>(r * c.length + k)];
                        if (std::isnan(current)) break;
                        if (std::isnan(v) || (max ? v > current : v < current)) best = k;
                    }
                    expected.push_back(static_cast<float>(best));
                }
                expectValues(*y, {rows}, expected);
            }
        }
}

// Each reduction is folded in float, element by element, in the test. The executor's result must
// match it bit for bit over several row counts and layouts, with and without a NaN.
TEST(ReductionOpsTest, EveryOutputFoldsItsElementsInOrderWhateverTheRowsAround) {
    // Reductions over trailing axes fold several rows side by side; each output must still be the
    // single-precision fold of its own elements from first to last, bit for bit: for every row count
    // around the interleaving width, for rows of one element, for an axis of one element behind the
    // reduced one, for leading axes (which take the general walk), and with a NaN in one row.
    struct Op {
        // Operation name, used both in the program and in the trace.
        const char* name;
        // Folds one element into the accumulator.
        float (*step)(float, float);
        // Starting value of the accumulator, which is also the result for a row with no elements.
        float initial;
        // Turns the final accumulator into the output, given the row length, e.g. dividing by it
        // for the mean.
        float (*last)(float acc, std::int64_t count);
    };
    // Final step for the reductions whose output is the accumulator itself.
    const auto keep = [](float acc, std::int64_t) { return acc; };
    // In max and min a NaN element replaces the accumulator. After that, no comparison with the
    // NaN succeeds, so the NaN stays to the end.
    const Op ops[] = {
        {"reduce_sum", [](float a, float v) { return a + v; }, 0.0f, keep},
        {"reduce_mean", [](float a, float v) { return a + v; }, 0.0f,
         [](float acc, std::int64_t count) { return acc / static_cast<float>(count); }},
        {"reduce_max", [](float a, float v) { return (v > a || std::isnan(v)) ? v : a; }, -INFINITY, keep},
        {"reduce_min", [](float a, float v) { return (v < a || std::isnan(v)) ? v : a; }, INFINITY, keep},
        {"reduce_prod", [](float a, float v) { return a * v; }, 1.0f, keep},
        {"reduce_sum_square", [](float a, float v) { return a + v * v; }, 0.0f, keep},
        {"reduce_l1_norm", [](float a, float v) { return a + std::fabs(v); }, 0.0f, keep},
        {"reduce_l2_norm", [](float a, float v) { return a + v * v; }, 0.0f,
         [](float acc, std::int64_t) { return std::sqrt(acc); }},
        {"reduce_log_sum", [](float a, float v) { return a + v; }, 0.0f,
         [](float acc, std::int64_t) { return std::log(acc); }},
    };
    // A single reduced row layout.
    struct Shape3 {
        // The reduced axis has length `length` and is repeated over `rows` rows. Every listed
        // shape uses an `after` of 1.
        std::int64_t rows, length, after;
        bool leading;  // reduce the first axis of [length, rows] instead
    };
    // Row counts of 1, 7, 8, 9 and 17 sit on both sides of a multiple of 8. 12 rows of length 1
    // fold a single element each, and the last shape reduces the leading axis instead.
    const Shape3 shapes[] = {{1, 160, 1, false},  {7, 33, 1, false}, {8, 160, 1, false}, {9, 5, 1, false},
                             {17, 160, 1, false}, {12, 1, 1, false}, {10, 24, 1, true}};
    OpRunner runner;
    for (const Op& op : ops)
        for (const Shape3& shape : shapes)
            for (const bool withNan : {false, true}) {
                SCOPED_TRACE(::testing::Message() << op.name << " rows " << shape.rows << " length " << shape.length
                                                  << (shape.leading ? " leading" : "") << (withNan ? " nan" : ""));
                const std::int64_t count = shape.rows * shape.length;
                std::vector<float> values(static_cast<std::size_t>(count));
                // Values of mixed size and sign (near 1 for products), so that the order of the
                // additions shows in the last bits.
                for (std::size_t i = 0; i < values.size(); ++i) {
                    const double t = static_cast<double>(i);
                    // Product inputs stay within 1 ± 0.01, so 160 factors stay between about
                    // 0.99^160 ≈ 0.2 and 1.01^160 ≈ 4.9. Other inputs range over magnitudes from
                    // 1e-3 to 1e3, plus 0.25.
                    values[i] = std::string_view(op.name) == "reduce_prod"
                                    ? static_cast<float>(1.0 + 0.01 * std::sin(t))
                                    : static_cast<float>(std::sin(0.37 * t) * std::pow(10.0, (i % 7) - 3.0) + 0.25);
                }
                // The NaN lands in a single row. With 7 rows of 33, for example, index 231 / 2 =
                // 115 is in row 3.
                if (withNan) values[values.size() / 2] = NAN;
                // Maps (row, k) to the flat index of that layout. It is k * rows + row when the
                // array is [length, rows], and row * length + k otherwise.
                const auto element = [&](std::int64_t row, std::int64_t k) {
                    return values[static_cast<std::size_t>(shape.leading ? k * shape.rows + row
                                                                         : row * shape.length + k)];
                };
                std::vector<float> expected;
                for (std::int64_t row = 0; row < shape.rows; ++row) {
                    // The reference fold runs from the first element to the last in single
                    // precision. This order is what the bit comparison holds the executor to.
                    float acc = op.initial;
                    for (std::int64_t k = 0; k < shape.length; ++k) acc = op.step(acc, element(row, k));
                    expected.push_back(op.last(acc, shape.length));
                }
                std::string program;
                std::shared_ptr<MLMultiArray> x;
                const std::string rows = std::to_string(shape.rows);
                // The leading layout reduces axis 0 without keep_dims, giving [rows]. The other
                // layout keeps the dimensions, giving [rows, 1, 1].
                if (shape.leading) {
                    x = floatArray({shape.length, shape.rows}, values);
                    program =
                        "tensor<fp32, [" + rows + "]> y = " + op.name + "(axes = tensor<int32, [1]>([0]), x = x);";
                } else {
                    x = floatArray({shape.rows, shape.length, shape.after}, values);
                    program = "tensor<fp32, [" + rows + ", 1, 1]> y = " + op.name +
                              "(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = x);";
                }
                const std::vector<float> got = runner.run1({{"x", x}}, program)->floatValues();
                // ASSERT ends this case if the sizes differ, so the loop below never reads past
                // either vector.
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t r = 0; r < got.size(); ++r) {
                    // Any NaN is accepted, since only non-NaN results are compared by bits.
                    if (std::isnan(expected[r])) {
                        EXPECT_TRUE(std::isnan(got[r])) << r;
                    } else {
                        // Comparing the bits rejects results whose last bits differ, such as those
                        // from another order of additions, even where the float values would
                        // compare near.
                        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[r]), std::bit_cast<std::uint32_t>(expected[r]))
                            << r << ": " << got[r] << " vs " << expected[r];
                    }
                }
            }
}

}  // namespace
}  // namespace coreml::test

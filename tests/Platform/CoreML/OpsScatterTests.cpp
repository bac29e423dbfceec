// Scattering: scatter, scatter_along_axis, scatter_nd in every mode; index checks.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::int32Array;

// Runs the scatter family of reference cases through runReferenceFamily and compares each result
// with the numpy reference.
TEST(ScatterOpsTest, MatchNumpyReference) {
    // Every mode with duplicate and negative indices, axis -1, along-axis and nd forms.
    runReferenceFamily("scatter");
}

TEST(ScatterOpsTest, IntegerModesAndDefaultMode) {
    OpRunner runner;
    auto data = int32Array({4}, {10, 20, 30, 40});
    // Index 1 appears twice, so two updates land on 20 and one lands on 40. With add, 20 + 3 + 0 =
    // 23 and 40 + 7 = 47, while 10 and 30 are untouched.
    auto i = int32Array({3}, {1, 1, 3});
    // The update 0 goes to the duplicated index 1, so div meets a zero divisor there and gives 0
    // in either order, and 40 / 7 truncates to 5. With update, the later 0 replaces the earlier 3.
    auto u = int32Array({3}, {3, 0, 7});
    // The mode defaults to add.
    expectValues(*runner.run1({{"d", data}, {"i", i}, {"u", u}},
                              "tensor<int32, [4]> y = scatter(data = d, indices = i, updates = u);"),
                 {4}, {10, 23, 30, 47});
    // Integer division by zero gives 0 instead of trapping.
    expectValues(
        *runner.run1({{"d", data}, {"i", i}, {"u", u}},
                     "tensor<int32, [4]> y = scatter(data = d, indices = i, mode = string(\"div\"), updates = u);"),
        {4}, {10, 0, 30, 5});
    // With update, the last of duplicate indices wins.
    expectValues(
        *runner.run1({{"d", data}, {"i", i}, {"u", u}},
                     "tensor<int32, [4]> y = scatter(data = d, indices = i, mode = string(\"update\"), updates = u);"),
        {4}, {10, 0, 30, 7});
    // int32 sums wrap around.
    expectValues(
        *runner.run1({{"d", int32Array({1}, {2147483647})}, {"i", int32Array({1}, {0})}, {"u", int32Array({1}, {1})}},
                     "tensor<int32, [1]> y = scatter(data = d, indices = i, updates = u);"),
        {1}, {-2147483648.0f});
    // No updates: the data passes through.
    expectValues(*runner.run1({{"d", data}, {"i", int32Array({0}, {})}, {"u", int32Array({0}, {})}},
                              "tensor<int32, [4]> y = scatter(data = d, indices = i, updates = u);"),
                 {4}, {10, 20, 30, 40});
}

// Data is [2, 3], so scatter along axis 0 accepts indices -2 to 1, and scatter_along_axis on axis
// 1 accepts 0 to 2. Each call gives the inputs, the statement, the op the message must name and a
// fragment of that message.
TEST(ScatterOpsTest, OutOfRangeIndicesFailBeforeAnythingIsWritten) {
    auto data = floatArray({2, 3}, std::vector<float>(6, 0));
    expectOpError({{"d", data}, {"i", int32Array({2}, {0, 2})}, {"u", floatArray({2, 3}, std::vector<float>(6, 1))}},
                  "tensor<fp32, [2, 3]> y = scatter(data = d, indices = i, updates = u);", "scatter",
                  "index 2 is out of range");
    expectOpError({{"d", data}, {"i", int32Array({2}, {0, -3})}, {"u", floatArray({2, 3}, std::vector<float>(6, 1))}},
                  "tensor<fp32, [2, 3]> y = scatter(data = d, indices = i, updates = u);", "scatter",
                  "index -3 is out of range");
    expectOpError({{"d", data}, {"i", int32Array({1, 3}, {0, 1, 3})}, {"u", floatArray({1, 3}, {1, 1, 1})}},
                  "tensor<fp32, [2, 3]> y = scatter_along_axis(axis = int32(1), data = d, indices = i, updates = u);",
                  "scatter_along_axis", "index 3 is out of range");
    // Indices of shape [1, 2] are one coordinate pair (2, 0), whose first coordinate exceeds axis
    // 0 of size 2.
    expectOpError({{"d", data}, {"i", int32Array({1, 2}, {2, 0})}, {"u", floatArray({1}, {1})}},
                  "tensor<fp32, [2, 3]> y = scatter_nd(data = d, indices = i, updates = u);", "scatter_nd",
                  "index 2 is out of range");
    // Shape mismatches fail at load.
    expectOpError({{"d", data}, {"i", int32Array({2}, {0, 1})}, {"u", floatArray({2, 2}, {1, 1, 1, 1})}},
                  "tensor<fp32, [2, 3]> y = scatter(data = d, indices = i, updates = u);", "scatter",
                  "updates have shape [2, 2]");
    // Two row indices into [2, 3] data call for updates of shape [2, 3], so [2, 2] is refused.
    // Here each index tuple has length 3, longer than the data's rank 2, so the indices do not
    // fit.
    expectOpError({{"d", data}, {"i", int32Array({2, 3}, {0, 0, 0, 0, 0, 0})}, {"u", floatArray({2}, {1, 1})}},
                  "tensor<fp32, [2, 3]> y = scatter_nd(data = d, indices = i, updates = u);", "scatter_nd",
                  "do not fit");
    // The mode is a string matched against the known modes, and 'xor' is not among them.
    expectOpError({{"d", data}, {"i", int32Array({1}, {0})}, {"u", floatArray({1, 3}, {1, 1, 1})}},
                  "tensor<fp32, [2, 3]> y = scatter(data = d, indices = i, mode = string(\"xor\"), updates = u);",
                  "scatter", "unknown scatter mode 'xor'");
}

}  // namespace
}  // namespace coreml::test

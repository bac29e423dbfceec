// Sorting: topk and argsort.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::int32Array;

// Runs the cases of the sorting family through runReferenceFamily against numpy's stable sorts.
TEST(SortingOpsTest, MatchNumpyStableSorts) {
    runReferenceFamily("sorting");
}

TEST(SortingOpsTest, TiesNanAndOptionalOutputs) {
    OpRunner runner;
    // x holds a tie (2 at indices 0 and 3) and a NaN, which the expectations below rank above
    // every number in descending order.
    auto x = floatArray({5}, {2, NAN, 7, 2, -1});
    auto top = runner.run({{"x", x}}, "tensor<fp32, [3]> v, tensor<int32, [3]> i = topk(k = int32(3), x = x);", "v, i");
    // Descending gives NaN first, then 7, then the earlier of the two 2s, at index 0.
    expectValues(*top->multiArray("v"), {3}, {NAN, 7, 2});
    expectValues(*top->multiArray("i"), {3}, {1, 2, 0});
    auto low = runner.run(
        {{"x", x}}, "tensor<fp32, [4]> v, tensor<int32, [4]> i = topk(ascending = bool(true), k = int32(4), x = x);",
        "v, i");
    // Ascending, the tied 2s keep their input order (0 before 3), and NaN falls past the fourth
    // place.
    expectValues(*low->multiArray("v"), {4}, {-1, 2, 2, 7});
    expectValues(*low->multiArray("i"), {4}, {4, 0, 3, 2});
    // Without indices there is one output; k = -1 (iOS17) keeps every element; uint16 indices.
    expectValues(
        *runner.run1({{"x", x}}, "tensor<fp32, [2]> y = topk(k = int32(2), return_indices = bool(false), x = x);",
                     "ios17"),
        {2}, {NAN, 7});
    // k = -1 returns all five elements with NaN leading, and the indices come back as uint16.
    auto all = runner.run({{"x", x}},
                          "tensor<fp32, [5]> v, tensor<uint16, [5]> i = topk(k = int32(-1), output_indices_dtype = "
                          "string(\"uint16\"), x = x);",
                          "v, i", "ios17");
    expectValues(*all->multiArray("i"), {5}, {1, 2, 0, 3, 4});
    // Integer input, top 1 per row along the last axis: row {3, -1, 3} picks the first 3 at index
    // 0, and row {0, 8, 8} picks the first 8 at index 1.
    auto ints = runner.run(
        {{"x", int32Array({2, 3}, {3, -1, 3, 0, 8, 8})}},
        "tensor<int32, [2, 1]> v, tensor<int32, [2, 1]> i = topk(axis = int32(-1), k = int32(1), x = x);", "v, i");
    expectValues(*ints->multiArray("v"), {2, 1}, {3, 8});
    expectValues(*ints->multiArray("i"), {2, 1}, {0, 1});
}

TEST(SortingOpsTest, KFromAnInputIsCheckedEachPrediction) {
    TempDir dir;
    // The program is built with k = 1 as the sample input and [?] outputs, so the output length
    // follows k at each prediction.
    auto model =
        loadProgram(dir, programFor({{"x", floatArray({4}, std::vector<float>(4))}, {"k", int32Array({1}, {1})}},
                                    "tensor<fp32, [?]> v, tensor<int32, [?]> i = topk(k = k, x = x);", "v, i"));
    auto x = floatArray({4}, {0.5f, 3, 1, 2});
    // k = 2 picks 3 and 2, at indices 1 and 3.
    expectValues(*predict(*model, {{"x", x}, {"k", int32Array({1}, {2})}})->multiArray("i"), {2}, {1, 3});
    expectValues(*predict(*model, {{"x", x}, {"k", int32Array({1}, {4})}})->multiArray("v"), {4}, {3, 2, 1, 0.5f});
    expectValues(*predict(*model, {{"x", x}, {"k", int32Array({1}, {0})}})->multiArray("v"), {0}, {});
    // 5 exceeds the four elements and -2 is negative; predict must fail with a message naming the
    // op and the offending k.
    for (int k : {5, -2}) {
        const auto error = expectModelError([&] { predict(*model, {{"x", x}, {"k", int32Array({1}, {k})}}); });
        EXPECT_NE(error.errorDescription().find("op 'topk'"), std::string::npos) << error.errorDescription();
        EXPECT_NE(error.errorDescription().find("k = " + std::to_string(k) + " is out of range"), std::string::npos);
    }
}

TEST(SortingOpsTest, Errors) {
    auto x = floatArray({3}, {1, 2, 3});
    // x is rank 1, so axis 1 is out of range.
    expectOpError({{"x", x}}, "tensor<fp32, [1]> y = topk(axis = int32(1), k = int32(1), x = x);", "topk",
                  "out of range");
    // topk returns values and indices here, so a single declared output is refused.
    expectOpError({{"x", x}}, "tensor<fp32, [1]> y = topk(k = int32(1), x = x);", "topk", "two outputs");
    // For rank 1, only axes -1 and 0 are valid.
    expectOpError({{"x", x}}, "tensor<int32, [3]> y = argsort(axis = int32(-2), x = x);", "argsort", "out of range");
}

}  // namespace
}  // namespace coreml::test

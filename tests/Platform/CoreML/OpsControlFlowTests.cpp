// Control flow: while_loop and cond with nested blocks that read values of enclosing scopes.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;
using testing::int32Array;

// h = 0.5 * h + seq[i] for i < n, the way recurrent layers are unrolled into loops.
const char* kRecurrence = R"(
        tensor<int32, [1]> i0 = const()[val = tensor<int32, [1]>([0])];
        tensor<int32, [1]> i_out, tensor<fp32, [2]> y = while_loop(loop_vars = (i0, h0))[name = string("loop")]
            loop_cond(tensor<int32, [1]> i, tensor<fp32, [2]> h) {
                tensor<bool, [1]> go = less(x = i, y = n);
            } -> (go)
            loop_body(tensor<int32, [1]> i, tensor<fp32, [2]> h) {
                tensor<fp32, [1, 2]> row = gather(axis = int32(0), indices = i, x = seq);
                tensor<fp32, [2]> r = reshape(shape = tensor<int32, [1]>([2]), x = row);
                tensor<fp32, [2]> half = mul(x = h, y = fp32(0.5));
                tensor<fp32, [2]> h_next = add(x = half, y = r);
                tensor<int32, [1]> i_next = add(x = i, y = int32(1));
            } -> (i_next, h_next);)";

// The condition reads `n` and the body reads `seq`, both taken from the function scope. With n =
// 3, h goes [1, 2], then [0.5, 1] + [3, 4] = [3.5, 5], then [1.75, 2.5] + [5, 6] = [6.75, 8.5].
TEST(ControlFlowOpsTest, WhileLoopRunsABodyOverCapturedValues) {
    TempDir dir;
    auto seq = floatArray({3, 2}, {1, 2, 3, 4, 5, 6});
    auto h0 = floatArray({2}, {0, 0});
    auto model =
        loadProgram(dir, programFor({{"seq", seq}, {"h0", h0}, {"n", int32Array({1}, {3})}}, kRecurrence, "i_out, y"));
    // Running two rounds on one loaded model checks that a finished loop leaves nothing behind
    // that changes the next prediction.
    for (int round = 0; round < 2; ++round) {
        auto out = predict(*model, {{"seq", seq}, {"h0", h0}, {"n", int32Array({1}, {3})}});
        expectValues(*out->multiArray("y"), {2}, {6.75f, 8.5f});
        expectValues(*out->multiArray("i_out"), {1}, {3});
        // No iteration at all: the initial values come out.
        auto none = predict(*model, {{"seq", seq}, {"h0", floatArray({2}, {-1, 1})}, {"n", int32Array({1}, {0})}});
        expectValues(*none->multiArray("y"), {2}, {-1, 1});
        expectValues(*none->multiArray("i_out"), {1}, {0});
    }
    // An index the loop computes is checked like any other: the error names the gather inside the body.
    const auto error = expectModelError([&] {
        // n = 4 lets the fourth iteration gather row 3 of a 3-row `seq`.
        predict(*model, {{"seq", seq}, {"h0", h0}, {"n", int32Array({1}, {4})}});
    });
    EXPECT_NE(error.errorDescription().find("op 'gather'"), std::string::npos) << error.errorDescription();
    EXPECT_NE(error.errorDescription().find("index 3 is out of range"), std::string::npos) << error.errorDescription();
}

// The condition and body blocks are given without labels, in that order. Each iteration doubles
// both the length and the values: [2] becomes [4, 4], then four 8s, then eight 16s after three
// iterations.
TEST(ControlFlowOpsTest, LoopVariablesMayChangeShape) {
    OpRunner runner;
    auto y = runner.run({{"x", floatArray({1}, {2})}, {"n", int32Array({1}, {3})}}, R"(
        int32 zero = const()[val = int32(0)];
        int32 count, tensor<fp32, [?]> y = while_loop(loop_vars = (zero, x))
            (int32 i, tensor<fp32, [?]> v) {
                tensor<bool, [1]> go = less(x = i, y = n);
            } -> (go)
            (int32 i, tensor<fp32, [?]> v) {
                tensor<fp32, [?]> w = concat(axis = int32(0), values = (v, v));
                tensor<fp32, [?]> doubled = mul(x = w, y = fp32(2));
                int32 next = add(x = i, y = int32(1));
            } -> (next, doubled);)",
                        "count, y");
    expectValues(*y->multiArray("y"), {8}, std::vector<float>(8, 16));
    expectValues(*y->multiArray("count"), {1}, {3});
}

TEST(ControlFlowOpsTest, CondChoosesABlockAtRunTime) {
    TempDir dir;
    auto x = floatArray({3}, {1, 2, 3});
    // The branches return `z` with different shapes, [3] or [1], so it is declared [?]. `p` is
    // cast to bool, so any non-zero value, such as 7, selects the first block.
    auto model = loadProgram(dir, programFor({{"x", x}, {"p", int32Array({1}, {1})}}, R"(
        tensor<bool, [1]> pred = cast(dtype = string("bool"), x = p);
        tensor<fp32, [3]> y, tensor<fp32, [?]> z = cond(pred = pred)
            {
                tensor<fp32, [3]> plus = add(x = x, y = fp32(1));
            } -> (plus, x)
            {
                tensor<fp32, [3]> twice = mul(x = x, y = fp32(2));
                tensor<fp32, [1]> first = slice_by_size(begin = tensor<int32, [1]>([0]), size = tensor<int32, [1]>([1]), x = x);
            } -> (twice, first);)",
                                             "y, z"));
    auto yes = predict(*model, {{"x", x}, {"p", int32Array({1}, {7})}});
    expectValues(*yes->multiArray("y"), {3}, {2, 3, 4});
    expectValues(*yes->multiArray("z"), {3}, {1, 2, 3});
    auto no = predict(*model, {{"x", x}, {"p", int32Array({1}, {0})}});
    expectValues(*no->multiArray("y"), {3}, {2, 4, 6});
    expectValues(*no->multiArray("z"), {1}, {1});
}

// The even branch is empty and returns `step` straight from the function scope. The odd branch
// reads `h` from the loop body. The total is 1.5 + 15 + 1.5 + 15 = 33, and `more - h` is compared
// with a small tolerance.
TEST(ControlFlowOpsTest, BlocksNestAndReadEveryEnclosingScope) {
    // for i in 0..<4: h += (i is even ? step : 10 * step), with `step` from the function's inputs.
    OpRunner runner;
    auto y = runner.run({{"step", floatArray({1}, {1.5f})}}, R"(
        int32 zero = const()[val = int32(0)];
        tensor<fp32, [1]> h0 = const()[val = tensor<fp32, [1]>([0])];
        int32 count, tensor<fp32, [1]> y = while_loop(loop_vars = (zero, h0))
            (int32 i, tensor<fp32, [1]> h) {
                bool go = less(x = i, y = int32(4));
            } -> (go)
            (int32 i, tensor<fp32, [1]> h) {
                int32 parity = mod(x = i, y = int32(2));
                bool even = equal(x = parity, y = int32(0));
                tensor<fp32, [1]> add_on = cond(pred = even)
                    {
                    } -> (step)
                    {
                        tensor<fp32, [1]> big = mul(x = step, y = fp32(10));
                        tensor<fp32, [1]> more = add(x = big, y = h);
                        tensor<fp32, [1]> back = sub(x = more, y = h);
                    } -> (back);
                tensor<fp32, [1]> h_next = add(x = h, y = add_on);
                int32 next = add(x = i, y = int32(1));
            } -> (next, h_next);)",
                        "count, y");
    expectValues(*y->multiArray("y"), {1}, {33}, 1e-5f);
    expectValues(*y->multiArray("count"), {1}, {4});
}

// Each case must fail with the op name and this exact message.
TEST(ControlFlowOpsTest, MalformedBlocksFailTheLoad) {
    auto x = floatArray({1}, {1});
    expectOpError({{"x", x}}, R"(
        int32 zero = const()[val = int32(0)];
        int32 y = while_loop(loop_vars = (zero))
            (int32 i) {
                bool go = less(x = i, y = int32(4));
            } -> (go);)",
                  "while_loop", "needs a condition block and a body block");
    expectOpError({{"x", x}}, R"(
        int32 zero = const()[val = int32(0)];
        int32 y = while_loop(loop_vars = (zero))
            (int32 i) {
                bool go = less(x = i, y = int32(4));
            } -> (go)
            (int32 i) {
                int32 next = add(x = i, y = int32(1));
            } -> (next, next);)",
                  "while_loop", "returns 2 values for 1 loop variables");
    expectOpError({{"x", x}}, R"(
        int32 zero = const()[val = int32(0)];
        int32 y = while_loop(loop_vars = (zero))
            (int32 i) {
                bool go = less(x = i, y = int32(4));
            } -> (go)
            (int32 i) {
                fp32 next = cast(dtype = string("fp32"), x = i);
            } -> (next);)",
                  "while_loop", "turns loop variable 0 from int32 into fp32");
    expectOpError({{"x", x}}, R"(
        tensor<fp32, [1]> y = cond(pred = bool(true))
            {
            } -> (x);)",
                  "cond", "cond needs two blocks");
    // `inner` belongs to the first block only, so the second block cannot return it.
    expectOpError({{"x", x}}, R"(
        tensor<fp32, [1]> y = cond(pred = bool(true))
            {
                tensor<fp32, [1]> inner = relu(x = x);
            } -> (x)
            {
            } -> (inner);)",
                  "cond", "block output 'inner' is not defined");
    // Names defined inside a block are not visible after it.
    TempDir dir;
    const auto error = expectModelError([&] {
        loadProgram(dir, programFor({{"x", x}}, R"(
        tensor<fp32, [1]> a = cond(pred = bool(true))
            {
                tensor<fp32, [1]> inner = relu(x = x);
            } -> (inner)
            {
            } -> (x);
        tensor<fp32, [1]> y = add(x = inner, y = a);)",
                                    "y"));
    });
    EXPECT_NE(error.errorDescription().find("unknown variable 'inner'"), std::string::npos) << error.errorDescription();
}

}  // namespace
}  // namespace coreml::test

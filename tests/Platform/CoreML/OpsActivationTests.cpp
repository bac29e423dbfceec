// Activations: every activation against NumPy, the per-channel ones (prelu, softplus_parametric),
// half precision (also beside the arithmetic, on the whole pool and on one thread), and parameter errors.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "OpsReference.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/ExecutorThreads.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;

TEST(ActivationOpsReferenceTest, MatchNumpyReference) {
    // gelu (three modes), silu, softplus, softsign, elu, leaky_relu, clip, erf, relu6, sigmoid_hard,
    // scaled_tanh, linear_activation, thresholded_relu, clamped_relu, prelu, softplus_parametric,
    // softmax, and gelu in half precision.
    runReferenceFamily("activation");
}

TEST(ActivationOpsReferenceTest, ChannelParametersBroadcastAndCheckTheirLength) {
    OpRunner runner;
    auto x = floatArray({1, 2, 2}, {-1, 2, -3, 4});
    // One alpha for every channel.
    expectValues(
        *runner.run1({{"x", x}}, "tensor<fp32, [1, 2, 2]> y = prelu(alpha = tensor<fp32, [1]>([0.5]), x = x);"),
        {1, 2, 2}, {-0.5f, 2, -1.5f, 4});
    // Rank 2 inputs have their channels on axis 1 too.
    expectValues(*runner.run1({{"x", floatArray({2, 2}, {-1, -1, 1, -2})}},
                              "tensor<fp32, [2, 2]> y = prelu(alpha = tensor<fp32, [2]>([2, 3]), x = x);"),
                 {2, 2}, {-2, -3, 1, -6});
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 2]> y = prelu(alpha = tensor<fp32, [3]>([1, 2, 3]), x = x);",
                  "prelu", "alpha has 3 values for 2 channels");
    expectOpError({{"x", floatArray({3}, {1, 2, 3})}},
                  "tensor<fp32, [3]> y = prelu(alpha = tensor<fp32, [1]>([1]), x = x);", "prelu", "channel axis");
    expectOpError({{"x", x}}, "tensor<fp32, [1, 2, 2]> y = gelu(mode = string(\"FAST\"), x = x);", "gelu",
                  "unknown gelu mode");
    expectOpError({{"x", testing::int32Array({2}, {1, 2})}}, "tensor<int32, [2]> y = silu(x = x);", "silu",
                  "unsupported element type int32");
}

// Element-wise operations on fp16 tensors (widened, computed and narrowed piece by piece) give the
// single-precision result on the same values rounded once: activations, and arithmetic with a
// broadcast operand and with a scalar, large enough to be split into parts, on the whole pool and on
// a single thread (where the parts run one after another). Lengths that leave a tail of every piece,
// NaN, infinities, values that overflow fp16 when scaled.
TEST(ActivationOpsReferenceTest, HalfPrecisionElementwiseEqualsSinglePrecisionRounded) {
    const std::vector<std::int64_t> shape = {3, 37, 411};
    const std::int64_t count = 3 * 37 * 411;
    std::vector<float> values(static_cast<std::size_t>(count)), other(static_cast<std::size_t>(37 * 411));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = halfToFloat(floatToHalf(static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 12.0)));
    for (std::size_t i = 0; i < other.size(); ++i)
        other[i] = halfToFloat(floatToHalf(static_cast<float>(std::cos(0.11 * static_cast<double>(i)) * 3.0)));
    values[5] = NAN;
    values[6] = INFINITY;
    values[7] = -INFINITY;
    values[8] = 65504.0f;
    values.back() = -65504.0f;
    const std::string dims = "[3, 37, 411]";
    const std::vector<std::pair<const char*, std::string>> ops = {
        {"sigmoid", "y = sigmoid(x = x)"},
        {"silu", "y = silu(x = x)"},
        {"relu", "y = relu(x = x)"},
        {"tanh", "y = tanh(x = x)"},
        {"gelu", "y = gelu(mode = string(\"EXACT\"), x = x)"},
        {"add broadcast", "y = add(x = x, y = b)"},
        {"mul scalar", "y = mul(x = x, y = T(1.75))"},
        {"sub broadcast first", "y = sub(x = b, y = x)"},
    };
    auto run = [&](const char* type, const std::string& op) {
        const bool half = std::string(type) == "fp16";
        auto array = [&](const std::vector<std::int64_t>& s, const std::vector<float>& v) {
            return half ? testing::halfArray(s, v) : testing::floatArray(s, v);
        };
        std::string text = op;
        if (const auto at = text.find("T("); at != std::string::npos) text.replace(at, 1, type);
        OpRunner runner;
        return runner
            .run1({{"x", array(shape, values)}, {"b", array({37, 411}, other)}},
                  "tensor<" + std::string(type) + ", " + dims + "> " + text + ";")
            ->floatValues();
    };
    for (const auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        const auto single = run("fp32", op);
        for (const bool oneThread : {false, true}) {
            SCOPED_TRACE(oneThread ? "one thread" : "whole pool");
            std::unique_ptr<ExecutorThreadShare> share;
            if (oneThread) share = std::make_unique<ExecutorThreadShare>(1024, 0);
            const auto half = run("fp16", op);
            ASSERT_EQ(half.size(), single.size());
            for (std::size_t i = 0; i < half.size(); ++i)
                ASSERT_EQ(floatToHalf(half[i]), floatToHalf(single[i])) << i << ": " << half[i] << " vs " << single[i];
        }
    }
}

}  // namespace
}  // namespace coreml::test

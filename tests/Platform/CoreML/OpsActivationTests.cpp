// Activations: every activation against NumPy, the per-channel ones (prelu, softplus_parametric),
// half precision, and parameter errors.

#include <gtest/gtest.h>

#include "OpsReference.hpp"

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

}  // namespace
}  // namespace coreml::test

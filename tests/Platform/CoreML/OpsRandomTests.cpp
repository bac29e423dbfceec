// Random sampling: fixed seeds repeat, the distributions have their parameters.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "OpsReference.hpp"

namespace coreml::test {
namespace {

using testing::floatArray;

// Checks the random_* operations: a fixed seed repeats from one prediction to the next, a missing
// seed does not, and 20000 samples have the mean, spread or frequency their parameters ask for.
// random_categorical is checked to draw only classes whose probability is not zero.
// meanAndDeviation computes in double and returns the mean and the population standard deviation,
// dividing by n rather than n - 1.
std::pair<double, double> meanAndDeviation(const std::vector<float>& v) {
    double mean = 0, square = 0;
    for (float x : v) mean += x;
    mean /= static_cast<double>(v.size());
    for (float x : v) square += (x - mean) * (x - mean);
    return {mean, std::sqrt(square / static_cast<double>(v.size()))};
}

TEST(RandomOpsTest, SeededDrawsRepeatAndFollowTheirDistribution) {
    TempDir dir;
    // All four draws are outputs of one program. The seeds of n, u and b are fixed, while free has
    // none.
    auto model = loadProgram(dir, programFor({}, R"(
        tensor<fp32, [20000]> n = random_normal(mean = fp32(3), seed = int32(7), shape = tensor<int32, [1]>([20000]), stddev = fp32(2));
        tensor<fp32, [20000]> u = random_uniform(high = fp32(1), low = fp32(-3), seed = int32(7), shape = tensor<int32, [1]>([20000]));
        tensor<fp32, [20000]> b = random_bernoulli(prob = fp32(0.25), seed = int32(9), shape = tensor<int32, [1]>([20000]));
        tensor<fp32, [20000]> free = random_uniform(shape = tensor<int32, [1]>([20000]));)",
                                             "n, u, b, free"));
    // The model is loaded once and then run twice, so any difference between the runs comes from
    // the sampling alone.
    auto first = predict(*model, {});
    auto second = predict(*model, {});
    for (const char* name : {"n", "u", "b"})
        EXPECT_EQ(first->multiArray(name)->floatValues(), second->multiArray(name)->floatValues()) << name;
    // Unseeded draws differ from one prediction to the next.
    EXPECT_NE(first->multiArray("free")->floatValues(), second->multiArray("free")->floatValues());

    const auto [mean, deviation] = meanAndDeviation(first->multiArray("n")->floatValues());
    // For 20000 draws with stddev 2, the standard error of the mean is 2 / sqrt(20000), about
    // 0.014. The tolerance of 0.06 therefore allows about four standard errors.
    EXPECT_NEAR(mean, 3.0, 0.06);
    EXPECT_NEAR(deviation, 2.0, 0.06);
    const auto uniform = first->multiArray("u")->floatValues();
    // Uniform draws lie in [low, high), so -3 may occur but 1 may not. Their mean is (low + high)
    // / 2 = -1.
    EXPECT_GE(*std::min_element(uniform.begin(), uniform.end()), -3.0f);
    EXPECT_LT(*std::max_element(uniform.begin(), uniform.end()), 1.0f);
    EXPECT_NEAR(meanAndDeviation(uniform).first, -1.0, 0.05);
    const auto coins = first->multiArray("b")->floatValues();
    // The fraction of ones has a standard error of sqrt(0.25 * 0.75 / 20000), about 0.003, so
    // 0.015 allows about five.
    EXPECT_NEAR(std::accumulate(coins.begin(), coins.end(), 0.0) / 20000.0, 0.25, 0.015);
}

TEST(RandomOpsTest, CategoricalSamplesOnlyPossibleClasses) {
    OpRunner runner;
    // In row 0 the logit of class 1 is 100 higher than the others, so in practice only class 1 is
    // drawn. In row 1 class 0 has weight zero, and classes 1 and 2 are equally likely.
    auto logits = floatArray({2, 3}, {0, 100, 0, -INFINITY, 0, 0});
    auto y = runner.run1({{"x", logits}},
                         "tensor<fp32, [2, 50]> y = random_categorical(seed = int32(1), size = int32(50), x = x);");
    const auto samples = y->floatValues();
    // Each output row holds 50 class indices stored as floats. The first 50 values come from row
    // 0.
    for (int s = 0; s < 50; ++s) EXPECT_EQ(samples[static_cast<std::size_t>(s)], 1.0f);
    int ones = 0;
    for (int s = 50; s < 100; ++s) {
        EXPECT_NE(samples[static_cast<std::size_t>(s)], 0.0f);
        ones += samples[static_cast<std::size_t>(s)] == 1.0f;
    }
    // With even odds between classes 1 and 2, about 25 draws should be class 1. These bounds only
    // rule out one class never or almost never appearing.
    EXPECT_GT(ones, 5);
    EXPECT_LT(ones, 45);
    // In probs mode only class 1 has a weight above zero, so every draw is 1, even though the
    // weights do not sum to one.
    auto probs =
        runner.run1({{"x", floatArray({1, 3}, {0, 0.5f, 0})}},
                    "tensor<fp32, [1, 20]> y = random_categorical(mode = string(\"probs\"), size = int32(20), x = x);");
    for (float v : probs->floatValues()) EXPECT_EQ(v, 1.0f);
    expectOpError({}, "tensor<fp32, [2]> y = random_normal(shape = tensor<int32, [2]>([-1, 2]));", "random_normal",
                  "negative");
}

}  // namespace
}  // namespace coreml::test

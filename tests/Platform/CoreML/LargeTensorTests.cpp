// Operations on tensors large enough to be split over the cores (the reference fixtures are too small
// for that), against plain loops written from the definitions.

#include <cmath>
#include <random>

#include "OpTestSupport.hpp"

namespace coreml::test {
namespace {

std::shared_ptr<MLMultiArray> randomArray(std::vector<std::int64_t> shape, unsigned seed, float scale = 1.0f) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    auto* p = static_cast<float*>(array->dataPointer());
    for (std::int64_t i = 0; i < array->count(); ++i) p[i] = uniform(random);
    return array;
}

const float* data(const std::shared_ptr<MLMultiArray>& a) {
    return static_cast<const float*>(a->dataPointer());
}

void expectClose(const MLMultiArray& actual, const std::vector<double>& expected, double tolerance) {
    const auto values = actual.floatValues();
    ASSERT_EQ(values.size(), expected.size());
    int failures = 0;
    for (std::size_t i = 0; i < values.size() && failures < 5; ++i)
        if (!(std::fabs(values[i] - expected[i]) <= tolerance * (1 + std::fabs(expected[i])))) {
            ++failures;
            ADD_FAILURE() << "element " << i << ": " << values[i] << ", expected " << expected[i];
        }
}

TEST(LargeTensors, BroadcastArithmeticAcrossCores) {
    auto x = randomArray({3, 64, 1, 200}, 1);
    auto y = randomArray({64, 7, 1}, 2);
    OpRunner runner;
    auto out = runner.run1({{"x", x}, {"y", y}},
                           "            tensor<fp32, [3, 64, 7, 200]> y = add(x = x, y = y)[name = string(\"y\")];");
    std::vector<double> expected;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 64; ++b)
            for (int c = 0; c < 7; ++c)
                for (int d = 0; d < 200; ++d)
                    expected.push_back(static_cast<double>(data(x)[(a * 64 + b) * 200 + d]) + data(y)[b * 7 + c]);
    EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{3, 64, 7, 200}));
    expectClose(*out, expected, 1e-6);
}

TEST(LargeTensors, TransposeAcrossCores) {
    auto x = randomArray({2, 300, 8, 64}, 3);
    OpRunner runner;
    auto out = runner.run1({{"x", x}},
                           "            tensor<fp32, [2, 8, 300, 64]> y = transpose(perm = tensor<int32, [4]>([0, 2, "
                           "1, 3]), x = x)[name = string(\"y\")];");
    std::vector<double> expected;
    for (int a = 0; a < 2; ++a)
        for (int h = 0; h < 8; ++h)
            for (int t = 0; t < 300; ++t)
                for (int d = 0; d < 64; ++d) expected.push_back(data(x)[((a * 300 + t) * 8 + h) * 64 + d]);
    expectClose(*out, expected, 0);
}

TEST(LargeTensors, ActivationsAndLayerNormAcrossCores) {
    auto x = randomArray({400, 256}, 4, 8.0f);
    OpRunner runner;
    auto result = runner.run({{"x", x}},
                             "            tensor<fp32, [400, 256]> s = silu(x = x)[name = string(\"s\")];\n"
                             "            tensor<fp32, [400, 256]> g = sigmoid(x = x)[name = string(\"g\")];\n"
                             "            tensor<fp32, [400, 256]> t = tanh(x = x)[name = string(\"t\")];\n"
                             "            tensor<fp32, [400, 256]> e = exp(x = x)[name = string(\"e\")];\n"
                             "            tensor<fp32, [400, 256]> n = layer_norm(axes = tensor<int32, [1]>([-1]), "
                             "epsilon = fp32(0x1.4f8b58p-17), x = x)[name = string(\"n\")];",
                             "s, g, t, e, n");
    std::vector<double> s, g, t, e, n;
    for (int r = 0; r < 400; ++r) {
        double mean = 0, var = 0;
        for (int c = 0; c < 256; ++c) mean += data(x)[r * 256 + c];
        mean /= 256;
        for (int c = 0; c < 256; ++c) var += std::pow(data(x)[r * 256 + c] - mean, 2);
        var /= 256;
        for (int c = 0; c < 256; ++c) {
            const double v = data(x)[r * 256 + c];
            s.push_back(v / (1 + std::exp(-v)));
            g.push_back(1 / (1 + std::exp(-v)));
            t.push_back(std::tanh(v));
            e.push_back(std::exp(v));
            n.push_back((v - mean) / std::sqrt(var + 1e-5));
        }
    }
    expectClose(*result->multiArray("s"), s, 1e-6);
    expectClose(*result->multiArray("g"), g, 1e-6);
    expectClose(*result->multiArray("t"), t, 1e-6);
    expectClose(*result->multiArray("e"), e, 1e-6);
    expectClose(*result->multiArray("n"), n, 1e-5);
}

// y[co, p] for a 1-D convolution with one input channel per group, from the definition.
std::vector<double> conv1d(const float* x, std::int64_t cin, std::int64_t length, const float* w, std::int64_t cout,
                           std::int64_t k, std::int64_t stride, std::int64_t pad, std::int64_t outLength) {
    std::vector<double> y;
    const std::int64_t multiplier = cout / cin;
    for (std::int64_t co = 0; co < cout; ++co)
        for (std::int64_t p = 0; p < outLength; ++p) {
            double sum = 0;
            for (std::int64_t j = 0; j < k; ++j) {
                const std::int64_t i = p * stride + j - pad;
                if (i >= 0 && i < length) sum += static_cast<double>(w[co * k + j]) * x[(co / multiplier) * length + i];
            }
            y.push_back(sum);
        }
    return y;
}

TEST(LargeTensors, StridedDepthwiseAndSingleChannelConvolutionsAcrossCores) {
    struct Case {
        std::int64_t cin, cout, length, k, stride, pad;
    } cases[] = {{64, 64, 2001, 5, 2, 2}, {32, 64, 1500, 3, 3, 1}, {1, 48, 3000, 9, 2, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cin << " -> " << c.cout << " stride " << c.stride);
        auto x = randomArray({1, c.cin, c.length}, 5);
        auto w = randomArray({c.cout, 1, c.k}, 6);
        const std::int64_t out = (c.length + 2 * c.pad - c.k) / c.stride + 1;
        std::string wText = "tensor<fp32, [" + std::to_string(c.cout) + ", 1, " + std::to_string(c.k) + "]>([";
        for (std::int64_t i = 0; i < w->count(); ++i) wText += (i ? ", " : "") + std::to_string(data(w)[i]);
        wText += "])";
        OpRunner runner;
        auto y = runner.run1(
            {{"x", x}}, "            tensor<fp32, [" + std::to_string(c.cout) + ", 1, " + std::to_string(c.k) +
                            "]> w = const()[val = " + wText + "];\n            tensor<fp32, [1, " +
                            std::to_string(c.cout) + ", " + std::to_string(out) + "]> y = conv(groups = int32(" +
                            std::to_string(c.cin) + "), pad = tensor<int32, [2]>([" + std::to_string(c.pad) + ", " +
                            std::to_string(c.pad) +
                            "]), pad_type = string(\"custom\"), strides = tensor<int32, [1]>([" +
                            std::to_string(c.stride) + "]), weight = w, x = x)[name = string(\"y\")];");
        // The weights went through their decimal text: compare against the values the program holds.
        std::vector<float> parsed(static_cast<std::size_t>(w->count()));
        for (std::size_t i = 0; i < parsed.size(); ++i) parsed[i] = std::stof(std::to_string(data(w)[i]));
        expectClose(*y, conv1d(data(x), c.cin, c.length, parsed.data(), c.cout, c.k, c.stride, c.pad, out), 1e-5);
    }
}

}  // namespace
}  // namespace coreml::test

// Load-time fusion of product chains: which chains are folded into one node, and that the fused node
// computes exactly (bit for bit) what the operations compute one by one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OpTestSupport.hpp"
#include "Platform/CoreML/Executor/Graph.hpp"
#include "Platform/CoreML/Mil/MilParser.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"

namespace coreml::test {
using testing::floatArray;

namespace {

// A constant of exactly representable values (multiples of 1/16 in [-0.5, 0.5)), different per seed.
std::string constant(const std::string& name, const std::vector<std::int64_t>& shape, int seed) {
    std::string dims;
    std::int64_t count = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        dims += (i ? ", " : "") + std::to_string(shape[i]);
        count *= shape[i];
    }
    std::string values;
    for (std::int64_t i = 0; i < count; ++i) {
        const int v = static_cast<int>((i * 37 + seed * 11) % 17) - 8;
        values += (i ? ", " : "") + std::to_string(v / 16.0);
    }
    const std::string type = "tensor<fp32, [" + dims + "]>";
    return "        " + type + " " + name + " = const()[name = string(\"" + name + "\"), val = " + type + "([" +
           values + "])];\n";
}

std::shared_ptr<MLMultiArray> inputArray(const std::vector<std::int64_t>& shape, int seed, bool withNaN = false) {
    std::int64_t count = 1;
    for (auto d : shape) count *= d;
    std::vector<float> v(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) v[static_cast<std::size_t>(i)] = std::sin(0.37f * i + seed) * 2.0f;
    if (withNaN && count > 3) {
        v[1] = std::numeric_limits<float>::quiet_NaN();
        v[2] = -0.0f;
    }
    return floatArray(shape, v);
}

struct FusionEnv {
    explicit FusionEnv(bool on) {
        if (on)
            ::unsetenv("SONARIC_COREML_FUSION");
        else
            ::setenv("SONARIC_COREML_FUSION", "0", 1);
    }
    ~FusionEnv() { ::unsetenv("SONARIC_COREML_FUSION"); }
};

// The node labels of the program's main function as the executor builds it.
std::vector<std::string> labels(const std::string& text) {
    auto program = std::make_shared<mil::Program>(mil::parseProgram(text));
    auto graph = exec::Graph::build(program, program->functions.front(), "/nonexistent-bundle", "model.mil");
    std::vector<std::string> out;
    for (const auto& node : graph->nodes()) out.push_back(node.label());
    return out;
}

std::vector<std::uint32_t> bits(const MLMultiArray& array) {
    std::vector<std::uint32_t> out;
    for (float f : array.floatValues()) {
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        out.push_back(b);
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<Input> inputs;
    std::string body;
    std::vector<std::string> expectedLabels;  // with fusion on
};

std::vector<Case> cases() {
    std::vector<Case> list;
    // A half-step feed-forward block: both products fused, on the many-row path (20 rows) ...
    const std::string feedForward =
        constant("w1", {40, 24}, 1) + constant("b1", {40}, 2) + constant("w2", {24, 40}, 3) + constant("b2", {24}, 4) +
        "        fp32 half = const()[name = string(\"half\"), val = fp32(0.5)];\n"
        "        tensor<fp32, [1, R, 40]> up = linear(bias = b1, weight = w1, x = x)[name = "
        "string(\"up\")];\n"
        "        tensor<fp32, [1, R, 40]> act = silu(x = up)[name = string(\"act\")];\n"
        "        tensor<fp32, [1, R, 24]> down = linear(bias = b2, weight = w2, x = act)[name = "
        "string(\"down\")];\n"
        "        tensor<fp32, [1, R, 24]> scaled = mul(x = down, y = half)[name = "
        "string(\"scaled\")];\n"
        "        tensor<fp32, [1, R, 24]> y = add(x = x, y = scaled)[name = string(\"y\")];\n";
    auto withRows = [&](int rows) {
        std::string body = feedForward;
        for (std::size_t at; (at = body.find("R,")) != std::string::npos;)
            body.replace(at, 2, std::to_string(rows) + ",");
        return body;
    };
    list.push_back({"feed-forward, many rows",
                    {{"x", inputArray({1, 20, 24}, 1)}},
                    withRows(20),
                    {"linear+silu", "linear+mul+add"}});
    // ... and on the few-row path (3 rows), with a NaN and a negative zero going through.
    list.push_back({"feed-forward, few rows",
                    {{"x", inputArray({1, 3, 24}, 2, true)}},
                    withRows(3),
                    {"linear+silu", "linear+mul+add"}});
    // relu and sigmoid; the scalar on the left of mul; a residual on the left of add.
    list.push_back({"relu, scalar first",
                    {{"x", inputArray({2, 9, 16}, 3, true)}, {"r", inputArray({2, 9, 8}, 4)}},
                    constant("w", {8, 16}, 5) +
                        "        fp32 s = const()[name = string(\"s\"), val = fp32(-1.5)];\n"
                        "        tensor<fp32, [2, 9, 8]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
                        "        tensor<fp32, [2, 9, 8]> a = relu(x = p)[name = string(\"a\")];\n"
                        "        tensor<fp32, [2, 9, 8]> m = mul(x = s, y = a)[name = string(\"m\")];\n"
                        "        tensor<fp32, [2, 9, 8]> y = add(x = r, y = m)[name = string(\"y\")];\n",
                    {"linear+relu+mul+add"}});
    // A projection split into attention heads: [B, T, H·D] -> [B, T, H, D] -> [B, H, T, D], on the
    // many-row path and (two groups of three rows) on the few-row path, the second after a SiLU.
    list.push_back(
        {"attention heads",
         {{"x", inputArray({1, 10, 16}, 15)}},
         constant("w", {24, 16}, 21) + constant("b", {24}, 22) +
             "        tensor<fp32, [1, 10, 24]> p = linear(bias = b, weight = w, x = x)[name = "
             "string(\"p\")];\n"
             "        tensor<fp32, [1, 10, 4, 6]> r = reshape(shape = tensor<int32, [4]>([1, 10, 4, 6]), x = "
             "p)[name = string(\"r\")];\n"
             "        tensor<fp32, [1, 4, 10, 6]> y = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = "
             "r)[name = string(\"y\")];\n",
         {"linear+reshape+transpose"}});
    list.push_back({"attention heads, few rows",
                    {{"x", inputArray({2, 3, 16}, 16)}},
                    constant("w", {24, 16}, 23) +
                        "        tensor<fp32, [2, 3, 24]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
                        "        tensor<fp32, [2, 3, 24]> a = silu(x = p)[name = string(\"a\")];\n"
                        "        tensor<fp32, [2, 3, 4, 6]> r = reshape(shape = tensor<int32, [4]>([2, 3, 4, 6]), x = "
                        "a)[name = string(\"r\")];\n"
                        "        tensor<fp32, [2, 4, 3, 6]> y = transpose(perm = tensor<int32, [4]>([0, 2, 1, 3]), x = "
                        "r)[name = string(\"y\")];\n",
                    {"linear+silu+reshape+transpose"}});
    // A residual that broadcasts against the product.
    list.push_back({"broadcast residual",
                    {{"x", inputArray({1, 12, 16}, 5)}, {"r", inputArray({8}, 6)}},
                    constant("w", {8, 16}, 7) +
                        "        tensor<fp32, [1, 12, 8]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
                        "        tensor<fp32, [1, 12, 8]> a = sigmoid(x = p)[name = string(\"a\")];\n"
                        "        tensor<fp32, [1, 12, 8]> y = add(x = a, y = r)[name = string(\"y\")];\n",
                    {"linear+sigmoid+add"}});
    // The convolution module of a conformer: rows -> channels-first pointwise conv -> GLU -> depthwise
    // -> pointwise conv -> back to rows -> residual.
    list.push_back(
        {"conformer convolution module",
         {{"x", inputArray({1, 19, 16}, 7)}},
         constant("pw1", {32, 16, 1}, 8) + constant("pw1b", {32}, 9) + constant("dw", {16, 1, 3}, 10) +
             constant("pw2", {16, 16, 1}, 11) + constant("pw2b", {16}, 12) +
             "        tensor<fp32, [1, 16, 19]> t = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = x)[name = "
             "string(\"t\")];\n"
             "        tensor<fp32, [1, 32, 19]> c1 = conv(bias = pw1b, pad_type = string(\"valid\"), weight = pw1, x = "
             "t)[name = string(\"c1\")];\n"
             "        tensor<fp32, [1, 16, 19]> ga, tensor<fp32, [1, 16, 19]> gb = split(axis = int32(1), num_splits = "
             "int32(2), x = c1)[name = string(\"g\")];\n"
             "        tensor<fp32, [1, 16, 19]> gs = sigmoid(x = gb)[name = string(\"gs\")];\n"
             "        tensor<fp32, [1, 16, 19]> glu = mul(x = ga, y = gs)[name = string(\"glu\")];\n"
             "        tensor<fp32, [1, 16, 19]> d = conv(groups = int32(16), pad = tensor<int32, [2]>([1, 1]), "
             "pad_type "
             "= string(\"custom\"), weight = dw, x = glu)[name = string(\"d\")];\n"
             "        tensor<fp32, [1, 16, 19]> ds = silu(x = d)[name = string(\"ds\")];\n"
             "        tensor<fp32, [1, 16, 19]> c2 = conv(bias = pw2b, weight = pw2, x = ds)[name = string(\"c2\")];\n"
             "        tensor<fp32, [1, 19, 16]> back = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = c2)[name = "
             "string(\"back\")];\n"
             "        tensor<fp32, [1, 19, 16]> y = add(x = x, y = back)[name = string(\"y\")];\n",
         {"transpose+conv", "split+sigmoid+mul", "conv+silu", "conv+transpose+add"}});
    // Gated units on their own: over the leading axis of several rows with an odd length (a NaN and
    // a negative zero in the first row's halves), and over the last axis, the halves given as sizes,
    // with the gate as the multiplication's first operand.
    list.push_back({"gated unit over channels",
                    {{"x", inputArray({1, 6, 7}, 21, true)}},
                    "        tensor<fp32, [1, 3, 7]> a, tensor<fp32, [1, 3, 7]> b = split(axis = int32(1), num_splits "
                    "= int32(2), x = x)[name = string(\"s\")];\n"
                    "        tensor<fp32, [1, 3, 7]> g = sigmoid(x = b)[name = string(\"g\")];\n"
                    "        tensor<fp32, [1, 3, 7]> y = mul(x = a, y = g)[name = string(\"y\")];\n",
                    {"split+sigmoid+mul"}});
    list.push_back({"gated unit over the last axis, gate first",
                    {{"x", inputArray({3, 2, 34}, 22, true)}},
                    "        tensor<fp32, [3, 2, 17]> a, tensor<fp32, [3, 2, 17]> b = split(axis = int32(-1), "
                    "split_sizes = tensor<int32, [2]>([17, 17]), x = x)[name = string(\"s\")];\n"
                    "        tensor<fp32, [3, 2, 17]> g = sigmoid(x = b)[name = string(\"g\")];\n"
                    "        tensor<fp32, [3, 2, 17]> y = mul(x = g, y = a)[name = string(\"y\")];\n",
                    {"split+sigmoid+mul"}});
    // Rows longer than the kernel's pieces, in two leading groups (spread over the cores).
    list.push_back({"gated unit over long rows",
                    {{"x", inputArray({2, 2600, 3}, 25)}},
                    "        tensor<fp32, [2, 1300, 3]> a, tensor<fp32, [2, 1300, 3]> b = split(axis = int32(1), "
                    "num_splits = int32(2), x = x)[name = string(\"s\")];\n"
                    "        tensor<fp32, [2, 1300, 3]> g = sigmoid(x = b)[name = string(\"g\")];\n"
                    "        tensor<fp32, [2, 1300, 3]> y = mul(x = a, y = g)[name = string(\"y\")];\n",
                    {"split+sigmoid+mul"}});
    // Not gated units: the gate read again, and the halves' roles swapped (the gate from the first).
    list.push_back({"gate read twice stays apart",
                    {{"x", inputArray({1, 4, 5}, 23)}},
                    "        tensor<fp32, [1, 2, 5]> a, tensor<fp32, [1, 2, 5]> b = split(axis = int32(1), num_splits "
                    "= int32(2), x = x)[name = string(\"s\")];\n"
                    "        tensor<fp32, [1, 2, 5]> g = sigmoid(x = b)[name = string(\"g\")];\n"
                    "        tensor<fp32, [1, 2, 5]> m = mul(x = a, y = g)[name = string(\"m\")];\n"
                    "        tensor<fp32, [1, 2, 5]> y = add(x = m, y = g)[name = string(\"y\")];\n",
                    {"split", "sigmoid", "mul", "add"}});
    list.push_back({"gate from the first half stays apart",
                    {{"x", inputArray({1, 4, 5}, 24)}},
                    "        tensor<fp32, [1, 2, 5]> a, tensor<fp32, [1, 2, 5]> b = split(axis = int32(1), num_splits "
                    "= int32(2), x = x)[name = string(\"s\")];\n"
                    "        tensor<fp32, [1, 2, 5]> g = sigmoid(x = a)[name = string(\"g\")];\n"
                    "        tensor<fp32, [1, 2, 5]> y = mul(x = b, y = g)[name = string(\"y\")];\n",
                    {"split", "sigmoid", "mul"}});
    // A 2-D pointwise convolution over 35 positions with a ReLU, batch of two (channels in and out).
    list.push_back({"2-D pointwise conv",
                    {{"x", inputArray({2, 8, 5, 7}, 9, true)}},
                    constant("w", {12, 8, 1, 1}, 13) + constant("b", {12}, 14) +
                        "        tensor<fp32, [2, 12, 5, 7]> c = conv(bias = b, strides = tensor<int32, [2]>([1, 1]), "
                        "weight = w, x = x)[name = string(\"c\")];\n"
                        "        tensor<fp32, [2, 12, 5, 7]> y = relu(x = c)[name = string(\"y\")];\n",
                    {"conv+relu"}});
    // Over many positions the pointwise convolution is one product with the weights on the left, fused
    // or not; a residual of its own layout rides along.
    list.push_back({"pointwise conv over many positions",
                    {{"x", inputArray({1, 8, 48, 48}, 17)}, {"r", inputArray({1, 12, 48, 48}, 18)}},
                    constant("w", {12, 8, 1, 1}, 24) + constant("b", {12}, 25) +
                        "        tensor<fp32, [1, 12, 48, 48]> c = conv(bias = b, weight = w, x = x)[name = "
                        "string(\"c\")];\n"
                        "        tensor<fp32, [1, 12, 48, 48]> a = silu(x = c)[name = string(\"a\")];\n"
                        "        tensor<fp32, [1, 12, 48, 48]> y = add(x = a, y = r)[name = string(\"y\")];\n",
                    {"conv+silu+add"}});
    // Other convolutions take the activation after them: one input channel per group (2-D, strided,
    // padded), depthwise 1-D, and grouped through the general path.
    list.push_back({"single-channel conv and relu",
                    {{"x", inputArray({1, 1, 9, 8}, 12, true)}},
                    constant("w", {4, 1, 3, 3}, 17) + constant("b", {4}, 18) +
                        "        tensor<fp32, [1, 4, 5, 4]> c = conv(bias = b, pad = tensor<int32, [4]>([1, 1, 1, 1]), "
                        "pad_type = string(\"custom\"), strides = tensor<int32, [2]>([2, 2]), weight = w, x = "
                        "x)[name = string(\"c\")];\n"
                        "        tensor<fp32, [1, 4, 5, 4]> y = relu(x = c)[name = string(\"y\")];\n",
                    {"conv+relu"}});
    list.push_back({"depthwise conv and silu",
                    {{"x", inputArray({1, 6, 11}, 13)}},
                    constant("w", {6, 1, 5}, 19) +
                        "        tensor<fp32, [1, 6, 11]> c = conv(groups = int32(6), pad_type = string(\"same\"), "
                        "weight = w, x = x)[name = string(\"c\")];\n"
                        "        tensor<fp32, [1, 6, 11]> y = silu(x = c)[name = string(\"y\")];\n",
                    {"conv+silu"}});
    list.push_back({"grouped conv and sigmoid",
                    {{"x", inputArray({2, 4, 7}, 14)}},
                    constant("w", {6, 2, 3}, 20) +
                        "        tensor<fp32, [2, 6, 5]> c = conv(groups = int32(2), weight = w, x = x)[name = "
                        "string(\"c\")];\n"
                        "        tensor<fp32, [2, 6, 5]> y = sigmoid(x = c)[name = string(\"y\")];\n",
                    {"conv+sigmoid"}});
    // Not fused: a product whose result is read twice; the strided 1x1 convolution above is not a
    // product chain, so it only takes its activation.
    list.push_back({"strided pointwise conv",
                    {{"x", inputArray({1, 8, 6}, 10)}},
                    constant("w", {4, 8, 1}, 15) +
                        "        tensor<fp32, [1, 4, 3]> c = conv(strides = tensor<int32, [1]>([2]), weight = w, x = "
                        "x)[name = string(\"c\")];\n"
                        "        tensor<fp32, [1, 4, 3]> y = relu(x = c)[name = string(\"y\")];\n",
                    {"conv+relu"}});
    list.push_back({"shared product stays apart",
                    {{"x", inputArray({1, 10, 8}, 11)}},
                    constant("w", {8, 8}, 16) +
                        "        tensor<fp32, [1, 10, 8]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
                        "        tensor<fp32, [1, 10, 8]> a = silu(x = p)[name = string(\"a\")];\n"
                        "        tensor<fp32, [1, 10, 8]> y = add(x = p, y = a)[name = string(\"y\")];\n",
                    {"linear", "silu", "add"}});
    return list;
}

TEST(Fusion, FoldsTheChainsItShould) {
    FusionEnv env(true);
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto text = programFor(c.inputs, c.body, "y");
        auto nodes = labels(text);
        EXPECT_EQ(nodes, c.expectedLabels);
    }
}

// Loads the case's program fused and unfused and expects the same bits from both, on the first
// prediction and on the planned second one; returns the fused result.
std::shared_ptr<MLMultiArray> expectFusedEqualsApart(const Case& c) {
    std::map<std::string, std::shared_ptr<MLMultiArray>> features;
    for (const auto& input : c.inputs) features[input.name] = input.array;
    const auto text = programFor(c.inputs, c.body, "y");
    TempDir dir;
    std::shared_ptr<MLModel> fused, apart;
    {
        FusionEnv env(true);
        fused = loadProgram(dir, text, {}, "Fused");
    }
    {
        FusionEnv env(false);
        apart = loadProgram(dir, text, {}, "Apart");
    }
    const auto a = predict(*fused, features)->multiArray("y");
    const auto b = predict(*apart, features)->multiArray("y");
    if (!a || !b) {
        ADD_FAILURE() << "no output";
        return nullptr;
    }
    EXPECT_EQ(a->shape(), b->shape());
    EXPECT_EQ(bits(*a), bits(*b));
    // Twice: the second prediction runs on the planned buffers.
    EXPECT_EQ(bits(*predict(*fused, features)->multiArray("y")), bits(*b));
    return a;
}

TEST(Fusion, FusedChainsComputeExactlyWhatTheOperationsCompute) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        expectFusedEqualsApart(c);
    }
}

// The same chains in a half-precision program: every value fp16, inputs and constants included (the
// constants' values are exact in fp16).
Case halfCase(const Case& c) {
    Case half = c;
    for (std::size_t at; (at = half.body.find("fp32")) != std::string::npos;) half.body.replace(at, 4, "fp16");
    for (auto& input : half.inputs) input.array = input.array->converted(MLMultiArrayDataType::Float16);
    return half;
}

TEST(Fusion, HalfChainsFoldLikeSinglePrecisionOnes) {
    FusionEnv env(true);
    for (const auto& single : cases()) {
        const Case c = halfCase(single);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(labels(programFor(c.inputs, c.body, "y")), c.expectedLabels);
    }
}

// Fused, a half chain computes each step in single precision and rounds it where the operation would
// store it, so it matches the operations run one by one bit for bit (odd sizes and both product
// paths, as in the single-precision cases).
// Both with bf16 operands (where the processor has them) and with single-precision ones, where large
// channels-first products take the weights on the left.
TEST(Fusion, FusedHalfChainsRoundEachStepLikeTheOperations) {
    for (const char* operands : {"default", "0"}) {
        SCOPED_TRACE(::testing::Message() << "SONARIC_COREML_BF16 " << operands);
        foundation_test::ScopedEnvironment setting(
            "SONARIC_COREML_BF16", std::string(operands) == "0" ? std::optional<std::string>("0") : std::nullopt);
        for (const auto& single : cases()) {
            const Case c = halfCase(single);
            SCOPED_TRACE(c.name);
            const auto fused = expectFusedEqualsApart(c);
            if (fused) {
                EXPECT_EQ(fused->dataType(), MLMultiArrayDataType::Float16);
            }
        }
    }
}

// Rounding between the steps matters: x·w = 1 + 2^-11 + 2^-13 is stored as 1 + 2^-10, and three times
// that, 3 + 1.5·2^-9, rounds (to even) to 3 + 2^-8; unrounded, 3·(1 + 2^-11 + 2^-13) would give 3 + 2^-9.
TEST(Fusion, HalfChainRoundsTheProductBeforeScaling) {
    FusionEnv env(true);
    const std::string body =
        "        tensor<fp16, [1, 2]> w = const()[name = string(\"w\"), val = tensor<fp16, [1, 2]>([1, 1])];\n"
        "        fp16 s = const()[name = string(\"s\"), val = fp16(3)];\n"
        "        tensor<fp16, [1, R, 1]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
        "        tensor<fp16, [1, R, 1]> y = mul(x = p, y = s)[name = string(\"y\")];\n";
    for (int rows : {1, 37}) {  // the few-row and the many-row paths
        SCOPED_TRACE(rows);
        std::string text = body;
        for (std::size_t at; (at = text.find("R,")) != std::string::npos;)
            text.replace(at, 2, std::to_string(rows) + ",");
        std::vector<float> x;
        for (int r = 0; r < rows; ++r) x.insert(x.end(), {1.0f, 0.00048828125f + 0.0001220703125f});
        const std::vector<Input> inputs{{"x", floatArray({1, rows, 2}, x)->converted(MLMultiArrayDataType::Float16)}};
        EXPECT_EQ(labels(programFor(inputs, text, "y")), std::vector<std::string>{"linear+mul"});
        OpRunner runner;
        const auto y = runner.run1(inputs, text);
        for (float v : y->floatValues()) EXPECT_EQ(v, 3.00390625f);
    }
}

TEST(Fusion, FusedReluMapsNaNToZero) {
    FusionEnv env(true);
    OpRunner runner;
    // w = identity: the product passes x through, so relu meets the NaN and -0 themselves.
    auto x = floatArray({1, 9, 2}, {std::numeric_limits<float>::quiet_NaN(), -0.0f, 1.5f, -2.0f, 0, 3, -1, 2, 4, -4, 5,
                                    -5, 6, -6, 7, -7, 8, -8});
    auto y =
        runner.run1({{"x", x}},
                    "        tensor<fp32, [2, 2]> w = const()[name = string(\"w\"), val = tensor<fp32, [2, 2]>([1, "
                    "0, 0, 1])];\n"
                    "        tensor<fp32, [1, 9, 2]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
                    "        tensor<fp32, [1, 9, 2]> y = relu(x = p)[name = string(\"y\")];\n");
    const auto v = y->floatValues();
    ASSERT_EQ(v.size(), 18u);
    // A NaN in the first row makes both its products NaN; relu makes them +0.
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_FALSE(std::signbit(v[0]));
    EXPECT_FALSE(std::signbit(v[1]));
    EXPECT_EQ(v[2], 1.5f);
    EXPECT_EQ(v[3], 0.0f);
}

// Squares read only by a sum or a mean: summed as they are made (a mel energy). Rows that end in a
// NaN, an infinity and a square that overflows go through; reductions over leading and middle axes
// take the general walk, those over trailing ones the row folds.
std::vector<Case> squareReductionCases() {
    auto loud = [](const std::vector<std::int64_t>& shape, int seed) {
        auto array = inputArray(shape, seed, true);
        auto values = array->floatValues();
        values.back() = 3e20f;  // its square is infinite
        values[values.size() / 2] = -std::numeric_limits<float>::infinity();
        return floatArray(shape, values);
    };
    return {
        {"mean of squares over the last axis",
         {{"x", loud({1, 15, 16}, 31)}},
         "        tensor<fp32, [1, 15, 16]> q = mul(x = x, y = x)[name = string(\"q\")];\n"
         "        tensor<fp32, [1, 15, 1]> y = reduce_mean(axes = tensor<int32, [1]>([2]), keep_dims = bool(true), x = "
         "q)[name = string(\"y\")];\n",
         {"mul+reduce_mean"}},
        {"mean of squares through a reshape",
         {{"x", inputArray({1, 160}, 32)}},
         "        tensor<fp32, [1, 10, 16]> h = reshape(shape = tensor<int32, [3]>([1, 10, 16]), x = x)[name = "
         "string(\"h\")];\n"
         "        tensor<fp32, [1, 10, 16]> q = mul(x = h, y = h)[name = string(\"q\")];\n"
         "        tensor<fp32, [1, 10]> y = reduce_mean(axes = tensor<int32, [1]>([-1]), x = q)[name = "
         "string(\"y\")];\n",
         {"reshape", "mul+reduce_mean"}},
        {"sum of squares over a middle axis",
         {{"x", loud({2, 7, 3}, 33)}},
         "        tensor<fp32, [2, 7, 3]> q = mul(x = x, y = x)[name = string(\"q\")];\n"
         "        tensor<fp32, [2, 3]> y = reduce_sum(axes = tensor<int32, [1]>([1]), x = q)[name = string(\"y\")];\n",
         {"mul+reduce_sum"}},
        {"mean of squares over every axis",
         {{"x", inputArray({3, 5}, 34)}},
         "        tensor<fp32, [3, 5]> q = mul(x = x, y = x)[name = string(\"q\")];\n"
         "        fp32 y = reduce_mean(x = q)[name = string(\"y\")];\n",
         {"mul+reduce_mean"}},
        // Not squares: a product of two values, and squares read by a maximum.
        {"product of two values",
         {{"x", inputArray({2, 8}, 35)}, {"z", inputArray({2, 8}, 36)}},
         "        tensor<fp32, [2, 8]> q = mul(x = x, y = z)[name = string(\"q\")];\n"
         "        tensor<fp32, [2]> y = reduce_mean(axes = tensor<int32, [1]>([1]), x = q)[name = string(\"y\")];\n",
         {"mul", "reduce_mean"}},
        {"maximum of squares",
         {{"x", inputArray({2, 8}, 37)}},
         "        tensor<fp32, [2, 8]> q = mul(x = x, y = x)[name = string(\"q\")];\n"
         "        tensor<fp32, [2]> y = reduce_max(axes = tensor<int32, [1]>([1]), x = q)[name = string(\"y\")];\n",
         {"mul", "reduce_max"}},
        // Squares read twice stay apart.
        {"squares read twice",
         {{"x", inputArray({2, 8}, 38)}},
         "        tensor<fp32, [2, 8]> q = mul(x = x, y = x)[name = string(\"q\")];\n"
         "        tensor<fp32, [2, 1]> m = reduce_sum(axes = tensor<int32, [1]>([1]), keep_dims = bool(true), x = "
         "q)[name = string(\"m\")];\n"
         "        tensor<fp32, [2, 8]> y = add(x = q, y = m)[name = string(\"y\")];\n",
         {"mul", "reduce_sum", "add"}},
    };
}

TEST(Fusion, SquaresReducedAsTheyAreMadeGiveTheBitsOfTheOperations) {
    for (const auto& c : squareReductionCases()) {
        SCOPED_TRACE(c.name);
        {
            FusionEnv env(true);
            EXPECT_EQ(labels(programFor(c.inputs, c.body, "y")), c.expectedLabels);
        }
        const auto fused = expectFusedEqualsApart(c);
        if (fused && c.name == std::string("mean of squares over the last axis")) {
            // The row of the NaN, the row of the infinity and the row of the overflowing square.
            const auto v = fused->floatValues();
            EXPECT_TRUE(std::isnan(v[0]));
            EXPECT_TRUE(std::isinf(v[7]) && v[7] > 0);
            EXPECT_TRUE(std::isinf(v[14]) && v[14] > 0);
        }
    }
}

// A half square is rounded to half before it is added: half chains keep their two operations, and
// give what they gave.
TEST(Fusion, HalfSquaresStayApartFromTheirReduction) {
    for (const auto& single : squareReductionCases()) {
        const Case c = halfCase(single);
        if (c.expectedLabels.back().starts_with("mul+")) {
            SCOPED_TRACE(c.name);
            FusionEnv env(true);
            const auto nodes = labels(programFor(c.inputs, c.body, "y"));
            ASSERT_GE(nodes.size(), 2u);
            EXPECT_EQ(nodes[nodes.size() - 2], "mul");
        }
        expectFusedEqualsApart(c);
    }
}

TEST(Fusion, MismatchedFusedOperandsFailThePrediction) {
    FusionEnv env(true);
    OpRunner runner;
    // The residual does not broadcast against the product: the add's own error, named on the node.
    EXPECT_THROW(
        runner.run1({{"x", inputArray({1, 4, 8}, 1)}, {"r", inputArray({1, 4, 3}, 2)}},
                    constant("w", {6, 8}, 1) +
                        "        tensor<fp32, [1, 4, 6]> p = linear(weight = w, x = x)[name = string(\"p\")];\n"
                        "        tensor<fp32, [1, 4, 6]> y = add(x = p, y = r)[name = string(\"y\")];\n"),
        std::exception);
}

}  // namespace
}  // namespace coreml::test

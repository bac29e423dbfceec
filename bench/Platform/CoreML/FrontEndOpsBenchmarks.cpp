// The encoder's convolution front end and its per-layer element-wise operations, one operation per
// model at the synthetic encoder's shapes (one 15-second window): the full 3×3 stride-2 convolution
// over one input channel, the depthwise 3×3 stride-2 ones, the per-layer depthwise 1-D convolution,
// relu, layer_norm, silu, sigmoid, split, the gated linear unit (fused and apart) and the attention
// block's bias add per head and scaling by a scalar, its position scores and its attention; the
// convolutions and the attention block's two products also as the half-precision encoder runs them
// (fp16 data and weights, the activation that follows folded in). Each result feeds a one-element
// slice, so that it lives in the executor's planned memory as in a whole model (not in a fresh output array). Run with
// the release preset; compare builds in interleaved runs.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "bench/Platform/CoreML/BenchBundles.hpp"

namespace {

using namespace coreml;
using mil::DataType;
namespace fs = std::filesystem;
using Shape = std::vector<std::int64_t>;

std::shared_ptr<MLMultiArray> randomArray(const Shape& shape, unsigned seed) {
    auto array = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-3.0f, 3.0f);
    auto* data = static_cast<float*>(array->dataPointer());
    for (std::int64_t i = 0; i < array->count(); ++i) data[i] = uniform(random);
    return array;
}

// The first element of `y` as the model's output.
BundleWriter::Var firstElement(BundleWriter::Function& f, BundleWriter::Var y, std::size_t rank,
                               const std::string& name) {
    const std::vector<std::int32_t> zeros(rank, 0), ones(rank, 1);
    return f.op("slice_by_index",
                {{"begin", BundleWriter::int32s(zeros)}, {"end", BundleWriter::int32s(ones)}, {"x", y}}, name);
}

struct OpModel {
    std::shared_ptr<MLModel> model;
    std::shared_ptr<MLDictionaryFeatureProvider> input;
};

OpModel finish(BundleWriter& writer, const std::string& name, const Shape& inputShape, bool half = false) {
    const auto path = bench::scratchDirectory("frontend") / (name + ".mlmodelc");
    if (!fs::exists(path)) writer.writeCompiled(path);
    OpModel m;
    m.model = MLModel::load(path);
    auto x = randomArray(inputShape, 7);
    if (half) x = x->converted(MLMultiArrayDataType::Float16);
    m.input =
        std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"x", x}});
    return m;
}

// conv(x, weight [C_out, 1, *K], bias) with one input channel per group; in `type`, followed by
// `activation` when one is named.
OpModel convModel(const std::string& name, const Shape& x, std::int64_t cout, std::int64_t groups, const Shape& kernel,
                  std::int32_t stride, std::int32_t pad, DataType type = DataType::fp32,
                  const std::string& activation = "") {
    BundleWriter writer;
    auto& f = writer.function();
    auto in = f.input("x", type, x);
    Shape wShape{cout, x[1] / groups};
    wShape.insert(wShape.end(), kernel.begin(), kernel.end());
    const std::size_t spatial = kernel.size();
    auto y = f.op("conv",
                  {{"bias", f.constant("b", bench::randomTensor(type, {cout}, 0.1f, 1))},
                   {"dilations", BundleWriter::int32s(std::vector<std::int32_t>(spatial, 1))},
                   {"groups", BundleWriter::scalar(DataType::int32, static_cast<double>(groups))},
                   {"pad", BundleWriter::int32s(std::vector<std::int32_t>(2 * spatial, pad))},
                   {"pad_type", BundleWriter::string("custom")},
                   {"strides", BundleWriter::int32s(std::vector<std::int32_t>(spatial, stride))},
                   {"weight", f.constant("w", bench::randomTensor(type, wShape, 0.3f, 2))},
                   {"x", in}},
                  "y");
    if (!activation.empty()) y = f.op(activation, {{"x", y}}, "activated");
    f.output(firstElement(f, y, x.size(), "first"));
    return finish(writer, name, x, type == DataType::fp16);
}

OpModel unaryModel(const std::string& op, const Shape& x, DataType type = DataType::fp32) {
    BundleWriter writer;
    auto& f = writer.function();
    auto y = f.op(op, {{"x", f.input("x", type, x)}}, "y");
    f.output(firstElement(f, y, x.size(), "first"));
    const bool half = type == DataType::fp16;
    return finish(writer, half ? op + "_half" : op, x, half);
}

// split(x) into two halves "a" and "b" along axis 1.
std::vector<BundleWriter::Var> halves(BundleWriter::Function& f, const BundleWriter::Var& x) {
    return f.opMulti("split",
                     {{"axis", BundleWriter::scalar(DataType::int32, 1)},
                      {"num_splits", BundleWriter::scalar(DataType::int32, 2)},
                      {"x", x}},
                     {"a", "b"});
}

// The convolution module's gated linear unit, split -> sigmoid -> mul, in `type` (fp16 or fp32): as the
// load-time fusion folds it into one pass, or (`apart`) loaded with fusion off, as the three operations.
OpModel gatedUnitModel(const Shape& x, DataType type, bool apart = false) {
    BundleWriter writer;
    auto& f = writer.function();
    auto parts = halves(f, f.input("x", type, x));
    auto gate = f.op("sigmoid", {{"x", parts[1]}}, "gate");
    auto y = f.op("mul", {{"x", parts[0]}, {"y", gate}}, "y");
    f.output(firstElement(f, y, x.size(), "first"));
    const bool half = type == DataType::fp16;
    if (apart) ::setenv("SONARIC_COREML_FUSION", "0", 1);
    OpModel m = finish(writer, half ? "glu_half" : "glu", x, half);
    if (apart) ::unsetenv("SONARIC_COREML_FUSION");
    return m;
}

OpModel layerNormModel(const Shape& x) {
    BundleWriter writer;
    auto& f = writer.function();
    const std::int64_t n = x.back();
    auto y = f.op("layer_norm",
                  {{"axes", BundleWriter::int32s({-1})},
                   {"beta", f.constant("beta", bench::randomTensor(DataType::fp32, {n}, 0.1f, 3))},
                   {"epsilon", BundleWriter::scalar(DataType::fp32, 1e-5)},
                   {"gamma", f.constant("gamma", bench::randomTensor(DataType::fp32, {n}, 1.0f, 4))},
                   {"x", f.input("x", DataType::fp32, x)}},
                  "y");
    f.output(firstElement(f, y, x.size(), "first"));
    return finish(writer, "layer_norm", x);
}

// op(x, constant c): the attention block's per-head bias add and the scaling of its position scores.
OpModel binaryModel(const std::string& op, const Shape& x, const Shape& c) {
    BundleWriter writer;
    auto& f = writer.function();
    auto y = f.op(op,
                  {{"x", f.input("x", DataType::fp32, x)},
                   {"y", f.constant("c", bench::randomTensor(DataType::fp32, c, 1.0f, 5))}},
                  "y");
    f.output(firstElement(f, y, x.size(), "first"));
    std::string name = op;
    for (auto d : c) name += "_" + std::to_string(d);
    return finish(writer, name, x);
}

OpModel splitModel(const Shape& x) {
    BundleWriter writer;
    auto& f = writer.function();
    auto parts = halves(f, f.input("x", DataType::fp32, x));
    f.output(firstElement(f, parts[0], x.size(), "first_a"));
    f.output(firstElement(f, parts[1], x.size(), "first_b"));
    return finish(writer, "split", x);
}

// The attention block's position scores (matmul of the queries with the projected positions, the
// second operand transposed) and its attention (scaled_dot_product_attention with the shifted position
// scores as the mask), at the encoder's shapes: 8 heads of 128 over 188 frames and 375 positions. The
// queries are the model's input; the other operands are constants, which neither operation reads
// differently from computed values.
OpModel positionScoresModel(DataType type) {
    BundleWriter writer;
    auto& f = writer.function();
    const Shape x{1, 8, 188, 128};
    auto y = f.op("matmul",
                  {{"transpose_x", BundleWriter::boolean(false)},
                   {"transpose_y", BundleWriter::boolean(true)},
                   {"x", f.input("x", type, x)},
                   {"y", f.constant("p", bench::randomTensor(type, {1, 8, 375, 128}, 1.0f, 6))}},
                  "y");
    f.output(firstElement(f, y, x.size(), "first"));
    const bool half = type == DataType::fp16;
    return finish(writer, half ? "position_scores_half" : "position_scores", x, half);
}

OpModel attentionModel(DataType type) {
    BundleWriter writer;
    auto& f = writer.function();
    const Shape q{1, 8, 188, 128};
    auto y = f.op("scaled_dot_product_attention",
                  {{"attn_mask", f.constant("mask", bench::randomTensor(type, {1, 8, 188, 188}, 1.0f, 7))},
                   {"key", f.constant("k", bench::randomTensor(type, q, 1.0f, 8))},
                   {"query", f.input("x", type, q)},
                   {"value", f.constant("v", bench::randomTensor(type, q, 1.0f, 9))}},
                  "y");
    f.output(firstElement(f, y, q.size(), "first"));
    const bool half = type == DataType::fp16;
    return finish(writer, half ? "attention_half" : "attention", q, half);
}

void run(benchmark::State& state, const OpModel& m) {
    for (auto _ : state) benchmark::DoNotOptimize(m.model->prediction(*m.input));
}

void BM_FullConv1To256(benchmark::State& state) {
    static const auto m = convModel("conv0", {1, 1, 1500, 128}, 256, 1, {3, 3}, 2, 1);
    run(state, m);
}
void BM_Depthwise3x3Stride2Large(benchmark::State& state) {
    static const auto m = convModel("dw1", {1, 256, 750, 64}, 256, 256, {3, 3}, 2, 1);
    run(state, m);
}
void BM_Depthwise3x3Stride2Small(benchmark::State& state) {
    static const auto m = convModel("dw2", {1, 256, 375, 32}, 256, 256, {3, 3}, 2, 1);
    run(state, m);
}
void BM_HalfFullConv1To256Relu(benchmark::State& state) {
    static const auto m = convModel("conv0_half_relu", {1, 1, 1500, 128}, 256, 1, {3, 3}, 2, 1, DataType::fp16, "relu");
    run(state, m);
}
void BM_HalfDepthwise3x3Stride2Large(benchmark::State& state) {
    static const auto m = convModel("dw1_half", {1, 256, 750, 64}, 256, 256, {3, 3}, 2, 1, DataType::fp16);
    run(state, m);
}
void BM_HalfDepthwise1D9Silu(benchmark::State& state) {
    static const auto m = convModel("dw1d_half_silu", {1, 1024, 188}, 1024, 1024, {9}, 1, 4, DataType::fp16, "silu");
    run(state, m);
}
void BM_HalfPointwise256Relu(benchmark::State& state) {
    static const auto m = convModel("pw1_half_relu", {1, 256, 375, 32}, 256, 1, {1, 1}, 1, 0, DataType::fp16, "relu");
    run(state, m);
}
void BM_Pointwise256(benchmark::State& state) {
    static const auto m = convModel("pw1", {1, 256, 375, 32}, 256, 1, {1, 1}, 1, 0);
    run(state, m);
}
void BM_Depthwise1D9(benchmark::State& state) {
    static const auto m = convModel("dw1d", {1, 1024, 188}, 1024, 1024, {9}, 1, 4);
    run(state, m);
}
void BM_ReluLarge(benchmark::State& state) {
    static const auto m = unaryModel("relu", {1, 256, 750, 64});
    run(state, m);
}
void BM_LayerNorm(benchmark::State& state) {
    static const auto m = layerNormModel({1, 188, 1024});
    run(state, m);
}
void BM_Silu(benchmark::State& state) {
    static const auto m = unaryModel("silu", {1, 188, 4096});
    run(state, m);
}
void BM_Sigmoid(benchmark::State& state) {
    static const auto m = unaryModel("sigmoid", {1, 1024, 188});
    run(state, m);
}
void BM_HalfSilu(benchmark::State& state) {
    static const auto m = unaryModel("silu", {1, 188, 4096}, DataType::fp16);
    run(state, m);
}
void BM_HalfSigmoid(benchmark::State& state) {
    static const auto m = unaryModel("sigmoid", {1, 1024, 188}, DataType::fp16);
    run(state, m);
}
void BM_HalfGatedUnit(benchmark::State& state) {
    static const auto m = gatedUnitModel({1, 2048, 188}, DataType::fp16);
    run(state, m);
}
void BM_HalfGatedUnitApart(benchmark::State& state) {
    static const auto m = gatedUnitModel({1, 2048, 188}, DataType::fp16, true);
    run(state, m);
}
void BM_BiasPerHeadAdd(benchmark::State& state) {
    static const auto m = binaryModel("add", {1, 8, 188, 128}, {8, 1, 128});
    run(state, m);
}
void BM_ScaleByScalar(benchmark::State& state) {
    static const auto m = binaryModel("mul", {1, 8, 188, 188}, {});
    run(state, m);
}
void BM_GatedUnit(benchmark::State& state) {
    static const auto m = gatedUnitModel({1, 2048, 188}, DataType::fp32);
    run(state, m);
}
void BM_Split(benchmark::State& state) {
    static const auto m = splitModel({1, 2048, 188});
    run(state, m);
}

void BM_PositionScores(benchmark::State& state) {
    static const auto m = positionScoresModel(DataType::fp32);
    run(state, m);
}
void BM_HalfPositionScores(benchmark::State& state) {
    static const auto m = positionScoresModel(DataType::fp16);
    run(state, m);
}
void BM_Attention(benchmark::State& state) {
    static const auto m = attentionModel(DataType::fp32);
    run(state, m);
}
void BM_HalfAttention(benchmark::State& state) {
    static const auto m = attentionModel(DataType::fp16);
    run(state, m);
}

BENCHMARK(BM_FullConv1To256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Depthwise3x3Stride2Large)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Depthwise3x3Stride2Small)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfFullConv1To256Relu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfDepthwise3x3Stride2Large)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfDepthwise1D9Silu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfPointwise256Relu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Pointwise256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Depthwise1D9)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReluLarge)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LayerNorm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Silu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Sigmoid)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfSilu)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfSigmoid)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfGatedUnit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfGatedUnitApart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GatedUnit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BiasPerHeadAdd)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ScaleByScalar)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Split)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PositionScores)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfPositionScores)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Attention)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HalfAttention)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Per-prediction cost of small models: the fixed overhead of one prediction, and the decoder-sized
// steps a transducer runs many times per second of audio (an LSTM step of hidden size 640 built from
// primitive operations, a joint step). Run with the release preset.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "bench/Platform/CoreML/BenchBundles.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using namespace coreml;
using mil::DataType;
namespace fs = std::filesystem;

// Builds a one-op graph (x + x on a [1, 4] fp32 input) so that the timing shows what a prediction
// costs beyond its arithmetic. The graph is always built, but it is written only when the compiled
// bundle is absent from the scratch directory, so a bundle left there by an earlier run is loaded
// as it stands.
std::shared_ptr<MLModel> tinyModel() {
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, 4});
    f.output(f.op("add", {{"x", x}, {"y", x}}, "y"));
    const auto path = bench::scratchDirectory("prediction") / "Tiny.mlmodelc";
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

// One LSTM step from primitive ops: x and h are joined to [1, 2·hidden], and one linear layer
// yields all four gates as [1, 4·hidden] (for 640 the weight is 2560 × 1280), split on axis 1 into
// input, forget, output and candidate. Then c_out = fg·c + i·tanh(gz) and h_out = o·tanh(c_out).
// Fixed seeds 1 and 2 give the same weights on every run, and the bundle name carries the hidden
// size, so different sizes do not overwrite each other.
std::shared_ptr<MLModel> lstmStep(std::int64_t hidden) {
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1, hidden});
    auto h = f.input("h_in", DataType::fp32, {1, hidden});
    auto c = f.input("c_in", DataType::fp32, {1, hidden});
    auto xh = f.op("concat", {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{x, h}}}, "xh");
    auto w = f.constant("w", bench::randomTensor(DataType::fp32, {4 * hidden, 2 * hidden}, 0.05f, 1));
    auto b = f.constant("b", bench::randomTensor(DataType::fp32, {4 * hidden}, 0.05f, 2));
    auto gates = f.op("linear", {{"bias", b}, {"weight", w}, {"x", xh}}, "gates");
    auto parts = f.opMulti("split",
                           {{"axis", BundleWriter::scalar(DataType::int32, 1)},
                            {"num_splits", BundleWriter::scalar(DataType::int32, 4)},
                            {"x", gates}},
                           {"gi", "gf", "go", "gz"});
    auto i = f.op("sigmoid", {{"x", parts[0]}}, "i");
    auto fg = f.op("sigmoid", {{"x", parts[1]}}, "fg");
    auto o = f.op("sigmoid", {{"x", parts[2]}}, "o");
    auto z = f.op("tanh", {{"x", parts[3]}}, "z");
    auto kept = f.op("mul", {{"x", fg}, {"y", c}}, "kept");
    auto added = f.op("mul", {{"x", i}, {"y", z}}, "added");
    auto cOut = f.op("add", {{"x", kept}, {"y", added}}, "c_out");
    auto squashed = f.op("tanh", {{"x", cOut}}, "squashed");
    auto hOut = f.op("mul", {{"x", o}, {"y", squashed}}, "h_out");
    f.output(hOut);
    f.output(cOut);
    const auto path = bench::scratchDirectory("prediction") / ("Lstm" + std::to_string(hidden) + ".mlmodelc");
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

// A transducer joint step: the 1024-wide encoder frame and the 640-wide decoder state are each
// projected to 640 without bias and summed. ReLU follows, then a projection to 1030 logits and a
// softmax. Seeds 3 to 5 fix the weights.
std::shared_ptr<MLModel> jointStep() {
    BundleWriter writer;
    auto& f = writer.function();
    auto enc = f.input("encoder_step", DataType::fp32, {1, 1024});
    auto pred = f.input("decoder_step", DataType::fp32, {1, 640});
    auto e = f.op(
        "linear",
        {{"weight", f.constant("we", bench::randomTensor(DataType::fp32, {640, 1024}, 0.03f, 3))}, {"x", enc}}, "e");
    auto p = f.op(
        "linear",
        {{"weight", f.constant("wp", bench::randomTensor(DataType::fp32, {640, 640}, 0.03f, 4))}, {"x", pred}}, "p");
    auto sum = f.op("add", {{"x", e}, {"y", p}}, "sum");
    auto act = f.op("relu", {{"x", sum}}, "act");
    auto logits =
        f.op("linear",
             {{"weight", f.constant("wo", bench::randomTensor(DataType::fp32, {1030, 640}, 0.03f, 5))}, {"x", act}},
             "logits");
    f.output(f.op("softmax", {{"x", logits}}, "probs"));
    const auto path = bench::scratchDirectory("prediction") / "Joint.mlmodelc";
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

// Model and input are built before the loop, so only prediction() is timed. DoNotOptimize keeps
// the result from being discarded.
void BM_TinyPrediction(benchmark::State& state) {
    auto model = tinyModel();
    MLDictionaryFeatureProvider input({{"x", testing::floatArray({1, 4}, {1, 2, 3, 4})}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(BM_TinyPrediction);

// The same h and c arrays are given as the inputs h_in and c_in and as the output backings of
// h_out and c_out, so each timed step reads the state the previous step wrote, as a decoder loop
// would.
void BM_LstmStep(benchmark::State& state) {
    const std::int64_t hidden = state.range(0);
    auto model = lstmStep(hidden);
    auto h = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, hidden}, MLMultiArrayDataType::Float32);
    auto c = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, hidden}, MLMultiArrayDataType::Float32);
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, hidden}, MLMultiArrayDataType::Float32);
    MLDictionaryFeatureProvider input({{"x", x}, {"h_in", h}, {"c_in", c}});
    MLPredictionOptions options;
    options.setOutputBackings({{"h_out", h}, {"c_out", c}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, options));
}
// The argument 640 reaches the benchmark as state.range(0), the hidden size.
BENCHMARK(BM_LstmStep)->Arg(640)->Unit(benchmark::kMicrosecond);

// Both input arrays are created once, outside the timed loop.
void BM_JointStep(benchmark::State& state) {
    auto model = jointStep();
    MLDictionaryFeatureProvider input(
        {{"encoder_step",
          std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1024}, MLMultiArrayDataType::Float32)},
         {"decoder_step",
          std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 640}, MLMultiArrayDataType::Float32)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
}
BENCHMARK(BM_JointStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Per-call latency of the small predictions a transducer decoder makes for every emitted token: a
// predictor step (embedding and one LSTM step of hidden size 640, through the lstm operation) and a
// joint step (encoder and predictor projections, ReLU, the output layer over 1024 tokens and 5
// durations, and the argmax of each part), with fp32 and with fp16 weights (as converted models store
// them). Target: under 50 µs per call. Run with the release preset.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "Platform/CoreML/BundleWriter.hpp"
#include "Platform/CoreML/Executor/OpKernel.hpp"
#include "Platform/CoreML/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "bench/Platform/CoreML/BenchBundles.hpp"

namespace {

using namespace coreml;
using mil::DataType;
namespace fs = std::filesystem;

bool hasOp(std::string_view type) {
    return exec::OpRegistry::instance().find(type) != nullptr;
}

constexpr std::int64_t kHidden = 640, kVocabulary = 1025, kDurations = 5, kEncoder = 1024;

std::shared_ptr<MLModel> predictorStep(DataType type) {
    BundleWriter writer;
    auto& f = writer.function();
    auto token = f.input("targets", DataType::int32, {1, 1});
    auto h = f.input("h_in", type, {1, kHidden});
    auto c = f.input("c_in", type, {1, kHidden});
    auto table = f.constant("embedding", bench::randomTensor(type, {kVocabulary, kHidden}, 0.5f, 1));
    auto x =
        f.op("gather", {{"axis", BundleWriter::scalar(DataType::int32, 0)}, {"indices", token}, {"x", table}}, "emb");
    auto outs =
        f.opMulti("lstm",
                  {{"bias", f.constant("b", bench::randomTensor(type, {4 * kHidden}, 0.05f, 2))},
                   {"direction", BundleWriter::string("forward")},
                   {"initial_c", c},
                   {"initial_h", h},
                   {"output_sequence", BundleWriter::boolean(true)},
                   {"weight_hh", f.constant("whh", bench::randomTensor(type, {4 * kHidden, kHidden}, 0.04f, 3))},
                   {"weight_ih", f.constant("wih", bench::randomTensor(type, {4 * kHidden, kHidden}, 0.04f, 4))},
                   {"x", x}},
                  {"decoder", "h_out", "c_out"});
    for (const auto& o : outs) f.output(o);
    const auto path = bench::scratchDirectory("decoder") /
                      (std::string("Predictor-") + std::string(mil::dataTypeName(type)) + ".mlmodelc");
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

std::shared_ptr<MLModel> jointStep(DataType type) {
    BundleWriter writer;
    auto& f = writer.function();
    auto enc = f.input("encoder_step", type, {1, 1, kEncoder});
    auto pred = f.input("decoder_step", type, {1, 1, kHidden});
    auto e = f.op("linear",
                  {{"bias", f.constant("be", bench::randomTensor(type, {kHidden}, 0.05f, 5))},
                   {"weight", f.constant("we", bench::randomTensor(type, {kHidden, kEncoder}, 0.03f, 6))},
                   {"x", enc}},
                  "e");
    auto p = f.op("linear",
                  {{"bias", f.constant("bp", bench::randomTensor(type, {kHidden}, 0.05f, 7))},
                   {"weight", f.constant("wp", bench::randomTensor(type, {kHidden, kHidden}, 0.03f, 8))},
                   {"x", pred}},
                  "p");
    auto act = f.op("relu", {{"x", f.op("add", {{"x", e}, {"y", p}}, "sum")}}, "act");
    auto logits =
        f.op("linear",
             {{"bias", f.constant("bo", bench::randomTensor(type, {kVocabulary + kDurations}, 0.05f, 9))},
              {"weight", f.constant("wo", bench::randomTensor(type, {kVocabulary + kDurations, kHidden}, 0.03f, 10))},
              {"x", act}},
             "logits");
    if (hasOp("reduce_argmax")) {
        auto tokens = f.op("slice_by_index",
                           {{"begin", BundleWriter::int32s({0, 0, 0})},
                            {"end", BundleWriter::int32s({1, 1, kVocabulary})},
                            {"x", logits}},
                           "token_logits");
        auto durations = f.op("slice_by_index",
                              {{"begin", BundleWriter::int32s({0, 0, kVocabulary})},
                               {"end", BundleWriter::int32s({1, 1, kVocabulary + kDurations})},
                               {"x", logits}},
                              "duration_logits");
        f.output(f.op("reduce_argmax",
                      {{"axis", BundleWriter::scalar(DataType::int32, -1)},
                       {"keep_dims", BundleWriter::boolean(false)},
                       {"x", tokens}},
                      "token"));
        f.output(f.op("reduce_argmax",
                      {{"axis", BundleWriter::scalar(DataType::int32, -1)},
                       {"keep_dims", BundleWriter::boolean(false)},
                       {"x", durations}},
                      "duration"));
    } else {
        f.output(logits);
    }
    const auto path = bench::scratchDirectory("decoder") /
                      (std::string("Joint-") + std::string(mil::dataTypeName(type)) + ".mlmodelc");
    if (!fs::exists(path)) writer.writeCompiled(path);
    return MLModel::load(path);
}

MLMultiArrayDataType arrayType(DataType type) {
    return type == DataType::fp16 ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32;
}

void BM_PredictorStep(benchmark::State& state) {
    const DataType type = state.range(0) ? DataType::fp16 : DataType::fp32;
    auto model = predictorStep(type);
    auto token = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1}, MLMultiArrayDataType::Int32);
    auto h = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, kHidden}, arrayType(type));
    auto c = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, kHidden}, arrayType(type));
    MLDictionaryFeatureProvider input({{"targets", token}, {"h_in", h}, {"c_in", c}});
    std::int64_t t = 0;
    for (auto _ : state) {
        token->set(0, Number(static_cast<std::int64_t>(++t % kVocabulary)));
        benchmark::DoNotOptimize(model->prediction(input));
    }
    state.SetLabel(std::string(mil::dataTypeName(type)) + " weights");
}
BENCHMARK(BM_PredictorStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_JointStep(benchmark::State& state) {
    const DataType type = state.range(0) ? DataType::fp16 : DataType::fp32;
    auto model = jointStep(type);
    MLDictionaryFeatureProvider input(
        {{"encoder_step", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, kEncoder}, arrayType(type))},
         {"decoder_step", std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, kHidden}, arrayType(type))}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input));
    state.SetLabel(std::string(mil::dataTypeName(type)) + " weights" +
                   (hasOp("reduce_argmax") ? ", argmax outputs" : ", logits output"));
}
BENCHMARK(BM_JointStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

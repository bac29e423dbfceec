// The multilingual recogniser's greedy decode over one chunk of encoder frames with trivial scripted
// step models at the real sizes (1024-wide encoder frames, 640-wide predictor state, 13,088
// classes), so that what is measured is the framework's own cost per encoder frame: the frame copy,
// the token arrays, one step's inputs and outputs, the choice over the logits and the bookkeeping.
// Target: under 20 us per frame on one core.
//   build/release/bench/Sonaric/ASR/Streaming/Multilingual/MultilingualGreedyDecodeBench

#include <benchmark/benchmark.h>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/NemotronMultilingualTokenizer.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::StreamingNemotronMultilingualAsrManager;
namespace ct = coreml::testing;

constexpr std::int64_t frames = 14;  // one 1.12-s chunk
constexpr std::int64_t encoderDim = 1024;
constexpr std::int64_t hidden = 640;
constexpr std::int64_t layers = 2;
constexpr std::int64_t blank = 13087;
constexpr std::int64_t classes = 13088;

std::vector<coreml::MLFeatureDescription> stepInputs() {
    return {ct::arrayFeature("token", MLMultiArrayDataType::Int32, {1, 1}),
            ct::arrayFeature("token_length", MLMultiArrayDataType::Int32, {1}),
            ct::arrayFeature("h_in", MLMultiArrayDataType::Float32, {layers, 1, hidden}),
            ct::arrayFeature("c_in", MLMultiArrayDataType::Float32, {layers, 1, hidden}),
            ct::arrayFeature("encoder", MLMultiArrayDataType::Float32, {1, encoderDim, 1})};
}

// Answers a token at the first step of every third frame and blanks otherwise, as speech does; the
// state passes through.
std::shared_ptr<coreml::MLModel> stepModel(bool logits) {
    auto outputs = std::vector<coreml::MLFeatureDescription>{
        logits ? ct::arrayFeature("logits", MLMultiArrayDataType::Float32, {1, 1, 1, classes})
               : ct::arrayFeature("token_id", MLMultiArrayDataType::Int32, {1}),
        ct::arrayFeature("h_out", MLMultiArrayDataType::Float32, {layers, 1, hidden}),
        ct::arrayFeature("c_out", MLMultiArrayDataType::Float32, {layers, 1, hidden})};
    auto blankLogits =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, classes}, MLMultiArrayDataType::Float32);
    static_cast<float*>(blankLogits->dataPointer())[blank] = 1.0f;
    auto tokenLogits =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, classes}, MLMultiArrayDataType::Float32);
    static_cast<float*>(tokenLogits->dataPointer())[42] = 1.0f;
    return ct::makeScriptedModel(
        ct::describe(stepInputs(), outputs), [=](const ct::ScriptInputs& in, coreml::MLState*) {
            const bool speak = static_cast<std::int64_t>(in.multiArray("encoder")->get(0).floatValue()) % 3 == 0 &&
                               in.multiArray("token")->get(0).int64Value() == blank;
            ct::ScriptOutputs out{{"h_out", in.multiArray("h_in")}, {"c_out", in.multiArray("c_in")}};
            if (logits) {
                out["logits"] = speak ? tokenLogits : blankLogits;
            } else {
                out["token_id"] = ct::int32Array({1}, {static_cast<std::int32_t>(speak ? 42 : blank)});
            }
            return out;
        });
}

void BM_GreedyDecodePerFrame(benchmark::State& state) {
    const bool logits = state.range(0) != 0;
    sonaric::NemotronMultilingualStreamingConfig config;
    config.decoderLayers = layers;
    config.cacheChannelShape = {1, 1, 1, 1};
    config.cacheTimeShape = {1, 1, 1, 1};
    auto tokenizer = std::make_shared<sonaric::NemotronMultilingualTokenizer>(
        sonaric::Tokenizer(std::map<std::string, std::string>{{"42", "\u2581a"}}), config.langTagTokenIds);
    StreamingNemotronMultilingualAsrManager manager;
    StreamingNemotronMultilingualAsrManager::Models models;
    (logits ? models.decoderJoint : models.decoderJointArgmax) = stepModel(logits);
    manager.installModels(std::move(models), config, tokenizer);

    auto encoded =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, encoderDim, frames}, MLMultiArrayDataType::Float32);
    for (std::int64_t t = 0; t < frames; ++t) encoded->set({0, 0, t}, static_cast<double>(t));
    std::uint64_t elapsed = 0;
    for (auto _ : state) {
        const auto start = platform::uptimeNanoseconds();
        manager.decodeChunk(encoded, nullptr, {}, start);
        elapsed += platform::uptimeNanoseconds() - start;
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.counters["us_per_frame"] =
        static_cast<double>(elapsed) / 1e3 / static_cast<double>(state.iterations() * frames);
    state.SetLabel(logits ? "decoder_joint (logits)" : "decoder_joint_argmax (token id)");
}
BENCHMARK(BM_GreedyDecodePerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

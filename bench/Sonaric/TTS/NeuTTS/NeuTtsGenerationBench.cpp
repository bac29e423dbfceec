// The host side of NeuTTS generation on one core, with scripted models. Targets: one decode step
// over a 160,000-entry vocabulary under 300 microseconds; the transfer of the prefill's 2 × 28
// cache blocks of 1,048,576 values into the decode state under 80 ms.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsSynthesizer.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace {

namespace fs = std::filesystem;
namespace C = sonaric::NeuTtsConstants;
namespace ct = coreml::testing;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Matches the {1, 1, vocabulary} shape of every logits output below.
constexpr std::int64_t vocabulary = 160000;
constexpr std::int64_t block = C::layerCacheElements;
// These two ids must equal the ids of the SPEECH_GENERATION_END and speech_0 tokens written by
// writeRepository().
constexpr std::int64_t stopToken = 99;
constexpr std::int64_t speechZero = 100;

// Two Float16 states per layer, named kv_k_<l> and kv_v_<l>, each holding one block. Both the
// decode model and the transfer benchmark use this same list.
std::vector<coreml::MLFeatureDescription> decodeStates() {
    std::vector<coreml::MLFeatureDescription> states;
    for (std::int64_t l = 0; l < C::layerCount; ++l) {
        states.push_back(ct::stateFeature("kv_k_" + std::to_string(l), MLMultiArrayDataType::Float16, {block}));
        states.push_back(ct::stateFeature("kv_v_" + std::to_string(l), MLMultiArrayDataType::Float16, {block}));
    }
    return states;
}

// A Float32 array of shape [layerCount, block]. Element i holds (i % 1000) × 0.001, cycling from
// 0.000 to 0.999; for example, i = 1234 gives 0.234. Keys and values are built the same way.
std::shared_ptr<MLMultiArray> cache() {
    auto array =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{C::layerCount, block}, MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(array->dataPointer());
    for (std::int64_t i = 0; i < C::layerCount * block; ++i) data[i] = static_cast<float>(i % 1000) * 0.001f;
    return array;
}

// A repository folder with a tokenizer that knows the special tokens and one speaker sample.
fs::path writeRepository() {
    // The process id in the folder name keeps parallel runs apart; the decode benchmark deletes
    // the folder when it ends.
    const fs::path folder = fs::temp_directory_path() / ("neutts-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "samples");
    nlohmann::json added = nlohmann::json::array();
    // Ids 96 to 100; the last two are tied to stopToken and speechZero.
    const std::pair<const char*, std::int64_t> specials[] = {{"<|TEXT_PROMPT_START|>", 96},
                                                             {"<|TEXT_PROMPT_END|>", 97},
                                                             {"<|SPEECH_GENERATION_START|>", 98},
                                                             {"<|SPEECH_GENERATION_END|>", stopToken},
                                                             {"<|speech_0|>", speechZero}};
    for (const auto& [content, id] : specials) added.push_back({{"content", content}, {"id", id}});
    nlohmann::json vocab = nlohmann::json::object();
    // Maps 'a' to 0 through 'z' to 25, with no merges.
    for (int letter = 0; letter < 26; ++letter) vocab[std::string(1, static_cast<char>('a' + letter))] = letter;
    const nlohmann::json tokenizer{{"added_tokens", added},
                                   {"model", {{"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
    std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
    // Speaker "emily", the name synthesize() asks for below, with three codes and its text.
    std::ofstream(folder / "samples" / "emily.json") << R"({"codes": [1, 2, 3], "text": "a sample"})";
    return folder;
}

// Scores in half precision, as the models deliver them: a smooth spread over the speech tokens,
// far below for the rest, so that every step samples a speech token and generation runs to the end
// of the context.
std::shared_ptr<MLMultiArray> scores() {
    // Non-speech tokens stay at -30. Speech tokens get 4·sin(0.37 t), within [-4, 4], a gap of at
    // least 26.
    std::vector<float> values(static_cast<std::size_t>(vocabulary), -30.0f);
    for (std::int64_t t = speechZero; t < speechZero + C::codebookSize; ++t)
        values[static_cast<std::size_t>(t)] = 4.0f * std::sin(static_cast<float>(t) * 0.37f);
    return ct::halfArray({1, 1, vocabulary}, values);
}

void DecodeStepOver160kVocabulary(benchmark::State& state) {
    const fs::path folder = writeRepository();
    sonaric::NeuTtsSynthesizer synthesizer;
    synthesizer.models.repoDir = folder;
    synthesizer.models.tokenizer = std::make_shared<sonaric::NeuTtsBpeTokenizer>(folder / "tokenizer.json");
    const auto keys = cache(), values = cache();
    const auto logits = scores();
    // The model functions capture the arrays by reference; those arrays live until this function
    // returns, after the last synthesize() call.
    synthesizer.models.prefill = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, 768}),
                      ct::arrayFeature("input_len", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("logits_last", MLMultiArrayDataType::Float16, {1, 1, vocabulary}),
                      ct::arrayFeature("kv_k", MLMultiArrayDataType::Float32, {C::layerCount, block}),
                      ct::arrayFeature("kv_v", MLMultiArrayDataType::Float32, {C::layerCount, block})}),
        [&](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"logits_last", logits}, {"kv_k", keys}, {"kv_v", values}};
        });
    synthesizer.models.decode = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("input_ids", MLMultiArrayDataType::Int32, {1, 1}),
                      ct::arrayFeature("cur_len", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("logits", MLMultiArrayDataType::Float16, {1, 1, vocabulary})}, decodeStates()),
        [&](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"logits", logits}};
        });
    // The codec accepts 1 to 2000 codes and always answers with 480 zero samples.
    synthesizer.models.codec = ct::makeScriptedModel(
        ct::describe({ct::rangedArrayFeature("codes", MLMultiArrayDataType::Int32, {{1, 1}, {1, 2000}})},
                     {ct::arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 480})}),
        [](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"audio", ct::floatArray({1, 480}, std::vector<float>(480, 0.0f))}};
        });

    std::int64_t tokens = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        // The seed grows by one per iteration, so each pass samples a different token sequence.
        const auto result = synthesizer.synthesize("a b", "emily", "neutral", C::temperature, C::topK, seed++);
        // Manual time records decode seconds per generated token, leaving out tokenisation,
        // prefill and codec work. For example, 0.06 s over 200 tokens records 300 µs.
        state.SetIterationTime(result.decodeSeconds / static_cast<double>(result.generatedTokenCount));
        tokens += result.generatedTokenCount;
    }
    // The total number of tokens over all iterations.
    state.counters["tokens"] = static_cast<double>(tokens);
    fs::remove_all(folder);
}
// Manual timing in microseconds, with exactly 3 iterations.
BENCHMARK(DecodeStepOver160kVocabulary)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void CacheTransferIntoState(benchmark::State& state) {
    // The x and y features only give the model a description; the states from decodeStates() are
    // what the transfer writes into.
    const auto model =
        ct::makeScriptedModel(ct::describe({ct::arrayFeature("x", MLMultiArrayDataType::Float32, {1})},
                                           {ct::arrayFeature("y", MLMultiArrayDataType::Float32, {1})}, decodeStates()),
                              [](const ct::ScriptInputs&, coreml::MLState*) { return ct::ScriptOutputs{}; });
    const auto keys = cache(), values = cache();
    const auto decodeState = model->makeState();
    // Each iteration refills the same state object from the same keys and values.
    for (auto _ : state) sonaric::NeuTtsSynthesizer::loadPrefillCache(*keys, *values, *decodeState);
}
// Ten iterations, reported in milliseconds.
BENCHMARK(CacheTransferIntoState)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
BENCHMARK_MAIN();

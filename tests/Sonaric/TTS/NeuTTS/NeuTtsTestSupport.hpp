#pragma once
// Shared by the NeuTTS tests: a small tokenizer in the repository's format, speaker samples, the
// message of an expected error, and tiny real prefill, stateful decode and codec bundles with the
// models' contract sizes.
//
// Token layout of the standard tokenizer (64 ids, the logit count of the tiny models): letters a–z
// 0–25, "Ġ" (the space byte) 26, "." 27, "'" 28, "\"" 29, then the added tokens: text-prompt start
// 30 and end 31, speech-generation start 32 and end (the stop token) 33, the six emotion markers
// 34–39 in emotion order, and "<|speech_0|>" 40, so that ids 40–63 are codes 0–23.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"

namespace neuttstest {

namespace fs = std::filesystem;

// Every synthesis allocates a few hundred MB of caches and state. Kept in the heap once freed, they
// are reused by the next synthesis instead of being mapped afresh: on virtual machines a fresh page
// costs far more than the write that fills it, which would make each synthesis take seconds.
inline const bool largeBuffersReused = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
}();

inline constexpr std::int64_t vocabularySize = 64;
inline constexpr std::int64_t stopToken = 33;
inline constexpr std::int64_t speechZero = 40;

inline void writeText(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline nlohmann::json standardTokenizer() {
    nlohmann::json vocab = nlohmann::json::object();
    for (int letter = 0; letter < 26; ++letter) vocab[std::string(1, static_cast<char>('a' + letter))] = letter;
    vocab["\u0120"] = 26;
    vocab["."] = 27;
    vocab["'"] = 28;
    vocab["\""] = 29;
    nlohmann::json added = nlohmann::json::array();
    auto add = [&](const std::string& content, std::int64_t id) {
        added.push_back({{"id", id}, {"content", content}, {"special", true}});
    };
    add("<|TEXT_PROMPT_START|>", 30);
    add("<|TEXT_PROMPT_END|>", 31);
    add("<|SPEECH_GENERATION_START|>", 32);
    add("<|SPEECH_GENERATION_END|>", stopToken);
    std::int64_t marker = 34;
    for (const char* emotion : {"ANGRY", "DISGUSTED", "FEARFUL", "HAPPY", "SAD", "SURPRISED"})
        add(std::string("<|") + emotion + "|>", marker++);
    add("<|speech_0|>", speechZero);
    return {{"version", "1.0"},
            {"added_tokens", added},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}}};
}

// The standard tokenizer without the added token `content`.
inline nlohmann::json tokenizerWithout(const std::string& content) {
    auto json = standardTokenizer();
    auto& added = json["added_tokens"];
    for (auto it = added.begin(); it != added.end(); ++it)
        if ((*it)["content"] == content) {
            added.erase(it);
            break;
        }
    return json;
}

inline std::string sampleJson(const std::vector<std::int64_t>& codes, const std::string& text) {
    return nlohmann::json{{"codes", codes}, {"text", text}}.dump();
}

// The error a call throws, as type E: "no error" or "<other>: what()" fail the test.
template <class E, class F>
E errorOf(F&& call) {
    try {
        call();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "other error: " << error.what();
        throw;
    }
    ADD_FAILURE() << "no error";
    throw std::runtime_error("no error");
}

// The three tiny bundles in `folder` (under their repository names). The prefill and decode logits
// favour the stop token (30) over code 5 (20), everything else far below, so generation gives code 5
// for the 50 tokens the stop token is suppressed, then stops. The caches are filled with ±0.5 at
// their contract size; the decode model leaves its states untouched. The codec answers every code c
// with 480 samples of c / 100.
inline void writeTinyBundles(const fs::path& folder) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    namespace Names = sonaric::ModelNames::NeuTts;
    const std::int32_t layers = static_cast<std::int32_t>(sonaric::NeuTtsConstants::layerCount);
    const std::int32_t block = static_cast<std::int32_t>(sonaric::NeuTtsConstants::layerCacheElements);
    fs::create_directories(folder);
    std::vector<double> table(vocabularySize, -1.0e4);
    table[stopToken] = 30.0;
    table[speechZero + 5] = 20.0;
    // Logits from the table, tied to a token input so that they are computed per prediction.
    auto logits = [&](BundleWriter::Function& f, const BundleWriter::Var& ids, const std::string& name,
                      std::vector<std::int32_t> begin) {
        auto first = f.op("slice_by_size",
                          {{"x", ids},
                           {"begin", f.constant("first_begin", BundleWriter::int32s(begin))},
                           {"size", f.constant("first_size", BundleWriter::int32s({1, 1}))}},
                          "first");
        auto asFloat = f.op("cast", {{"x", first}, {"dtype", BundleWriter::string("fp32")}}, "first_fp32");
        auto zero =
            f.op("mul", {{"x", asFloat}, {"y", f.constant("zero", BundleWriter::scalar(DataType::fp32, 0.0))}}, "z");
        auto values = f.constant("logit_table", BundleWriter::tensor(DataType::fp32, {1, vocabularySize}, table));
        return f.op("add", {{"x", values}, {"y", zero}}, name);
    };
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto ids = f.input("input_ids", DataType::int32, {1, 768});
        f.input("input_len", DataType::int32, {1});
        f.output(logits(f, ids, "logits_last", {0, 0}));
        for (const auto& [name, value] : {std::pair<std::string, double>{"kv_k", 0.5}, {"kv_v", -0.5}})
            f.output(f.op("fill",
                          {{"shape", f.constant(name + "_shape", BundleWriter::int32s({layers, block}))},
                           {"value", f.constant(name + "_value", BundleWriter::scalar(DataType::fp32, value))}},
                          name));
        writer.writeCompiled(folder / Names::prefillFile);
    }
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto ids = f.input("input_ids", DataType::int32, {1, 1});
        f.input("cur_len", DataType::int32, {1});
        for (std::int32_t l = 0; l < layers; ++l) {
            f.state("kv_k_" + std::to_string(l), DataType::fp16, {block});
            f.state("kv_v_" + std::to_string(l), DataType::fp16, {block});
        }
        f.output(logits(f, ids, "logits", {0, 0}));
        writer.writeCompiled(folder / Names::decodeFile);
    }
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto codes = f.input("codes", DataType::int32, {1, -1});
        auto values =
            f.op("cast", {{"x", codes}, {"dtype", BundleWriter::string("fp32")}}, "values", DataType::fp32, {1, -1});
        auto scaled =
            f.op("mul", {{"x", values}, {"y", f.constant("scale", BundleWriter::scalar(DataType::fp32, 0.01))}},
                 "scaled", DataType::fp32, {1, -1});
        f.output(f.op("tile", {{"x", scaled}, {"reps", f.constant("reps", BundleWriter::int32s({1, 480}))}}, "audio",
                      DataType::fp32, {1, -1}));
        writer.setShapeRange("codes", {{1, 1}, {1, 2000}});
        writer.writeCompiled(folder / Names::codecFile);
    }
}

// Transcript and codes of each preset speaker's tiny sample: speaker i speaks codes i, i + 1.
inline std::string tinySample(std::size_t speakerIndex) {
    const auto i = static_cast<std::int64_t>(speakerIndex);
    return sampleJson({i, i + 1}, "ok");
}

// A complete local repository: bundles, tokenizer and the four samples.
inline void writeTinyRepository(const fs::path& repoDir) {
    writeTinyBundles(repoDir);
    writeText(repoDir / "tokenizer.json", standardTokenizer().dump());
    for (std::size_t s = 0; s < sonaric::NeuTtsConstants::speakers.size(); ++s)
        writeText(repoDir / "samples" / (std::string(sonaric::NeuTtsConstants::speakers[s]) + ".json"), tinySample(s));
}

}  // namespace neuttstest

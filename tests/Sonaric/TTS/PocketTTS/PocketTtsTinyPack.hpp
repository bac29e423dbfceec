#pragma once
// Tiny real PocketTTS bundles and constants for tests, written with the CoreML stand-in's
// BundleWriter: the four models of a 6-layer `gpu` pack (combined KV layout, caches passed through,
// the end-of-speech logit a function of the position), the stateful "pocket_state" pair, a Mimi
// encoder, a bundle that only loads, and a pack's constants_bin folder with a built-in voice.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"
#include "tests/Support/Safetensors/SafetensorsWriter.hpp"

namespace sonaric::pockettts_testing {

namespace tinypack {

using coreml::BundleWriter;
using coreml::mil::DataType;
namespace fs = std::filesystem;

inline constexpr int layers = 6;

// The cache inputs of a combined-layout model passed through; every position advances by `step`.
// Returns layer 0's position input.
inline BundleWriter::Var cacheThrough(BundleWriter::Function& f, const BundleWriter::Var& step) {
    std::optional<BundleWriter::Var> first;
    for (int i = 0; i < layers; ++i) {
        const auto index = std::to_string(i);
        auto cache = f.input("cache" + index, DataType::fp32, {2, 1, 512, 16, 64});
        auto position = f.input("position" + index, DataType::fp32, {1});
        if (!first) first = position;
        f.output(f.op("identity", {{"x", cache}}, "new_cache_" + std::to_string(2 * i + 1) + "_kv"));
        f.output(f.op("add", {{"x", position}, {"y", step}}, "new_position_" + index));
    }
    return *first;
}

inline fs::path writeCondPrefill(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    f.input("conditioning", DataType::fp32, {1, 256, 1024});
    auto validLen = f.input("valid_len", DataType::fp32, {1});
    cacheThrough(f, validLen);
    return writer.writeCompiled(bundle);
}

// The logit is position - eosAt, so it first exceeds -4 at position eosAt - 3.
inline fs::path writeFlowLMStep(const fs::path& bundle, double eosAt) {
    BundleWriter writer;
    auto& f = writer.function();
    f.input("sequence", DataType::fp32, {1, 1, 32});
    f.input("bos_emb", DataType::fp32, {32});
    auto one = f.constant("one", BundleWriter::tensor(DataType::fp32, {1}, {1.0}));
    const auto position0 = cacheThrough(f, one);
    auto hidden =
        f.constant("hidden_value", BundleWriter::tensor(DataType::fp32, {1, 1, 1024}, std::vector<double>(1024, 0.5)));
    f.output(f.op("identity", {{"x", hidden}}, "transformer_out"));
    auto shift = f.constant("eos_at", BundleWriter::tensor(DataType::fp32, {1}, {eosAt}));
    auto logit = f.op("sub", {{"x", position0}, {"y", shift}}, "logit_flat");
    f.output(f.op("reshape", {{"x", logit}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "eos_logit"));
    return writer.writeCompiled(bundle);
}

// latent_final = latent_init / 2.
inline fs::path writeFlowDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    f.input("transformer_out", DataType::fp32, {1, 1024});
    auto noise = f.input("latent_init", DataType::fp32, {1, 32});
    auto half = f.constant("half", BundleWriter::tensor(DataType::fp32, {1}, {0.5}));
    f.output(f.op("mul", {{"x", noise}, {"y", half}}, "latent_final"));
    return writer.writeCompiled(bundle);
}

// Every sample of a frame is the mean of its latent; one state ("conv0_prev") counts frames.
inline fs::path writeMimiDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto latent = f.input("latent", DataType::fp32, {1, 32});
    auto state = f.input("conv0_prev", DataType::fp32, {1, 4});
    auto zeros =
        f.constant("zeros", BundleWriter::tensor(DataType::fp32, {1, 1, 1920}, std::vector<double>(1920, 0.0)));
    auto mean = f.op("reduce_mean",
                     {{"x", latent}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}},
                     "latent_mean");
    f.output(f.op("add", {{"x", zeros}, {"y", mean}}, "audio"));
    auto one = f.constant("one", BundleWriter::tensor(DataType::fp32, {1}, {1.0}));
    f.output(f.op("add", {{"x", state}, {"y", one}}, "conv0_prev_next"));
    return writer.writeCompiled(bundle);
}

// A one-layer stateful pair: "prefill" writes the conditioning (as half precision, twice over) into
// k_cache0 and answers position + valid_len; "generate" adds one to every v_cache0 value and answers
// latent_in + sequence + sum(k_cache0), with the position as its logit.
inline fs::path writePocketState(const fs::path& bundle) {
    BundleWriter writer;
    {
        auto& f = writer.function("prefill");
        auto conditioning = f.input("conditioning", DataType::fp32, {1, 256, 1024});
        auto validLength = f.input("valid_len", DataType::fp32, {1});
        auto position = f.input("position", DataType::fp32, {1});
        auto keys = f.state("k_cache0", DataType::fp16, {1, 512, 16, 64});
        f.state("v_cache0", DataType::fp16, {1, 512, 16, 64});
        auto heads = f.op("reshape", {{"x", conditioning}, {"shape", BundleWriter::int32s({1, 256, 16, 64})}}, "heads");
        auto halves = f.op("cast", {{"x", heads}, {"dtype", BundleWriter::string("fp16")}}, "halves");
        auto both =
            f.op("concat",
                 {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{halves, halves}}}, "both");
        f.effect("write_state", {{"data", both}, {"input", keys}});
        f.output(f.op("add", {{"x", position}, {"y", validLength}}, "new_position"));
    }
    {
        auto& f = writer.function("generate");
        auto sequence = f.input("sequence", DataType::fp32, {1, 1, 32});
        auto noise = f.input("latent_in", DataType::fp32, {1, 32});
        auto position = f.input("position", DataType::fp32, {1});
        auto keys = f.state("k_cache0", DataType::fp16, {1, 512, 16, 64});
        auto values = f.state("v_cache0", DataType::fp16, {1, 512, 16, 64});
        auto current = f.op("read_state", {{"input", values}}, "current_values");
        auto one = f.constant("one", BundleWriter::scalar(DataType::fp16, 1.0));
        f.effect("write_state",
                 {{"data", f.op("add", {{"x", current}, {"y", one}}, "next_values")}, {"input", values}});
        auto cached = f.op("read_state", {{"input", keys}}, "cached_keys");
        auto total = f.op(
            "reduce_sum",
            {{"x", cached}, {"axes", BundleWriter::int32s({1, 2, 3})}, {"keep_dims", BundleWriter::boolean(false)}},
            "key_sum");
        auto wide = f.op("cast", {{"x", total}, {"dtype", BundleWriter::string("fp32")}}, "key_sum_wide");
        auto flat = f.op("reshape", {{"x", sequence}, {"shape", BundleWriter::int32s({1, 32})}}, "sequence_flat");
        auto mixed = f.op("add", {{"x", noise}, {"y", flat}}, "mixed");
        auto column = f.op("reshape", {{"x", wide}, {"shape", BundleWriter::int32s({1, 1})}}, "key_sum_column");
        f.output(f.op("add", {{"x", mixed}, {"y", column}}, "latent_final"));
        f.output(f.op("reshape", {{"x", position}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "is_eos"));
    }
    return writer.writeCompiled(bundle);
}

// A Mimi encoder: frame f of the 125 is the mean of audio samples [1920 f, 1920 (f + 1)), repeated
// over 1024 values.
inline fs::path writeMimiEncoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio", DataType::fp32, {1, 1, 240000});
    auto frames = f.op("reshape", {{"x", audio}, {"shape", BundleWriter::int32s({1, 125, 1920})}}, "frames");
    auto means = f.op("reduce_mean",
                      {{"x", frames}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}},
                      "frame_means");
    f.output(f.op("tile", {{"x", means}, {"reps", BundleWriter::int32s({1, 1, 1024})}}, "conditioning"));
    return writer.writeCompiled(bundle);
}

// A bundle that loads and does nothing of interest (y = x).
inline fs::path writeTrivialBundle(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto x = f.input("x", DataType::fp32, {1});
    f.output(f.op("identity", {{"x", x}}, "y"));
    return writer.writeCompiled(bundle);
}

inline void putFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string floatBytes(std::size_t count, float value) {
    return sonaric::testing::rawBytes(std::vector<float>(count, value));
}

// A built-in voice of `voiceLayers` layers and S positions, every value 0.125, offsets S.
inline std::string voiceSafetensors(int voiceLayers, std::int64_t seq) {
    std::vector<sonaric::testing::SafetensorsEntry> entries;
    for (int i = 0; i < voiceLayers; ++i) {
        const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
        entries.push_back({prefix + "cache",
                           "F32",
                           {2, 1, seq, 16, 64},
                           floatBytes(static_cast<std::size_t>(2 * seq * 1024), 0.125f)});
        entries.push_back({prefix + "offset", "I64", {1}, sonaric::testing::rawBytes(std::vector<std::int64_t>{seq})});
    }
    return sonaric::testing::safetensorsFile(entries);
}

// The tokenizer every tiny pack uses: byte pieces with the three specials in front.
inline std::string tokenizerModel() {
    auto pieces = sonaric::testing::allBytePieces();
    pieces.insert(pieces.begin(), {{"<unk>", 0}, {"<s>", 0}, {"</s>", 0}});
    return sonaric::testing::sentencePieceModel(pieces);
}

// constants_bin of a pack: 32-value BOS, 300 embedding rows, the tokenizer, optionally the frame before
// a cloned voice, and the voice "alba".
inline void writeConstants(const fs::path& constantsBin, bool bosBeforeVoice = true, int voiceLayers = layers) {
    putFile(constantsBin / "bos_emb.bin", floatBytes(32, 0.25f));
    putFile(constantsBin / "text_embed_table.bin", floatBytes(300 * 1024, 0.0f));
    putFile(constantsBin / "tokenizer.model", tokenizerModel());
    if (bosBeforeVoice) putFile(constantsBin / "bos_before_voice.bin", floatBytes(1024, 0.5f));
    putFile(constantsBin / "alba.safetensors", voiceSafetensors(voiceLayers, 1));
}

}  // namespace tinypack

}  // namespace sonaric::pockettts_testing

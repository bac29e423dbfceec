#pragma once
// Tiny real models of the multilingual recogniser, written with the CoreML stand-in's BundleWriter:
// step models that compute, from the encoder frame's first element e and the fed token p, the logits
// -(k - target)^2 over 21 classes with target = e, or the blank (20) when p already is e (h_out =
// h_in + 1, c_out = c_in), the batched joint over projected frames, and a cache-aware encoder whose
// frame value follows its own length cache. A path ending in ".mlpackage" gets a package, any other
// a compiled bundle.

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/ScriptedMultilingual.hpp"

namespace sonaric::multilingual_testing {

using coreml::BundleWriter;
using coreml::mil::DataType;
namespace fs = std::filesystem;

inline void save(const BundleWriter& writer, const fs::path& path) {
    if (path.extension() == ".mlpackage") {
        writer.writePackage(path);
    } else {
        writer.writeCompiled(path);
    }
}

inline BundleWriter::Var firstElement(BundleWriter::Function& f, const BundleWriter::Var& x, const std::string& name) {
    return f.op("slice_by_index",
                {{"x", x}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, 1, 1})}}, name);
}

inline BundleWriter::Var tokenAsFloat(BundleWriter::Function& f, const BundleWriter::Var& token) {
    auto asFloat = f.op("cast", {{"x", token}, {"dtype", BundleWriter::string("fp32")}}, "token_f");
    return f.op("reshape", {{"x", asFloat}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "p");
}

// Logits [1, rows, 1, 21] for rows of frame values e ([1, rows, 1]) against the fed token p.
inline void logits(BundleWriter::Function& f, const BundleWriter::Var& e, const BundleWriter::Var& p,
                   std::int32_t rows = 1) {
    auto same = f.op("equal", {{"x", p}, {"y", e}}, "same");
    auto blankCube = f.constant("blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(blank)}));
    auto target = f.op("select", {{"cond", same}, {"a", blankCube}, {"b", e}}, "target");
    auto target4 = f.op("reshape", {{"x", target}, {"shape", BundleWriter::int32s({1, rows, 1, 1})}}, "target4");
    std::vector<double> classIndex(classes);
    for (std::int64_t k = 0; k < classes; ++k) classIndex[static_cast<std::size_t>(k)] = static_cast<double>(k);
    auto k = f.constant("classes", BundleWriter::tensor(DataType::fp32, {1, 1, 1, classes}, classIndex));
    auto distance = f.op("sub", {{"x", k}, {"y", target4}}, "distance");
    auto square = f.op("mul", {{"x", distance}, {"y", distance}}, "square");
    f.output(f.op("mul", {{"x", square}, {"y", BundleWriter::scalar(DataType::fp32, -1.0)}}, "logits"));
}

// The step inputs and the predictor state outputs; returns (token, h, c).
inline std::tuple<BundleWriter::Var, BundleWriter::Var, BundleWriter::Var> stepInputs(BundleWriter::Function& f) {
    auto token = f.input("token", DataType::int32, {1, 1});
    f.input("token_length", DataType::int32, {1});
    auto h = f.input("h_in", DataType::fp32, {1, 1, hidden});
    auto c = f.input("c_in", DataType::fp32, {1, 1, hidden});
    return {token, h, c};
}

inline void stateOutputs(BundleWriter::Function& f, const BundleWriter::Var& h, const BundleWriter::Var& c) {
    f.output(f.op("add", {{"x", h}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "h_out"));
    f.output(f.op("add", {{"x", c}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "c_out"));
}

inline void writeMerged(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto [token, h, c] = stepInputs(f);
    auto encoder = f.input("encoder", DataType::fp32, {1, encoderDim, 1});
    logits(f, firstElement(f, encoder, "e"), tokenAsFloat(f, token));
    stateOutputs(f, h, c);
    save(writer, bundle);
}

inline void writeDecoder(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto [token, h, c] = stepInputs(f);
    auto ones =
        f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, hidden, 1}, std::vector<double>(hidden, 1.0)));
    f.output(f.op("mul", {{"x", tokenAsFloat(f, token)}, {"y", ones}}, "decoder_out"));
    stateOutputs(f, h, c);
    save(writer, bundle);
}

inline void writeJoint(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto encoder = f.input("encoder", DataType::fp32, {1, encoderDim, 1});
    auto decoder = f.input("decoder", DataType::fp32, {1, hidden, 1});
    logits(f, firstElement(f, encoder, "e"), firstElement(f, decoder, "p"));
    save(writer, bundle);
}

// The batched joint over K projected frames: row i scores e_i = encoder_proj[0, i, 0].
inline void writeBatchedJoint(const fs::path& bundle, std::int32_t window) {
    BundleWriter writer;
    auto& f = writer.function();
    auto projected = f.input("encoder_proj", DataType::fp32, {1, window, 640});
    auto decoder = f.input("decoder", DataType::fp32, {1, hidden, 1});
    auto rows = f.op(
        "slice_by_index",
        {{"x", projected}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, window, 1})}},
        "rows");
    logits(f, rows, firstElement(f, decoder, "p"), window);
    save(writer, bundle);
}

// A cache-aware encoder of one frame per chunk whose value is e = (3 c mod 13) + 1, c being the
// length cache (1, 2, 3, ... as the chunks are encoded), so the tokens follow the encoder's own
// count of chunks: an encoding made twice or skipped shows. "encoded" [1, 4, 1] carries e in
// element 0 and the mean mel value in element 1; "encoder_proj" [1, 1, 640] is e. The caches: length
// + 1, channel + 1, time unchanged; a stateful variant keeps a counter in its state instead.
inline void writeEncoder(const fs::path& bundle, std::int64_t melFrames, bool stateful) {
    BundleWriter writer;
    auto& f = writer.function();
    auto mel = f.input("mel", DataType::fp32, {1, 128, melFrames});
    f.input("mel_length", DataType::int32, {1});
    auto length = f.input("cache_len", DataType::int32, {1});
    f.input("prompt_id", DataType::int32, {1});
    auto lengthF = f.op("cast", {{"x", length}, {"dtype", BundleWriter::string("fp32")}}, "length_f");
    auto tripled = f.op("mul", {{"x", lengthF}, {"y", BundleWriter::scalar(DataType::fp32, 3.0)}}, "tripled");
    auto cycled = f.op("mod", {{"x", tripled}, {"y", BundleWriter::scalar(DataType::fp32, 13.0)}}, "cycled");
    auto e = f.op("add", {{"x", cycled}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "e");
    auto e3 = f.op("reshape", {{"x", e}, {"shape", BundleWriter::int32s({1, 1, 1})}}, "e3");
    auto energy = f.op("reduce_mean",
                       {{"x", mel}, {"axes", BundleWriter::int32s({1, 2})}, {"keep_dims", BundleWriter::boolean(true)}},
                       "energy");
    auto zeros = f.constant("zeros", BundleWriter::tensor(DataType::fp32, {1, 2, 1}, {0.0, 0.0}));
    f.output(f.op("concat",
                  {{"values", std::vector<BundleWriter::Var>{e3, energy, zeros}},
                   {"axis", BundleWriter::scalar(DataType::int32, 1)}},
                  "encoded"));
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 1, 640}, std::vector<double>(640, 1.0)));
    f.output(f.op("mul", {{"x", e3}, {"y", ones}}, "encoder_proj"));
    f.output(f.op("add", {{"x", length}, {"y", BundleWriter::scalar(DataType::int32, 1)}}, "cache_len_out"));
    if (stateful) {
        auto counter = f.state("counter", DataType::fp16, {1, 2});
        auto previous = f.op("read_state", {{"input", counter}}, "previous");
        auto next = f.op("add", {{"x", previous}, {"y", BundleWriter::scalar(DataType::fp16, 1.0)}}, "next");
        f.effect("write_state", {{"data", next}, {"input", counter}});
    } else {
        auto channel = f.input("cache_channel", DataType::fp32, {1, 1, 2, 2});
        auto time = f.input("cache_time", DataType::fp32, {1, 1, 2, 2});
        f.output(f.op("add", {{"x", channel}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "cache_channel_out"));
        f.output(f.op("add", {{"x", time}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "cache_time_out"));
    }
    save(writer, bundle);
}

// The argmax-fused step model: the merged model's choice as "token_id".
inline void writeArgmax(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto [token, h, c] = stepInputs(f);
    auto encoder = f.input("encoder", DataType::fp32, {1, encoderDim, 1});
    auto e = firstElement(f, encoder, "e");
    auto p = tokenAsFloat(f, token);
    auto same = f.op("equal", {{"x", p}, {"y", e}}, "same");
    auto blankCube = f.constant("blank", BundleWriter::tensor(DataType::fp32, {1, 1, 1}, {double(blank)}));
    auto target = f.op("select", {{"cond", same}, {"a", blankCube}, {"b", e}}, "target");
    auto flat = f.op("reshape", {{"x", target}, {"shape", BundleWriter::int32s({1})}}, "flat");
    f.output(f.op("cast", {{"x", flat}, {"dtype", BundleWriter::string("int32")}}, "token_id"));
    stateOutputs(f, h, c);
    save(writer, bundle);
}

// The projected fused step model: fed "encoder_proj" [1, 1, 640] holding e.
inline void writeProjectedFused(const fs::path& bundle) {
    BundleWriter writer;
    auto& f = writer.function();
    auto [token, h, c] = stepInputs(f);
    auto projected = f.input("encoder_proj", DataType::fp32, {1, 1, 640});
    logits(f, firstElement(f, projected, "e"), tokenAsFloat(f, token));
    stateOutputs(f, h, c);
    save(writer, bundle);
}

// A variant folder of tiny bundles: metadata, vocabulary and the models asked for.
inline constexpr const char* metadataJson = R"({"chunk_mel_frames": 8, "pre_encode_cache": 3, "total_mel_frames": 11,
    "vocab_size": 20, "encoder_dim": 4, "decoder_hidden": 3, "decoder_layers": 1,
    "cache_channel_shape": [1, 1, 2, 2], "cache_time_shape": [1, 1, 2, 2], "default_prompt_id": 2,
    "prompt_dictionary": {"en": 1, "de": 3}, "lang_tag_token_ids": [15, 16, 17]})";

inline std::string tokenizerJson() {
    std::string json = "{";
    for (int id = 0; id < 15; ++id) json += "\"" + std::to_string(id) + "\": \"\u2581w" + std::to_string(id) + "\", ";
    return json + R"("15": "<en>", "16": "<de>", "17": "<>"})";
}

struct Folder {
    explicit Folder(const std::string& name)
        : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code error;
        fs::permissions(path, fs::perms::owner_all, error);
        fs::remove_all(path, error);
    }
    // The variant's text files and the named models ("encoder", "decoder", "joint",
    // "decoder_joint", "decoder_joint_argmax", "decoder_joint_noencproj",
    // "joint_noencproj_batched"); `extension` ".mlpackage" writes packages.
    Folder& with(const std::set<std::string>& models, const std::string& extension = ".mlmodelc",
                 bool stateful = false) {
        platform::FileIO::writeFile(path / "metadata.json", metadataJson);
        platform::FileIO::writeFile(path / "tokenizer.json", tokenizerJson());
        for (const auto& model : models) {
            const auto file = path / (model + extension);
            if (model == "encoder") writeEncoder(file, 11, stateful);
            if (model == "decoder") writeDecoder(file);
            if (model == "joint") writeJoint(file);
            if (model == "decoder_joint") writeMerged(file);
            if (model == "decoder_joint_argmax") writeArgmax(file);
            if (model == "decoder_joint_noencproj") writeProjectedFused(file);
            if (model == "joint_noencproj_batched") writeBatchedJoint(file, 4);
        }
        return *this;
    }
    fs::path path;
};

inline std::set<std::string> loaded(const StreamingNemotronMultilingualAsrManager::Models& m) {
    std::set<std::string> names;
    if (m.encoder) names.insert("encoder");
    if (m.decoder) names.insert("decoder");
    if (m.joint) names.insert("joint");
    if (m.decoderJoint) names.insert("decoder_joint");
    if (m.decoderJointArgmax) names.insert("decoder_joint_argmax");
    if (m.decoderJointNoEncProj) names.insert("decoder_joint_noencproj");
    if (m.jointNoEncProjBatched) names.insert("joint_noencproj_batched");
    return names;
}

// Tokens of the tiny encoder: the chunk with length cache c gives e = (3 c mod 13) + 1, emitted
// when it differs from the last token.
inline std::vector<std::int64_t> expectedTokens(int chunks) {
    std::vector<std::int64_t> tokens;
    std::int64_t last = blank;
    for (int c = 1; c <= chunks; ++c) {
        const std::int64_t e = (3 * c) % 13 + 1;
        if (e != last) tokens.push_back(last = e);
    }
    return tokens;
}

inline std::string textOf(const std::vector<std::int64_t>& tokens) {
    std::string text;
    for (const auto token : tokens) text += (text.empty() ? "w" : " w") + std::to_string(token);
    return text;
}

}  // namespace sonaric::multilingual_testing

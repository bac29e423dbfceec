/*
 * Builds the Nemotron-3 test fixtures: feature descriptions for scripted models, a tiny real
 * CoreML bundle whose speaker predictions are a fixed linear layer plus sigmoid over packed rows,
 * and the weight files that go beside that bundle. A split-graph config takes rows that are
 * already packed, with an attention bias and an output mask. A monolithic config takes the raw mel
 * chunk, the speaker cache and the FIFO with their lengths, and it also emits chunk embeddings.
 * inputsOf, outputsOf and writeTiny use the same feature names, so scripted and real models
 * present one contract. writeTinyFolder is the single call that lays out a complete folder for
 * loading.
 */
#pragma once
// What the Nemotron-3 tests and benchmarks share: the descriptions of the model's inputs and outputs for
// scripted models, tiny real monolithic and split bundles written with the CoreML stand-in's bundle
// writer, and the weight files that go beside them.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace nemotron3test {

// Short aliases for the config's fixed sizes, used as tensor dimensions throughout.
inline constexpr std::int64_t ns = sonaric::Nemotron3Config::numSpeakers;
inline constexpr std::int64_t D = sonaric::Nemotron3Config::preEncoderDims;
inline constexpr std::int64_t U = sonaric::Nemotron3Config::upsampleFactor;

// The 10-ms output has U rows for every packed row, and the same ns speaker columns.
inline std::vector<coreml::MLFeatureDescription> outputsOf(const sonaric::Nemotron3Config& config,
                                                           coreml::MLMultiArrayDataType type) {
    namespace ct = coreml::testing;
    std::vector<coreml::MLFeatureDescription> outputs{
        ct::arrayFeature("speaker_preds", type, {1, config.packedFrames(), ns}),
        ct::arrayFeature("speaker_preds_10ms", type, {1, config.packedFrames() * U, ns})};
    // Only a monolithic graph reports chunk embeddings; a split graph's outputs are just the two
    // prediction arrays.
    if (!config.splitGraph)
        outputs.push_back(ct::arrayFeature("chunk_pre_encode_embs", type, {1, config.chunkEncFrames(), D}));
    return outputs;
}

inline std::vector<coreml::MLFeatureDescription> inputsOf(const sonaric::Nemotron3Config& config) {
    namespace ct = coreml::testing;
    using enum coreml::MLMultiArrayDataType;
    if (config.splitGraph)
        return {ct::arrayFeature("packed", Float32, {1, config.packedFrames(), D}),
                ct::arrayFeature("attn_bias", Float32, {1, 1, 1, config.packedFrames()}),
                ct::arrayFeature("output_mask", Float32, {1, config.packedFrames(), 1})};
    // Each length input is a one-element Int32 array beside the Float32 tensor it describes.
    return {ct::arrayFeature("chunk", Float32, {1, config.chunkMelFrames(), config.melFeatures}),
            ct::arrayFeature("chunk_lengths", Int32, {1}),
            ct::arrayFeature("spkcache", Float32, {1, config.spkcacheLen, D}),
            ct::arrayFeature("spkcache_lengths", Int32, {1}),
            ct::arrayFeature("fifo", Float32, {1, config.fifoLen, D}),
            ct::arrayFeature("fifo_lengths", Int32, {1})};
}

// Predictions: sigmoid of a per-speaker weighted sum of each packed row (split graphs also multiply by
// the output mask); the 10-ms predictions repeat each row 8 times; the monolithic chunk embeddings are
// the first 512 values of every 8 stacked mel frames.
inline std::filesystem::path writeTiny(const sonaric::Nemotron3Config& config, const std::filesystem::path& path,
                                       bool package = false) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    // P is the row count of both prediction outputs. E is the count of encoder frames cut from one
    // mel chunk.
    const std::int64_t P = config.packedFrames(), E = config.chunkEncFrames();
    BundleWriter::Var rows, mask;
    if (config.splitGraph) {
        rows = f.input("packed", DataType::fp32, {1, P, D});
        f.input("attn_bias", DataType::fp32, {1, 1, 1, P});
        mask = f.input("output_mask", DataType::fp32, {1, P, 1});
    } else {
        auto chunk = f.input("chunk", DataType::fp32, {1, config.chunkMelFrames(), 128});
        f.input("chunk_lengths", DataType::int32, {1});
        auto spkcache = f.input("spkcache", DataType::fp32, {1, config.spkcacheLen, D});
        f.input("spkcache_lengths", DataType::int32, {1});
        auto fifo = f.input("fifo", DataType::fp32, {1, config.fifoLen, D});
        f.input("fifo_lengths", DataType::int32, {1});
        // Reshaping [1, chunkMelFrames, 128] into [1, E, 1024] puts 8 consecutive 128-band mel
        // frames into each row, so it needs chunkMelFrames * 128 == E * 1024.
        auto grouped = f.op("reshape", {{"x", chunk}, {"shape", BundleWriter::int32s({1, int(E), 1024})}}, "grouped");
        // Keeping the first D values of each 1024-value row gives the [1, E, D] chunk embeddings.
        auto embs = f.op("slice_by_index",
                         {{"x", grouped},
                          {"begin", BundleWriter::int32s({0, 0, 0})},
                          {"end", BundleWriter::int32s({1, int(E), int(D)})}},
                         "chunk_pre_encode_embs");
        // Cache rows, then FIFO rows, then chunk embeddings are stacked along the frame axis,
        // giving spkcacheLen + fifoLen + E rows for the linear layer.
        rows = f.op("concat",
                    {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{spkcache, fifo, embs}}},
                    "rows");
        f.output(embs);
    }
    // Speaker k weighs every value by (k + 1) / 512. A row of all ones therefore gives speaker k
    // the logit (k + 1) * D / 512, and later speakers get larger logits for the same positive row.
    std::vector<double> weights(ns * D);
    for (std::int64_t k = 0; k < ns; ++k)
        for (std::int64_t j = 0; j < D; ++j) weights[k * D + j] = double(k + 1) / 512.0;
    auto w = f.constant("w", BundleWriter::tensor(DataType::fp32, {ns, D}, weights));
    // The linear op has no bias, so [1, rows, D] times the [ns, D] weights gives [1, rows, ns]
    // logits.
    auto logits = f.op("linear", {{"x", rows}, {"weight", w}}, "logits");
    // The name "speaker_preds" must end up on the final output. A split graph reserves it for the
    // masked product, so its sigmoid gets an intermediate name.
    auto probabilities = f.op("sigmoid", {{"x", logits}}, config.splitGraph ? "probabilities" : "speaker_preds");
    // The [1, P, 1] mask broadcasts over the speakers, so a row whose mask is 0 predicts 0 for
    // every speaker.
    if (config.splitGraph) probabilities = f.op("mul", {{"x", probabilities}, {"y", mask}}, "speaker_preds");
    // Tiling the last axis U times makes each row read a,b,c,d,a,b,c,d,… ns * U values long.
    auto tiled = f.op("tile", {{"x", probabilities}, {"reps", BundleWriter::int32s({1, 1, int(U)})}}, "tiled");
    // Reshaping to [1, P * U, ns] splits each tiled row into U identical rows. With U = 8, packed
    // row 0 becomes 10-ms rows 0 to 7.
    auto hires = f.op("reshape", {{"x", tiled}, {"shape", BundleWriter::int32s({1, int(P * U), int(ns)})}},
                      "speaker_preds_10ms");
    f.output(probabilities);
    f.output(hires);
    // A package is written when asked; otherwise a compiled bundle is written. Either way the
    // function returns what the writer returns.
    return package ? writer.writePackage(path) : writer.writeCompiled(path);
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // The parent folder is created first, so the weight files can go into a folder that does not
    // exist yet.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Raw little-endian Float32, the weight files' format.
inline std::string floatBytes(const std::vector<float>& values) {
    // Each float takes 4 bytes. The bits are copied out and emitted low byte first, so the file is
    // little-endian whatever the host's byte order.
    std::string out(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) out[i * 4 + b] = char((bits >> (8 * b)) & 0xff);
    }
    return out;
}

inline std::vector<float> silenceValues() {
    std::vector<float> v(D);
    // A ramp 0, 0.25, 0.5, … makes each silence-embedding dimension distinct.
    for (std::int64_t i = 0; i < D; ++i) v[i] = 0.25f * float(i);
    return v;
}

// The pre-encode projection of the tiny split bundles: the first 512 stacked values pass through.
inline std::vector<float> projectionValues() {
    // The matrix is read as 1024 input rows by D output columns, row-major. Only the diagonal of
    // the first D rows is 1, so outputs 0..D-1 copy inputs 0..D-1, and inputs D..1023 contribute
    // nothing.
    std::vector<float> p(1024 * D, 0.0f);
    for (std::int64_t i = 0; i < D; ++i) p[i * D + i] = 1.0f;
    return p;
}

inline std::string projectionBytes() {
    return floatBytes(projectionValues());
}

// A tiny bundle for `config` with its weight files in `folder`, ready for Nemotron3Models::load.
inline void writeTinyFolder(const sonaric::Nemotron3Config& config, const std::filesystem::path& folder) {
    // The bundle file name comes from the config. The silence embedding is always written; the
    // projection file is written only for split graphs, which take rows that are already
    // projected.
    writeTiny(config, folder / config.modelFileName);
    writeBytes(folder / "learnable_sil_emb.bin", floatBytes(silenceValues()));
    if (config.splitGraph) writeBytes(folder / "pre_encode_proj_t.bin", projectionBytes());
}

}  // namespace nemotron3test

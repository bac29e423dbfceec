#pragma once
// Tiny real Sortformer bundles for the model-set tests and the benchmark, written with the CoreML
// stand-in's bundle writer so that they run through the executor.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"

namespace sortformertest {

// A streaming model for `config`'s geometry: the chunk's mel frames grouped by 8 and cut to 512 values
// are the embeddings (frame i = chunk values [i x 1024, i x 1024 + 512)) and the lengths output is
// chunk_lengths / 8. The predictions are sigmoid(W x frame) over every cache, FIFO and chunk frame with
// W row k = (k + 1) / 512, so a frame whose values are all v gives sigmoid((k + 1) v); or, given
// `constantPredictions` (4 per frame), exactly those, with next to no model work, for timing what the
// framework does around a run.
inline std::filesystem::path writeStreamingBundle(const sonaric::SortformerConfig& config,
                                                  const std::filesystem::path& bundle,
                                                  const std::map<std::string, std::string>& metadata = {},
                                                  const std::vector<double>& constantPredictions = {}) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    constexpr std::int64_t D = sonaric::SortformerConfig::preEncoderDims;
    const auto T = static_cast<std::int32_t>(config.chunkMelFrames() / 8);
    BundleWriter writer;
    auto& f = writer.function();
    auto chunk = f.input("chunk", DataType::fp32, {1, config.chunkMelFrames(), 128});
    auto chunkLengths = f.input("chunk_lengths", DataType::int32, {1});
    auto spkcache = f.input("spkcache", DataType::fp32, {1, config.spkcacheLen, D});
    f.input("spkcache_lengths", DataType::int32, {1});
    auto fifo = f.input("fifo", DataType::fp32, {1, config.fifoLen, D});
    f.input("fifo_lengths", DataType::int32, {1});
    auto grouped = f.op("reshape", {{"x", chunk}, {"shape", BundleWriter::int32s({1, T, 1024})}}, "grouped");
    auto embs =
        f.op("slice_by_index",
             {{"x", grouped}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"end", BundleWriter::int32s({1, T, 512})}},
             "chunk_pre_encoder_embs_out");
    BundleWriter::Var preds;
    if (constantPredictions.empty()) {
        auto all =
            f.op("concat",
                 {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{spkcache, fifo, embs}}},
                 "frames");
        std::vector<double> weights(4 * D);
        for (std::int64_t k = 0; k < 4; ++k)
            for (std::int64_t j = 0; j < D; ++j) weights[k * D + j] = static_cast<double>(k + 1) / 512.0;
        auto w = f.constant("w", BundleWriter::tensor(DataType::fp32, {4, D}, weights));
        auto logits = f.op("linear", {{"x", all}, {"weight", w}}, "logits");
        preds = f.op("sigmoid", {{"x", logits}}, "speaker_preds_out");
    } else {
        const auto frames = static_cast<std::int64_t>(constantPredictions.size()) / 4;
        auto table = f.constant("table", BundleWriter::tensor(DataType::fp32, {1, frames, 4}, constantPredictions));
        preds = f.op("identity", {{"x", table}}, "speaker_preds_out");
    }
    auto lengths = f.op("floor_div", {{"x", chunkLengths}, {"y", BundleWriter::scalar(DataType::int32, 8)}},
                        "chunk_pre_encoder_lengths_out");
    f.output(preds);
    f.output(lengths);
    f.output(embs);
    for (const auto& [key, value] : metadata) writer.setUserMetadata(key, value);
    return writer.writeCompiled(bundle);
}

// The offline model's inputs, "mel" and "mel_length", and each band's 3072 frames averaged in groups of
// 8: 384 output frames of 128 values, [1, 384, 128].
inline coreml::BundleWriter::Var offlineFrameAverages(coreml::BundleWriter::Function& f) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    auto mel = f.input("mel", DataType::fp32, {1, 128, 3072});
    f.input("mel_length", DataType::int32, {1});
    auto grouped = f.op("reshape", {{"x", mel}, {"shape", BundleWriter::int32s({1, 128, 384, 8})}}, "grouped");
    auto averaged = f.op(
        "reduce_mean",
        {{"x", grouped}, {"axes", BundleWriter::int32s({3})}, {"keep_dims", BundleWriter::boolean(false)}}, "averaged");
    return f.op("transpose", {{"x", averaged}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "frames");
}

// An offline model of the frame averages above: speaker k at frame i is sigmoid((k + 1) / 128 x the sum
// of frame i's 128 averages).
inline std::filesystem::path writeOfflineBundle(const std::filesystem::path& bundle, bool package = false) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    auto frames = offlineFrameAverages(f);
    std::vector<double> weights(4 * 128);
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 128; ++j) weights[k * 128 + j] = static_cast<double>(k + 1) / 128.0;
    auto w = f.constant("w", BundleWriter::tensor(DataType::fp32, {4, 128}, weights));
    auto logits = f.op("linear", {{"x", frames}, {"weight", w}}, "logits");
    f.output(f.op("sigmoid", {{"x", logits}}, "speaker_preds"));
    return package ? writer.writePackage(bundle) : writer.writeCompiled(bundle);
}

}  // namespace sortformertest

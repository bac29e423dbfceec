#pragma once
// Models for the Sortformer diarizer tests and the benchmark.
//
// Both the scripted and the real (BundleWriter) models honour the model contracts. Their embedding of
// chunk frame i is the mean of mel frames 8i .. 8i + 7, band by band (128 values, repeated to 512).
// The band rule of their predictions: speaker 0 follows the low half of the bands (0 ..< 64, up to
// about 1.7 kHz), speaker 1 the high half, each sigmoid(2 x (the half's largest value + 10)), so a
// tone in that half (log-mel far above -10) gives a probability near 1 and silence (about -16.6)
// one near 0; speakers 2 and 3 stay near 0. The streaming predictions are packed: the valid speaker-
// cache frames, the valid FIFO frames, then every chunk frame.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerModels.hpp"
#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerModelTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sortformertest {

using Predictor = std::function<std::array<float, 4>(std::span<const float> embedding)>;

inline float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// The band rule above, on one 512-value embedding.
inline std::array<float, 4> bandRule(std::span<const float> e) {
    float low = e[0];
    float high = e[64];
    for (int j = 0; j < 64; ++j) low = std::max(low, e[static_cast<std::size_t>(j)]);
    for (int j = 64; j < 128; ++j) high = std::max(high, e[static_cast<std::size_t>(j)]);
    return {sigmoid(2.0f * (low + 10.0f)), sigmoid(2.0f * (high + 10.0f)), sigmoid(-20.0f), sigmoid(-20.0f)};
}

// Every call of a scripted streaming model: its length inputs.
struct ScriptedRun {
    std::int32_t chunkLength = 0;
    std::int32_t spkcacheLength = 0;
    std::int32_t fifoLength = 0;
};

struct ScriptedStreamingModel {
    std::shared_ptr<coreml::MLModel> model;
    std::shared_ptr<std::vector<ScriptedRun>> runs = std::make_shared<std::vector<ScriptedRun>>();
};

// A scripted streaming model whose outputs are a function of its inputs only: embeddings as above,
// chunk_pre_encoder_lengths_out = chunk_lengths / 8 (or `reportedLength` when given), predictions
// `predictor` of every packed row; `metadata` goes into its description.
inline ScriptedStreamingModel makeScriptedStreamingModel(const sonaric::SortformerConfig& config,
                                                         Predictor predictor = bandRule,
                                                         std::optional<std::int32_t> reportedLength = std::nullopt,
                                                         coreml::MLModelMetadata metadata = {}) {
    namespace ct = coreml::testing;
    using coreml::MLMultiArrayDataType;
    constexpr std::int64_t D = sonaric::SortformerConfig::preEncoderDims;
    const std::int64_t Tm = config.chunkMelFrames();
    const std::int64_t T = Tm / 8;
    const std::int64_t C = config.spkcacheLen;
    const std::int64_t F = config.fifoLen;
    ScriptedStreamingModel result;
    auto runs = result.runs;
    auto description =
        ct::describe({ct::arrayFeature("chunk", MLMultiArrayDataType::Float32, {1, Tm, 128}),
                      ct::arrayFeature("chunk_lengths", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("spkcache", MLMultiArrayDataType::Float32, {1, C, D}),
                      ct::arrayFeature("spkcache_lengths", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("fifo", MLMultiArrayDataType::Float32, {1, F, D}),
                      ct::arrayFeature("fifo_lengths", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("speaker_preds_out", MLMultiArrayDataType::Float32, {1, C + F + T, 4}),
                      ct::arrayFeature("chunk_pre_encoder_lengths_out", MLMultiArrayDataType::Int32, {1}),
                      ct::arrayFeature("chunk_pre_encoder_embs_out", MLMultiArrayDataType::Float32, {1, T, D})},
                     {}, std::move(metadata));
    result.model = ct::makeScriptedModel(std::move(description), [=](const ct::ScriptInputs& inputs, coreml::MLState*) {
        const auto chunk = ct::values(*inputs.multiArray("chunk"));
        const auto chunkLength = static_cast<std::int32_t>(ct::values(*inputs.multiArray("chunk_lengths"))[0]);
        const auto cache = ct::values(*inputs.multiArray("spkcache"));
        const auto cacheLength = static_cast<std::int32_t>(ct::values(*inputs.multiArray("spkcache_lengths"))[0]);
        const auto fifo = ct::values(*inputs.multiArray("fifo"));
        const auto fifoLength = static_cast<std::int32_t>(ct::values(*inputs.multiArray("fifo_lengths"))[0]);
        runs->push_back({chunkLength, cacheLength, fifoLength});
        std::vector<float> embeddings(static_cast<std::size_t>(T * D), 0.0f);
        for (std::int64_t i = 0; i < T; ++i) {
            for (std::int64_t b = 0; b < 128; ++b) {
                float sum = 0.0f;
                for (std::int64_t m = 0; m < 8; ++m) sum += chunk[static_cast<std::size_t>((8 * i + m) * 128 + b)];
                for (std::int64_t copy = 0; copy < 4; ++copy)
                    embeddings[static_cast<std::size_t>(i * D + copy * 128 + b)] = sum / 8.0f;
            }
        }
        std::vector<float> preds(static_cast<std::size_t>((C + F + T) * 4), 0.0f);
        std::int64_t row = 0;
        const auto emit = [&](const float* embedding) {
            const auto p = predictor(std::span<const float>(embedding, static_cast<std::size_t>(D)));
            std::copy(p.begin(), p.end(), preds.begin() + row * 4);
            ++row;
        };
        for (std::int64_t i = 0; i < std::min<std::int64_t>(cacheLength, C); ++i) emit(cache.data() + i * D);
        for (std::int64_t i = 0; i < std::min<std::int64_t>(fifoLength, F); ++i) emit(fifo.data() + i * D);
        for (std::int64_t i = 0; i < T; ++i) emit(embeddings.data() + i * D);
        return ct::ScriptOutputs{
            {"speaker_preds_out", ct::floatArray({1, C + F + T, 4}, preds)},
            {"chunk_pre_encoder_lengths_out", ct::int32Array({1}, {reportedLength.value_or(chunkLength / 8)})},
            {"chunk_pre_encoder_embs_out", ct::floatArray({1, T, D}, embeddings)}};
    });
    return result;
}

// A scripted offline model: "speaker_preds" [1, 384, 4] is `perWindow(call index, valid mel frames)`
// (384 x 4 values, frame-major).
inline std::shared_ptr<coreml::MLModel> makeScriptedOfflineModel(
    std::function<std::vector<float>(std::int64_t call, std::int64_t validMelFrames)> perWindow,
    std::shared_ptr<std::vector<std::int64_t>> lengths = nullptr) {
    namespace ct = coreml::testing;
    using coreml::MLMultiArrayDataType;
    auto calls = std::make_shared<std::int64_t>(0);
    return ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 128, 3072}),
                      ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("speaker_preds", MLMultiArrayDataType::Float32, {1, 384, 4})}),
        [=](const ct::ScriptInputs& inputs, coreml::MLState*) {
            const auto valid = static_cast<std::int64_t>(ct::values(*inputs.multiArray("mel_length"))[0]);
            if (lengths) lengths->push_back(valid);
            return ct::ScriptOutputs{{"speaker_preds", ct::floatArray({1, 384, 4}, perWindow((*calls)++, valid))}};
        });
}

namespace detail {

using coreml::BundleWriter;
using coreml::mil::DataType;

// Speaker probabilities of [1, rows, 128] band values by the band rule: [1, rows, 4].
inline BundleWriter::Var bandRuleOps(BundleWriter::Function& f, const BundleWriter::Var& bands, std::int64_t rows) {
    auto lowBands = f.op("slice_by_index",
                         {{"x", bands},
                          {"begin", BundleWriter::int32s({0, 0, 0})},
                          {"end", BundleWriter::int32s({1, static_cast<std::int32_t>(rows), 64})}},
                         "low_bands");
    auto highBands = f.op("slice_by_index",
                          {{"x", bands},
                           {"begin", BundleWriter::int32s({0, 0, 64})},
                           {"end", BundleWriter::int32s({1, static_cast<std::int32_t>(rows), 128})}},
                          "high_bands");
    const auto peak = [&](const BundleWriter::Var& x, const std::string& name) {
        return f.op("reduce_max",
                    {{"x", x}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}}, name);
    };
    auto low = peak(lowBands, "low");
    auto high = peak(highBands, "high");
    auto four = f.op(
        "concat", {{"axis", BundleWriter::scalar(DataType::int32, 2)}, {"values", std::vector{low, high, low, high}}},
        "four");
    auto scale = f.constant("scale", BundleWriter::tensor(DataType::fp32, {4}, {2.0, 2.0, 0.0, 0.0}));
    auto bias = f.constant("bias", BundleWriter::tensor(DataType::fp32, {4}, {20.0, 20.0, -20.0, -20.0}));
    auto scaled = f.op("mul", {{"x", four}, {"y", scale}}, "scaled");
    auto logits = f.op("add", {{"x", scaled}, {"y", bias}}, "logits");
    return f.op("sigmoid", {{"x", logits}}, "probabilities");
}

}  // namespace detail

// The real streaming bundle of the band rule for `config`'s geometry.
inline std::filesystem::path writeBandStreamingBundle(const sonaric::SortformerConfig& config,
                                                      const std::filesystem::path& bundle) {
    using detail::BundleWriter;
    using detail::DataType;
    constexpr std::int64_t D = sonaric::SortformerConfig::preEncoderDims;
    const auto T = static_cast<std::int32_t>(config.chunkMelFrames() / 8);
    const auto C = static_cast<std::int32_t>(config.spkcacheLen);
    const auto F = static_cast<std::int32_t>(config.fifoLen);
    const std::int32_t rows = C + F + T;
    BundleWriter writer;
    auto& f = writer.function();
    auto chunk = f.input("chunk", DataType::fp32, {1, config.chunkMelFrames(), 128});
    auto chunkLengths = f.input("chunk_lengths", DataType::int32, {1});
    auto spkcache = f.input("spkcache", DataType::fp32, {1, C, D});
    auto spkcacheLengths = f.input("spkcache_lengths", DataType::int32, {1});
    auto fifo = f.input("fifo", DataType::fp32, {1, F, D});
    auto fifoLengths = f.input("fifo_lengths", DataType::int32, {1});

    auto grouped = f.op("reshape", {{"x", chunk}, {"shape", BundleWriter::int32s({1, T, 8, 128})}}, "grouped");
    auto means = f.op(
        "reduce_mean",
        {{"x", grouped}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(false)}}, "means");
    auto embs =
        f.op("concat",
             {{"axis", BundleWriter::scalar(DataType::int32, 2)}, {"values", std::vector{means, means, means, means}}},
             "chunk_pre_encoder_embs_out");
    auto all = f.op("concat",
                    {{"axis", BundleWriter::scalar(DataType::int32, 1)}, {"values", std::vector{spkcache, fifo, embs}}},
                    "frames");
    auto probabilities = detail::bandRuleOps(f, all, rows);

    // Packing: output row r reads cache row r below the cache length, then FIFO row r - sl, then chunk
    // row r - sl - fl; rows past the packed ones repeat the last row.
    std::vector<std::int32_t> indices(static_cast<std::size_t>(rows));
    std::iota(indices.begin(), indices.end(), 0);
    auto r = f.constant("row_numbers", BundleWriter::int32s(indices));
    auto bothLengths = f.op("add", {{"x", spkcacheLengths}, {"y", fifoLengths}}, "both_lengths");
    auto inCache = f.op("less", {{"x", r}, {"y", spkcacheLengths}}, "in_cache");
    auto inFifo = f.op("less", {{"x", r}, {"y", bothLengths}}, "in_fifo");
    auto fifoRow = f.op("add",
                        {{"x", f.op("sub", {{"x", r}, {"y", spkcacheLengths}}, "past_cache")},
                         {"y", BundleWriter::scalar(DataType::int32, C)}},
                        "fifo_row");
    auto chunkRow = f.op("add",
                         {{"x", f.op("sub", {{"x", r}, {"y", bothLengths}}, "past_fifo")},
                          {"y", BundleWriter::scalar(DataType::int32, C + F)}},
                         "chunk_row");
    auto notCache = f.op("select", {{"cond", inFifo}, {"a", fifoRow}, {"b", chunkRow}}, "not_cache");
    auto source = f.op("select", {{"cond", inCache}, {"a", r}, {"b", notCache}}, "source_unclamped");
    auto clamped = f.op("minimum", {{"x", source}, {"y", BundleWriter::scalar(DataType::int32, rows - 1)}}, "source");
    auto preds =
        f.op("gather", {{"x", probabilities}, {"indices", clamped}, {"axis", BundleWriter::scalar(DataType::int32, 1)}},
             "speaker_preds_out");
    auto lengths = f.op("floor_div", {{"x", chunkLengths}, {"y", BundleWriter::scalar(DataType::int32, 8)}},
                        "chunk_pre_encoder_lengths_out");
    f.output(preds);
    f.output(lengths);
    f.output(embs);
    return writer.writeCompiled(bundle);
}

// The real offline bundle of the band rule: each band's 3072 frames averaged in groups of 8 give the
// 384 output frames.
inline std::filesystem::path writeBandOfflineBundle(const std::filesystem::path& bundle) {
    using detail::BundleWriter;
    using detail::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    auto frames = offlineFrameAverages(f);
    auto probabilities = detail::bandRuleOps(f, frames, 384);
    f.output(f.op("identity", {{"x", probabilities}}, "speaker_preds"));
    return writer.writeCompiled(bundle);
}

}  // namespace sortformertest

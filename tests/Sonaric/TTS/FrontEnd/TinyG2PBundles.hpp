#pragma once
// Tiny real grapheme-to-phoneme networks for tests and benchmarks, written with the CoreML
// stand-in's BundleWriter and run by its executor. The decoders are transition tables: the scores
// for the next id are a one-hot row chosen by the last id of the decoder input (gathered from a
// constant table), so a table of (id -> next id) pairs yields a known greedy sequence. Ids without a
// transition lead to `fallback` (the end id).

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"

namespace tiny_g2p {

using Transitions = std::vector<std::pair<int, int>>;

inline coreml::mil::Value transitionTable(const Transitions& transitions, int vocabulary, int fallback) {
    std::vector<double> table(std::size_t(vocabulary) * std::size_t(vocabulary), 0.0);
    std::vector<int> next(std::size_t(vocabulary), fallback);
    for (const auto& [from, to] : transitions) next[std::size_t(from)] = to;
    for (int row = 0; row < vocabulary; ++row) table[std::size_t(row) * vocabulary + std::size_t(next[row])] = 1.0;
    return coreml::BundleWriter::tensor(coreml::mil::DataType::fp32, {vocabulary, vocabulary}, table);
}

// "logits" [1, n, V]: the table row of each decoder input id.
inline void addTableDecoder(coreml::BundleWriter::Function& f, const coreml::BundleWriter::Var& ids,
                            const Transitions& transitions, int vocabulary, int fallback) {
    using coreml::BundleWriter;
    auto table = f.constant("table", transitionTable(transitions, vocabulary, fallback));
    f.output(f.op("gather",
                  {{"x", table}, {"indices", ids}, {"axis", BundleWriter::scalar(coreml::mil::DataType::int32, 0)}},
                  "logits", coreml::mil::DataType::fp32, {1, -1, vocabulary}));
}

inline const std::vector<coreml::MLSizeRange> kRow = {{1, 1}, {1, 512}};

// G2PEncoder.mlmodelc and G2PDecoder.mlmodelc in `directory` (English: bos 1, eos 2).
inline void writeEnglishG2P(const std::filesystem::path& directory, const Transitions& transitions, int vocabulary) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto ids = f.input("input_ids", DataType::int32, {1, -1});
        auto values =
            f.op("cast", {{"x", ids}, {"dtype", BundleWriter::string("fp32")}}, "values", DataType::fp32, {1, -1});
        f.output(f.op("expand_dims", {{"x", values}, {"axes", BundleWriter::int32s({2})}}, "encoder_hidden_states",
                      DataType::fp32, {1, -1, 1}));
        writer.setShapeRange("input_ids", kRow);
        writer.writeCompiled(directory / "G2PEncoder.mlmodelc");
    }
    BundleWriter writer;
    auto& f = writer.function();
    auto ids = f.input("decoder_input_ids", DataType::int32, {1, -1});
    f.input("encoder_hidden_states", DataType::fp32, {1, -1, 1});
    f.input("position_ids", DataType::int32, {1, -1});
    f.input("causal_mask", DataType::fp32, {1, -1, -1});
    addTableDecoder(f, ids, transitions, vocabulary, 2);
    writer.setShapeRange("decoder_input_ids", kRow);
    writer.setShapeRange("encoder_hidden_states", {{1, 1}, {1, 512}, {1, 1}});
    writer.setShapeRange("position_ids", kRow);
    writer.setShapeRange("causal_mask", {{1, 1}, {1, 512}, {1, 512}});
    writer.writeCompiled(directory / "G2PDecoder.mlmodelc");
}

// MultilingualG2PEncoder.mlmodelc and MultilingualG2PDecoder.mlmodelc in `directory` (end id 1).
inline void writeMultilingualG2P(const std::filesystem::path& directory, const Transitions& transitions,
                                 int vocabulary) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto ids = f.input("input_ids", DataType::int32, {1, -1});
        auto mask = f.input("attention_mask", DataType::int32, {1, -1});
        auto masked = f.op("mul", {{"x", ids}, {"y", mask}}, "masked", DataType::int32, {1, -1});
        auto values =
            f.op("cast", {{"x", masked}, {"dtype", BundleWriter::string("fp32")}}, "values", DataType::fp32, {1, -1});
        f.output(f.op("expand_dims", {{"x", values}, {"axes", BundleWriter::int32s({2})}}, "last_hidden_state",
                      DataType::fp32, {1, -1, 1}));
        writer.setShapeRange("input_ids", kRow);
        writer.setShapeRange("attention_mask", kRow);
        writer.writeCompiled(directory / "MultilingualG2PEncoder.mlmodelc");
    }
    BundleWriter writer;
    auto& f = writer.function();
    auto ids = f.input("decoder_input_ids", DataType::int32, {1, -1});
    f.input("encoder_hidden_states", DataType::fp32, {1, -1, 1});
    f.input("encoder_attention_mask", DataType::int32, {1, -1});
    addTableDecoder(f, ids, transitions, vocabulary, 1);
    writer.setShapeRange("decoder_input_ids", kRow);
    writer.setShapeRange("encoder_hidden_states", {{1, 1}, {1, 512}, {1, 1}});
    writer.setShapeRange("encoder_attention_mask", kRow);
    writer.writeCompiled(directory / "MultilingualG2PDecoder.mlmodelc");
}

}  // namespace tiny_g2p

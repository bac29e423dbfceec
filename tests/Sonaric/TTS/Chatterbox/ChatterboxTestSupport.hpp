#pragma once
// Shared by the Chatterbox tests: files written on the spot and the message of an expected
// ChatterboxError.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/FrontEnd/ChatterboxError.hpp"
#include "tests/Support/Safetensors/SafetensorsWriter.hpp"

namespace chatterboxtest {

inline void writeText(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The error a call throws: "no error" when it returns, "<other>: what()" for another type.
template <class F>
sonaric::ChatterboxError chatterboxErrorOf(F&& call) {
    try {
        call();
    } catch (const sonaric::ChatterboxError& error) {
        return error;
    } catch (const std::exception& error) {
        return sonaric::ChatterboxError::processingFailed(std::string("<other>: ") + error.what());
    }
    return sonaric::ChatterboxError::processingFailed("no error");
}

// The message of the malformedAsset a call throws (with a marker for anything else).
template <class F>
std::string malformedMessage(F&& call) {
    const auto error = chatterboxErrorOf(call);
    if (error.errorCase() != sonaric::ChatterboxError::Case::malformedAsset) return "not malformed: " + error.message();
    return error.message();
}

// Half-precision bytes of the values.
inline std::string halfBytes(const std::vector<float>& values) {
    std::vector<std::uint16_t> halves(values.size());
    coreml::convertFloatToHalf(values.data(), halves.data(), values.size());
    return sonaric::testing::rawBytes(halves);
}

// A tensor of rows × cols values (i % 7 - 3, exact in half precision) stored as F16 or F32.
inline sonaric::testing::SafetensorsEntry tableEntry(const std::string& name, std::vector<std::int64_t> shape,
                                                     std::int64_t count, bool half = true) {
    // One period of the pattern, then doubled: full-size tables are written at copying speed.
    const std::vector<float> period{-3, -2, -1, 0, 1, 2, 3};
    const std::string unit = half ? halfBytes(period) : sonaric::testing::rawBytes(period);
    const std::size_t size = static_cast<std::size_t>(count) * (half ? 2 : 4);
    std::string bytes = unit;
    while (bytes.size() < size) bytes += bytes;
    bytes.resize(size);
    return {name, half ? "F16" : "F32", std::move(shape), std::move(bytes)};
}

// A model that scales its [1, 4] input "x" by `factor` into "y": loaded from a model set's file
// names, each shows which file it came from.
inline void writeScaler(coreml::BundleWriter& writer, double factor) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    auto& main = writer.function();
    auto x = main.input("x", DataType::fp32, {1, 4});
    main.output(
        main.op("mul", {{"x", x}, {"y", main.constant("factor", BundleWriter::scalar(DataType::fp32, factor))}}, "y"));
}

// The factor of a scaler model.
inline float scaleOf(const coreml::MLModel& model) {
    auto x =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 4}, coreml::MLMultiArrayDataType::Float32);
    std::fill_n(static_cast<float*>(x->dataPointer()), 4, 1.0f);
    const std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs{{"x", x}};
    return model.prediction(coreml::MLDictionaryFeatureProvider(inputs))->multiArray("y")->floatValues().at(0);
}

// A voice: `condRows` × `width` conditioning, `frames` × 80 prompt features, `tokens` prompt tokens
// and an embedding of `embedding` values.
inline std::string voiceFile(std::int64_t width, std::int64_t frames, std::int64_t tokens, std::int64_t embedding = 192,
                             std::int64_t condRows = 34) {
    std::vector<std::int32_t> promptTokens(static_cast<std::size_t>(tokens));
    for (std::size_t i = 0; i < promptTokens.size(); ++i) promptTokens[i] = static_cast<std::int32_t>(i);
    return sonaric::testing::safetensorsFile({
        tableEntry("t3_cond_emb", {1, condRows, width}, condRows * width, false),
        tableEntry("prompt_feat", {1, frames, 80}, frames * 80),
        {"prompt_token", "I32", {1, tokens}, sonaric::testing::rawBytes(promptTokens)},
        tableEntry("embedding", {1, embedding}, embedding, false),
    });
}

}  // namespace chatterboxtest

#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace chatterboxtest {

// A large F16 file of tableEntry's pattern, streamed to disk without building it in memory: each
// tensor is shape and element count.
struct PatternTensor {
    std::string name;
    std::vector<std::int64_t> shape;
    std::int64_t count;
};

inline void writePatternTables(const std::filesystem::path& path, const std::vector<PatternTensor>& tensors) {
    std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
    std::int64_t offset = 0;
    for (const auto& tensor : tensors) {
        header += "," + sonaric::testing::safetensorsEntryText(tensor.name, "F16", tensor.shape, offset,
                                                               offset + 2 * tensor.count);
        offset += 2 * tensor.count;
    }
    header += "}";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << sonaric::testing::safetensorsFile(header, "");
    // Whole periods of the seven-value pattern per chunk, so every chunk starts at element 0 of it.
    const std::string unit = tableEntry("unit", {7}, 7).bytes;
    std::string chunk;
    for (int i = 0; i < 65536; ++i) chunk += unit;
    for (const auto& tensor : tensors) {
        std::int64_t left = 2 * tensor.count;
        while (left > 0) {
            const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size()));
            out.write(chunk.data(), n);
            left -= n;
        }
    }
}

// The multilingual tables at their least passing size (2454, 8194, 256 and 1024 rows of 1024), as
// F16: written once per test program and kept until it ends.
inline const std::filesystem::path& fullSizeMultilingualTables() {
    static sonaric::testing::TemporaryDirectory folder;
    static const std::filesystem::path path = [] {
        const auto file = folder / "tables.safetensors";
        writePatternTables(file, {{"text_emb", {2454, 1024}, 2454 * 1024},
                                  {"speech_emb", {1, 8194, 1024}, 8194 * 1024},
                                  {"text_pos_emb", {256, 1024}, 256 * 1024},
                                  {"speech_pos_emb", {1024, 1024}, 1024 * 1024}});
        return file;
    }();
    return path;
}

}  // namespace chatterboxtest

namespace chatterboxtest {

// The Tindel tables at their least passing size (50276 and 6563 rows of 768), as F16: written once
// per test program and kept until it ends. Only tests that must pass the table check use them.
inline const std::filesystem::path& fullSizeTindelTables() {
    static sonaric::testing::TemporaryDirectory folder;
    static const std::filesystem::path path = [] {
        const auto file = folder / "tables.safetensors";
        writePatternTables(file, {{"text_emb", {50276, 768}, 50276 * 768}, {"speech_emb", {6563, 768}, 6563 * 768}});
        return file;
    }();
    return path;
}

}  // namespace chatterboxtest

/*
 * Builds small compiled Core ML bundles with BundleWriter for a LuxTTS repository on disk.
 * bundles() pairs each path of one variant with its build function, and writeRepository() runs
 * each function into a fresh writer and writes the compiled bundle under the folder, then adds
 * tokens.txt and config.json. The graphs do fixed arithmetic, so an executor test can predict
 * their outputs.
 */
#pragma once
// Tiny real LuxTTS bundles for the executor: a text encoder whose embedding row holds id / 100 in
// every column, a decoder whose velocity pulls the features toward the text condition, and vocoders
// that flatten the mel into 100 x B samples scaled by 0.01.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"

namespace luxtts_test_bundles {

using coreml::BundleWriter;
using coreml::mil::DataType;

inline void buildTextEncoder(BundleWriter& writer) {
    auto& f = writer.function();
    auto tokens = f.input("tokens", DataType::int32, {1, 256});
    auto mask = f.input("padding_mask", DataType::fp32, {1, 256});
    // Ids arrive as int32 and are cast to fp32 before being scaled by 0.01.
    auto idsF = f.op("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", tokens}}, "ids_f");
    auto scaled = f.op("mul", {{"x", idsF}, {"y", BundleWriter::scalar(DataType::fp32, 0.01)}}, "scaled");
    // The mask times zero is added to the ids, so padding_mask feeds the graph without changing
    // any value.
    auto noMask = f.op("mul", {{"x", mask}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "no_mask");
    auto sum = f.op("add", {{"x", scaled}, {"y", noMask}}, "sum");
    // Reshaping to [1, 256, 1] and multiplying by ones of shape [1, 1, 100] broadcasts each
    // token's value across 100 columns, giving [1, 256, 100].
    auto column = f.op("reshape", {{"x", sum}, {"shape", BundleWriter::int32s({1, 256, 1})}}, "column");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 1, 100}, std::vector<double>(100, 1.0)),
                           BundleWriter::Storage::weightFile);
    f.output(f.op("mul", {{"x", column}, {"y", ones}}, "token_embeds"));
}

inline void buildDecoder(BundleWriter& writer) {
    auto& f = writer.function();
    auto t = f.input("t", DataType::fp32, {1});
    auto x = f.input("x", DataType::fp32, {1, 1024, 100});
    auto text = f.input("text_condition", DataType::fp32, {1, 1024, 100});
    auto speech = f.input("speech_condition", DataType::fp32, {1, 1024, 100});
    auto guidance = f.input("guidance_scale", DataType::fp32, {1});
    auto mask = f.input("padding_mask", DataType::fp32, {1, 1024});
    (void)t, (void)speech, (void)guidance, (void)mask;
    // v = text_condition − x, so a step x + dt·v moves x toward the text condition.
    auto diff = f.op("sub", {{"x", text}, {"y", x}}, "diff");
    f.output(f.op("mul", {{"x", diff}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "v"));
}

inline void buildVocoder(BundleWriter& writer, std::int64_t bucket) {
    auto& f = writer.function();
    auto mel = f.input("mel", DataType::fp32, {1, 100, bucket});
    // A row-major reshape of [1, 100, B] lays the mel out band by band, so output b × B + j is
    // band b, frame j, before the 0.01 scale.
    auto flat = f.op(
        "reshape", {{"x", mel}, {"shape", BundleWriter::int32s({1, static_cast<std::int32_t>(100 * bucket)})}}, "flat");
    f.output(f.op("mul", {{"x", flat}, {"y", BundleWriter::scalar(DataType::fp32, 0.01)}}, "audio"));
}

// Relative path in the repository -> writer.
struct BundleSpec {
    std::string path;
    void (*build)(BundleWriter&);
};

// Fixed-bucket wrappers are needed because BundleSpec holds a plain function pointer, which cannot
// carry the bucket.
inline void buildVocoder282(BundleWriter& writer) {
    buildVocoder(writer, 282);
}
inline void buildVocoder555(BundleWriter& writer) {
    buildVocoder(writer, 555);
}

inline std::vector<BundleSpec> bundles(const std::string& variant) {
    return {{variant + "/TextEncoder.mlmodelc", buildTextEncoder},
            {variant + "/FmDecoder.mlmodelc", buildDecoder},
            {"vocoder/Vocoder282.mlmodelc", buildVocoder282},
            {"vocoder/Vocoder555.mlmodelc", buildVocoder555}};
}

// Writes the repository of one variant (bundles, "tokens.txt", "config.json") into `folder`.
inline void writeRepository(const std::filesystem::path& folder, const std::string& variant,
                            const std::string& tokensText) {
    // Each bundle gets a new writer, and its parent directory is created first so that nested
    // paths such as vocoder/ exist before writeCompiled.
    for (const auto& spec : bundles(variant)) {
        BundleWriter writer;
        spec.build(writer);
        std::filesystem::create_directories((folder / spec.path).parent_path());
        writer.writeCompiled(folder / spec.path);
    }
    std::filesystem::create_directories(folder);
    // Binary mode writes the text byte for byte, with no newline translation.
    auto write = [&](const char* name, const std::string& text) {
        FILE* file = std::fopen((folder / name).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    };
    write("tokens.txt", tokensText);
    write("config.json", "{}");
}

}  // namespace luxtts_test_bundles

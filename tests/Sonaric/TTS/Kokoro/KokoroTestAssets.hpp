#pragma once
// Fixtures of the Kokoro engine tests: tiny real stage bundles with the chain's feature names, a
// vocabulary and voice packs, and a fake-hub repository or local cache folder holding them.
//
// The seven tiny stages compute, for ids x (Int32 [1, 4]) and speed s:
//   albert     bert_dur = x·mask + w            (w = 0.5, 0.25, 0, 1; kept in the weight file)
//   postAlbert duration = bert_dur·0 + 2s, d = bert_dur·1, t_en = bert_dur + 1
//   alignment  en = d + t_en, asr = pred_dur as floats
//   prosody    F0 = 2·en, N = en − 1
//   noise      x_source_0 = F0/2, x_source_1 = F0 + 1
//   vocoder    x_pre = asr + F0 + N_pred + x_source_0 + x_source_1
//   tail       audio = x_pre / 2
// so that ids (0, 5, 7, 0) at speed 1 give durations 2, 2, 2, 2 and audio (7, 35.5, 46, 10), every
// value exact in half precision.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace kokorotest {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

inline constexpr std::int64_t chainTokens = 4;
inline const std::vector<std::int32_t> chainIds{0, 5, 7, 0};
inline const std::vector<float> chainAudio{7.0f, 35.5f, 46.0f, 10.0f};

// The stage's tiny program. Without `flexible` the program lacks the flexible-shape attribute (a
// legacy bundle); `scale` changes the tail's factor so replacements can be told apart. `tokens` is
// the id count every row has; anyLength takes any count up to 512 (albert then adds 0.5 to every id
// instead of the four weights), so that any text of the lexicon's words runs through the chain.
inline constexpr std::int64_t anyLength = -1;
inline void buildStage(BundleWriter& writer, sonaric::KokoroAneStage stage, bool flexible = true, double scale = 0.5,
                       std::int64_t tokens = chainTokens) {
    using sonaric::KokoroAneStage;
    auto& f = writer.function();
    const std::vector<std::int64_t> row{1, tokens};
    std::vector<std::string> rowInputs;
    const auto in = [&](const std::string& name, DataType type, const std::vector<std::int64_t>& shape) {
        if (shape == row) rowInputs.push_back(name);
        return f.input(name, type, shape);
    };
    const auto half = [](double v) { return BundleWriter::scalar(DataType::fp16, v); };
    const auto single = [](double v) { return BundleWriter::scalar(DataType::fp32, v); };
    // A row-shaped result: its type given where the row's length is not fixed (nothing to infer from).
    const auto rowOp = [&](const std::string& type, const BundleWriter::Args& args, const std::string& output,
                           DataType dataType) {
        return tokens == anyLength ? f.op(type, args, output, dataType, row) : f.op(type, args, output);
    };
    switch (stage) {
        case KokoroAneStage::albert: {
            auto ids = in("input_ids", DataType::int32, row);
            auto mask = in("attention_mask", DataType::int32, row);
            auto w = tokens == anyLength ? f.constant("w", BundleWriter::tensor(DataType::fp32, {1, 1}, {0.5}),
                                                      BundleWriter::Storage::weightFile)
                                         : f.constant("w", BundleWriter::tensor(DataType::fp32, row, {0.5, 0.25, 0, 1}),
                                                      BundleWriter::Storage::weightFile);
            auto idsF = rowOp("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", ids}}, "ids_f", DataType::fp32);
            auto maskF =
                rowOp("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", mask}}, "mask_f", DataType::fp32);
            auto masked = rowOp("mul", {{"x", idsF}, {"y", maskF}}, "masked", DataType::fp32);
            f.output(rowOp("add", {{"x", masked}, {"y", w}}, "bert_dur", DataType::fp32));
            break;
        }
        case KokoroAneStage::postAlbert: {
            auto bert = in("bert_dur", DataType::fp16, row);
            in("input_ids", DataType::int32, row);
            in("style_s", DataType::fp16, {1, 128});
            auto speed = in("speed", DataType::fp16, {1});
            in("attention_mask", DataType::int32, row);
            auto zero = rowOp("mul", {{"x", bert}, {"y", half(0)}}, "zero", DataType::fp16);
            auto twice = f.op("mul", {{"x", speed}, {"y", half(2)}}, "twice");
            f.output(rowOp("add", {{"x", zero}, {"y", twice}}, "duration", DataType::fp16));
            f.output(rowOp("mul", {{"x", bert}, {"y", half(1)}}, "d", DataType::fp16));
            f.output(rowOp("add", {{"x", bert}, {"y", half(1)}}, "t_en", DataType::fp16));
            break;
        }
        case KokoroAneStage::alignment: {
            auto dur = in("pred_dur", DataType::int32, row);
            auto d = in("d", DataType::fp16, row);
            auto tEn = in("t_en", DataType::fp16, row);
            f.output(rowOp("add", {{"x", d}, {"y", tEn}}, "en", DataType::fp16));
            f.output(rowOp("cast", {{"dtype", BundleWriter::string("fp16")}, {"x", dur}}, "asr", DataType::fp16));
            break;
        }
        case KokoroAneStage::prosody: {
            auto en = in("en", DataType::fp16, row);
            in("style_s", DataType::fp16, {1, 128});
            f.output(rowOp("mul", {{"x", en}, {"y", half(2)}}, "F0", DataType::fp16));
            f.output(rowOp("sub", {{"x", en}, {"y", half(1)}}, "N", DataType::fp16));
            break;
        }
        case KokoroAneStage::noise: {
            auto f0 = in("F0_curve", DataType::fp32, row);
            in("style_timbre", DataType::fp32, {1, 128});
            f.output(rowOp("mul", {{"x", f0}, {"y", single(0.5)}}, "x_source_0", DataType::fp32));
            f.output(rowOp("add", {{"x", f0}, {"y", single(1)}}, "x_source_1", DataType::fp32));
            break;
        }
        case KokoroAneStage::vocoder: {
            auto asr = in("asr", DataType::fp16, row);
            auto f0 = in("F0_curve", DataType::fp16, row);
            auto n = in("N_pred", DataType::fp16, row);
            auto xs0 = in("x_source_0", DataType::fp16, row);
            auto xs1 = in("x_source_1", DataType::fp16, row);
            in("style_timbre", DataType::fp16, {1, 128});
            auto a = rowOp("add", {{"x", asr}, {"y", f0}}, "a", DataType::fp16);
            auto b = rowOp("add", {{"x", a}, {"y", n}}, "b", DataType::fp16);
            auto c = rowOp("add", {{"x", b}, {"y", xs0}}, "c", DataType::fp16);
            f.output(rowOp("add", {{"x", c}, {"y", xs1}}, "x_pre", DataType::fp16));
            break;
        }
        case KokoroAneStage::tail: {
            auto x = in("x_pre", DataType::fp32, row);
            f.output(rowOp("mul", {{"x", x}, {"y", single(scale)}}, "audio", DataType::fp32));
            break;
        }
    }
    // Every bundle has a weight file, as real ones do (the downloaders' completeness checks look for it).
    f.constant("unused_weights", BundleWriter::tensor(DataType::fp32, {2}, {1, 2}), BundleWriter::Storage::weightFile);
    if (flexible) f.setAttribute("FlexibleShapeInformation", BundleWriter::string("DefaultShapes"));
    writer.setWritesAnalytics(true);
    if (tokens == anyLength) {
        for (const auto& input : rowInputs) writer.setShapeRange(input, {{1, 1}, {1, 512}});
    }
}

inline fs::path writeStageBundle(sonaric::KokoroAneStage stage, const fs::path& bundle, bool flexible = true,
                                 double scale = 0.5) {
    BundleWriter writer;
    buildStage(writer, stage, flexible, scale);
    return writer.writeCompiled(bundle);
}

inline std::string vocabJSON() {
    return R"({"a": 5, "b": 7, "\u0259": 9, ".": 4})";
}

// 510 rows of 256 values; value i of the storage is `seed` + i / 1024 (exact in float32).
inline std::vector<float> voiceValues(float seed) {
    std::vector<float> values(510 * 256);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = seed + static_cast<float>(i) / 1024.0f;
    return values;
}
inline std::string voiceBinary(float seed) {
    const auto values = voiceValues(seed);
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}
inline std::string voiceJSON(float seed) {
    const auto values = voiceValues(seed);
    std::string json = "{";
    for (int row = 0; row < 510; ++row) {
        json += (row ? ",\"" : "\"") + std::to_string(row + 1) + "\":[";
        for (int col = 0; col < 256; ++col) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(values[row * 256 + col]));
            json += (col ? "," : "") + std::string(buffer);
        }
        json += "]";
    }
    return json + "}";
}

// The seven bundles of a variant's folder in a hub repository ("ANE/", "ANE-zh/", "ANE-ja/").
inline void publishStages(fakehub::HubRepository& repo, const std::string& folder, const fs::path& staging,
                          bool flexible = true, double scale = 0.5, std::int64_t tokens = chainTokens) {
    for (auto stage : sonaric::kokoroAneStageAllCases) {
        BundleWriter writer;
        buildStage(writer, stage, flexible, scale, tokens);
        fakehub::publishBundle(repo, folder + "/" + std::string(sonaric::bundleName(stage)), writer, staging);
    }
}

// The English folder of "Kestrow/kokoro-82m-coreml": stages, vocabulary and the default voice.
inline fakehub::HubRepository englishRepository(const fs::path& staging, bool flexible = true, double scale = 0.5) {
    fakehub::HubRepository repo("Kestrow/kokoro-82m-coreml");
    publishStages(repo, "ANE", staging, flexible, scale);
    repo.addFile("ANE/vocab.json", vocabJSON(), false);
    repo.addFile("ANE/af_heart.bin", voiceBinary(1.0f));
    return repo;
}

inline void writeText(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A local repository folder whose required files all exist. Bundles are stand-ins (a program file
// with or without the marker) unless `real`.
inline void fillLocalFolder(const fs::path& folder, const sonaric::ModelNames::FileNameSet& required,
                            bool flexible = true, bool real = false) {
    for (const auto& name : required) {
        const fs::path path = folder / name;
        if (name.ends_with(".mlmodelc")) {
            if (real) {
                for (auto stage : sonaric::kokoroAneStageAllCases)
                    if (sonaric::bundleName(stage) == name) writeStageBundle(stage, path, flexible);
                if (fs::exists(path)) continue;
            }
            writeText(path / "model.mil", flexible
                                              ? "program(1.3)\nfunc main<ios18>() [FlexibleShapeInformation = x] {}\n"
                                              : "program(1.3)\nfunc main<ios18>() {}\n");
        } else if (name.ends_with(".bin")) {
            writeText(path, voiceBinary(1.0f));
        } else {
            writeText(path, vocabJSON());
        }
    }
}

}  // namespace kokorotest

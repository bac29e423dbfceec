#pragma once
// A pinned v3 asset set for the fake hub, and the tiny real models behind it.
//
// The repository "Kestrow/kokoro-82m-coreml" is published at two revisions: the v3 revision holds
// the language manifest and the v3 files below "ANE-v3" (or "ANE-v3/zh"), the base revision holds
// the seven base stage bundles below the base directory ("ANE" or "ANE-zh"), the English vocabulary
// (padded to its pinned 1,416 bytes), the default voices and an English voice as JSON. The pins
// returned with it fix exactly this set.
//
// The models take 4 token ids. With ids (0, 5, 7, 0) and speed s every token lasts 2s frames:
//   Albert(_b)  bert_dur[1, b, 768] = id·mask on every channel
//   PostAlbert  duration = 2·speed, d = mean of bert_dur (the id), t_en = d + 1
//   Alignment   en = d + t_en, asr = pred_dur
//   Prosody     F0 = 20·en and N = en − 1, each tiled to 16 values (two per frame at speed 1)
//   Decoder_B   features[1, 1, 2B] = F0_curve + N_pred
//   Generator   audio = tile(features·0.001, 300) + mean(har)  (600 samples per frame at speed 1)
//   Noise       x_source_0 = F0/2, x_source_1 = F0 + 1
//   Vocoder     x_pre = (F0 + N + x_source_0 + x_source_1)·0.001
//   Tail        audio = tile(x_pre·0.5, 7800)  (600 samples per frame at speed 26: 208 frames)
// So speed 1 takes the decoder bucket 120 (8 frames) and speed 26 the legacy path (208 frames).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Crypto/SHA256.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace kokorov3test {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

inline const std::string repoId = "Kestrow/kokoro-82m-coreml";
inline const std::string v3Revision = "1111111111111111111111111111111111111111";
inline const std::string baseRevision = "2222222222222222222222222222222222222222";
inline const std::vector<std::string> baseModels{"KokoroAlbert",  "KokoroPostAlbert", "KokoroAlignment",
                                                 "KokoroProsody", "KokoroNoise_v2",   "KokoroVocoder",
                                                 "KokoroTail"};
inline constexpr std::int64_t tokens = 4;
inline constexpr float fastSpeed = 1.0f;     // 8 frames: decoder bucket 120
inline constexpr float legacySpeed = 26.0f;  // 208 frames: beyond the largest bucket

inline std::string sha256(const std::string& bytes) {
    return platform::SHA256::hash(bytes).hexString();
}

// The English vocabulary, padded with spaces to its pinned size.
inline std::string englishVocab() {
    std::string json = kokorotest::vocabJSON();
    json.append(1416 - json.size(), ' ');
    return json;
}

// 9 weights, a bias and a 20-point DFT basis with a Hann window.
inline std::string nativeSourceJSON() {
    nlohmann::json weights = nlohmann::json::array(), real = nlohmann::json::array(), imag = nlohmann::json::array();
    for (int k = 0; k < 9; ++k) weights.push_back(0.5 / (k + 1));
    for (int b = 0; b < 11; ++b)
        for (int r = 0; r < 20; ++r) {
            const double window = 0.5 - 0.5 * std::cos(2 * M_PI * r / 20);
            real.push_back(window * std::cos(2 * M_PI * b * r / 20));
            imag.push_back(-window * std::sin(2 * M_PI * b * r / 20));
        }
    return nlohmann::json{
        {"linear_weights", weights}, {"linear_bias", 0.01}, {"real_basis", real}, {"imag_basis", imag}}
        .dump();
}

inline coreml::mil::Value half(double v) {
    return BundleWriter::scalar(DataType::fp16, v);
}
inline coreml::mil::Value single(double v) {
    return BundleWriter::scalar(DataType::fp32, v);
}

// Every bundle carries a weight file, as the published ones do.
inline void addWeights(BundleWriter::Function& f) {
    f.constant("unused_weights", BundleWriter::tensor(DataType::fp32, {2}, {1, 2}), BundleWriter::Storage::weightFile);
}

inline void buildAlbert(BundleWriter& writer, std::int64_t width) {
    auto& f = writer.function();
    auto ids = f.input("input_ids", DataType::int32, {1, width});
    auto mask = f.input("attention_mask", DataType::int32, {1, width});
    auto idsH = f.op("cast", {{"x", ids}, {"dtype", BundleWriter::string("fp16")}}, "ids_h");
    auto maskH = f.op("cast", {{"x", mask}, {"dtype", BundleWriter::string("fp16")}}, "mask_h");
    auto masked = f.op("mul", {{"x", idsH}, {"y", maskH}}, "masked");
    auto column = f.op("expand_dims", {{"x", masked}, {"axes", BundleWriter::int32s({-1})}}, "column");
    f.output(f.op("tile", {{"x", column}, {"reps", BundleWriter::int32s({1, 1, 768})}}, "bert_dur"));
    addWeights(f);
}

inline void buildBase(BundleWriter& writer, const std::string& model) {
    auto& f = writer.function();
    const std::vector<std::int64_t> row{1, tokens}, curve{1, 4 * tokens};
    if (model == "KokoroAlbert") return buildAlbert(writer, tokens);
    if (model == "KokoroPostAlbert") {
        auto bert = f.input("bert_dur", DataType::fp16, {1, tokens, 768});
        f.input("input_ids", DataType::int32, row);
        f.input("attention_mask", DataType::int32, row);
        f.input("style_s", DataType::fp16, {1, 128});
        auto speed = f.input("speed", DataType::fp16, {1});
        auto d =
            f.op("reduce_mean",
                 {{"x", bert}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(false)}}, "d");
        auto zero = f.op("mul", {{"x", d}, {"y", half(0)}}, "zero");
        auto twice = f.op("mul", {{"x", speed}, {"y", half(2)}}, "twice");
        f.output(f.op("add", {{"x", zero}, {"y", twice}}, "duration"));
        f.output(d);
        f.output(f.op("add", {{"x", d}, {"y", half(1)}}, "t_en"));
    } else if (model == "KokoroAlignment") {
        auto duration = f.input("pred_dur", DataType::int32, row);
        auto d = f.input("d", DataType::fp16, row);
        auto tEn = f.input("t_en", DataType::fp16, row);
        f.output(f.op("add", {{"x", d}, {"y", tEn}}, "en"));
        f.output(f.op("cast", {{"x", duration}, {"dtype", BundleWriter::string("fp16")}}, "asr"));
    } else if (model == "KokoroProsody_v2") {
        auto en = f.input("en", DataType::fp16, row);
        f.input("style_s", DataType::fp16, {1, 128});
        auto pitch = f.op("mul", {{"x", en}, {"y", half(20)}}, "pitch");
        auto energy = f.op("sub", {{"x", en}, {"y", half(1)}}, "energy");
        f.output(f.op("tile", {{"x", pitch}, {"reps", BundleWriter::int32s({1, 4})}}, "F0"));
        f.output(f.op("tile", {{"x", energy}, {"reps", BundleWriter::int32s({1, 4})}}, "N"));
    } else if (model == "KokoroNoise_v2") {
        auto f0 = f.input("F0_curve", DataType::fp32, curve);
        f.input("style_timbre", DataType::fp32, {1, 128});
        f.output(f.op("mul", {{"x", f0}, {"y", single(0.5)}}, "x_source_0"));
        f.output(f.op("add", {{"x", f0}, {"y", single(1)}}, "x_source_1"));
    } else if (model == "KokoroVocoder") {
        f.input("asr", DataType::fp16, row);
        auto f0 = f.input("F0_curve", DataType::fp16, curve);
        auto n = f.input("N_pred", DataType::fp16, curve);
        f.input("style_timbre", DataType::fp16, {1, 128});
        auto xs0 = f.input("x_source_0", DataType::fp16, curve);
        auto xs1 = f.input("x_source_1", DataType::fp16, curve);
        auto a = f.op("add", {{"x", f0}, {"y", n}}, "a");
        auto b = f.op("add", {{"x", a}, {"y", xs0}}, "b");
        auto c = f.op("add", {{"x", b}, {"y", xs1}}, "c");
        f.output(f.op("mul", {{"x", c}, {"y", half(0.001)}}, "x_pre"));
    } else if (model == "KokoroTail_v2") {
        auto x = f.input("x_pre", DataType::fp32, curve);
        auto scaled = f.op("mul", {{"x", x}, {"y", single(0.5)}}, "scaled");
        f.output(f.op("tile", {{"x", scaled}, {"reps", BundleWriter::int32s({1, 7800})}}, "audio"));
    }
    addWeights(f);
}

inline void buildDecoder(BundleWriter& writer, std::int64_t bucket) {
    auto& f = writer.function();
    f.input("asr", DataType::fp16, {1, bucket});
    auto f0 = f.input("F0_curve", DataType::fp16, {1, 2 * bucket});
    auto n = f.input("N_pred", DataType::fp16, {1, 2 * bucket});
    f.input("style_timbre", DataType::fp16, {1, 128});
    f.input("mask", DataType::fp16, {1, 1, bucket});
    auto sum = f.op("add", {{"x", f0}, {"y", n}}, "sum");
    f.output(f.op("expand_dims", {{"x", sum}, {"axes", BundleWriter::int32s({1})}}, "features"));
    addWeights(f);
}

// The generator for 8 frames.
inline void buildGenerator(BundleWriter& writer) {
    auto& f = writer.function();
    auto features = f.input("features", DataType::fp16, {1, 1, 16});
    auto har = f.input("har", DataType::fp32, {1, 22, 961});
    f.input("style_timbre", DataType::fp16, {1, 128});
    auto wide = f.op("cast", {{"x", features}, {"dtype", BundleWriter::string("fp32")}}, "wide");
    auto scaled = f.op("mul", {{"x", wide}, {"y", single(0.001)}}, "scaled");
    auto tiled = f.op("tile", {{"x", scaled}, {"reps", BundleWriter::int32s({1, 1, 300})}}, "tiled");
    auto level =
        f.op("reduce_mean",
             {{"x", har}, {"axes", BundleWriter::int32s({1, 2})}, {"keep_dims", BundleWriter::boolean(true)}}, "level");
    f.output(f.op("add", {{"x", tiled}, {"y", level}}, "audio"));
    addWeights(f);
}

// The pinned set of one language, published into `repository` (whose revision is ignored: two
// repositories are made) with the pins that fix it.
struct PinnedSet {
    fakehub::HubRepository v3{repoId, v3Revision};
    fakehub::HubRepository base{repoId, baseRevision};
    std::string manifest;
    sonaric::KokoroAneV3Pins pins;
    std::vector<std::string> v3Paths;  // manifest paths of the selected files, in order
};

inline void addBundleFiles(fakehub::HubRepository& repository, const std::string& prefix, const fs::path& bundle,
                           std::vector<std::string>* paths = nullptr, const std::string& manifestPrefix = {}) {
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string relative = entry.path().lexically_relative(bundle).generic_string();
        repository.addFile(prefix + "/" + relative, std::move(content));
        if (paths) paths->push_back(manifestPrefix + "/" + relative);
    }
}

// The published files of one language without its manifest, and the manifest's file entries.
struct PublishedFiles {
    PinnedSet set;
    nlohmann::ordered_json files;
};

inline PublishedFiles buildPublishedFiles(const fs::path& staging, const std::string& language) {
    PinnedSet set;
    const bool mandarin = language == "zh";
    const std::string baseDirectory = mandarin ? "ANE-zh" : "ANE";
    const std::string remote = mandarin ? "ANE-v3/zh" : "ANE-v3";
    const fs::path folder = staging / ("v3-" + language);
    fs::remove_all(folder);
    fs::create_directories(folder);

    // Base packages as the manifest's base names them.
    for (const auto& model : baseModels) {
        std::string name = model == "KokoroProsody" || model == "KokoroTail" ? model + "_v2" : model;
        const bool compiled =
            name == "KokoroProsody_v2" || name == "KokoroTail_v2" || (mandarin && name == "KokoroNoise_v2");
        BundleWriter writer;
        buildBase(writer, name);
        const std::string bundleName = name + (compiled ? ".mlmodelc" : ".mlpackage");
        const fs::path bundle = compiled ? writer.writeCompiled(folder / "base" / bundleName)
                                         : writer.writePackage(folder / "base" / bundleName);
        addBundleFiles(set.base, baseDirectory + "/" + bundleName, bundle);
    }
    // Files beside the packages that no base model names.
    set.base.addFile(baseDirectory + "/README.md", "not a package", false);
    set.base.addFile(baseDirectory + "/KokoroOther.mlpackage/Manifest.json", "{}", false);
    set.base.addFile("ANE/vocab.json", englishVocab(), false);
    set.base.addFile("ANE/af_heart.bin", kokorotest::voiceBinary(1.0f));
    set.base.addFile("ANE-zh/voices/zf_001.bin", kokorotest::voiceBinary(3.0f));
    set.base.addFile("voices/af_bella.json", kokorotest::voiceJSON(2.0f), false);

    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    const auto addV3 = [&](const std::string& path, const std::string& content) {
        set.v3.addFile(remote + "/" + path, content);
        files.push_back({{"path", path}, {"bytes", content.size()}, {"sha256", sha256(content)}});
        set.v3Paths.push_back(path);
    };
    const auto addV3Bundle = [&](const std::string& directory, const std::string& name, BundleWriter& writer) {
        const fs::path bundle = writer.writePackage(folder / directory / (name + ".mlpackage"));
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            addV3(directory + "/" + name + ".mlpackage/" + entry.path().lexically_relative(bundle).generic_string(),
                  content);
        }
    };
    for (std::int64_t b : {32, 64}) {
        BundleWriter writer;
        buildAlbert(writer, b);
        addV3Bundle("fast", "KokoroAlbert_" + std::to_string(b), writer);
    }
    {
        BundleWriter writer;
        buildGenerator(writer);
        addV3Bundle("fast", "KokoroSourceGenerator", writer);
    }
    for (std::int64_t b : {120, 200}) {
        BundleWriter writer;
        buildDecoder(writer, b);
        addV3Bundle("decoder", "KokoroDecoderPre_" + std::to_string(b), writer);
    }
    addV3("fast/native-source.json", nativeSourceJSON());
    if (mandarin) addV3("vocab.json", kokorotest::vocabJSON());
    // Listed but not needed by the pipeline: never fetched.
    files.push_back({{"path", "README.md"}, {"bytes", 3}, {"sha256", sha256("abc")}});
    return {std::move(set), std::move(files)};
}

// `language`: "en" or "zh". `manifestEdit` may change the manifest before it is pinned. The bundles
// are written once per language and test program; every set is a fresh copy.
inline PinnedSet makePinnedSet(const fs::path& staging, const std::string& language = "en",
                               const std::function<void(nlohmann::ordered_json&)>& manifestEdit = {}) {
    static std::map<std::string, PublishedFiles> built;
    auto it = built.find(language);
    if (it == built.end()) it = built.emplace(language, buildPublishedFiles(staging, language)).first;
    PinnedSet set = it->second.set;
    const nlohmann::ordered_json& files = it->second.files;
    const bool mandarin = language == "zh";
    const std::string baseDirectory = mandarin ? "ANE-zh" : "ANE";
    const std::string remote = mandarin ? "ANE-v3/zh" : "ANE-v3";

    nlohmann::ordered_json manifest = {
        {"schema_version", 1},
        {"language", language},
        {"base",
         {{"repo_id", repoId}, {"revision", baseRevision}, {"directory", baseDirectory}, {"models", baseModels}}},
        {"files", files}};
    if (manifestEdit) manifestEdit(manifest);
    set.manifest = manifest.dump(2);
    set.v3.addFile(remote + "/manifest.json", set.manifest, false);

    set.pins.repoId = repoId;
    set.pins.v3Revision = v3Revision;
    set.pins.baseRevision = baseRevision;
    set.pins.englishManifestSHA256 = language == "en" ? sha256(set.manifest) : std::string(64, 'e');
    set.pins.mandarinManifestSHA256 = mandarin ? sha256(set.manifest) : std::string(64, 'e');
    set.pins.japaneseManifestSHA256 = std::string(64, 'e');
    set.pins.englishVocabSHA256 = sha256(englishVocab());
    set.pins.englishVocabBytes = 1416;
    return set;
}

}  // namespace kokorov3test

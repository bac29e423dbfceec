#pragma once
// CTC model sets for the keyword spotter and the boosting session: scripted models whose CTC output
// the test chooses, and tiny real bundles (a mel model that measures each hop's energy and an encoder
// whose CTC columns peak at chosen energies) with generated audio that "speaks" pieces by loudness.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Vocabulary/RescorerTestSupport.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace vocabtest {

namespace ct = coreml::testing;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::CtcModels;

// A mel model and an encoder whose outputs the test chooses; the inputs they saw are kept.
struct ScriptedCtcModels {
    // The mel model's "audio" shape and type (none: not described).
    std::optional<std::pair<std::vector<std::int64_t>, MLMultiArrayDataType>> audioInput =
        std::pair{std::vector<std::int64_t>{1, 240000}, MLMultiArrayDataType::Float32};
    // With no shape and type: an "audio" input that says nothing about its array.
    bool undescribedAudio = false;
    bool melFeatures = true;
    std::vector<std::int64_t> melShape{1, 80, 188};
    std::int64_t ctcFrames = 188;
    std::int64_t ctcColumns = 4;     // the described width of the CTC output
    std::optional<float> melLength;  // the "mel_length" output, if any
    std::string ctcName = "ctc_head_raw_output";
    // The encoder's CTC output for the mel length it was given.
    std::function<std::shared_ptr<MLMultiArray>(std::int64_t)> ctc = [](std::int64_t) {
        return frameMajor(188, 4, [](std::int64_t, std::int64_t v) { return v == 0 ? 2.0f : 0.0f; });
    };

    std::shared_ptr<MLMultiArray> seenAudio;
    std::int64_t seenAudioLength = -1;
    std::int64_t seenMelLength = -1;
    bool sawInputOne = false;

    static std::shared_ptr<MLMultiArray> frameMajor(std::int64_t frames, std::int64_t columns,
                                                    const std::function<float(std::int64_t, std::int64_t)>& value) {
        auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, frames, columns},
                                                    MLMultiArrayDataType::Float32);
        for (std::int64_t t = 0; t < frames; ++t)
            for (std::int64_t v = 0; v < columns; ++v) array->set({0, t, v}, value(t, v));
        return array;
    }

    CtcModels make() {
        std::vector<coreml::MLFeatureDescription> melInputs{
            ct::arrayFeature("audio_length", MLMultiArrayDataType::Int32, {1})};
        if (audioInput) melInputs.push_back(ct::arrayFeature("audio", audioInput->second, audioInput->first));
        if (!audioInput && undescribedAudio) {
            coreml::MLFeatureDescription audio;
            audio.name = "audio";
            melInputs.push_back(std::move(audio));
        }
        std::vector<coreml::MLFeatureDescription> melOutputs;
        if (melFeatures)
            melOutputs.push_back(ct::arrayFeature("melspectrogram_features", MLMultiArrayDataType::Float32, melShape));
        if (melLength) melOutputs.push_back(ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1}));
        CtcModels models;
        models.melSpectrogram = ct::makeScriptedModel(
            ct::describe(melInputs, melOutputs), [this](const ct::ScriptInputs& in, coreml::MLState*) {
                seenAudio = in.multiArray("audio");
                seenAudioLength = in.multiArray("audio_length")->get(0).int64Value();
                ct::ScriptOutputs out;
                if (melFeatures)
                    out["melspectrogram_features"] =
                        std::make_shared<MLMultiArray>(melShape, MLMultiArrayDataType::Float32);
                if (melLength) out["mel_length"] = ct::floatArray({1}, {*melLength});
                return out;
            });
        models.encoder = ct::makeScriptedModel(
            ct::describe({ct::arrayFeature("melspectrogram_features", MLMultiArrayDataType::Float32, melShape),
                          ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1})},
                         {ct::arrayFeature(ctcName, MLMultiArrayDataType::Float32, {1, ctcFrames, ctcColumns})}),
            [this](const ct::ScriptInputs& in, coreml::MLState*) {
                seenMelLength = in.multiArray("mel_length")->get(0).int64Value();
                return ct::ScriptOutputs{{ctcName, ctc(seenMelLength)}};
            });
        return models;
    }
};

// Scripted models over the letter tokenizer (RescorerTestSupport.hpp) that hear each (text, first CTC
// frame) pair, one piece a frame, and silence elsewhere; 188 frames per 15 s. Logits of 100 make a
// piece that was not heard cost about 100, so no other term is detected by chance.
inline CtcModels hearingModels(ScriptedCtcModels& scripted, const sonaric::CtcTokenizer& tokenizer,
                               const std::vector<std::pair<std::string, std::int64_t>>& heard) {
    scripted.ctcColumns = letterColumns;
    std::vector<std::int64_t> rows(188, letterBlank);
    for (const auto& [text, first] : heard) {
        const auto ids = tokenizer.encode(text);
        for (std::size_t k = 0; k < ids.size(); ++k) rows.at(static_cast<std::size_t>(first) + k) = ids[k];
    }
    scripted.ctc = [rows](std::int64_t) {
        return ScriptedCtcModels::frameMajor(188, letterColumns, [&](std::int64_t t, std::int64_t v) {
            return v == rows[static_cast<std::size_t>(t)] ? 100.0f : 0.0f;
        });
    };
    CtcModels models = scripted.make();
    for (std::int64_t id = 0; id < letterBlank; ++id) models.vocabulary[id] = "piece";
    return models;
}

// The default models folder that boosting sessions read their CTC tokenizer from, made for one test:
// XDG_DATA_HOME points into `root`, and the 110M CTC model folder there holds the letter tokenizer.
struct LetterCtcFolder {
    explicit LetterCtcFolder(const std::filesystem::path& root)
        : data("XDG_DATA_HOME", (root / "data").string()),
          modelFolder(root / "data" / "Sonaric" / "Models" / "parakeet-ctc-110m-coreml") {
        std::filesystem::create_directories(modelFolder);
        std::ofstream(modelFolder / "tokenizer.json", std::ios::binary | std::ios::trunc) << letterTokenizerJson();
        tokenizer = sonaric::CtcTokenizer::load(modelFolder);
    }

    ScopedEnvironment data;
    std::filesystem::path modelFolder;
    std::shared_ptr<const sonaric::CtcTokenizer> tokenizer;
};

inline constexpr std::int64_t bundleHop = 1600, bundleFrames = 150;

// "audio" [1, 240000] Float16 -> "melspectrogram_features" [1, 1, 150]: the mean square of each hop.
inline void writeMelBundle(const std::filesystem::path& bundle) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio", DataType::fp16, {1, 240000});
    f.input("audio_length", DataType::int32, {1});
    auto wide = f.op("cast", {{"x", audio}, {"dtype", BundleWriter::string("fp32")}}, "wide");
    auto hops = f.op("reshape", {{"x", wide}, {"shape", BundleWriter::int32s({1, bundleFrames, bundleHop})}}, "hops");
    auto squares = f.op("mul", {{"x", hops}, {"y", hops}}, "squares");
    auto energy = f.op(
        "reduce_mean",
        {{"x", squares}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}}, "energy");
    f.output(f.op("transpose", {{"x", energy}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "melspectrogram_features"));
    writer.writeCompiled(bundle);
}

// -> "ctc_head_raw_output" [1, V, 1, 150]: -2000 (energy - centre)^2 per column, times "input_1".
inline void writeEncoderBundle(const std::filesystem::path& bundle, const std::vector<double>& centres) {
    using coreml::BundleWriter;
    using coreml::mil::DataType;
    BundleWriter writer;
    auto& f = writer.function();
    auto mel = f.input("melspectrogram_features", DataType::fp32, {1, 1, bundleFrames});
    f.input("mel_length", DataType::int32, {1});
    auto one = f.input("input_1", DataType::fp16, {1, 1, 1, 1});
    const auto columns = static_cast<std::int64_t>(centres.size());
    auto shaped = f.op("reshape", {{"x", mel}, {"shape", BundleWriter::int32s({1, 1, 1, bundleFrames})}}, "shaped");
    auto centre = f.constant("centres", BundleWriter::tensor(DataType::fp32, {1, columns, 1, 1}, centres));
    auto distance = f.op("sub", {{"x", shaped}, {"y", centre}}, "distance");
    auto squared = f.op("mul", {{"x", distance}, {"y", distance}}, "squared");
    auto scaled = f.op("mul", {{"x", squared}, {"y", BundleWriter::scalar(DataType::fp32, -2000.0)}}, "scaled");
    auto factor = f.op("cast", {{"x", one}, {"dtype", BundleWriter::string("fp32")}}, "factor");
    f.output(f.op("mul", {{"x", scaled}, {"y", factor}}, "ctc_head_raw_output"));
    writer.writeCompiled(bundle);
}

// One occurrence of a three-piece term: three frames of each piece's loudness (the energies 0.04,
// 0.16 and 0.36) from `frame` on.
inline void speakTerm(std::vector<float>& audio, std::int64_t frame) {
    const float amplitudes[] = {0.2f, 0.4f, 0.6f};
    for (int piece = 0; piece < 3; ++piece)
        for (std::int64_t f = frame + 3 * piece; f < frame + 3 * piece + 3; ++f)
            for (std::int64_t s = f * bundleHop; s < (f + 1) * bundleHop; ++s)
                audio[static_cast<std::size_t>(s)] = (s % 2 == 0 ? 1.0f : -1.0f) * amplitudes[piece];
}

}  // namespace vocabtest

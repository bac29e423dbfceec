/*
 * Builds the models and signals that the VAD tests run on. The scripted models compute their
 * outputs in C++ from their inputs. When given a DetectorCalls or FsmnCalls record, they append
 * what each prediction received under that record's mutex, so calls arriving from several threads
 * can be checked afterwards. The BundleWriter functions write real bundles whose ops compute each
 * chunk's or frame's energy, so the executor's results can be predicted exactly. Tone bursts and
 * constant-level chunks supply audio of known energy: 0 in silence and a mean square of 0.125
 * inside a 0.5 tone.
 */
#include "tests/Sonaric/VAD/VadTestSupport.hpp"

#include <cmath>
#include <numbers>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace vadtest {

namespace {

namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::mil::DataType;
namespace testing = coreml::testing;

// Samples per FSMN frame (10 ms at 16 kHz) and values per feature frame.
constexpr std::int64_t hop = 160;
constexpr std::int64_t width = 400;

// Makes an array of the given shape that holds leading's values first and zeros after; leading
// values past the array's count are dropped. For example, one leading value in a {1, 2} array
// gives that value, then 0.
std::shared_ptr<MLMultiArray> filled(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                                     const std::vector<float>& leading) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    for (std::int64_t i = 0; i < array->count(); ++i)
        array->set(i,
                   coreml::Number(static_cast<double>(
                       i < static_cast<std::int64_t>(leading.size()) ? leading[static_cast<std::size_t>(i)] : 0.0f)));
    return array;
}

}  // namespace

// Each prediction records the audio and the incoming hidden state. It returns as the probability
// the root mean square of the last 4,096 samples, capped at 1, adds 1 to every hidden value and
// returns the cell state unchanged. The options set the output names, the probability type and
// length, the state length and any extra outputs. The inputs are always audio_input of 4,160
// values and two 128-value states.
std::shared_ptr<coreml::MLModel> scriptedDetector(std::shared_ptr<DetectorCalls> calls, DetectorOptions options) {
    using testing::arrayFeature;
    std::vector<coreml::MLFeatureDescription> outputs = {
        arrayFeature(options.probabilityName, options.probabilityType, {1, options.probabilityLength}),
        arrayFeature(options.hiddenName, MLMultiArrayDataType::Float32, {1, options.stateLength}),
        arrayFeature(options.cellName, MLMultiArrayDataType::Float32, {1, options.stateLength})};
    for (const auto& name : options.extraOutputs)
        outputs.push_back(arrayFeature(name, MLMultiArrayDataType::Float32, {1, 1}));
    auto description = testing::describe({arrayFeature("audio_input", MLMultiArrayDataType::Float32, {1, 4160}),
                                          arrayFeature("hidden_state", MLMultiArrayDataType::Float32, {1, 128}),
                                          arrayFeature("cell_state", MLMultiArrayDataType::Float32, {1, 128})},
                                         outputs);
    return testing::makeScriptedModel(description, [calls, options](const testing::ScriptInputs& inputs,
                                                                    coreml::MLState*) {
        const auto audio = testing::values(*inputs.multiArray("audio_input"));
        auto hidden = testing::values(*inputs.multiArray("hidden_state"));
        const auto cell = testing::values(*inputs.multiArray("cell_state"));
        // Nothing is recorded when no calls object is given.
        if (calls) {
            std::lock_guard lock(calls->mutex);
            calls->audio.push_back(audio);
            calls->hidden.push_back(hidden);
        }
        double sum = 0.0;
        // Skipping the first 64 of the 4,160 samples leaves 4,096 for the mean. A chunk of
        // constant level L gives probability min(1, |L|), and a 0.5 tone gives about 0.354.
        for (std::size_t i = 64; i < audio.size(); ++i) sum += static_cast<double>(audio[i]) * audio[i];
        const float probability = static_cast<float>(std::min(1.0, std::sqrt(sum / 4096.0)));
        // Incrementing the hidden state lets tests count how many calls a state has passed
        // through.
        for (auto& value : hidden) value += 1.0f;
        testing::ScriptOutputs out{
            {options.probabilityName, filled({1, options.probabilityLength}, options.probabilityType, {probability})},
            {options.hiddenName, filled({1, options.stateLength}, MLMultiArrayDataType::Float32, hidden)},
            {options.cellName, filled({1, options.stateLength}, MLMultiArrayDataType::Float32, cell)}};
        // Each extra output holds 0.123 in a one-element array.
        for (const auto& name : options.extraOutputs)
            out.emplace(name, filled({1, 1}, MLMultiArrayDataType::Float32, {0.123f}));
        return out;
    });
}

// One 4,096-sample chunk at each given level, so {0, 1} gives 4,096 zeros, then 4,096 ones.
std::vector<float> levelChunks(const std::vector<float>& levels) {
    std::vector<float> samples;
    samples.reserve(levels.size() * 4096);
    for (float level : levels) samples.insert(samples.end(), 4096, level);
    return samples;
}

std::shared_ptr<coreml::MLModel> scriptedFsmnPreprocessor(FsmnScript script, std::shared_ptr<FsmnCalls> calls) {
    using testing::arrayFeature;
    // The waveform may be any length from 1 to 488,320 samples.
    auto waveform = arrayFeature("waveform", MLMultiArrayDataType::Float32, {1, 488320});
    waveform.multiArrayConstraint->shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::range;
    waveform.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = {{1, 1}, {1, 488320}};
    // With omitFeatures the output is named feature_frames, so no output called features exists.
    const std::string outputName = script.omitFeatures ? "feature_frames" : "features";
    auto description =
        testing::describe({waveform}, {arrayFeature(outputName, MLMultiArrayDataType::Float32, {1, 0, width})});
    return testing::makeScriptedModel(
        description, [script, calls, outputName](const testing::ScriptInputs& inputs, coreml::MLState*) {
            const auto wave = inputs.multiArray("waveform");
            const std::int64_t n = wave->shape()[1];
            if (calls) {
                std::lock_guard lock(calls->mutex);
                calls->waveformLengths.push_back(n);
            }
            // By default there is one frame per 160 samples, truncated; script.frames or
            // featureShapeOverride can force another count or shape.
            const std::int64_t frames = script.frames ? script.frames(n) : n / hop;
            std::vector<std::int64_t> shape = script.featureShapeOverride.empty()
                                                  ? std::vector<std::int64_t>{1, frames, width}
                                                  : script.featureShapeOverride;
            auto features = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
            float* out = static_cast<float*>(features->dataPointer());
            std::fill(out, out + features->count(), 0.0f);
            const float* in = static_cast<const float*>(wave->dataPointer());
            // Only for a rank-3 shape, each frame's first value is the frame's first sample
            // divided by 32768. All other values stay 0, including frames past the waveform's end.
            if (shape.size() == 3)
                for (std::int64_t f = 0; f < shape[1] && f * hop < n; ++f) out[f * shape[2]] = in[f * hop] / 32768.0f;
            return testing::ScriptOutputs{{outputName, features}};
        });
}

// Accepts buckets of 512, 1024, 2048 or 3072 frames and records each bucket's size. For each row
// it returns that frame's first feature value followed by −7. Rows past the bucket, which
// scoreRows may ask for, score 0, and omitScores renames the output to logits.
std::shared_ptr<coreml::MLModel> scriptedFsmnScorer(FsmnScript script, std::shared_ptr<FsmnCalls> calls) {
    using testing::arrayFeature;
    auto feats = arrayFeature("feats", MLMultiArrayDataType::Float32, {1, 512, width});
    feats.multiArrayConstraint->shapeConstraint.type = coreml::MLMultiArrayShapeConstraintType::enumerated;
    feats.multiArrayConstraint->shapeConstraint.enumeratedShapes = {
        {1, 512, width}, {1, 1024, width}, {1, 2048, width}, {1, 3072, width}};
    const std::string outputName = script.omitScores ? "logits" : "scores";
    auto description = testing::describe({feats}, {arrayFeature(outputName, MLMultiArrayDataType::Float32, {1, 0, 2})});
    return testing::makeScriptedModel(
        description, [script, calls, outputName](const testing::ScriptInputs& inputs, coreml::MLState*) {
            const auto input = inputs.multiArray("feats");
            const std::int64_t bucket = input->shape()[1];
            if (calls) {
                std::lock_guard lock(calls->mutex);
                calls->buckets.push_back(bucket);
            }
            const std::int64_t rows = script.scoreRows ? script.scoreRows(bucket) : bucket;
            // Two values per frame: the score, then a value the detector must skip.
            auto scores =
                std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, rows, 2}, MLMultiArrayDataType::Float32);
            float* out = static_cast<float*>(scores->dataPointer());
            const float* in = static_cast<const float*>(input->dataPointer());
            for (std::int64_t t = 0; t < rows; ++t) {
                out[2 * t] = t < bucket ? in[t * width] : 0.0f;
                out[2 * t + 1] = -7.0f;
            }
            return testing::ScriptOutputs{{outputName, scores}};
        });
}

// The probability is clip(100 × mean square of samples 64 up to 4160, 0, 1): a 0.5 tone gives 100
// × 0.125 = 12.5 → 1, and silence gives 0. Hidden values gain 1 per call, and the cell state
// passes through unchanged. The compiled bundle is written under the given folder, and its path is
// returned.
fs::path writeSileroBundle(const fs::path& directory) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio_input", DataType::fp32, {1, 4160});
    auto hidden = f.input("hidden_state", DataType::fp32, {1, 128});
    auto cell = f.input("cell_state", DataType::fp32, {1, 128});
    auto chunk = f.op(
        "slice_by_index",
        {{"x", audio}, {"begin", BundleWriter::int32s({0, 64})}, {"end", BundleWriter::int32s({1, 4160})}}, "chunk");
    auto squared = f.op("mul", {{"x", chunk}, {"y", chunk}}, "squared");
    auto energy = f.op(
        "reduce_mean",
        {{"x", squared}, {"axes", BundleWriter::int32s({1})}, {"keep_dims", BundleWriter::boolean(true)}}, "energy");
    auto scaled = f.op("mul", {{"x", energy}, {"y", BundleWriter::scalar(DataType::fp32, 100.0)}}, "scaled");
    f.output(f.op("clip",
                  {{"x", scaled},
                   {"alpha", BundleWriter::scalar(DataType::fp32, 0.0)},
                   {"beta", BundleWriter::scalar(DataType::fp32, 1.0)}},
                  "vad_output"));
    f.output(f.op("add", {{"x", hidden}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "new_hidden_state"));
    f.output(f.op("add", {{"x", cell}, {"y", BundleWriter::scalar(DataType::fp32, 0.0)}}, "new_cell_state"));
    return writer.writeCompiled(directory / "silero-vad-unified-256ms-v6.2.1.mlmodelc");
}

// The preprocessor splits the waveform into non-overlapping 160-sample frames and repeats each
// frame's mean square across 400 feature values. The scorer maps each frame's first value e to
// clip(1 − 1e-6·e, 0, 1). The packages flag writes .mlpackage files instead of compiled ones.
void writeFsmnBundles(const fs::path& directory, bool packages) {
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto waveform = f.input("waveform", DataType::fp32, {1, -1});
        auto frames = f.op("sliding_windows",
                           {{"x", waveform},
                            {"axis", BundleWriter::scalar(DataType::int32, 1)},
                            {"size", BundleWriter::scalar(DataType::int32, hop)},
                            {"stride", BundleWriter::scalar(DataType::int32, hop)}},
                           "frames", DataType::fp32, {1, -1, hop});
        auto squared = f.op("mul", {{"x", frames}, {"y", frames}}, "squared", DataType::fp32, {1, -1, hop});
        auto energy =
            f.op("reduce_mean",
                 {{"x", squared}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}},
                 "energy", DataType::fp32, {1, -1, 1});
        f.output(f.op("tile", {{"x", energy}, {"reps", BundleWriter::int32s({1, 1, width})}}, "features",
                      DataType::fp32, {1, -1, width}));
        // The waveform must hold at least one full 160-sample frame and at most 488,320 samples.
        writer.setShapeRange("waveform", {{1, 1}, {hop, 488320}});
        if (packages)
            writer.writePackage(directory / "FsmnVadPreprocessor.mlpackage");
        else
            writer.writeCompiled(directory / "FsmnVadPreprocessor.mlmodelc");
    }
    {
        BundleWriter writer;
        auto& f = writer.function();
        auto feats = f.input("feats", DataType::fp32, {1, -1, width});
        auto first = f.op("slice_by_index",
                          {{"x", feats},
                           {"begin", BundleWriter::int32s({0, 0, 0})},
                           {"end", BundleWriter::int32s({1, 0, 1})},
                           {"end_mask", BundleWriter::bools({false, true, false})}},
                          "first", DataType::fp32, {1, -1, 1});
        // A 0.5 tone scaled by 32768 has a mean square near 1.3e8; silence has 0.
        auto scaled = f.op("mul", {{"x", first}, {"y", BundleWriter::scalar(DataType::fp32, -1e-6)}}, "scaled",
                           DataType::fp32, {1, -1, 1});
        // For a tone, 1 − 1e-6 × 1.3e8 is far below 0 and clips to 0, so tone frames score 0 and
        // silent frames score 1.
        auto shifted = f.op("add", {{"x", scaled}, {"y", BundleWriter::scalar(DataType::fp32, 1.0)}}, "shifted",
                            DataType::fp32, {1, -1, 1});
        f.output(f.op("clip",
                      {{"x", shifted},
                       {"alpha", BundleWriter::scalar(DataType::fp32, 0.0)},
                       {"beta", BundleWriter::scalar(DataType::fp32, 1.0)}},
                      "scores", DataType::fp32, {1, -1, 1}));
        // The scorer accepts only these four frame counts, so its input always has one of them.
        writer.setEnumeratedShapes("feats", {{1, 512, width}, {1, 1024, width}, {1, 2048, width}, {1, 3072, width}});
        if (packages)
            writer.writePackage(directory / "FsmnVad.mlpackage");
        else
            writer.writeCompiled(directory / "FsmnVad.mlmodelc");
    }
}

// Writes a 440 Hz sine of amplitude 0.5 over each half-open burst range, cutting off ends past
// total. The phase comes from the absolute sample index, so a burst does not restart at phase 0.
std::vector<float> toneBursts(std::size_t total, const std::vector<std::pair<std::size_t, std::size_t>>& bursts,
                              double sampleRate) {
    std::vector<float> samples(total, 0.0f);
    for (const auto& [start, end] : bursts)
        for (std::size_t i = start; i < std::min(end, total); ++i)
            samples[i] = static_cast<float>(
                0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / sampleRate));
    return samples;
}

}  // namespace vadtest

/*
 * Builds the two scripted CoreML models the online stage tests run on. The segmentation model
 * takes a 160000-sample "audio" array and returns a float array under the configured name and
 * shape. The embedding model takes a three-row "waveform" and "mask" and returns per-row
 * embeddings. Each prediction closure holds a copy of its options and the shared Calls record,
 * which it updates on every call so tests can read back inputs and counts. Without callbacks,
 * segmentation returns all zeros and embedding returns 0.5 in its first 256 values.
 */
#include "tests/Sonaric/Diarization/Online/ScriptedOnlineModels.hpp"

#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace onlinescripted {

using namespace coreml;
using namespace coreml::testing;

std::shared_ptr<MLModel> segmentation(SegmentationOptions options, std::shared_ptr<Calls> calls) {
    // Default shape {1, frames, classes}, e.g. {1, 589, 7}.
    if (options.shape.empty()) options.shape = {1, options.frames, options.classes};
    return makeScriptedModel(
        describe({arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, 160000})},
                 {arrayFeature(options.outputName, MLMultiArrayDataType::Float32, options.shape)}),
        [options, calls](const ScriptInputs& inputs, MLState*) {
            calls->lastAudio = values(*inputs.multiArray("audio"));
            // The index is read before the increment, so the first call passes 0 to scores.
            const int call = calls->segmentation++;
            std::int64_t count = 1;
            for (auto d : options.shape) count *= d;
            std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
            // Frame-major scores of batch item 0; anything after stays zero.
            if (options.scores)
                for (std::int64_t f = 0; f < options.frames; ++f) {
                    const auto scores = options.scores(call, f);
                    // Bounded by the element count, so a smaller shape writes only what fits; {0,
                    // 5, 7} has count 0 and writes nothing. scores must hold at least `classes`
                    // values.
                    for (std::int64_t c = 0; c < options.classes && f * options.classes + c < count; ++c)
                        out[static_cast<std::size_t>(f * options.classes + c)] = scores[static_cast<std::size_t>(c)];
                }
            return ScriptOutputs{{options.outputName, floatArray(options.shape, out)}};
        });
}

// Wraps a winner function into seven scores, 5 at the winning index and 0 elsewhere. The index
// must lie in 0..6.
FrameScores winners(std::function<std::int64_t(int call, std::int64_t frame)> winner) {
    return [winner](int call, std::int64_t frame) {
        std::vector<float> scores(7, 0.0f);
        scores[static_cast<std::size_t>(winner(call, frame))] = 5.0f;
        return scores;
    };
}

std::shared_ptr<MLModel> embedding(EmbeddingOptions options, std::shared_ptr<Calls> calls) {
    return makeScriptedModel(
        describe({arrayFeature("waveform", MLMultiArrayDataType::Float32, {3, 160000}),
                  arrayFeature("mask", MLMultiArrayDataType::Float32, {3, options.frames})},
                 {arrayFeature(options.outputName, MLMultiArrayDataType::Float32, options.outputShape)}),
        [options, calls](const ScriptInputs& inputs, MLState*) {
            ++calls->embedding;
            const auto waveform = values(*inputs.multiArray("waveform"));
            const auto mask = values(*inputs.multiArray("mask"));
            const auto frames = static_cast<std::ptrdiff_t>(options.frames);
            // "waveform" is {3, 160000} in row order, so its first 160000 values are row 0.
            calls->waveformRows0.emplace_back(waveform.begin(), waveform.begin() + 160000);
            calls->maskRows0.emplace_back(mask.begin(), mask.begin() + frames);
            calls->maskRowsRest.emplace_back(mask.begin() + frames, mask.end());
            std::int64_t count = 1;
            for (auto d : options.outputShape) count *= d;
            std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
            std::vector<float> row = options.make ? options.make(calls->waveformRows0.back(), calls->maskRows0.back())
                                                  : std::vector<float>(256, 0.5f);
            // Copies only what both hold: with outputShape {1, 100}, 100 of the 256 values. Later
            // rows stay zero.
            for (std::size_t i = 0; i < row.size() && i < out.size(); ++i) out[i] = row[i];
            return ScriptOutputs{{options.outputName, floatArray(options.outputShape, out)}};
        });
}

}  // namespace onlinescripted

/*
 * Builds scripted segmentation, filterbank, embedding and PldaRho models, each a model description
 * plus a closure that computes outputs from inputs by a fixed rule. Every closure appends what it
 * saw to the shared Calls record, taking its mutex for the vectors, so tests can check batch
 * sizes, windows and weights after a run even when calls come from several threads. The
 * segmentation and PldaRho inputs go through batched, which lets the first dimension range from 1
 * to 32 so the code under test can send whole batches. The filterbank and embedding models take
 * one window at a time.
 */
#include "tests/Sonaric/Diarization/Offline/ScriptedDiarizerModels.hpp"

namespace scripted {

namespace {

using namespace coreml;
using namespace coreml::testing;

// Turns an array feature into one whose first dimension may hold 1 to 32 entries while every other
// dimension stays at its given size; for {1, 256} the ranges become {1, 32} and {256, 256}.
MLFeatureDescription batched(const std::string& name, std::vector<std::int64_t> shape) {
    auto feature = arrayFeature(name, MLMultiArrayDataType::Float32, shape);
    auto& constraint = *feature.multiArrayConstraint;
    constraint.shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    constraint.shapeConstraint.sizeRangeForDimension.push_back({1, 32});
    for (std::size_t i = 1; i < shape.size(); ++i)
        constraint.shapeConstraint.sizeRangeForDimension.push_back({shape[i], shape[i]});
    return feature;
}

}  // namespace

// Rank 3 gives [1, frames, classes], rank 2 drops the batch axis and rank 4 adds a second leading
// 1; any other rank keeps the rank-3 shape.
std::shared_ptr<MLModel> segmentation(const SegmentationOptions& options, std::shared_ptr<Calls> calls) {
    std::vector<std::int64_t> outputShape = {1, options.frames, options.classes};
    if (options.rank == 2) outputShape = {options.frames, options.classes};
    if (options.rank == 4) outputShape = {1, 1, options.frames, options.classes};
    return makeScriptedModel(
        describe({batched("audio", {1, 1, options.windowSamples})},
                 {arrayFeature(options.outputName, MLMultiArrayDataType::Float32, outputShape)}),
        [options, calls](const ScriptInputs& inputs, MLState*) {
            const auto audio = inputs.multiArray("audio");
            // The batch size n is read from the first input dimension of each call, not from the
            // description.
            const std::int64_t n = audio->shape()[0];
            const auto values = audio->floatValues();
            std::vector<float> scores;
            // Only rank 3 decodes every window of the batch; other ranks decode just the first, to
            // match output shapes with no batch axis or a leading 1.
            for (std::int64_t w = 0; w < (options.rank == 3 ? n : 1); ++w) {
                std::vector<float> window(values.begin() + w * options.windowSamples,
                                          values.begin() + (w + 1) * options.windowSamples);
                for (std::int64_t t = 0; t < options.frames; ++t) {
                    const std::int64_t winner = options.winner ? options.winner(window, t) : 0;
                    // Each frame scores 5 for the winner and 0 elsewhere, so with 7 classes and
                    // winner 2 a frame reads 0, 0, 5, 0, 0, 0, 0; without a winner function class
                    // 0 wins.
                    for (std::int64_t k = 0; k < options.classes; ++k) scores.push_back(k == winner ? 5.0f : 0.0f);
                }
                if (options.recordWindows) {
                    std::lock_guard lock(calls->mutex);
                    // The window is moved only after its scores are computed, because the winner
                    // function reads it.
                    calls->windows.push_back(std::move(window));
                }
            }
            {
                std::lock_guard lock(calls->mutex);
                // One entry per call holding its window count, so a warm-up call shows up as an
                // entry of its own.
                calls->segmentationBatches.push_back(n);
            }
            // The returned shape carries the actual n, which may differ from the leading 1 in the
            // description.
            std::vector<std::int64_t> shape = {options.rank == 3 ? n : 1, options.frames, options.classes};
            if (options.rank == 2) shape = {options.frames, options.classes};
            if (options.rank == 4) shape = {1, 1, options.frames, options.classes};
            return ScriptOutputs{{options.outputName, floatArray(shape, scores)}};
        });
}

std::shared_ptr<MLModel> fbank(std::int64_t windowSamples, std::shared_ptr<Calls> calls) {
    // One feature frame per 160 samples, so a 16000-sample window gives 100 frames.
    const std::int64_t frames = windowSamples / 160;
    return makeScriptedModel(
        describe({arrayFeature("audio", MLMultiArrayDataType::Float32, {1, 1, windowSamples})},
                 {arrayFeature("fbank_features", MLMultiArrayDataType::Float32, {1, 1, 2, frames})}),
        [frames, calls](const ScriptInputs& inputs, MLState*) {
            // The counter is atomic and bumped outside the lock; only the vectors need the mutex.
            ++calls->fbank;
            const auto audio = inputs.multiArray("audio")->floatValues();
            {
                std::lock_guard lock(calls->mutex);
                calls->lastFbankAudio = audio;
            }
            // The buffer starts as all ones and the loop overwrites its first frames values with
            // block sums, so in the [1, 1, 2, frames] layout row 0 holds the sums and row 1 stays
            // ones.
            std::vector<float> features(static_cast<std::size_t>(2 * frames), 1.0f);
            for (std::int64_t j = 0; j < frames; ++j) {
                float sum = 0;
                // Block j sums samples 160 j through 160 j + 159, so the audio must hold at least
                // frames * 160 samples.
                for (std::int64_t i = 0; i < 160; ++i) sum += audio[static_cast<std::size_t>(j * 160 + i)];
                features[static_cast<std::size_t>(j)] = sum;
            }
            return ScriptOutputs{{"fbank_features", floatArray({1, 1, 2, frames}, features)}};
        });
}

std::shared_ptr<MLModel> embedding(std::int64_t windowSamples, std::int64_t weightFrames, std::shared_ptr<Calls> calls,
                                   std::function<std::vector<float>(const std::vector<float>&)> make) {
    return makeScriptedModel(
        describe({arrayFeature("fbank_features", MLMultiArrayDataType::Float32, {1, 1, 2, windowSamples / 160}),
                  arrayFeature("weights", MLMultiArrayDataType::Float32, {1, weightFrames})},
                 {arrayFeature("embedding", MLMultiArrayDataType::Float32, {1, 256})}),
        [calls, make](const ScriptInputs& inputs, MLState*) {
            ++calls->embedding;
            const auto weights = inputs.multiArray("weights")->floatValues();
            {
                std::lock_guard lock(calls->mutex);
                calls->embeddingWeights.push_back(weights);
            }
            std::vector<float> result;
            // Without make, each value is the weight total times 1 at even indices and 2 at odd
            // ones, so weights summing to 3 give 3, 6, 3, 6 and so on.
            if (make) {
                result = make(weights);
            } else {
                float total = 0;
                for (float w : weights) total += w;
                result.assign(256, 0.0f);
                for (std::size_t i = 0; i < 256; ++i) result[i] = total * static_cast<float>(1 + i % 2);
            }
            // The output length follows whatever make returns, so a test can hand back a vector
            // that is not 256 long.
            return ScriptOutputs{{"embedding", floatArray({1, static_cast<std::int64_t>(result.size())}, result)}};
        });
}

std::shared_ptr<MLModel> pldaRho(std::shared_ptr<Calls> calls) {
    return makeScriptedModel(
        describe({batched("embeddings", {1, 256})}, {arrayFeature("rho", MLMultiArrayDataType::Float32, {1, 128})}),
        [calls](const ScriptInputs& inputs, MLState*) {
            const auto x = inputs.multiArray("embeddings");
            const std::int64_t n = x->shape()[0];
            const auto values = x->floatValues();
            std::vector<float> rho;
            for (std::int64_t i = 0; i < n; ++i)
                rho.insert(rho.end(), values.begin() + i * 256, values.begin() + i * 256 + 128);
            {
                std::lock_guard lock(calls->mutex);
                calls->pldaBatches.push_back(n);
            }
            // The shape [n, 128] reports the batch size actually received.
            return ScriptOutputs{{"rho", floatArray({n, 128}, rho)}};
        });
}

}  // namespace scripted

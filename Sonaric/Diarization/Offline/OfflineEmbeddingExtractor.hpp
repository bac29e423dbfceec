#pragma once
// The embedding path of the offline diarizer: the filterbank model turns one window of audio into
// features, the embedding model turns features plus a per-frame weight mask into one speaker
// embedding, and the PLDA transform projects embeddings to the features VBx clusters. The extractor
// fixes the tensors it exchanges with the two models at construction and refuses models that lack
// them; `extractEmbeddings` is the embedding stage built from its operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Concurrency/AsyncThrowingStream.hpp"
#include "Platform/CoreML/MLMultiArrayConstraint.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Sonaric/Diarization/Offline/PLDATransform.hpp"
#include "Sonaric/Diarization/Offline/SegmentationChunk.hpp"
#include "Sonaric/Diarization/Offline/SegmentationOutput.hpp"
#include "Sonaric/Diarization/Offline/TimedEmbedding.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class ANEMemoryOptimizer;
class AudioSampleSource;

class OfflineEmbeddingExtractor {
public:
    using ChunkStream = platform::AsyncThrowingStream<SegmentationChunk>;

    static constexpr std::int64_t defaultWeightFrameCount = 589;

    // Throws OfflineDiarizationError::modelNotLoaded, after logging the same text at error level,
    // when a model lacks one of the tensors ("FBANK model is missing `audio` multiarray input;
    // required for offline pipeline", ...) or declares an input far too large to allocate.
    OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel,
                              std::shared_ptr<coreml::MLModel> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // A zero-filled audio input with the first min(capacity, audioSampleCount, count) samples.
    std::shared_ptr<coreml::MLMultiArray> makeAudioInput(const float* samples, std::int64_t count) const;
    // Filterbank features of every input in one batched prediction, re-centred onto the frames that
    // hold audio. Throws processingFailed for a result count or output that does not match.
    std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& inputs) const;
    std::shared_ptr<coreml::MLMultiArray> runFbank(const std::shared_ptr<coreml::MLMultiArray>& input) const;
    // A zero-filled weights input with the first min(capacity, weightFrameCount, count) values.
    std::shared_ptr<coreml::MLMultiArray> makeWeightsInput(const std::vector<float>& weights) const;
    // Every element of the "embedding" output.
    std::vector<float> runEmbedding(const std::shared_ptr<coreml::MLMultiArray>& features,
                                    const std::shared_ptr<coreml::MLMultiArray>& weights) const;
    // One filterbank and one embedding prediction on silence.
    void warmUp() const;
    // The embedding of [start, end) seconds of the source: a stretch shorter than the window is
    // looped to fill it, a longer one cut to the window; uniform weights.
    std::vector<float> embedSpan(const AudioSampleSource& source, double startSeconds, double endSeconds) const;

    // The embedding stage over a stream of decoded windows: one TimedEmbedding per local speaker
    // whose clean activity is long enough, in stream order and ascending speaker order. Fails with
    // the stream's error, CancellationError (checked per chunk and once more when the stream ends) or
    // any model, sample or buffer error; returns nothing partial.
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const ChunkStream& chunks) const;
    // The same over a complete segmentation held in memory.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& samples,
                                                  const SegmentationOutput& segmentation) const;

    // Cosine of two masks in single precision; 0 for an empty first list, different lengths or a
    // zero norm.
    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);
    static void writeProfilingLine(std::string_view line);

    // Shapes of a multi-array constraint (absent: no constraint).
    static std::int64_t lastDimension(const std::optional<coreml::MLMultiArrayConstraint>& constraint,
                                      std::int64_t defaultValue);
    static std::int64_t dimensionCount(const std::optional<coreml::MLMultiArrayConstraint>& constraint);
    static std::vector<std::int64_t> resolvedShape(const std::optional<coreml::MLMultiArrayConstraint>& constraint,
                                                   const std::vector<std::int64_t>& desired);
    static std::vector<std::int64_t> normalizedShape(const std::vector<std::int64_t>& shape,
                                                     const std::vector<std::int64_t>& desired);
    // The filterbank model normalises over the whole window, zero-filled tail included: move that
    // normalisation onto the frames that hold audio. Only Float32 rank-4 features ([.., .., rows,
    // frames]) of a Float32 audio input change.
    static void recenterFeatures(coreml::MLMultiArray& features, const coreml::MLMultiArray& audio);

    const std::vector<std::int64_t>& fbankInputShape() const noexcept { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const noexcept { return weightInputShape_; }
    std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
    std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }
    const PLDATransform& pldaTransform() const noexcept { return pldaTransform_; }
    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    const AppLogger& logger() const noexcept { return logger_; }
    ANEMemoryOptimizer& memoryOptimizer() const noexcept { return *memoryOptimizer_; }

    static constexpr std::string_view fbankInputName = "audio";
    static constexpr std::string_view fbankOutputName = "fbank_features";
    static constexpr std::string_view fbankFeatureName = "fbank_features";
    static constexpr std::string_view weightInputName = "weights";
    static constexpr std::string_view embeddingOutputName = "embedding";

private:
    [[noreturn]] void refuse(const std::string& message) const;

    std::shared_ptr<coreml::MLModel> fbankModel_;
    std::shared_ptr<coreml::MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace sonaric

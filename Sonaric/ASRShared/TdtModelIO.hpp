#pragma once
// The layer between the greedy decoder and its two models: prediction options whose output backings
// are swapped before every call, a joint input over two fixed arrays, a strided view of the encoder
// output, the preparation of a predictor output for the joint, and checked readers of the joint's
// outputs. Model outputs are untrusted: every shape, type and length is checked before it is read,
// and a malformed output ends the decode with ASRError.processingFailed.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Sonaric/ASRShared/TdtDecoderState.hpp"

namespace sonaric {

// The prediction options one decoder value shares between all its decoder and joint calls.
struct TdtModelInference {
    std::shared_ptr<coreml::MLPredictionOptions> predictionOptions = std::make_shared<coreml::MLPredictionOptions>();
};

// The joint model's input for every step of one decode: the two arrays are rewritten between
// predictions, the provider never changes.
class ReusableJointInputProvider final : public coreml::MLFeatureProvider {
public:
    ReusableJointInputProvider(std::shared_ptr<coreml::MLMultiArray> encoderStep,
                               std::shared_ptr<coreml::MLMultiArray> decoderStep);

    const std::shared_ptr<coreml::MLMultiArray>& encoderStep() const noexcept { return encoderStep_; }
    const std::shared_ptr<coreml::MLMultiArray>& decoderStep() const noexcept { return decoderStep_; }

    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(std::string_view name) const override;

private:
    std::shared_ptr<coreml::MLMultiArray> encoderStep_;
    std::shared_ptr<coreml::MLMultiArray> decoderStep_;
};

// The frames of an encoder output ([1, hidden, T] or [1, T, hidden], Float32) addressed in place.
struct EncoderFrameView {
    std::int64_t hiddenSize = 0;
    std::int64_t count = 0;
    std::shared_ptr<coreml::MLMultiArray> array;
    std::int64_t timeAxis = 2;
    std::int64_t hiddenAxis = 1;
    std::int64_t timeStride = 0;
    std::int64_t hiddenStride = 0;
    std::int64_t timeBaseOffset = 0;
    const float* basePointer = nullptr;

    EncoderFrameView(std::shared_ptr<coreml::MLMultiArray> encoderOutput, std::int64_t validLength,
                     std::int64_t expectedHiddenSize);

    // Copies frame `index` into `destination`, element k to destination[k x destinationStride].
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;
};

// One joint evaluation.
struct JointDecisionOutput {
    std::int64_t tokenId = 0;
    float probability = 0;
    std::int64_t durationIndex = 0;
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
};

// "[1, 512, 10]"
std::string shapeText(const std::vector<std::int64_t>& shape);

// Copies a predictor "decoder" output ([1, 1, 640] or [1, 640, 1], Float32) into `destination`
// ([1, 640, 1] Float32, any strides), or into a new aligned array when none is given; returns it.
std::shared_ptr<coreml::MLMultiArray> prepareDecoderStep(const coreml::MLMultiArray& projection,
                                                         std::shared_ptr<coreml::MLMultiArray> destination);

// Feeds `token` to the predictor: the state's arrays are the inputs and, through the output
// backings, the outputs. Returns the "decoder" output; the state takes "h_out" and "c_out".
std::shared_ptr<coreml::MLMultiArray> runDecoderStep(std::int64_t token, TdtDecoderState& state,
                                                     const std::shared_ptr<coreml::MLMultiArray>& targets,
                                                     const std::shared_ptr<coreml::MLMultiArray>& targetLength,
                                                     const coreml::MLModel& decoderModel,
                                                     coreml::MLPredictionOptions& options);

// The three one-element outputs the joint writes into.
struct JointOutputArrays {
    std::shared_ptr<coreml::MLMultiArray> tokenId;
    std::shared_ptr<coreml::MLMultiArray> tokenProb;
    std::shared_ptr<coreml::MLMultiArray> duration;
};

JointDecisionOutput runJointDecision(std::int64_t frameIndex, const EncoderFrameView& frames, float* encoderStepPointer,
                                     std::int64_t encoderStepStride, const coreml::MLModel& jointModel,
                                     const ReusableJointInputProvider& input, const JointOutputArrays& outputs,
                                     bool includeTopK, coreml::MLPredictionOptions& options);

// An optional output read whole in storage order; nothing when absent or not a multi-array.
std::optional<std::vector<std::int64_t>> int32OutputValues(const std::string& name,
                                                           const coreml::MLDictionaryFeatureProvider& output);
std::optional<std::vector<float>> float32OutputValues(const std::string& name,
                                                      const coreml::MLDictionaryFeatureProvider& output);

}  // namespace sonaric

/*
 * Moves data between the greedy decoder and its predictor and joint models. The encoder output is
 * read in place through EncoderFrameView, and runJointDecision copies one frame per evaluation
 * into the joint's encoder step. runDecoderStep advances the predictor state, and
 * prepareDecoderStep reshapes its projection into the [1, 640, 1] decoder step.
 * ReusableJointInputProvider hands both step arrays to the joint on every call. Both models share
 * one MLPredictionOptions, so each call sets its own output backings immediately before
 * predicting.
 */
#include "Sonaric/ASRShared/TdtModelIO.hpp"

#include <cstring>
#include <limits>

#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// All the strides and sizes passed to stridedCopy are first checked with this, and any value
// outside the int32 range throws.
bool fitsInt32(std::int64_t value) noexcept {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// Element k goes from source[k * sourceStride] to destination[k * destinationStride]. Only when
// both strides are 1 is the run contiguous, so a single memmove copies it. When the two pointers
// coincide, nothing is done at all.
void stridedCopy(std::int64_t count, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride) noexcept {
    if (sourceStride == 1 && destinationStride == 1) {
        if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    for (std::int64_t k = 0; k < count; ++k) destination[k * destinationStride] = source[k * sourceStride];
}

// For example, {1, 640, 1} joined with "x" gives "1x640x1". An empty shape gives an empty string.
std::string dimensionsJoined(const std::vector<std::int64_t>& shape, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += separator;
        text += std::to_string(shape[i]);
    }
    return text;
}

// The one element of a scalar output, checked to be a one-element array.
const MLMultiArray& scalarOutput(const coreml::MLDictionaryFeatureProvider& output, const char* name) {
    // Only absence throws here. runJointDecision tests count() on all three returned arrays
    // together.
    auto array = output.multiArray(name);
    if (!array) throw ASRError::processingFailed(std::string("Joint decision output missing ") + name);
    return *array;
}

}  // namespace

std::string shapeText(const std::vector<std::int64_t>& shape) {
    return "[" + dimensionsJoined(shape, ", ") + "]";
}

ReusableJointInputProvider::ReusableJointInputProvider(std::shared_ptr<MLMultiArray> encoderStep,
                                                       std::shared_ptr<MLMultiArray> decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> ReusableJointInputProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

// Any name other than the two inputs yields nothing. Each call wraps the stored array pointer, so
// the provider itself stays fixed while the arrays' contents change between predictions.
std::optional<coreml::MLFeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return coreml::MLFeatureValue(encoderStep_);
    if (name == "decoder_step") return coreml::MLFeatureValue(decoderStep_);
    return std::nullopt;
}

EncoderFrameView::EncoderFrameView(std::shared_ptr<MLMultiArray> encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : array(std::move(encoderOutput)) {
    if (!array) throw ASRError::processingFailed("Invalid encoder output");
    const auto& shape = array->shape();
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid encoder output shape: " + shapeText(shape));
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    // The hidden axis is whichever of axes 1 and 2 has the expected size, with axis 1 tested
    // first. With 1024 expected, [1, 1024, 188] gives hidden axis 1 and time axis 2, and [1, 188,
    // 1024] gives the reverse. A square [1, 1024, 1024] is read as [1, hidden, T].
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + shapeText(shape) + ", expected " +
                                         std::to_string(expectedHiddenSize));
    }
    // Strides are taken from the array in elements, so a non-contiguous layout is addressed
    // without copying the output.
    const auto& strides = array->strides();
    timeStride = strides[static_cast<std::size_t>(timeAxis)];
    hiddenStride = strides[static_cast<std::size_t>(hiddenAxis)];
    // For example, with 188 time steps, a validLength of 150 gives 150 frames and a validLength of
    // 300 gives 188. A validLength of zero or less leaves no frames and throws.
    count = std::min(shape[static_cast<std::size_t>(timeAxis)], validLength);
    if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array->dataType() != MLMultiArrayDataType::Float32)
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(coreml::name(array->dataType())));
    // The view holds `array` alongside this raw pointer, so the storage the pointer addresses
    // stays owned for the view's lifetime.
    basePointer = static_cast<const float*>(array->dataPointer());
    timeBaseOffset = 0;
    hiddenSize = expectedHiddenSize;
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    // The index is checked against count, which may be shorter than the time axis. Frames beyond
    // validLength are therefore rejected even though they exist in memory.
    if (index < 0 || index >= count)
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    // A zero stride would copy one element hiddenSize times, so it is rejected before the copy.
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    stridedCopy(hiddenSize, source, hiddenStride, destination, destinationStride);
}

std::shared_ptr<MLMultiArray> prepareDecoderStep(const MLMultiArray& projection,
                                                 std::shared_ptr<MLMultiArray> destination) {
    const auto& shape = projection.shape();
    constexpr std::int64_t hidden = ASRConstants::decoderHiddenSize;
    if (shape.size() != 3) throw ASRError::processingFailed("Invalid decoder projection rank: " + shapeText(shape));
    if (shape[0] != 1)
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    if (projection.dataType() != MLMultiArrayDataType::Float32)
        throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                         std::string(coreml::name(projection.dataType())));
    std::size_t hiddenAxis = 0, timeAxis = 0;
    // Unlike the encoder view, axis 2 is tested first. The remaining axis must then be 1: [1, 1,
    // 640] uses axis 2, [1, 640, 1] uses axis 1, and [1, 2, 640] fails the time check.
    if (shape[2] == hidden) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == hidden) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + shapeText(shape));
    }
    if (shape[timeAxis] != 1)
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + shapeText(shape));
    // A given destination is reused and must already be Float32 [1, 640, 1], whatever its strides.
    // Without one, a new aligned array of that shape is allocated and returned.
    if (destination) {
        if (destination->dataType() != MLMultiArrayDataType::Float32 ||
            destination->shape() != std::vector<std::int64_t>{1, hidden, 1})
            throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                             dimensionsJoined(destination->shape(), "x"));
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, hidden, 1}, MLMultiArrayDataType::Float32, true);
    }
    // Batch and time are both single elements, so only the hidden axis's stride matters. The
    // destination is walked along its axis 1.
    const std::int64_t sourceStride = projection.strides()[hiddenAxis];
    const std::int64_t destinationStride = destination->strides()[1];
    if (!fitsInt32(destinationStride))
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    if (!fitsInt32(sourceStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    stridedCopy(hidden, static_cast<const float*>(projection.dataPointer()), sourceStride,
                static_cast<float*>(destination->dataPointer()), destinationStride);
    return destination;
}

std::shared_ptr<MLMultiArray> runDecoderStep(std::int64_t token, TdtDecoderState& state,
                                             const std::shared_ptr<MLMultiArray>& targets,
                                             const std::shared_ptr<MLMultiArray>& targetLength,
                                             const coreml::MLModel& decoderModel,
                                             coreml::MLPredictionOptions& options) {
    // The token is written into element 0 of `targets` in place. `target_length` is passed through
    // unchanged.
    targets->set(0, coreml::Number(token));
    const coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"targets", targets}, {"target_length", targetLength}, {"h_in", state.hiddenState}, {"c_in", state.cellState}});
    // The joint sets different backings on these shared options, so they are reset here before
    // every predictor call. Backing h_out and c_out with the state's own arrays has the model
    // write the new state into the arrays it read as h_in and c_in.
    options.setOutputBackings({{"h_out", state.hiddenState}, {"c_out", state.cellState}});
    const auto output = decoderModel.prediction(input, options);
    // Whatever h_out and c_out arrays the prediction returns become the state's arrays. Only the
    // "decoder" projection is returned to the caller.
    state.updateRecurrentState(*output);
    auto projection = output->multiArray("decoder");
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return projection;
}

JointDecisionOutput runJointDecision(std::int64_t frameIndex, const EncoderFrameView& frames, float* encoderStepPointer,
                                     std::int64_t encoderStepStride, const coreml::MLModel& jointModel,
                                     const ReusableJointInputProvider& input, const JointOutputArrays& outputs,
                                     bool includeTopK, coreml::MLPredictionOptions& options) {
    // The frame is copied into the encoder step buffer before the joint runs. The joint reads
    // encoder_step through `input`.
    frames.copyFrame(frameIndex, encoderStepPointer, encoderStepStride);
    // These options are shared with the predictor, so the joint's three backings are set again
    // before each evaluation.
    options.setOutputBackings(
        {{"token_id", outputs.tokenId}, {"token_prob", outputs.tokenProb}, {"duration", outputs.duration}});
    const auto output = jointModel.prediction(input, options);
    const MLMultiArray& token = scalarOutput(*output, "token_id");
    const MLMultiArray& probability = scalarOutput(*output, "token_prob");
    const MLMultiArray& duration = scalarOutput(*output, "duration");
    // Each output must hold exactly one element, and only element 0 is read. Token and duration
    // are read as integers and the probability as a float.
    if (token.count() != 1 || probability.count() != 1 || duration.count() != 1)
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    JointDecisionOutput result;
    result.tokenId = token.get(0).int64Value();
    result.probability = probability.get(0).floatValue();
    result.durationIndex = duration.get(0).int64Value();
    // Top-K outputs are read only when requested, and the readers check their types. Both absent
    // leaves the two fields empty. One present without the other, or two lists of different
    // lengths, throws.
    if (includeTopK) {
        auto ids = int32OutputValues("top_k_ids", *output);
        auto logits = float32OutputValues("top_k_logits", *output);
        if (ids.has_value() != logits.has_value())
            throw ASRError::processingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        if (ids && ids->size() != logits->size())
            throw ASRError::processingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                             " vs " + std::to_string(logits->size()));
        result.topKIds = std::move(ids);
        result.topKLogits = std::move(logits);
    }
    return result;
}

namespace {

// An absent output gives nothing, while a present one of another type throws, naming the raw type
// value. Each element is found through offsetOfLinearIndex rather than by pointer position, so the
// array's strides are honoured.
template <typename T>
std::optional<std::vector<T>> outputValues(const std::string& name, const coreml::MLDictionaryFeatureProvider& output,
                                           MLMultiArrayDataType expected, const char* expectedName) {
    auto array = output.multiArray(name);
    if (!array) return std::nullopt;
    if (array->dataType() != expected)
        throw ASRError::processingFailed(std::string("Expected ") + expectedName + " for " + name + ", got " +
                                         std::to_string(coreml::rawValue(array->dataType())));
    std::vector<T> values;
    values.reserve(static_cast<std::size_t>(array->count()));
    using Element = std::conditional_t<std::is_same_v<T, float>, float, std::int32_t>;
    const auto* data = static_cast<const Element*>(array->dataPointer());
    for (std::int64_t i = 0; i < array->count(); ++i)
        values.push_back(static_cast<T>(data[array->offsetOfLinearIndex(i)]));
    return values;
}

}  // namespace

// The Int32 values come back widened to int64.
std::optional<std::vector<std::int64_t>> int32OutputValues(const std::string& name,
                                                           const coreml::MLDictionaryFeatureProvider& output) {
    return outputValues<std::int64_t>(name, output, MLMultiArrayDataType::Int32, "Int32");
}

std::optional<std::vector<float>> float32OutputValues(const std::string& name,
                                                      const coreml::MLDictionaryFeatureProvider& output) {
    return outputValues<float>(name, output, MLMultiArrayDataType::Float32, "Float32");
}

}  // namespace sonaric

/*
 * Greedy RNN-T decoding over Core ML models. decode checks the encoder output and the frame range,
 * then for each frame copies its D features into a (1, D, 1) array. It asks the joint for a token
 * until the joint answers blank or maxSymbolsPerFrame is reached. Each non-blank token is emitted
 * and fed to runDecoder; that prediction's output becomes the joint's next decoder input, and its
 * h and c become the pending state. The working state lives in locals and is written back to
 * hState_, cState_ and lastToken_ only at the end.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedRnntDecoder.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedFeatureProviders.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric {

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = std::shared_ptr<MLMultiArray>;

// Writes only the first element, so it is used only for the single-element shapes {1, 1} and {1}.
ArrayPtr int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Int32);
    *static_cast<std::int32_t*>(array->dataPointer()) = value;
    return array;
}

// Called once each for h and c, so the two states never share one array.
ArrayPtr zeroState(const UnifiedConfig& config) {
    return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{config.decoderLayers, 1, config.decoderHidden},
                                          MLMultiArrayDataType::Float32);
}

// A present output array holding at least one element.
ArrayPtr firstElementArray(const coreml::MLDictionaryFeatureProvider& output, std::string_view name) {
    // Returns null for an output that is absent or empty, so callers need one check before reading
    // element 0.
    auto array = output.multiArray(std::string(name));
    return array && array->count() > 0 ? array : nullptr;
}

}  // namespace

UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                                       std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState(config_)),
      cState_(zeroState(config_)),
      lastToken_(static_cast<std::int32_t>(config_.blankIdx)) {
    // Checked after the initializers, so the zero states are already made when a null model
    // throws.
    if (!decoderModel_ || !jointDecisionModel_) throw ASRError::notInitialized();
}

void UnifiedRnntDecoder::reset() {
    // Both arrays are made before any member changes, so a throw while making the second leaves
    // the old state whole.
    auto h = zeroState(config_);
    auto c = zeroState(config_);
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = static_cast<std::int32_t>(config_.blankIdx);
}

void UnifiedRnntDecoder::checkEncoderOutput(const MLMultiArray& encoderOutput) {
    const auto& shape = encoderOutput.shape();
    // T itself is not checked, so a T of 0 passes here, and decode then accepts only the empty
    // range [0, 0).
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1)
        throw ASRError::processingFailed("Unified encoder output is " + encoderOutput.description() +
                                         ", not (1, D, T)");
}

UnifiedRnntDecoder::Step UnifiedRnntDecoder::runDecoder(std::int32_t token, const ArrayPtr& h,
                                                        const ArrayPtr& c) const {
    // The target length is always 1, because each prediction consumes one token.
    const UnifiedDecoderFeatureProvider input(MLFeatureValue(h), MLFeatureValue(c),
                                              MLFeatureValue(int32Array({1, 1}, token)),
                                              MLFeatureValue(int32Array({1}, 1)));
    const auto output = decoderModel_->prediction(input);
    Step step{output->multiArray("decoder"), output->multiArray("h_out"), output->multiArray("c_out")};
    if (!step.out || !step.h || !step.c) throw ASRError::processingFailed("Unified decoder failed");
    return step;
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MLMultiArray& encoderOutput,
                                                                     std::int64_t startFrame, std::int64_t endFrame,
                                                                     std::int64_t frameOffset) {
    checkEncoderOutput(encoderOutput);
    const auto& shape = encoderOutput.shape();
    const std::int64_t D = shape[1], T = shape[2];
    // E.g. with T = 13, [0, 13) and [13, 13) pass, while [5, 14) and [6, 5) throw.
    if (startFrame < 0 || startFrame > endFrame || endFrame > T)
        throw ASRError::processingFailed("Unified decoder frames [" + std::to_string(startFrame) + ", " +
                                         std::to_string(endFrame) + ") lie outside the encoder's " + std::to_string(T) +
                                         " frames");

    // Everything below works on locals; the members change only once the whole range succeeded.
    ArrayPtr hi = hState_, ci = cState_;
    // This step on lastToken_ rebuilds the decoder output that the first frame's joint call needs.
    // It runs, and can throw, even for an empty range.
    Step step = runDecoder(lastToken_, hi, ci);
    std::int32_t last = lastToken_;
    std::vector<Emission> emissions;
    // An empty range returns after that step without touching the members.
    if (startFrame == endFrame) return emissions;

    const auto blank = static_cast<std::int32_t>(config_.blankIdx);
    // Element (0, d, t) sits at t * frameStride + d * featureStride, so a non-contiguous output is
    // read correctly.
    const std::int64_t frameStride = encoderOutput.strides()[2], featureStride = encoderOutput.strides()[1];
    for (std::int64_t t = startFrame; t < endFrame; ++t) {
        auto frame = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, D, 1}, MLMultiArrayDataType::Float32);
        readFloats(encoderOutput, t * frameStride, featureStride, D, static_cast<float*>(frame->dataPointer()));
        const MLFeatureValue encoderStep(frame);
        // With maxSymbolsPerFrame = 10, a frame yields at most 10 tokens. A blank ends the frame
        // earlier.
        for (std::int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
            const UnifiedJointDecisionFeatureProvider jointInput(encoderStep, MLFeatureValue(step.out));
            const auto joint = jointDecisionModel_->prediction(jointInput);
            const auto tokenArray = firstElementArray(*joint, "token_id");
            if (!tokenArray) throw ASRError::processingFailed("Unified joint decision missing token_id");
            const std::int32_t token = tokenArray->get(0).int32Value();
            const auto probArray = firstElementArray(*joint, "token_prob");
            const float prob = probArray ? probArray->get(0).floatValue() : 0.0f;
            // A blank moves to the next frame without a prediction step, so step.out stays the
            // decoder input for that frame.
            if (token == blank) break;
            emissions.push_back(Emission{token, t + frameOffset, prob});
            // hi and ci take the state fed in together with `token` below, not the state it
            // produces. Paired with last = token, this lets the next call rebuild `step` by
            // rerunning (lastToken_, h, c).
            hi = step.h;
            ci = step.c;
            step = runDecoder(token, step.h, step.c);
            last = token;
        }
    }
    // Reached only when every frame decoded without a throw.
    hState_ = std::move(hi);
    cState_ = std::move(ci);
    lastToken_ = last;
    return emissions;
}

}  // namespace sonaric

/*
 * Runs greedy transducer decoding over encoder frames. For each frame it feeds the last emitted
 * token and the LSTM state to the prediction and joint networks, either as two model calls or as
 * one fused call, and reads back a token id. Local helpers build the Int32 inputs, fetch named
 * outputs (throwing RnntDecoderError when one is missing) and cut the predictor output down to one
 * column. decodeWithEOU walks the frames, emits up to maxSymbolsPerStep tokens per frame, and
 * writes hState_, cState_ and lastToken_ only at its two successful exits.
 */
#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"

#include <algorithm>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/ASRShared/TdtModelIO.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Zero hidden or cell state of shape (1, 1, hiddenSize), which every stream starts from.
std::shared_ptr<MLMultiArray> zeroState() {
    return EncoderCacheManager::createZeroArray({1, 1, RnntDecoder::hiddenSize}, MLMultiArrayDataType::Float32);
}

// Only element 0 is set, so each shape passed here holds a single element ({1, 1} or {1}).
std::shared_ptr<MLMultiArray> int32Scalar(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Int32);
    array->set(0, coreml::Number(value));
    return array;
}

// Both decoding paths use this, so a missing tensor always surfaces as RnntDecoderError naming
// that output.
std::shared_ptr<MLMultiArray> requireArray(const coreml::MLDictionaryFeatureProvider& output, std::string_view name) {
    auto value = output.featureValue(name);
    if (!value || !value->multiArrayValue()) throw RnntDecoderError::missingOutput(std::string(name));
    return value->multiArrayValue();
}

// Reads element 0 as a 64-bit integer whatever the array's numeric type.
std::int32_t readToken(const coreml::MLDictionaryFeatureProvider& output) {
    auto array = requireArray(output, "token_id");
    if (array->count() < 1) throw RnntDecoderError::missingOutput("token_id");
    const auto value = array->get(0).int64Value();
    // Outside Int32 it cannot be one of this vocabulary's ids; pinned so that it stays a real token.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// The last column of a (1, H, U) predictor output when U >= 2; anything else goes to the joint as it is.
std::shared_ptr<MLMultiArray> decoderStep(const std::shared_ptr<MLMultiArray>& output) {
    const auto& shape = output->shape();
    if (shape.size() != 3 || shape[2] < 2) return output;
    // A batch of zero has no column to copy.
    if (shape[0] < 1) throw ASRError::processingFailed("Decoder output has shape " + shapeText(shape));
    const std::int64_t hidden = shape[1];
    const std::int64_t last = shape[2] - 1;
    auto column =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, hidden, 1}, MLMultiArrayDataType::Float32);
    auto* out = static_cast<float*>(column->dataPointer());
    // Copies column U - 1 into a fresh contiguous (1, H, 1) Float32 array. For example, shape (1,
    // 640, 3) copies index 2 of each of the 640 rows.
    for (std::int64_t h = 0; h < hidden; ++h) out[h] = output->get({0, h, last}).floatValue();
    return column;
}

}  // namespace

// The name goes both into the payload that equality compares and into the message.
RnntDecoderError RnntDecoderError::missingOutput(std::string name) {
    std::string text = "RNNT decoder missing expected output: " + name;
    return RnntDecoderError(Case::missingOutput, std::move(name), std::move(text));
}

RnntDecoder::RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                         std::shared_ptr<coreml::MLModel> fusedModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)), fusedModel_(std::move(fusedModel)) {
    // Starts from zero states and blank, so the first step sees no token history.
    resetState();
}

// Keeps the models and only rewinds the predictor to its starting state.
void RnntDecoder::resetState() {
    hState_ = zeroState();
    cState_ = zeroState();
    lastToken_ = blankId;
}

// One transducer step: returns the next token and the state the predictor produced from lastToken.
// The h and c inputs are left untouched, so the caller decides whether to keep the new state.
RnntDecoder::StepResult RnntDecoder::step(std::int32_t lastToken, const std::shared_ptr<MLMultiArray>& h,
                                          const std::shared_ptr<MLMultiArray>& c,
                                          const std::shared_ptr<MLMultiArray>& frame) const {
    auto targets = int32Scalar({1, 1}, lastToken);
    StepResult result;
    // The fused model takes the encoder frame directly and returns token and state from one
    // prediction.
    if (fusedModel_) {
        coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"targets", targets}, {"h_in", h}, {"c_in", c}, {"encoder_step", frame}});
        auto output = fusedModel_->prediction(input);
        result.token = readToken(*output);
        result.h = requireArray(*output, "h_out");
        result.c = requireArray(*output, "c_out");
        return result;
    }
    coreml::MLDictionaryFeatureProvider decoderInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"targets", targets}, {"target_length", int32Scalar({1}, 1)}, {"h_in", h}, {"c_in", c}});
    auto decoded = decoderModel_->prediction(decoderInput);
    auto projection = requireArray(*decoded, "decoder");
    result.h = requireArray(*decoded, "h_out");
    result.c = requireArray(*decoded, "c_out");
    coreml::MLDictionaryFeatureProvider jointInput(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"encoder_step", frame}, {"decoder_step", decoderStep(projection)}});
    result.token = readToken(*jointModel_->prediction(jointInput));
    return result;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const MLMultiArray& encoderOutput, std::int64_t /*timeOffset*/,
                                                     std::int64_t skipFrames, std::optional<std::int64_t> validOutLen) {
    const auto& shape = encoderOutput.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < 1)
        throw ASRError::processingFailed("Encoder output has shape " + shapeText(shape));
    const std::int64_t dimension = shape[1];
    const std::int64_t frames = shape[2];
    // For example, T = 6 with validOutLen = 4 decodes frames 0 to 3, and a validOutLen above T is
    // cut to T.
    const std::int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;

    DecodeResult result;
    // This also covers empty output: nothing is decoded and the state is untouched.
    if (skipFrames >= end) return result;
    // A negative skipFrames starts at frame 0.
    const std::int64_t first = std::max<std::int64_t>(skipFrames, 0);

    // Worked on copies and committed only when the whole call succeeds (see the header).
    auto h = hState_;
    auto c = cState_;
    std::int32_t last = lastToken_;
    // Float32 data is read straight from memory through the strides, while any other type goes
    // through get(), which converts each element.
    const bool contiguousFloat = encoderOutput.dataType() == MLMultiArrayDataType::Float32;
    const auto& strides = encoderOutput.strides();
    const auto* base = static_cast<const float*>(encoderOutput.dataPointer());

    for (std::int64_t t = first; t < end; ++t) {
        auto frame =
            std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, dimension, 1}, MLMultiArrayDataType::Float32);
        auto* out = static_cast<float*>(frame->dataPointer());
        if (contiguousFloat) {
            // The batch index is 0, so strides[0] plays no part.
            for (std::int64_t d = 0; d < dimension; ++d) out[d] = base[d * strides[1] + t * strides[2]];
        } else {
            for (std::int64_t d = 0; d < dimension; ++d) out[d] = encoderOutput.get({0, d, t}).floatValue();
        }
        // At most maxSymbolsPerStep tokens are taken per frame. After the second real token the
        // loop moves to the next frame even without a blank.
        for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            StepResult stepResult = step(last, h, c, frame);
            // EOU stops decoding at once and drops the remaining frames. The state kept is the one
            // before the EOU step, since the EOU token's own h and c are never taken.
            if (stepResult.token == eouId) {
                result.eouDetected = true;
                hState_ = h;
                cState_ = c;
                lastToken_ = last;
                return result;
            }
            // A blank advances to the next frame and, like EOU, discards that step's state.
            if (stepResult.token == blankId) break;
            result.tokenIds.push_back(stepResult.token);
            result.tokenFrames.push_back(t);
            last = stepResult.token;
            // Only a real token moves the predictor state forward.
            h = std::move(stepResult.h);
            c = std::move(stepResult.c);
        }
    }
    // Committed once every frame in range is decoded without an exception.
    hState_ = std::move(h);
    cState_ = std::move(c);
    lastToken_ = last;
    return result;
}

}  // namespace sonaric

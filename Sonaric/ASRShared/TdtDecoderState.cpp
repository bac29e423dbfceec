/*
 * Allocates, copies and updates the predictor state that the TDT decoder carries between windows.
 * The constructor validates the layer count, then builds two zeroed aligned arrays of one shape.
 * `make` wraps any failure in a generic Error. `copying` detaches a state from the arrays the
 * predictor writes into. `updateRecurrentState` swaps in the arrays a prediction returns.
 */
#include "Sonaric/ASRShared/TdtDecoderState.hpp"

#include "Sonaric/ASRShared/ASRConstants.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"

namespace sonaric {

namespace {

// No release has more than two layers; a much larger count is a caller's mistake that would
// otherwise become a huge allocation.
constexpr std::int64_t maximumDecoderLayers = 64;

}  // namespace

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers) {
    // The count is checked before anything is allocated, so a value such as 0 or 1000 throws
    // without touching memory.
    if (decoderLayers < 1 || decoderLayers > maximumDecoderLayers)
        throw ASRError::processingFailed("Invalid decoder layer count: " + std::to_string(decoderLayers));
    const std::vector<std::int64_t> shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::Float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::Float32, true);
    // Both arrays are explicitly filled with zeros, so the first predictor step of a fresh state
    // starts from an all-zero hidden and cell state.
    fill(*hiddenState, coreml::Number(0.0f));
    fill(*cellState, coreml::Number(0.0f));
}

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    // Every std::exception is caught, including the ASRError for a bad layer count. Both therefore
    // reach the caller as the same Error type, with the cause only in the message.
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        throw Error("Failed to allocate decoder state: " + std::string(error.what()));
    }
}

TdtDecoderState TdtDecoderState::copying(const TdtDecoderState& source) {
    // The private default constructor skips the constructor's validation and aligned allocation.
    // The copy's arrays are plain MLMultiArrays of the source's shape, and predictorOutput stays
    // null.
    TdtDecoderState copy;
    copy.hiddenState =
        std::make_shared<coreml::MLMultiArray>(source.hiddenState->shape(), coreml::MLMultiArrayDataType::Float32);
    copy.cellState =
        std::make_shared<coreml::MLMultiArray>(source.cellState->shape(), coreml::MLMultiArrayDataType::Float32);
    copyContents(*copy.hiddenState, *source.hiddenState);
    copyContents(*copy.cellState, *source.cellState);
    copy.lastToken = source.lastToken;
    copy.timeJump = source.timeJump;
    return copy;
}

void TdtDecoderState::updateRecurrentState(const coreml::MLDictionaryFeatureProvider& output) {
    // An output missing from the prediction leaves the current array in place rather than clearing
    // it.
    if (auto h = output.multiArray("h_out")) hiddenState = std::move(h);
    if (auto c = output.multiArray("c_out")) cellState = std::move(c);
}

}  // namespace sonaric

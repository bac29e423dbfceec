#pragma once
// The predictor state carried from one window of a recording to the next: the LSTM hidden and cell
// arrays (Float32, [layers, 1, 640], rewritten in place by the predictor), the last token fed, an
// optional cached predictor output and the time jump past the previous window's end.
//
// The arrays are shared objects: a plain copy of a state shares them (and sees the decoder's
// updates); `copying` makes an independent state, without a cached predictor output.

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric {

struct TdtDecoderState {
    std::shared_ptr<coreml::MLMultiArray> hiddenState;
    std::shared_ptr<coreml::MLMultiArray> cellState;
    std::optional<std::int64_t> lastToken;
    std::shared_ptr<coreml::MLMultiArray> predictorOutput;  // null when none is cached
    std::optional<std::int64_t> timeJump;

    // Zeroed aligned arrays of [decoderLayers, 1, 640]. Throws the allocator's error, or
    // ASRError.processingFailed for a layer count below 1 or above 64.
    explicit TdtDecoderState(std::int64_t decoderLayers);
    // As the constructor; a failure is reported as an error whose text is
    // "Failed to allocate decoder state: " followed by the cause's text.
    static TdtDecoderState make(std::int64_t decoderLayers);
    // An independent copy: new contiguous arrays with the same contents, the last token and time jump
    // kept, no predictor output. Throws the array constructor's error.
    static TdtDecoderState copying(const TdtDecoderState& source);

    // Takes "h_out" and "c_out" from a predictor prediction when present as multi-arrays.
    void updateRecurrentState(const coreml::MLDictionaryFeatureProvider& output);

private:
    TdtDecoderState() = default;
};

}  // namespace sonaric

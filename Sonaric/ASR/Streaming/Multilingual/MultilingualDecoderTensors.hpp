#pragma once
// Copies between the multilingual recogniser's models: the encoder's mel input and the mel cache
// that carries a chunk's last frames into the next, and the single frames and columns the step
// models take. Sources are read through their strides (any layout); results are contiguous float32.
//
// Every source is a [1, A, B] tensor. One that is not (another rank, an empty first dimension) or
// a frame index outside it is refused with ASRError.processingFailed rather than read out of
// bounds; sources of another element type are converted element by element. Copies into a
// preallocated array fill at most that array's elements.

#include <cstdint>
#include <memory>

namespace coreml {
class MLMultiArray;
}

namespace sonaric::MultilingualDecoderTensors {

using Array = std::shared_ptr<coreml::MLMultiArray>;

// [1, melFeatures, totalMelFrames]: the mel cache's columns first, the chunk's frames from column
// `preEncodeCache` on (those that fit), zeros elsewhere. `melCache` may be null (first chunk).
Array buildEncoderMelInput(const Array& melCache, const coreml::MLMultiArray& mel, std::int64_t totalMelFrames,
                           std::int64_t melFeatures, std::int64_t preEncodeCache);
// [1, melFeatures, min(F, preEncodeCache)]: the chunk mel's last frames.
Array melCacheTail(const coreml::MLMultiArray& mel, std::int64_t melFeatures, std::int64_t preEncodeCache);

// Frame t of encoded [1, D, T] as D contiguous floats.
void copyEncoderFrame(coreml::MLMultiArray& into, const coreml::MLMultiArray& encoded, std::int64_t t);
Array makeEncoderFrame(const coreml::MLMultiArray& encoded, std::int64_t t);  // [1, D, 1]
// Frame t of the projected output [1, T, P] as P contiguous floats.
void copyProjectedFrame(coreml::MLMultiArray& into, const coreml::MLMultiArray& projected, std::int64_t t);
Array makeProjectedFrame(const coreml::MLMultiArray& projected, std::int64_t t);  // [1, 1, P]
// Column 0 of a decoder output [1, H, U] as [1, H, 1].
Array relayoutDecoderOutput(const coreml::MLMultiArray& decoderOutput);

}  // namespace sonaric::MultilingualDecoderTensors

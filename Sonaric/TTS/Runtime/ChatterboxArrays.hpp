#pragma once
// Reading model outputs as floats and filling half-precision arrays (the decode state), for both
// Chatterbox synthesizers and the other families that keep fp16 state.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLState.hpp"

namespace sonaric {

// Every element of a Float16 or Float32 array as floats, row-major over the shape. Innermost rows are
// copied (or block-converted) whole. ChatterboxError::processingFailed when the innermost stride is
// not 1 ("innermost stride [6, 2] unsupported"), for any other data type ("unexpected MLMultiArray
// dataType 131104"), and when a row would lie outside the array's storage.
std::vector<float> readFloats(const coreml::MLMultiArray& array);

// readFloats of an output that must hold at least `minimum` values; fewer is
// ChatterboxError::processingFailed ("<what> holds 12 values, expected 6563").
std::vector<float> readFloatsAtLeast(const coreml::MLMultiArray& array, std::int64_t minimum, std::string_view what);

// Writes `values` converted to half precision (round to nearest even) into the first values.size()
// elements of `destination`'s storage. A destination that is not Float16 or whose storage holds
// fewer elements is refused with ChatterboxError::processingFailed and left untouched.
void writeHalfFloats(std::span<const float> values, coreml::MLMultiArray& destination);

// Moves a prefill's key and value caches (`layers` layers of `layerElements` values each, Float16 or
// Float32) into the decode state arrays "kv_k_<layer>" and "kv_v_<layer>", keys before values. Both
// caches are checked before the first write; a short or mistyped cache or state array is
// ChatterboxError::processingFailed, so no layer is read past its cache.
void chatterboxTransferCaches(const coreml::MLMultiArray& keys, const coreml::MLMultiArray& values,
                              coreml::MLState& state, std::int64_t layers, std::int64_t layerElements);

// The same fill under the name the NeuTTS state code uses.
inline void float16MultiArrayFill(std::span<const float> values, coreml::MLMultiArray& destination) {
    writeHalfFloats(values, destination);
}

}  // namespace sonaric

#pragma once
// Reading model outputs as floats and filling half-precision arrays (the decode state), for both
// Chatterbox synthesizers and the other families that keep fp16 state.

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric {

// Every element of a Float16 or Float32 array as floats, row-major over the shape. Innermost rows are
// copied (or block-converted) whole. ChatterboxError::processingFailed when the innermost stride is
// not 1 ("innermost stride [6, 2] unsupported"), for any other data type ("unexpected MLMultiArray
// dataType 131104"), and when a row would lie outside the array's storage.
std::vector<float> readFloats(const coreml::MLMultiArray& array);

// Writes `values` converted to half precision (round to nearest even) into the first values.size()
// elements of `destination`'s storage. A destination that is not Float16 or whose storage holds
// fewer elements is refused with ChatterboxError::processingFailed and left untouched.
void writeHalfFloats(std::span<const float> values, coreml::MLMultiArray& destination);

// The same fill under the name the NeuTTS state code uses.
inline void float16MultiArrayFill(std::span<const float> values, coreml::MLMultiArray& destination) {
    writeHalfFloats(values, destination);
}

}  // namespace sonaric

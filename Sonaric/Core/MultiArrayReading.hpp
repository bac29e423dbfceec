#pragma once
// Reading model outputs as 32-bit floats through their strides, whatever numeric type they hold:
// Float32 storage is copied, Float16 widened exactly (subnormals, infinities and NaN included),
// Double narrowed, and integers converted. Callers check shapes first: every offset read here must
// lie inside the array (below the largest offset its shape and strides reach).

#include <cstdint>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric {

// The element at storage offset `offset` (in elements from the data pointer) as a float.
float floatAtOffset(const coreml::MLMultiArray& array, std::int64_t offset) noexcept;

// `count` elements starting at storage offset `offset`, `step` elements apart, into `destination`.
// A unit step over Float32 is one block copy and over Float16 one bulk widening.
void readFloats(const coreml::MLMultiArray& array, std::int64_t offset, std::int64_t step, std::int64_t count,
                float* destination) noexcept;

// Every element in row-major order of the shape, whatever the strides, into `destination` (resized
// to the element count; its storage is reused from call to call). A contiguous Float32 or Float16
// array is one bulk read; otherwise each innermost row is read through its stride.
void readAllFloats(const coreml::MLMultiArray& array, std::vector<float>& destination);

}  // namespace sonaric

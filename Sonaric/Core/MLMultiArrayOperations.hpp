#pragma once
// Bulk operations on multi-arrays that the decoders run at every step: fill with one number, copy
// from another array, and touch an array before a model reads it.
//
// Contiguous arrays take one raw-memory pass (a clear, a typed fill or one block copy); padded or
// strided arrays and the remaining type combinations go element by element through number objects,
// which converts each value to the array's data type and leaves padding untouched.

#include <cstdint>
#include <optional>
#include <span>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric {

// Sets every element of `array` to `value` (0 clears all storage bytes; an Int32 array stores the
// value truncated toward zero, 2.7 giving 2).
void fill(coreml::MLMultiArray& array, coreml::Number value);

// Copies the values of `source` into `destination` at the same linear indices, converting to the
// destination's data type: one block move when both have one data type, shape and strides and the
// destination is contiguous, else element by element. When `source` holds fewer elements than
// `destination`, nothing is written and the model layer's index error is thrown.
void copyContents(coreml::MLMultiArray& destination, const coreml::MLMultiArray& source);

// Reads the first and the last element of a non-empty array (the values are discarded).
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);
// Writes `values` into the elements of `array` from row-major index `first` on, through the array's
// strides, so that padded rows (Neural Engine arrays) keep their padding; a Float32 array with a
// unit innermost stride takes one block copy per row, any other array element by element. Throws
// the model layer's index error, writing nothing, when the values do not fit.
void writeFloats(coreml::MLMultiArray& array, std::int64_t first, std::span<const float> values);

// The number of elements of a shape, or none for a negative extent or a product beyond Int64: shapes
// that come from models or callers are checked with it before anything is allocated for them.
std::optional<std::int64_t> elementCount(std::span<const std::int64_t> shape) noexcept;

}  // namespace sonaric

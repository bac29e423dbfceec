#pragma once
// Building and reading the multi-arrays of the Kokoro pipelines. The aligned family (legacy chain)
// places arrays in 64-byte aligned, zero-filled buffers with 16 KiB of zeroed slack after the data
// and row-major strides; the plain family (v3 pipeline) uses the ordinary allocation. Equal types
// are copied in bulk, Float16 and Float32 are converted in one vectorised pass, and only other
// types or strided layouts go element by element.
//
// A value count or source element count that differs from the shape's product is refused with
// KokoroAneError::inputProcessingFailed; allocation failures are the platform's model errors.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric::KokoroAneMultiArray {

using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;
using Shape = std::span<const std::int64_t>;

// Bytes of zeroed slack after the data of an aligned array, and the alignment of its buffer.
inline constexpr std::size_t alignedSlackBytes = 16384;
inline constexpr std::size_t bufferAlignment = 64;

// Zero-filled. Float16, Float32, Int32 and Float64 get the aligned buffer; other types the
// ordinary allocation.
ArrayPtr makeAlignedMultiArray(Shape shape, coreml::MLMultiArrayDataType dataType);
ArrayPtr alignedInt32Array(Shape shape, std::span<const std::int32_t> values);
ArrayPtr alignedFloat16Array(Shape shape, std::span<const float> values);
ArrayPtr alignedFloat32Array(Shape shape, std::span<const float> values);
ArrayPtr alignedFloat16Array(Shape shape, const coreml::MLMultiArray& source);
ArrayPtr alignedFloat32Array(Shape shape, const coreml::MLMultiArray& source);

ArrayPtr plainInt32Array(Shape shape, std::span<const std::int32_t> values);
ArrayPtr plainFloat16Array(Shape shape, std::span<const float> values);
ArrayPtr plainFloat32Array(Shape shape, std::span<const float> values);
ArrayPtr plainFloat16Array(Shape shape, const coreml::MLMultiArray& source);
ArrayPtr plainFloat32Array(Shape shape, const coreml::MLMultiArray& source);

// Every element as a float, in linear (row-major) order, whatever the strides.
std::vector<float> floatValues(const coreml::MLMultiArray& array);

// Strides equal to the row-major strides of the shape, dimensions of length 1 (or 0) ignored.
bool isContiguousRowMajor(const coreml::MLMultiArray& array);
// The plain family's rule: a dimension of length 0 makes every outer stride check against 0.
bool isContiguousRowMajorPlain(const coreml::MLMultiArray& array);

// The first `count` elements of `source` written to `destination` as float numbers. A negative
// count or one beyond either array is refused; nothing is written then.
void copyElementsThroughNumbers(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination,
                                std::int64_t count);

}  // namespace sonaric::KokoroAneMultiArray

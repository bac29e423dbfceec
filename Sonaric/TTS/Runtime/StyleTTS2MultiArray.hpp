#pragma once
// Conversions between flat arrays and the multi-arrays the StyleTTS2 stage models take and give.
// Also used by the Supertonic-3 synthesizer to read its model outputs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric::StyleTTS2MultiArray {

// A Float32 or Int32 array of the shape holding the values in row-major order. The product of the
// extents (1 for an empty shape) must equal the value count, else StyleTTS2Error.invalidTensorShape
// names "makeFloat32" or "makeInt32"; the platform's allocation errors pass through.
std::shared_ptr<coreml::MLMultiArray> makeFloat32(std::span<const float> values, std::span<const std::int64_t> shape);
// The same as makeFloat32 for values the caller gives up: the array takes them over without a copy
// (large stage inputs would otherwise be zero-filled and copied once more).
std::shared_ptr<coreml::MLMultiArray> adoptFloat32(std::vector<float>&& values, std::span<const std::int64_t> shape);
std::shared_ptr<coreml::MLMultiArray> makeInt32(std::span<const std::int32_t> values,
                                                std::span<const std::int64_t> shape);

// Every element as a float in row-major order of the shape, whatever the data type and strides.
std::vector<float> extractFloats(const coreml::MLMultiArray& array);

std::vector<std::int64_t> shape(const coreml::MLMultiArray& array);

// "[1, 57, 50]": the extents separated by comma and blank.
std::string shapeText(std::span<const std::int64_t> shape);

}  // namespace sonaric::StyleTTS2MultiArray

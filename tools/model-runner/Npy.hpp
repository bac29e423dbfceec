#pragma once
// NumPy .npy files (format versions 1 to 3) for the model runner: little-endian float16/32/64,
// int8/16/32/64, uint8/16/32 and bool arrays, read into and written from multi-arrays (C order;
// Fortran-order files are read into C order).

#include <filesystem>
#include <memory>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace modelrunner {

// Reads an array; throws std::runtime_error naming the file and the problem (missing, not a regular
// file, truncated, an unsupported element type, a malformed header).
std::shared_ptr<coreml::MLMultiArray> readNpy(const std::filesystem::path& path);

// Writes `array` (any strides) as a C-order .npy of its own element type.
void writeNpy(const std::filesystem::path& path, const coreml::MLMultiArray& array);

}  // namespace modelrunner

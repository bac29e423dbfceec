/*
 * Reads multi-array elements as floats by raw element offset. floatAtOffset widens one element of
 * any listed type. readFloats copies a strided run, using memcpy or bulk half conversion where it
 * can. readAllFloats walks a non-contiguous array row by row into row-major order.
 */
#include "Sonaric/Core/MultiArrayReading.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/Compute/Half.hpp"

namespace sonaric {

// The offset counts elements, not bytes, and is not checked: it must lie inside the array's
// storage.
float floatAtOffset(const coreml::MLMultiArray& array, std::int64_t offset) noexcept {
    const void* base = array.dataPointer();
    switch (array.dataType()) {
        case coreml::MLMultiArrayDataType::Float32:
            return static_cast<const float*>(base)[offset];
        case coreml::MLMultiArrayDataType::Float16:
            return coreml::halfToFloat(static_cast<const std::uint16_t*>(base)[offset]);
        case coreml::MLMultiArrayDataType::Double:
            return static_cast<float>(static_cast<const double*>(base)[offset]);
        case coreml::MLMultiArrayDataType::Int32:
            return static_cast<float>(static_cast<const std::int32_t*>(base)[offset]);
        case coreml::MLMultiArrayDataType::Int8:
            return static_cast<float>(static_cast<const std::int8_t*>(base)[offset]);
    }
    // A data type outside the listed ones reads as 0.
    return 0.0f;
}

void readFloats(const coreml::MLMultiArray& array, std::int64_t offset, std::int64_t step, std::int64_t count,
                float* destination) noexcept {
    if (count <= 0) return;
    // The two fast routes apply only to unit steps.
    if (step == 1 && array.dataType() == coreml::MLMultiArrayDataType::Float32) {
        std::memcpy(destination, static_cast<const float*>(array.dataPointer()) + offset,
                    static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    if (step == 1 && array.dataType() == coreml::MLMultiArrayDataType::Float16) {
        coreml::convertHalfToFloat(static_cast<const std::uint16_t*>(array.dataPointer()) + offset, destination,
                                   static_cast<std::size_t>(count));
        return;
    }
    const void* base = array.dataPointer();
    switch (array.dataType()) {
        case coreml::MLMultiArrayDataType::Float32: {
            const float* source = static_cast<const float*>(base) + offset;
            for (std::int64_t i = 0; i < count; ++i) destination[i] = source[i * step];
            return;
        }
        case coreml::MLMultiArrayDataType::Float16: {
            // Gathered in blocks and widened in bulk, which the vector conversion does far faster than
            // one element at a time.
            const std::uint16_t* source = static_cast<const std::uint16_t*>(base) + offset;
            // The block is 256 halves (512 bytes) on the stack; 600 values take blocks of 256, 256
            // and 88.
            constexpr std::int64_t block = 256;
            std::uint16_t gathered[block];
            for (std::int64_t first = 0; first < count; first += block) {
                const std::int64_t n = std::min(block, count - first);
                for (std::int64_t i = 0; i < n; ++i) gathered[i] = source[(first + i) * step];
                coreml::convertHalfToFloat(gathered, destination + first, static_cast<std::size_t>(n));
            }
            return;
        }
        default:
            for (std::int64_t i = 0; i < count; ++i) destination[i] = floatAtOffset(array, offset + i * step);
    }
}

void readAllFloats(const coreml::MLMultiArray& array, std::vector<float>& destination) {
    const std::int64_t count = array.count();
    // The destination always ends with exactly count elements, and an empty array leaves it empty.
    destination.resize(static_cast<std::size_t>(count));
    if (count == 0) return;
    const auto& shape = array.shape();
    // A rank-0 array is read as one contiguous run.
    if (array.isContiguous() || shape.empty()) {
        readFloats(array, 0, 1, count, destination.data());
        return;
    }
    // Dimensions of size 1 add nothing to an offset: dropped, so that the innermost row is as long as
    // the array allows.
    std::vector<std::int64_t> sizes, steps;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // Size-1 dimensions are dropped with their strides; shape {1, 3, 1, 4} becomes sizes {3,
        // 4}.
        if (shape[d] == 1) continue;
        sizes.push_back(shape[d]);
        steps.push_back(array.strides()[d]);
    }
    // Every dimension was 1, so the single element is at offset 0.
    if (sizes.empty()) {
        readFloats(array, 0, 1, 1, destination.data());
        return;
    }
    const std::size_t inner = sizes.size() - 1;
    const std::int64_t width = sizes[inner];
    // An odometer over the outer dimensions; the innermost one is read as a strided row.
    std::vector<std::int64_t> index(inner, 0);
    // There are count / width rows; sizes {3, 4} give 3 rows of 4, each written at row × width in
    // the destination.
    for (std::int64_t row = 0, rows = count / width; row < rows; ++row) {
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < inner; ++d) offset += index[d] * steps[d];
        readFloats(array, offset, steps[inner], width, destination.data() + row * width);
        // Increments the last outer index first and carries into earlier ones, which visits rows
        // in row-major order.
        for (std::size_t d = inner; d-- > 0;) {
            if (++index[d] < sizes[d]) break;
            index[d] = 0;
        }
    }
}

}  // namespace sonaric

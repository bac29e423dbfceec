/*
 * Converts Core ML multi-arrays to and from plain floats. readFloats walks a strided Float16 or
 * Float32 array one innermost row at a time into a dense row-major vector. writeHalfFloats packs
 * floats into a Float16 array's storage. Both check the data type and the storage size before
 * touching any data.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxArrays.hpp"

#include <cstring>
#include <string>

#include "Platform/CoreML/Half.hpp"
#include "Sonaric/Core/StringUtils.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxError.hpp"

namespace sonaric {

std::vector<float> readFloats(const coreml::MLMultiArray& array) {
    using coreml::MLMultiArrayDataType;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    if (strides.empty() || strides.back() != 1)
        throw ChatterboxError::processingFailed("innermost stride " + StringUtils::integerListText(strides) +
                                                " unsupported");
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32)
        throw ChatterboxError::processingFailed("unexpected MLMultiArray dataType " +
                                                std::to_string(static_cast<std::int64_t>(type)));
    const std::int64_t count = array.count();
    if (count <= 0) return {};
    // A row is the innermost dimension. A trailing extent below 2, or an array with no shape, is
    // read one element per row.
    const std::int64_t rowLength = (shape.empty() || shape.back() < 2) ? 1 : shape.back();
    const std::int64_t rows = count / rowLength;
    const std::size_t elementBytes = type == MLMultiArrayDataType::Float16 ? 2 : 4;
    const auto storageElements = static_cast<std::int64_t>(array.storageByteLength() / elementBytes);
    const std::size_t outer = shape.empty() ? 0 : shape.size() - 1;

    std::vector<float> result(static_cast<std::size_t>(count));
    const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
    for (std::int64_t r = 0; r < rows; ++r) {
        std::int64_t rest = r;
        std::int64_t offset = 0;
        // The row index is split into outer indices, last outer dimension fastest, and each index
        // is weighted by its stride. For shape [2, 3, 4] with strides [16, 4, 1], rows are 4 long,
        // and r = 5 becomes indices (1, 2) at offset 16 + 8 = 24.
        for (std::size_t d = outer; d-- > 0;) {
            const std::int64_t extent = shape[d];
            offset += (rest % extent) * strides[d];
            rest /= extent;
        }
        // The whole row, from offset to offset + rowLength, must lie within the element count
        // derived from the storage bytes.
        if (offset < 0 || offset > storageElements - rowLength)
            throw ChatterboxError::processingFailed("multi-array row " + std::to_string(r) +
                                                    " lies outside its storage");
        // Output rows are packed densely whatever the source strides, so any gap between source
        // rows is dropped.
        float* out = result.data() + r * rowLength;
        const unsigned char* in = bytes + static_cast<std::size_t>(offset) * elementBytes;
        if (elementBytes == 2) {
            coreml::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(in), out,
                                       static_cast<std::size_t>(rowLength));
        } else {
            std::memcpy(out, in, static_cast<std::size_t>(rowLength) * sizeof(float));
        }
    }
    return result;
}

void writeHalfFloats(std::span<const float> values, coreml::MLMultiArray& destination) {
    if (destination.dataType() != coreml::MLMultiArrayDataType::Float16)
        throw ChatterboxError::processingFailed("half-precision write into a multi-array of dataType " +
                                                std::to_string(static_cast<std::int64_t>(destination.dataType())));
    // Capacity comes from the storage bytes at two bytes per element, not from the shape.
    const std::size_t capacity = destination.storageByteLength() / sizeof(std::uint16_t);
    if (values.size() > capacity)
        throw ChatterboxError::processingFailed("half-precision write of " + std::to_string(values.size()) +
                                                " values into storage of " + std::to_string(capacity));
    // Only the first values.size() elements change; the rest of the storage keeps its contents.
    coreml::convertFloatToHalf(values.data(), static_cast<std::uint16_t*>(destination.dataPointer()), values.size());
}

}  // namespace sonaric

#include "Sonaric/Core/MultiArrayReading.hpp"

#include <cstring>

#include "Platform/CoreML/Half.hpp"

namespace sonaric {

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
    return 0.0f;
}

void readFloats(const coreml::MLMultiArray& array, std::int64_t offset, std::int64_t step, std::int64_t count,
                float* destination) noexcept {
    if (count <= 0) return;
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
    for (std::int64_t i = 0; i < count; ++i) destination[i] = floatAtOffset(array, offset + i * step);
}

}  // namespace sonaric

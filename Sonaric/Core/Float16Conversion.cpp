#include "Sonaric/Core/Float16Conversion.hpp"

#include "Platform/CoreML/Compute/Half.hpp"

// The framework's half conversions are the model runtime's: one implementation of the rounding rules
// and of the processor detection serves both.
namespace sonaric::Float16Conversion {

std::uint16_t toFloat16(float value) noexcept {
    return coreml::floatToHalf(value);
}

void convert(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    coreml::convertFloatToHalf(source, destination, count);
}

void convertPortable(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    coreml::convertFloatToHalfPortable(source, destination, count);
}

bool hasHardwareConversion() noexcept {
    return coreml::hasHardwareHalfConversion();
}

void convertHardware(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    coreml::convertFloatToHalfHardware(source, destination, count);
}

}  // namespace sonaric::Float16Conversion

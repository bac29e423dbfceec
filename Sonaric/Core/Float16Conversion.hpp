#pragma once
// Bulk narrowing of 32-bit floats to IEEE binary16 ("half"), round to nearest, ties to even.
//
// Overflow goes to infinity, values below half the smallest subnormal go to (signed) zero, subnormal
// halves are produced exactly, and NaN stays NaN with its sign and top payload bits (quieted). The
// conversion runs on the processor's F16C instructions when it has them; the portable route gives
// bit-identical results. Half values travel as their 16-bit patterns.

#include <cstddef>
#include <cstdint>

namespace sonaric::Float16Conversion {

// One value, portably.
std::uint16_t toFloat16(float value) noexcept;

// `count` values from `source` to `destination` (which must not overlap), on the fastest route.
void convert(const float* source, std::uint16_t* destination, std::size_t count) noexcept;

// The two routes, for callers that must pick one (and for the tests that compare them).
void convertPortable(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
// Whether this processor has the F16C instructions.
bool hasHardwareConversion() noexcept;
// Only when hasHardwareConversion(); otherwise it falls back to the portable route.
void convertHardware(const float* source, std::uint16_t* destination, std::size_t count) noexcept;

}  // namespace sonaric::Float16Conversion

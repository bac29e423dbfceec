#pragma once
// IEEE binary16 ("half", the Float16 of model arrays) conversions.
//
// Half values travel as their raw 16-bit patterns (`std::uint16_t`). Narrowing rounds to nearest,
// ties to even, with overflow to infinity, subnormals kept and NaN staying NaN; widening is exact.
// The bulk conversions use the processor's F16C instructions when it has them and give the same
// results as the scalar functions.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace coreml {

// Exact widening of a half bit pattern to float.
inline float halfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1Fu;
    std::uint32_t mantissa = h & 0x3FFu;
    std::uint32_t bits;
    if (exponent == 0x1F) {
        bits = sign | 0x7F800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a float.
        int shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        mantissa &= 0x3FFu;
        bits = sign | (static_cast<std::uint32_t>(113 - shift) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Narrowing of a float to half: round to nearest, ties to even.
inline std::uint16_t floatToHalf(float f) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t absBits = bits & 0x7FFFFFFFu;
    if (absBits >= 0x7F800000u) {
        // Infinity stays infinity; NaN keeps its top payload bits and stays quiet.
        if (absBits == 0x7F800000u) return sign | 0x7C00u;
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((absBits >> 13) & 0x3FFu));
    }
    if (absBits >= 0x477FF000u) return sign | 0x7C00u;  // rounds to a value beyond the half range
    if (absBits >= 0x38800000u) {
        // Normal half. Add the rounding bias (half an ulp, minus one unless the kept lsb is odd).
        const std::uint32_t rounded = absBits + 0xFFFu + ((absBits >> 13) & 1u);
        return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
    }
    if (absBits < 0x33000000u) return sign;  // below half the smallest subnormal: rounds to zero
    // Subnormal half: shift the full significand into place with round-to-nearest-even.
    const std::uint32_t exponent = absBits >> 23;
    const std::uint32_t significand = (absBits & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - exponent;  // 14..24
    std::uint32_t value = significand >> shift;
    const std::uint32_t remainder = significand & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (value & 1u))) ++value;
    return static_cast<std::uint16_t>(sign | value);
}

// Bulk conversions (the source and destination must not overlap).
void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept;
void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept;

// destination[i] = source[i] rounded to the nearest half and widened back: what storing a value in
// an fp16 tensor keeps of it. The arrays may be the same.
void roundToHalfPrecision(const float* source, float* destination, std::size_t count) noexcept;

// The two narrowing routes, for callers that must pick one (and tests that compare them).
// Whether this processor has the F16C instructions (and the system saves their registers).
bool hasHardwareHalfConversion() noexcept;
// F16C when available, else the portable route.
void convertFloatToHalfHardware(const float* source, std::uint16_t* destination, std::size_t count) noexcept;
void convertFloatToHalfPortable(const float* source, std::uint16_t* destination, std::size_t count) noexcept;

}  // namespace coreml

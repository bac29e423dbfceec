#include "Sonaric/Core/Float16Conversion.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SONARIC_HAVE_X86_F16C 1
#endif

namespace sonaric::Float16Conversion {

std::uint16_t toFloat16(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;

    if (magnitude >= 0x7F800000u) {
        if (magnitude == 0x7F800000u) return sign | 0x7C00u;
        // NaN: keep the top ten payload bits and set the quiet bit, as the hardware does.
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
    }
    // 65520 (0x477FF000) and above round to a value past the largest half, 65504.
    if (magnitude >= 0x477FF000u) return sign | 0x7C00u;
    if (magnitude >= 0x38800000u) {
        // Normal half: rebias the exponent, then round the 13 dropped bits to nearest even. A carry
        // out of the mantissa correctly bumps the exponent (up to infinity only above 65504).
        const std::uint32_t rebased = magnitude - 0x38000000u;
        const std::uint32_t kept = rebased >> 13;
        const std::uint32_t dropped = rebased & 0x1FFFu;
        const std::uint32_t rounded = kept + ((dropped > 0x1000u || (dropped == 0x1000u && (kept & 1u))) ? 1u : 0u);
        return static_cast<std::uint16_t>(sign | rounded);
    }
    // Below half the smallest subnormal (2^-25), including exactly that tie: rounds to zero (even).
    if (magnitude <= 0x33000000u) return sign;
    // Subnormal half: the value in units of 2^-24, rounded to nearest even.
    const std::uint32_t exponent = magnitude >> 23;  // 102 ... 112
    const std::uint32_t significand = (magnitude & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - exponent;  // 14 ... 24
    const std::uint32_t kept = significand >> shift;
    const std::uint32_t dropped = significand & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    const std::uint32_t rounded = kept + ((dropped > halfway || (dropped == halfway && (kept & 1u))) ? 1u : 0u);
    return static_cast<std::uint16_t>(sign | rounded);
}

void convertPortable(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) destination[i] = toFloat16(source[i]);
}

#ifdef SONARIC_HAVE_X86_F16C

namespace {

__attribute__((target("avx,f16c"))) void convertF16C(const float* source, std::uint16_t* destination,
                                                     std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 values = _mm256_loadu_ps(source + i);
        const __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    if (i < count) {
        // The tail through the same instruction, via a zero-padded block.
        float tail[8] = {};
        std::uint16_t out[8];
        std::memcpy(tail, source + i, (count - i) * sizeof(float));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm256_cvtps_ph(_mm256_loadu_ps(tail), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
        std::memcpy(destination + i, out, (count - i) * sizeof(std::uint16_t));
    }
}

}  // namespace

bool hasHardwareConversion() noexcept {
    static const bool supported = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
    return supported;
}

void convertHardware(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    if (hasHardwareConversion())
        convertF16C(source, destination, count);
    else
        convertPortable(source, destination, count);
}

#else

bool hasHardwareConversion() noexcept {
    return false;
}

void convertHardware(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    convertPortable(source, destination, count);
}

#endif

void convert(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    if (hasHardwareConversion())
        convertHardware(source, destination, count);
    else
        convertPortable(source, destination, count);
}

}  // namespace sonaric::Float16Conversion

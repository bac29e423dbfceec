/*
 * Converts between fp16 bit patterns and float in bulk, picking per call among AVX-512 loops of
 * 16, F16C loops of 8 and the scalar functions from Half.hpp. Processor detection runs once and is
 * cached in function statics. Each vector routine hands its leftover elements to the next narrower
 * one, so every count ends in the scalar conversions. Rounding to half precision narrows and
 * widens again through a small stack buffer.
 */
#include "Platform/CoreML/Compute/Half.hpp"

#include <algorithm>

#include "Platform/CoreML/Compute/Vector.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Every intrinsic path below sits behind this macro; other targets use only the scalar loops.
#define CORE_ML_HAVE_X86 1
#endif

namespace coreml {

namespace {

#ifdef CORE_ML_HAVE_X86
// The target attribute compiles these instructions without global flags, so this may run only once
// hasF16c() has returned true.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const std::uint16_t* source, float* destination,
                                                         std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
    }
    // Fewer than eight elements remain here: for a count of 13, one vector step covers 0..7 and
    // the scalar loop does the last 5.
    for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* source, std::uint16_t* destination,
                                                         std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 f = _mm256_loadu_ps(source + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                         _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

// Sixteen at a time where the processor has AVX-512 (the same conversion instructions, twice as wide),
// the rest eight at a time.
__attribute__((target("avx512f,avx,f16c"))) void halfToFloatAvx512(const std::uint16_t* source, float* destination,
                                                                  std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        // The all-ones mask keeps all 16 lanes, so this is a plain conversion.
        _mm512_storeu_ps(destination + i, _mm512_maskz_cvtph_ps(0xFFFF, h));
    }
    // Under 16 remain. For a count of 45, this loop covers 32, the F16C loop 8 and the scalar loop
    // 5.
    halfToFloatF16c(source + i, destination + i, count - i);
}

__attribute__((target("avx512f,avx,f16c"))) void floatToHalfAvx512(const float* source, std::uint16_t* destination,
                                                                  std::size_t count) noexcept {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 f = _mm512_loadu_ps(source + i);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + i),
                            _mm512_maskz_cvtps_ph(0xFFFF, f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    floatToHalfF16c(source + i, destination + i, count - i);
}

bool detectF16c() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    // The OSXSAVE bit must be set before xgetbv may be executed.
    if (!(ecx & bit_AVX) || !(ecx & bit_F16C) || !(ecx & bit_OSXSAVE)) return false;
    // The operating system must also save the vector registers.
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // XCR0 bits 1 and 2: the system saves both the SSE and the AVX register state.
    return (low & 6u) == 6u;
}

bool hasF16c() noexcept {
    static const bool supported = detectF16c();
    return supported;
}

// The executor's vector level decides (SONARIC_COREML_VECTOR can lower it).
bool hasWideConversions() noexcept {
    // F16C is required as well, because the AVX-512 routines pass their tails to the F16C ones.
    static const bool supported = hasF16c() && compute::vectorLevel() == compute::VectorLevel::avx512;
    return supported;
}
#endif

}  // namespace

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
#ifdef CORE_ML_HAVE_X86
    if (hasWideConversions()) {
        halfToFloatAvx512(source, destination, count);
        return;
    }
    if (hasF16c()) {
        halfToFloatF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    convertFloatToHalfHardware(source, destination, count);
}

bool hasHardwareHalfConversion() noexcept {
#ifdef CORE_ML_HAVE_X86
    return hasF16c();
#else
    return false;
#endif
}

void convertFloatToHalfHardware(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
#ifdef CORE_ML_HAVE_X86
    if (hasWideConversions()) {
        floatToHalfAvx512(source, destination, count);
        return;
    }
    if (hasF16c()) {
        floatToHalfF16c(source, destination, count);
        return;
    }
#endif
    convertFloatToHalfPortable(source, destination, count);
}

void convertFloatToHalfPortable(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void roundToHalfPrecision(const float* source, float* destination, std::size_t count) noexcept {
    // The chunks are 256 halves on the stack, so a count of 600 runs as 256, 256 and 88. Each
    // chunk is read in full before any of its outputs is written, which lets source and
    // destination be the same array.
    constexpr std::size_t kChunk = 256;
    std::uint16_t half[kChunk];
    for (std::size_t done = 0; done < count; done += kChunk) {
        const std::size_t n = std::min(kChunk, count - done);
        convertFloatToHalf(source + done, half, n);
        convertHalfToFloat(half, destination + done, n);
    }
}

}  // namespace coreml

/*
 * Converts arrays between half and single precision. On x86 it uses F16C vector instructions when
 * the processor reports F16C and AVX, and the scalar halfToFloat and floatToHalf otherwise. The
 * vector loops take eight elements at a time and hand any remainder to the scalar routine.
 */
#include "Platform/CoreML/Half.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORE_ML_HAVE_X86 1
#endif

namespace coreml {

namespace {

#ifdef CORE_ML_HAVE_X86
// The target attribute enables these instructions for this function alone. Calls go only through
// the hasF16c check.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const std::uint16_t* source, float* destination,
                                                          std::size_t count) noexcept {
    std::size_t i = 0;
    // The vector loop covers whole groups of eight. For count 19 it converts 16 elements here and
    // 3 in the scalar loop.
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
    }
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

bool hasF16c() noexcept {
    // The processor is queried once and the result cached for every later conversion.
    static const bool supported = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return supported;
}
#endif

}  // namespace

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) noexcept {
#ifdef CORE_ML_HAVE_X86
    if (hasF16c()) {
        halfToFloatF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) noexcept {
#ifdef CORE_ML_HAVE_X86
    if (hasF16c()) {
        floatToHalfF16c(source, destination, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

}  // namespace coreml

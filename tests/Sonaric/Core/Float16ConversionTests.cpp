/*
 * Tests the float-to-half conversion: a portable routine, a hardware route that needs F16C, and
 * convert, whose output must match both. Edge cases pin the bits for round-to-nearest-even at
 * ties, overflow to infinity, NaN quieting and subnormals. A sweep over every 509th float pattern
 * compares the routes with an independent converter and bounds the rounding error. A length sweep
 * checks every count from 0 to 37 and that nothing past count is written.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/Core/Float16Conversion.hpp"

namespace Float16Conversion = sonaric::Float16Conversion;

namespace {

float fromBits(std::uint32_t bits) {
    // Builds a float from raw bits, to get NaNs with set payloads and the float just above a tie.
    return std::bit_cast<float>(bits);
}

struct Case {
    float value;
    std::uint16_t half;
    const char* what;
};

std::vector<Case> edgeCases() {
    const float inf = std::numeric_limits<float>::infinity();
    return {
        {0.0f, 0x0000, "zero"},
        {-0.0f, 0x8000, "negative zero"},
        {1.0f, 0x3C00, "one"},
        {-2.0f, 0xC000, "minus two"},
        {65504.0f, 0x7BFF, "largest half"},
        {65519.996f, 0x7BFF, "just below the overflow tie"},
        {65520.0f, 0x7C00, "overflow tie rounds to infinity"},
        {-1e6f, 0xFC00, "overflow to minus infinity"},
        {std::numeric_limits<float>::max(), 0x7C00, "largest float"},
        {inf, 0x7C00, "infinity"},
        {-inf, 0xFC00, "minus infinity"},
        {fromBits(0x7FC00000), 0x7E00, "quiet NaN"},
        {fromBits(0xFFC00000), 0xFE00, "negative quiet NaN"},
        {fromBits(0x7F802000), 0x7E01, "signalling NaN keeps its payload top and is quieted"},
        {fromBits(0x7F800001), 0x7E00, "signalling NaN with only low payload bits stays NaN"},
        {std::ldexp(1.0f, -14), 0x0400, "smallest normal half"},
        {std::ldexp(1.0f, -24), 0x0001, "smallest subnormal half"},
        {std::ldexp(1.0f, -25), 0x0000, "half of the smallest subnormal ties to zero"},
        {-std::ldexp(1.0f, -25), 0x8000, "negative tie to zero"},
        {fromBits(0x33000001), 0x0001, "just above the tie rounds up"},
        {std::ldexp(3.0f, -25), 0x0002, "subnormal tie rounds to even (up)"},
        {std::ldexp(5.0f, -25), 0x0002, "subnormal tie rounds to even (down)"},
        {std::ldexp(1023.0f, -24), 0x03FF, "largest subnormal half"},
        {std::ldexp(2047.0f, -25), 0x0400, "largest subnormal tie carries into the normals"},
        {std::ldexp(1.0f, -30), 0x0000, "far below the subnormals"},
        {std::numeric_limits<float>::denorm_min(), 0x0000, "float subnormal"},
        {1.0f + std::ldexp(1.0f, -11), 0x3C00, "normal tie rounds to even (down)"},
        {1.0f + std::ldexp(3.0f, -11), 0x3C02, "normal tie rounds to even (up)"},
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -23), 0x3C01, "just above a normal tie"},
        {2049.0f, 0x6800, "2049 ties to 2048"},
        {2051.0f, 0x6802, "2051 ties to 2052"},
        {0.1f, 0x2E66, "0.1"},
        {1.0f / 3.0f, 0x3555, "one third"},
    };
}

std::vector<float> patternSweep() {
    std::vector<float> values;
    // About 8.4 million patterns; the 64-bit counter lets the loop pass 0xFFFFFFFF and stop
    // instead of wrapping.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 509)
        values.push_back(fromBits(static_cast<std::uint32_t>(bits)));
    return values;
}

}  // namespace

TEST(Float16Conversion, PortableEdgeCases) {
    for (const auto& c : edgeCases()) {
        EXPECT_EQ(Float16Conversion::toFloat16(c.value), c.half) << c.what;
        // Prefilled, so an output that is never written cannot match by chance.
        std::uint16_t out = 0xABCD;
        Float16Conversion::convertPortable(&c.value, &out, 1);
        EXPECT_EQ(out, c.half) << c.what;
    }
}

TEST(Float16Conversion, HardwareAgreesWithPortableOnEdgeCases) {
    if (!Float16Conversion::hasHardwareConversion()) GTEST_SKIP() << "this processor has no F16C";
    const auto cases = edgeCases();
    std::vector<float> values;
    for (const auto& c : cases) values.push_back(c.value);
    std::vector<std::uint16_t> hardware(values.size());
    Float16Conversion::convertHardware(values.data(), hardware.data(), values.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(hardware[i], cases[i].half) << cases[i].what;
}

TEST(Float16Conversion, RoutesAgreeAcrossTheWholeFloatRange) {
    // Every 509th bit pattern: all exponents, both signs, NaNs and subnormals, with varied mantissas.
    const auto values = patternSweep();
    std::vector<std::uint16_t> portable(values.size());
    std::vector<std::uint16_t> chosen(values.size());
    Float16Conversion::convertPortable(values.data(), portable.data(), values.size());
    Float16Conversion::convert(values.data(), chosen.data(), values.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // An independent implementation as the reference.
        if (portable[i] != coreml::floatToHalf(values[i]) || chosen[i] != portable[i]) ++mismatches;
        // Rounding is to the nearest half: widening back lands within half a unit.
        const float widened = coreml::halfToFloat(portable[i]);
        // Only finite values in the normal half range, where 2^(exponent - 10) is the spacing;
        // subnormals and values that round to infinity are skipped.
        if (std::isfinite(values[i]) && std::isfinite(widened) && std::fabs(values[i]) >= std::ldexp(1.0f, -14)) {
            // For example, widened 1.0 has ilogb 0, so the unit is 2^-10 and the error may be at
            // most 2^-11.
            const float unit = std::ldexp(1.0f, std::ilogb(widened) - 10);
            if (std::fabs(widened - values[i]) > unit / 2) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Float16Conversion, EveryLengthConvertsItsTail) {
    std::vector<float> values;
    for (int i = 0; i < 37; ++i) values.push_back(static_cast<float>(i) * 0.37f - 3.0f);
    for (std::size_t count = 0; count <= values.size(); ++count) {
        // One extra slot holds 0xFFFF as a sentinel, so any write past count shows up; counts 0 to
        // 37 cover every remainder left by whatever block size a route uses.
        std::vector<std::uint16_t> expected(count + 1, 0xFFFF);
        std::vector<std::uint16_t> hardware(count + 1, 0xFFFF);
        std::vector<std::uint16_t> chosen(count + 1, 0xFFFF);
        Float16Conversion::convertPortable(values.data(), expected.data(), count);
        Float16Conversion::convertHardware(values.data(), hardware.data(), count);
        Float16Conversion::convert(values.data(), chosen.data(), count);
        EXPECT_EQ(hardware, expected) << count;
        EXPECT_EQ(chosen, expected) << count;
        EXPECT_EQ(expected[count], 0xFFFF) << "wrote past the end at " << count;
    }
}

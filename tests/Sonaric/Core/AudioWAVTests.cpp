/*
 * Checks the bytes of the WAV writer for 16-bit mono PCM: the 44-byte header, how floats are
 * scaled, truncated and clamped to int16 with or without scaling to the peak, and how a fractional
 * rate is truncated. u32 and u16 read little-endian fields, and samplesOf reads the samples after
 * the header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Sonaric/Core/AudioWAV.hpp"

using sonaric::AudioWAV::data;

namespace {
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is cast before the 24-bit shift, so a byte above 0x7F cannot shift into the
    // sign bit of an int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 1 < b.size(); i += 2) out.push_back(static_cast<std::int16_t>(u16(b, i)));
    return out;
}
}  // namespace

TEST(AudioWAV, EmptyInputIsTheHeaderAlone) {
    const auto bytes = data({}, 16000, true);
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
    // The RIFF size is 36 plus the data bytes, so zero samples give 36.
    EXPECT_EQ(u32(bytes, 4), 36u);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(u16(bytes, 20), 1u);
    EXPECT_EQ(u16(bytes, 22), 1u);
    EXPECT_EQ(u32(bytes, 24), 16000u);
    // The byte rate is the rate times 2 bytes for one 16-bit channel.
    EXPECT_EQ(u32(bytes, 28), 32000u);
    EXPECT_EQ(u16(bytes, 32), 2u);
    EXPECT_EQ(u16(bytes, 34), 16u);
    EXPECT_EQ(std::memcmp(bytes.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32(bytes, 40), 0u);
}

TEST(AudioWAV, OneHalfSampleExactBytes) {
    const float half[] = {0.5f};
    const auto plain = data(half, 24000, false);
    ASSERT_EQ(plain.size(), 46u);
    EXPECT_EQ(u32(plain, 4), 38u);
    EXPECT_EQ(u32(plain, 24), 24000u);
    EXPECT_EQ(u32(plain, 28), 48000u);
    EXPECT_EQ(u32(plain, 40), 2u);
    // 0.5 * 32767 = 16383.5 truncates to 16383, 0x3FFF, stored low byte first; scaling to the peak
    // lifts 0.5 to 32767, 0x7FFF.
    EXPECT_EQ(plain[44], 0xFF);
    EXPECT_EQ(plain[45], 0x3F);
    const auto normalised = data(half, 24000, true);
    EXPECT_EQ(normalised[44], 0xFF);
    EXPECT_EQ(normalised[45], 0x7F);
}

TEST(AudioWAV, Quantisation) {
    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<std::int16_t> out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The scale is 32767, so ±2.0 clamp to ±32767, and 0.99999 * 32767 = 32766.7 truncates to
    // 32766; against a peak of 0.5, 0.25 gives 16383; NaN comes out as 32767 and minus infinity as
    // -32767.
    const Case cases[] = {
        {{2.0f, -2.0f, 0.99999f}, false, {32767, -32767, 32766}},
        {{0.25f, -0.5f}, true, {16383, -32767}},
        {{0.0f, 0.0f}, true, {0, 0}},
        {{nan, -std::numeric_limits<float>::infinity()}, false, {32767, -32767}},
    };
    for (const auto& c : cases) EXPECT_EQ(samplesOf(data(c.in, 16000, c.normalize)), c.out);
}

TEST(AudioWAV, FractionalRateTruncatesRateAndByteRateSeparately) {
    const auto bytes = data({}, 22050.7, false);
    // Each value is truncated on its own: 22050.7 gives 22050, and 2 * 22050.7 = 44101.4 gives
    // 44101, not 2 * 22050 = 44100.
    EXPECT_EQ(u32(bytes, 24), 22050u);
    EXPECT_EQ(u32(bytes, 28), 44101u);
}

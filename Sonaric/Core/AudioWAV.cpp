#include "Sonaric/Core/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonaric::AudioWAV {

namespace {
// Little-endian writers into a buffer sized up front.
void putU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
void putTag(std::uint8_t* at, const char (&tag)[5]) {
    std::memcpy(at, tag, 4);
}

// Truncation toward zero into 32 bits; values outside the caller's contract saturate instead of
// being undefined.
std::uint32_t truncatedU32(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967296.0) return UINT32_MAX;
    return static_cast<std::uint32_t>(value);
}
}  // namespace

std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    const bool scale = normalize && peak > 0.0f;

    const std::uint64_t dataSize = 2 * static_cast<std::uint64_t>(samples.size());
    std::vector<std::uint8_t> out(static_cast<std::size_t>(44 + dataSize));
    std::uint8_t* header = out.data();
    putTag(header + 0, "RIFF");
    putU32(header + 4, static_cast<std::uint32_t>(dataSize + 36));
    putTag(header + 8, "WAVE");
    putTag(header + 12, "fmt ");
    putU32(header + 16, 16);
    putU16(header + 20, 1);
    putU16(header + 22, 1);
    putU32(header + 24, truncatedU32(sampleRate));
    putU32(header + 28, truncatedU32(sampleRate + sampleRate));
    putU16(header + 32, 2);
    putU16(header + 34, 16);
    putTag(header + 36, "data");
    putU32(header + 40, static_cast<std::uint32_t>(dataSize));

    std::uint8_t* body = header + 44;
    for (float v : samples) {
        if (scale) v = v / peak;
        // NaN fails `v < 1` and so takes full scale, like any value at or above 1.
        const float c = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
        putU16(body, static_cast<std::uint16_t>(static_cast<std::int16_t>(c)));
        body += 2;
    }
    return out;
}

}  // namespace sonaric::AudioWAV

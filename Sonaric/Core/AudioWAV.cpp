#include "Sonaric/Core/AudioWAV.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonaric::AudioWAV {

namespace {
void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void putU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void putTag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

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
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(44 + dataSize));
    putTag(out, "RIFF");
    putU32(out, static_cast<std::uint32_t>(dataSize + 36));
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    putU32(out, 16);
    putU16(out, 1);
    putU16(out, 1);
    putU32(out, truncatedU32(sampleRate));
    putU32(out, truncatedU32(sampleRate + sampleRate));
    putU16(out, 2);
    putU16(out, 16);
    putTag(out, "data");
    putU32(out, static_cast<std::uint32_t>(dataSize));

    for (float v : samples) {
        if (scale) v = v / peak;
        // NaN fails `v < 1` and so takes full scale, like any value at or above 1.
        const float c = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
        putU16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(c)));
    }
    return out;
}

}  // namespace sonaric::AudioWAV

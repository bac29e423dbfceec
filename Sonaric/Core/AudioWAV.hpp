#pragma once
// 16-bit PCM mono WAV bytes from float samples, for synthesised audio handed back to callers.

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric::AudioWAV {

// A 44-byte RIFF/WAVE header followed by one little-endian int16 per sample. With `normalize`, the
// samples are first divided by their peak magnitude (when it is above 0). Values at or above 1 (and
// NaN) become 32767; the full negative scale is -32767.
// The sample rate must be finite, at least 0, and twice it below 2^32; at most 2,147,483,629 samples.
std::vector<std::uint8_t> data(std::span<const float> samples, double sampleRate, bool normalize);

}  // namespace sonaric::AudioWAV

#pragma once
// The long-audio benchmarks' signal: a 0.5-amplitude 440 Hz tone for 0.6 s in every second at 16 kHz,
// silence in between. The benchmark and the machine-scaling probe transcribe the same audio.

#include <cmath>
#include <cstddef>
#include <vector>

namespace asrbench {

inline std::vector<float> toneBursts(std::size_t samples) {
    std::vector<float> out(samples, 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (i % 16000 < 9600) out[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
    return out;
}

}  // namespace asrbench

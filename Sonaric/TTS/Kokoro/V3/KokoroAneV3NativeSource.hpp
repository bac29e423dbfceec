#pragma once
// The harmonic excitation of the v3 vocoder, computed on the CPU: from the prosody stage's pitch
// frames a 24 kHz source waveform (nine weighted sine harmonics with a voiced/unvoiced switch,
// squashed by tanh), and from that waveform 11 magnitude and 11 phase rows of a 20-point
// short-time transform with hop 5. The harmonic weights and the transform bases (any window
// included) are data, read from "native-source.json".
//
// The arithmetic is single precision in a fixed order (one double accumulator for the frame
// phase), so results match the published models' reference bit for bit where the maths library
// agrees. Both computations are pure and may run on any thread.

#include <array>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace sonaric {

struct KokoroAneV3NativeSource {
    struct Parameters {
        std::array<float, 9> linearWeights{};  // harmonic k at k − 1
        float linearBias = 0;
        std::array<float, 220> realBasis{};  // 11 bins × 20 samples, row-major
        std::array<float, 220> imagBasis{};
    };

    static constexpr int sampleRate = 24000;
    static constexpr std::size_t samplesPerFrame = 300;
    static constexpr std::size_t maxFrames = 4000;
    static constexpr std::size_t transformLength = 20;
    static constexpr std::size_t hop = 5;
    static constexpr std::size_t padding = 10;
    static constexpr std::size_t bins = 11;
    static constexpr std::size_t featureRows = 2 * bins;

    Parameters parameters;

    // Reads "native-source.json" (keys "linear_weights", "linear_bias", "real_basis", "imag_basis").
    // File and JSON errors pass through unchanged; a wrong count or a non-finite value is
    // KokoroAneV3Error::invalidInput("Invalid native source parameters").
    static KokoroAneV3NativeSource load(const std::filesystem::path& url);
    static KokoroAneV3NativeSource decode(std::string_view json);

    // 300 samples per F0 frame. invalidInput("Expected 1...4000 finite F0 frames") unless 1...4000
    // values, all finite.
    std::vector<float> harmonicSource(std::span<const float> f0) const;

    // 22 × (⌊n/5⌋ + 1) values, row-major: magnitudes of bins 0...10, then their phases in radians.
    // invalidInput("Expected finite nonempty waveform") for no sample or a non-finite one.
    std::vector<float> spectralFeatures(std::span<const float> waveform) const;
};

}  // namespace sonaric

#pragma once
// Natural-log mel frames of a 24 kHz LuxTTS prompt: 100 bands every 256 samples, from the magnitude
// (not power) spectrum of a 1024-point unscaled DFT under a periodic Hann window, with reflect
// padding of 512 samples at each end. No feature scaling is applied here.
//
// The window and the filter bank are built once per process (thread-safely) and shared; extract()
// uses working storage of its own, so one extractor may serve several threads.

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric {

class LuxTtsMelExtractor {
public:
    LuxTtsMelExtractor();

    // (sampleCount + 128) / 256: 24000 samples give 94 frames, 120000 give 469.
    static std::int64_t frameCount(std::int64_t sampleCount) noexcept;

    // The frames in time order, 100 values each from the lowest band up; none for fewer than 128
    // samples or without a DFT.
    std::vector<std::vector<float>> extract(std::span<const float> audio) const;
    // The same frames, frame-major in one list (frame f, band c at f * 100 + c).
    std::vector<float> extractFlat(std::span<const float> audio) const;

    std::int64_t nFFT() const noexcept { return 1024; }
    std::int64_t hop() const noexcept { return 256; }
    std::int64_t nMels() const noexcept { return 100; }
    std::int64_t sampleRate() const noexcept { return 24000; }
    bool hasDftSetup() const noexcept { return hasDftSetup_; }

    // The shared tables: 1024 window weights; 100 x 513 filter weights, one row per band.
    static const std::vector<float>& hannWindow();
    static const std::vector<float>& melFilterbankFlat();

private:
    bool hasDftSetup_ = false;
};

}  // namespace sonaric

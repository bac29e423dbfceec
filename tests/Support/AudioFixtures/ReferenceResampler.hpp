#pragma once
// A band-limited resampler for checking the converters, written plainly from the filter's
// definition in double precision: output j is the sum over input frames i of x[i] h(j r - i), with
// r = inputRate / outputRate, the signal silent before its first and after its last frame, and
// ceil(N / r) outputs for N input frames. h is the Kaiser-windowed sinc whose parameters the
// converter publishes.

#include <cstddef>
#include <span>
#include <vector>

#include "Platform/Audio/AudioFormatConverter.hpp"

namespace sonaric::testing {

class ReferenceResampler {
public:
    ReferenceResampler(double inputRate, double outputRate, double cutoff, double halfWidth, double kaiserBeta);

    double kernel(double distance) const;
    std::size_t outputCount(std::size_t frames) const;
    std::vector<double> resample(std::span<const float> samples) const;

    // Every prefix of one signal, cheaply: only the outputs whose taps reach past a prefix's end
    // differ from those of the whole signal, so only those are summed again.
    class Prefixes {
    public:
        Prefixes(const ReferenceResampler& resampler, std::span<const float> signal);
        std::vector<double> of(std::size_t frames) const;

    private:
        const ReferenceResampler& resampler_;
        std::span<const float> signal_;
        std::vector<double> whole_;
    };

private:
    // Output j's place on the input's time line, in input frames.
    double position(std::size_t output) const;
    double sum(std::span<const float> samples, std::size_t output) const;

    double ratio_;
    double cutoff_;
    double halfWidth_;
    double beta_;
    double windowScale_;
};

// The reference with the filter the platform converter publishes.
inline ReferenceResampler converterReference(double inputRate, double outputRate) {
    using platform::AudioFormatConverter;
    return {inputRate, outputRate, AudioFormatConverter::resamplingCutoff, AudioFormatConverter::resamplingHalfWidth,
            AudioFormatConverter::resamplingKaiserBeta};
}

}  // namespace sonaric::testing

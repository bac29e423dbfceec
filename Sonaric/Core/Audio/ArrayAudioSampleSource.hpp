/*
 * Serves copies from an owned vector, passing its size as the source length to copyWithinContract.
 */
#pragma once
// A sample source over samples already in memory.

#include <vector>

#include "Sonaric/Core/Audio/AudioSampleSource.hpp"

namespace sonaric {

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    // The vector is moved in, so a caller passing an rvalue avoids a copy.
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const noexcept { return samples_; }

    // The size is narrowed to the interface's signed 64-bit count.
    std::int64_t sampleCount() const noexcept override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const noexcept override {
        copyWithinContract(samples_.data(), sampleCount(), destination, offset, count);
    }

private:
    std::vector<float> samples_;
};

}  // namespace sonaric

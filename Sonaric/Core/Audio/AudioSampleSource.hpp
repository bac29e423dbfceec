#pragma once
// The one way a long recording reaches a model family: mono 32-bit float samples (at whatever rate
// the source was made at) read window by window into storage the caller owns.
//
// Copy contract, required of every implementation because the long-audio loops depend on it:
// - `count` <= 0, an empty source, or a start at or beyond `sampleCount()` writes nothing;
// - the start is `offset`, a negative offset counting as 0;
// - n = min(count, sampleCount() - start) samples are moved (overlap-safe) to destination[0, n);
//   destination[n, count) is left as it was (never zero-filled), and n is not returned;
// - copying a source's samples onto themselves moves nothing.

#include <cstdint>

namespace sonaric {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;
    // May throw in implementations that can fail; the two sources of the framework never do.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;

protected:
    AudioSampleSource() = default;
    AudioSampleSource(const AudioSampleSource&) = default;
    AudioSampleSource& operator=(const AudioSampleSource&) = default;

    // The copy contract over `sampleCount` contiguous samples at `samples`.
    static void copyWithinContract(const float* samples, std::int64_t sampleCount, float* destination,
                                   std::int64_t offset, std::int64_t count) noexcept;
};

}  // namespace sonaric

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
    // Tells the source that a reader is done with the samples [from, to): a source whose samples live
    // in a file may drop its copy of them from memory. Reads stay valid everywhere (a stretch read
    // again is brought back). A reader walking through the recording hands its stretches over in
    // order, each starting where the last ended. Nothing happens by default.
    virtual void releaseResident(std::int64_t /*from*/, std::int64_t /*to*/) const noexcept {}

protected:
    AudioSampleSource() = default;
    AudioSampleSource(const AudioSampleSource&) = default;
    AudioSampleSource& operator=(const AudioSampleSource&) = default;

    // The copy contract over `sampleCount` contiguous samples at `samples`.
    static void copyWithinContract(const float* samples, std::int64_t sampleCount, float* destination,
                                   std::int64_t offset, std::int64_t count) noexcept;
};

}  // namespace sonaric

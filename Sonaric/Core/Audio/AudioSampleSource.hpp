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
//
// A source may still be filling when it is handed out (a file being converted while its start is
// already decoded): it then knows only how many samples can be read so far, and `awaitSamples`
// waits for more. Reads below what `awaitSamples` reported are final; `sampleCount()` of such a
// source waits until it is complete.

#include <cstdint>

namespace sonaric {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;

    struct Availability {
        std::int64_t readable = 0;  // the samples that can be read now, from the first
        bool complete = true;       // whether `readable` is the final sample count
    };
    // Waits until at least `count` samples can be read or the source is complete. A source that is
    // complete from the start answers at once; one whose filling failed throws that failure.
    virtual Availability awaitSamples(std::int64_t /*count*/) const { return {sampleCount(), true}; }
    // The sample count a source still being filled expects to reach (for progress reports made
    // before it is complete); the sample count of a complete one.
    virtual std::int64_t expectedSampleCount() const { return sampleCount(); }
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

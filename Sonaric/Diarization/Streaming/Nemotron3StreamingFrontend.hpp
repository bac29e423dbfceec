#pragma once
// The live log-mel front end of the Nemotron-3 diarizer: audio arrives in pieces, each mel frame is
// computed once its whole 512-sample analysis span has arrived (or at the end-of-stream flush), and the
// frames are cut into model chunks of a core with left and right context, in mel frames.
//
// The frames are bit for bit those of a centred spectrogram of the whole recording with its own
// pre-emphasis (Nemotron3FeatureLoader's input): the front end pre-emphasises the samples itself into a
// buffer whose frames sit where the centred spectrogram's frames sit, and both go through the same
// spectrogram code in the same float order. Only the samples and frames that later chunks still need
// are kept, so a stream can run for any length of time.
//
//   Nemotron3StreamingFrontend frontend(Nemotron3Config::fast());
//   frontend.appendAudio(piece);                      // 16 kHz mono
//   while (auto chunk = frontend.nextChunk(false)) run(*chunk);
//   while (auto chunk = frontend.nextChunk(true)) run(*chunk);   // end of stream

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Diarization/Streaming/Nemotron3Config.hpp"

namespace sonaric {

class AudioMelSpectrogram;

// One model chunk: `length` real mel frames, frame-major, zero-padded to the chunk capacity; the first
// `leftOffset` frames are left context, the last `rightOffset` right context, the frames between the core.
struct Nemotron3Chunk {
    std::vector<float> features;
    std::int64_t length = 0;
    std::int64_t leftOffset = 0;
    std::int64_t rightOffset = 0;
};

namespace nemotron3_detail {

inline constexpr std::int64_t melHop = 160;
inline constexpr std::int64_t melFFT = 512;
inline constexpr std::int64_t melWindow = 400;
inline constexpr float preemphasis = 0.97f;

// The Nemotron-3 spectrogram (16 kHz, 128 bands, nFFT 512, hop 160, symmetric Hann window of 400, log of
// energy + 2^-24), whatever the configuration says about the audio, with the given pre-emphasis.
std::unique_ptr<AudioMelSpectrogram> makeMelSpectrogram(float preemph);

// Refuses with Nemotron3Error::invalidState a chunk geometry that would never advance (a core below one
// encoder frame), cut backwards (negative contexts) or overflow the chunk arithmetic.
void checkChunkGeometry(const Nemotron3Config& config);

// The centred spectrogram's frame count of a finished stream of `samples` samples (none for 0).
inline constexpr std::int64_t melFrameCount(std::int64_t samples) noexcept {
    return samples < 1 ? 0 : (samples + melFFT - melWindow) / melHop + 1;
}

}  // namespace nemotron3_detail

class Nemotron3StreamingFrontend {
public:
    // Throws Nemotron3Error::invalidState for a geometry checkChunkGeometry refuses.
    explicit Nemotron3StreamingFrontend(Nemotron3Config config);
    ~Nemotron3StreamingFrontend();
    Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept;
    Nemotron3StreamingFrontend& operator=(Nemotron3StreamingFrontend&&) noexcept;

    // Keeps the samples for later frames; computes nothing. Throws Nemotron3Error::invalidState after a
    // flush (the flushed frames already hold the stream's zero end) until reset().
    void appendAudio(std::span<const float> samples);
    // Computes every frame whose whole 512-sample span has arrived, or with `flush` every frame of the
    // stream so far, the centred spectrogram's zero end included.
    void computePendingMel(bool flush);
    // The next chunk: without `flush` only once its full right context is computed, with `flush`
    // whatever right context exists. Nothing when no chunk is ready.
    std::optional<Nemotron3Chunk> nextChunk(bool flush);
    // Forgets all audio and frames (the buffers keep their capacity).
    void reset();

    const Nemotron3Config& config() const noexcept { return config_; }
    float preemph() const noexcept { return nemotron3_detail::preemphasis; }
    std::int64_t samplesReceived() const noexcept { return samplesReceived_; }
    std::int64_t audioStart() const noexcept { return audioStart_; }
    std::int64_t bufferedSamples() const noexcept { return static_cast<std::int64_t>(audio_.size()); }
    std::int64_t melCacheStart() const noexcept { return melCacheStart_; }
    std::int64_t cachedMelFrames() const noexcept {
        return static_cast<std::int64_t>(melCache_.size()) / Nemotron3Config::melFeatures;
    }
    // Frame-major, from frame melCacheStart() on.
    const std::vector<float>& melCache() const noexcept { return melCache_; }
    std::int64_t melFramesComputed() const noexcept { return melFramesComputed_; }
    std::int64_t nextCoreMel() const noexcept { return nextCoreMel_; }

    // Chunk sizes in mel frames.
    std::int64_t coreMel() const noexcept { return Nemotron3Config::subsamplingFactor * config_.chunkLen; }
    std::int64_t leftContextMel() const noexcept {
        return Nemotron3Config::subsamplingFactor * config_.chunkLeftContext;
    }
    std::int64_t rightContextMel() const noexcept {
        return Nemotron3Config::subsamplingFactor * config_.chunkRightContext;
    }
    std::int64_t capacityMel() const noexcept { return config_.chunkMelFrames(); }

private:
    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;  // no pre-emphasis of its own
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
    bool flushed_ = false;
    std::vector<float> frameBuffer_;  // reused: the pre-emphasised span of the frames being computed
};

}  // namespace sonaric

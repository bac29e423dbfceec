/*
 * Turns 16 kHz audio that arrives in pieces into log-mel frames and cuts them into model chunks.
 * appendAudio only buffers samples. computePendingMel pre-emphasises the samples of newly complete
 * frames into frameBuffer_, runs them through a spectrogram with no pre-emphasis of its own, and
 * appends the frames to melCache_. nextChunk calls computePendingMel first, then copies a core and
 * its contexts out of melCache_. Both buffers are trimmed from the front, and audioStart_ and
 * melCacheStart_ hold the absolute index of their first element, so every index into them
 * subtracts that offset.
 */
#include "Sonaric/Diarization/Streaming/Nemotron3StreamingFrontend.hpp"

#include <algorithm>
#include <string>

#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/Nemotron3Error.hpp"

namespace sonaric {

namespace {

using namespace nemotron3_detail;

constexpr std::int64_t bands = Nemotron3Config::melFeatures;
// The frames of a centred spectrogram reach half a transform before and after their centre.
constexpr std::int64_t halfSpan = melFFT / 2;
// Far beyond every real variant, and small enough that no chunk size overflows.
constexpr std::int64_t largestContext = std::int64_t{1} << 20;

std::size_t sz(std::int64_t n) {
    return static_cast<std::size_t>(n);
}

}  // namespace

// The static_assert keeps the band count handed to the spectrogram equal to the 128 bands this
// front end is fixed to.
std::unique_ptr<AudioMelSpectrogram> nemotron3_detail::makeMelSpectrogram(float preemph) {
    static_assert(Nemotron3Config::melFeatures == 128, "the Nemotron-3 front end computes 128 mel bands");
    return std::make_unique<AudioMelSpectrogram>(16000, bands, melFFT, melHop, melWindow, preemph, 1, 0x1p-24f,
                                                 AudioMelSpectrogram::LogFloorMode::additive, false);
}

void nemotron3_detail::checkChunkGeometry(const Nemotron3Config& config) {
    if (config.chunkLen < 1 || config.chunkLeftContext < 0 || config.chunkRightContext < 0 ||
        config.chunkLen > largestContext || config.chunkLeftContext > largestContext ||
        config.chunkRightContext > largestContext)
        throw Nemotron3Error::invalidState("unusable chunk geometry: core " + std::to_string(config.chunkLen) +
                                           ", left context " + std::to_string(config.chunkLeftContext) +
                                           ", right context " + std::to_string(config.chunkRightContext) +
                                           " encoder frames");
}

// The spectrogram gets a pre-emphasis of 0 because computePendingMel applies it to the samples
// itself; the geometry check runs once the members are built, so a refused configuration throws
// from the constructor body.
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3Config config)
    : config_(std::move(config)), mel_(makeMelSpectrogram(0.0f)) {
    checkChunkGeometry(config_);
}

Nemotron3StreamingFrontend::~Nemotron3StreamingFrontend() = default;
Nemotron3StreamingFrontend::Nemotron3StreamingFrontend(Nemotron3StreamingFrontend&&) noexcept = default;
Nemotron3StreamingFrontend& Nemotron3StreamingFrontend::operator=(Nemotron3StreamingFrontend&&) noexcept = default;

void Nemotron3StreamingFrontend::appendAudio(std::span<const float> samples) {
    if (flushed_) throw Nemotron3Error::invalidState("audio appended after the end of the stream; reset first");
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

void Nemotron3StreamingFrontend::computePendingMel(bool flush) {
    const std::int64_t n = samplesReceived_;
    if (flush) flushed_ = true;
    std::int64_t e = 0;
    // Frame i is centred on sample 160 i and needs samples up to 160 i + 256, so without flush e
    // counts the frames whose span ends by n: for n = 512, e = 256 / 160 + 1 = 2; with flush every
    // frame of the centred spectrogram is counted, its tail padded with zeros.
    if (flush && n >= 1) {
        e = melFrameCount(n);
    } else if (!flush && n >= halfSpan) {
        e = (n - halfSpan) / melHop + 1;
    }
    // Returns early when no frame is new, for example on a call without flush after a flush, whose
    // e can fall below the frames already computed.
    if (melFramesComputed_ >= e) return;
    const std::int64_t f = melFramesComputed_;

    // Buffer frame i starts at buffer sample i x hop, as frame f + i of the centred spectrogram starts
    // half a transform before its centre.
    const std::int64_t g = melHop * f - halfSpan;
    // end is where the last new frame's span stops; on a first call with n = 512, g = -256 and end
    // = 416, so the buffer holds 672 samples.
    const std::int64_t end = melHop * (e - 1) + halfSpan;
    frameBuffer_.assign(sz(end - g), 0.0f);
    // Buffer positions before sample 0 (the centred start) and past n (the zero end of a flush)
    // stay zero; only samples [from, to) are read from audio_.
    const std::int64_t from = std::max<std::int64_t>(g, 0);
    const std::int64_t to = std::min(end, n);
    const float p = preemph();
    for (std::int64_t s = from; s < to; ++s) {
        const float x = audio_[sz(s - audioStart_)];
        // The same expression as the spectrogram's own pre-emphasis, with x[-1] = 0.
        frameBuffer_[sz(s - g)] = s == 0 ? x : x - p * audio_[sz(s - 1 - audioStart_)];
    }
    // The requested frame count is e - f, and exactly that many frames are appended to the cache.
    const auto frames =
        mel_->computeFlatTransposed(frameBuffer_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, e - f);
    melCache_.insert(melCache_.end(), frames.mel.begin(), frames.mel.begin() + (e - f) * bands);
    melFramesComputed_ = e;

    // Keep one sample before the next frame's span: its pre-emphasis needs it.
    const std::int64_t k = std::min(n, std::max<std::int64_t>(0, melHop * e - halfSpan - 1));
    if (k > audioStart_) {
        audio_.erase(audio_.begin(), audio_.begin() + (k - audioStart_));
        audioStart_ = k;
    }
}

std::optional<Nemotron3Chunk> Nemotron3StreamingFrontend::nextChunk(bool flush) {
    computePendingMel(flush);
    const std::int64_t core = coreMel(), leftContext = leftContextMel(), rightContext = rightContextMel();
    const std::int64_t m = nextCoreMel_ + core;
    // Without flush a chunk waits for its whole core and right context; with flush it goes out
    // while any core frame is left, so the last chunk can be short.
    if (!flush && melFramesComputed_ < m + rightContext) return std::nullopt;
    if (flush && nextCoreMel_ >= melFramesComputed_) return std::nullopt;

    // Core and right context are cut at the computed frames, and the left context shrinks near the
    // start, so the first chunk has none.
    const std::int64_t coreEnd = std::min(melFramesComputed_, m);
    const std::int64_t right = std::min(melFramesComputed_ - coreEnd, rightContext);
    const std::int64_t left = std::min(nextCoreMel_, leftContext);
    const std::int64_t start = nextCoreMel_ - left;
    const std::int64_t length = coreEnd + right - start;

    Nemotron3Chunk chunk;
    chunk.features.assign(sz(capacityMel() * bands), 0.0f);
    // start is never below melCacheStart_: the previous call kept frames from its coreEnd -
    // leftContext on, and this start is nextCoreMel_ - min(nextCoreMel_, leftContext).
    const auto first = melCache_.begin() + (start - melCacheStart_) * bands;
    std::copy(first, first + length * bands, chunk.features.begin());
    chunk.length = length;
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    nextCoreMel_ = coreEnd;

    // Keep the left context of the following chunk.
    const std::int64_t keep = coreEnd - leftContext;
    if (keep > melCacheStart_) {
        const std::int64_t drop = std::min(keep, melFramesComputed_) - melCacheStart_;
        melCache_.erase(melCache_.begin(), melCache_.begin() + drop * bands);
        melCacheStart_ += drop;
    }
    return chunk;
}

// Clearing flushed_ lets appendAudio accept a new stream; frameBuffer_ is left alone because
// computePendingMel reassigns it on every call.
void Nemotron3StreamingFrontend::reset() {
    audio_.clear();
    melCache_.clear();
    audioStart_ = 0;
    samplesReceived_ = 0;
    melCacheStart_ = 0;
    melFramesComputed_ = 0;
    nextCoreMel_ = 0;
    flushed_ = false;
}

}  // namespace sonaric

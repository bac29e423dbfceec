/*
 * Keeps a buffer of mono float samples, allocated once, whose first sample lies at
 * bufferStartTime_ and whose filled length is writeIndex_; a chunk is due once writeIndex_ reaches
 * temporaryChunkSize_. Each write holds the exclusive lock while it realigns with align(), if
 * stamped, and stores through makeRoom(), which drops the oldest samples on overflow. It then
 * releases the lock and hands complete chunks to the bound callback. takeChunk() is the one
 * consuming path, for write() and readChunkIfAvailable() alike.
 */
#include "Sonaric/Core/Audio/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Platform/Audio/AudioFormat.hpp"

namespace sonaric {

namespace {

// The nearest integer, halves away from zero. Non-finite values and magnitudes beyond 2^53 (no
// longer exact as doubles, outside the stream's contract) are clamped, so the conversion is
// always defined: NaN counts as the most negative value, which every size check refuses.
std::int64_t nearest(double value) {
    constexpr double bound = 9007199254740992.0;
    if (!(value >= -bound)) return -static_cast<std::int64_t>(bound);
    if (value > bound) return static_cast<std::int64_t>(bound);
    return static_cast<std::int64_t>(std::round(value));
}

// Indexed by the case's value, so the names must keep the enum's order; the assertion catches a
// case added without a name.
constexpr std::array kAudioStreamErrorCaseNames{"bufferTooSmall", "invalidChunkSkip", "invalidChunkDuration"};
static_assert(kAudioStreamErrorCaseNames.size() ==
              static_cast<std::size_t>(AudioStreamError::Case::invalidChunkDuration) + 1);

}  // namespace

// The message carries only the case's number: invalidChunkSkip, for example, reads as error 1.
AudioStreamError::AudioStreamError(Case c)
    : ErrorEnumeration("The operation couldn\u2019t be completed. (Sonaric.AudioStreamError error " +
                       std::to_string(static_cast<int>(c)) + ".)"),
      case_(c) {}

std::string AudioStreamError::describing() const {
    return nameOfCase(kAudioStreamErrorCaseNames, case_);
}

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         double sampleRate, std::optional<double> bufferCapacitySeconds)
    : sampleRate_(sampleRate),
      chunkDuration_(chunkDuration),
      chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkingStrategy_(chunkingStrategy) {
    // Durations become sample counts: 1.0 s chunks with a 0.25 s skip at 16,000 Hz give chunkSize_
    // 16,000, skipSize_ 4,000 and a default capacity of round(16,000 × 1.25) = 20,000.
    chunkSize_ = nearest(chunkDuration_ * sampleRate_);
    skipSize_ = nearest(chunkSkip_ * sampleRate_);
    if (chunkSize_ < 1) throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    if (skipSize_ < 1 || skipSize_ > chunkSize_) throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    const std::int64_t capacity = nearest(sampleRate_ * bufferCapacitySeconds.value_or(chunkDuration_ + chunkSkip_));
    if (capacity < chunkSize_) throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);
    converter_.emplace(sampleRate_, false);

    switch (startupStrategy) {
        case AudioStreamStartupStrategy::startSilent:
            // With those numbers the stream starts 12,000 zeros deep, taken from the zero-filled
            // buffer, so the first chunk is due after 4,000 real samples; the start time moves
            // back by the overlap so the zeros lie before streamStartTime.
            writeIndex_ = chunkSize_ - skipSize_;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime - (chunkDuration_ - chunkSkip_);
            break;
        case AudioStreamStartupStrategy::rampUpChunkSize:
            writeIndex_ = 0;
            // The first chunk is one skip long; takeChunk grows it by a skip each time until it
            // reaches chunkSize_.
            temporaryChunkSize_ = skipSize_;
            bufferStartTime_ = streamStartTime;
            break;
        case AudioStreamStartupStrategy::waitForFullChunk:
            writeIndex_ = 0;
            temporaryChunkSize_ = chunkSize_;
            bufferStartTime_ = streamStartTime;
            break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock lock(queue_);
    return writeIndex_ >= temporaryChunkSize_;
}

bool AudioStream::isBound() const {
    return currentCallback() != nullptr;
}

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
    std::shared_lock lock(queue_);
    return callback_;
}

void AudioStream::bind(Callback callback) {
    // An empty function is stored as null, so isBound() reports false and write() delivers
    // nothing.
    auto shared = callback ? std::make_shared<const Callback>(std::move(callback)) : nullptr;
    std::unique_lock lock(queue_);
    callback_ = std::move(shared);
}

void AudioStream::bind(platform::TaskPriority priority, Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    bind(Callback([shared, priority](std::vector<float> chunk, double start) {
        platform::Task<>::detached(
            [shared, chunk = std::move(chunk), start]() mutable { (*shared)(std::move(chunk), start); }, priority);
    }));
}

void AudioStream::unbind() {
    std::unique_lock lock(queue_);
    callback_ = nullptr;
}

std::int64_t AudioStream::limit() const noexcept {
    // For useMostRecent an overflow trims the buffer to the current chunk, since older samples
    // would never be read.
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_
                                                                           : static_cast<std::int64_t>(buffer_.size());
}

void AudioStream::dropFront(std::int64_t n) {
    // When n reaches writeIndex_ nothing is moved, and writeIndex_ may go negative: it then counts
    // samples still to be dropped from the next block.
    if (n < writeIndex_)
        std::memmove(buffer_.data(), buffer_.data() + n, static_cast<std::size_t>(writeIndex_ - n) * sizeof(float));
    writeIndex_ -= n;
    bufferStartTime_ += static_cast<double>(n) / sampleRate_;
}

// Returns how many of the newest incoming samples to keep and leaves writeIndex_ where they go.
// With capacity and limit 20,000, writeIndex_ 1,000 and 25,000 incoming, 6,000 are dropped,
// writeIndex_ becomes -5,000, and 20,000 are kept at index 0.
std::int64_t AudioStream::makeRoom(std::int64_t incoming, std::int64_t capacity, std::int64_t limit) {
    std::int64_t end = writeIndex_ + incoming;
    if (end > capacity) {
        dropFront(end - limit);
        end = limit;
    }
    // No room is left at all, which happens when align passes a limit of count or less; the
    // negative end stays so the next store drops that many of its block's oldest samples.
    if (end < 1) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) return incoming;
    // The drop reached into the incoming block: its oldest samples go too.
    const std::int64_t kept = incoming + writeIndex_;
    writeIndex_ = 0;
    return kept;
}

void AudioStream::align(double time, std::int64_t count) {
    const std::int64_t capacity = static_cast<std::int64_t>(buffer_.size());
    // This is where the block should start minus where it would land. At 100 Hz, with start 10.0
    // s, writeIndex_ 50 and 20 samples stamped 10.8 s, the gap is 1,080 - 1,070 = 10 zeros;
    // stamped 10.6 s, it is -10, and the block overwrites the newest 10 samples.
    const std::int64_t gap =
        nearest(time * sampleRate_) - (nearest(bufferStartTime_ * sampleRate_) + writeIndex_ + count);
    if (gap > 0) {
        // The zeros are fitted like a block of their own into the room the block leaves.
        const std::int64_t zeros = makeRoom(gap, capacity - count, limit() - count);
        if (zeros >= 1) {
            std::fill_n(buffer_.begin() + writeIndex_, zeros, 0.0f);
            writeIndex_ += zeros;
        }
    } else if (gap < 0) {
        writeIndex_ += gap;
        // Backing up past the buffer's start moves the start time earlier instead, so the block's
        // stamp still holds.
        if (writeIndex_ < 0) {
            bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
            writeIndex_ = 0;
        }
    }
}

void AudioStream::store(const float* block, std::int64_t count) {
    const std::int64_t kept = makeRoom(count, static_cast<std::int64_t>(buffer_.size()), limit());
    if (kept <= 0) return;
    std::memcpy(buffer_.data() + writeIndex_, block + (count - kept), static_cast<std::size_t>(kept) * sizeof(float));
    writeIndex_ += kept;
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock lock(queue_);
    // Checked again under the exclusive lock, so a second consumer never reads a chunk that is
    // not there.
    if (writeIndex_ < temporaryChunkSize_) return std::nullopt;
    Chunk chunk;
    // Chunks below chunkSize_ come only from rampUpChunkSize; nothing is dropped for them, so the
    // next chunk, one skip longer, starts at the same time.
    const bool steady = temporaryChunkSize_ == chunkSize_;
    if (chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent) {
        const std::int64_t excess = writeIndex_ - temporaryChunkSize_;
        chunk.chunk.assign(buffer_.begin() + excess, buffer_.begin() + writeIndex_);
        chunk.chunkStartTime = bufferStartTime_ + static_cast<double>(excess) / sampleRate_;
        // Keeps only the overlap, so the next chunk is due after skipSize_ new samples, however
        // many arrived meanwhile.
        if (steady) dropFront(writeIndex_ - (chunkSize_ - skipSize_));
    } else {
        chunk.chunk.assign(buffer_.begin(), buffer_.begin() + temporaryChunkSize_);
        chunk.chunkStartTime = bufferStartTime_;
        if (steady) dropFront(skipSize_);
    }
    if (!steady) temporaryChunkSize_ = std::min(chunkSize_, temporaryChunkSize_ + skipSize_);
    return chunk;
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    if (!hasNewChunk()) return std::nullopt;
    return takeChunk();
}

void AudioStream::write(std::span<const float> samples, std::optional<double> atTime) {
    if (samples.empty()) return;
    const auto count = static_cast<std::int64_t>(samples.size());
    {
        std::unique_lock lock(queue_);
        if (atTime) align(*atTime, count);
        store(samples.data(), count);
    }
    auto callback = currentCallback();
    if (!callback) return;
    // Every complete chunk goes out before write returns. The callback is read again after each
    // chunk, so an unbind inside it stops delivery, and a throw leaves the remaining chunks
    // buffered.
    while (hasNewChunk()) {
        auto chunk = takeChunk();
        if (!chunk) break;
        // Outside the lock: the callback may call back into the stream.
        (*callback)(std::move(chunk->chunk), chunk->chunkStartTime);
        callback = currentCallback();
        if (!callback) return;
    }
}

void AudioStream::write(const platform::AudioPCMBuffer& buffer, std::optional<double> atTime) {
    const auto samples = converter_->resampleBuffer(buffer);
    write(std::span<const float>(samples), atTime);
}

void AudioStream::write(const platform::AudioSampleBuffer& sampleBuffer, std::optional<double> atTime) {
    const auto samples = converter_->resampleSampleBuffer(sampleBuffer);
    write(std::span<const float>(samples), atTime);
}

}  // namespace sonaric

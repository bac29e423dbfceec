#pragma once
// Cuts a live stream of audio into fixed-length, possibly overlapping chunks for a model that works
// on windows.
//
// A producer writes blocks of samples, PCM buffers or sample buffers, optionally stamped with the
// stream time just after their last sample; the stream converts them to mono float at its own rate,
// keeps them in a buffer allocated once, and hands out a chunk with the stream time of its first
// sample whenever enough new samples have arrived: pushed to a bound callback during the write that
// completes it, or pulled with `readChunkIfAvailable()` / `withChunkIfAvailable()`. One consumer at
// a time; writes may come from another thread.
//
// Time stamps realign the stream: a block stamped later than a seamless continuation gets zeros
// before it, one stamped earlier overwrites the newest stored samples. Overflow always keeps the
// newest samples and moves the buffer's start time on by what it drops.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Concurrency/TaskPriority.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/AudioStreamChunkingStrategy.hpp"
#include "Sonaric/Core/Audio/AudioStreamError.hpp"
#include "Sonaric/Core/Audio/AudioStreamStartupStrategy.hpp"

namespace platform {
class AudioPCMBuffer;
class AudioSampleBuffer;
}  // namespace platform

namespace sonaric {

class AudioStream {
public:
    // Called with a chunk and its start time; may throw, which ends the write that delivered it.
    using Callback = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime;
    };

    static constexpr std::string_view queueLabel = "Sonaric.AudioStream.queue";

    // Throws AudioStreamError: invalidChunkDuration (less than one sample), invalidChunkSkip (less
    // than one sample or longer than the chunk), bufferTooSmall (capacity below one chunk), tested
    // in that order. No skip means no overlap; no capacity means chunkDuration + chunkSkip.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);
    ~AudioStream() = default;
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const noexcept { return sampleRate_; }
    double chunkDuration() const noexcept { return chunkDuration_; }
    double chunkSkip() const noexcept { return chunkSkip_; }
    std::int64_t chunkSize() const noexcept { return chunkSize_; }
    std::int64_t skipSize() const noexcept { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const noexcept { return chunkingStrategy_; }
    double chunkOverlap() const noexcept { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const noexcept { return chunkSize_ - skipSize_; }

    bool hasNewChunk() const;
    // Whether a callback is bound.
    bool isBound() const;

    // Replaces any bound callback.
    void bind(Callback callback);
    // The chunk handed over as a `Collection` of floats (any container constructible from an
    // iterator range).
    template <class Collection, class F>
    void bind(F callback) {
        bind(Callback([callback = std::move(callback)](std::vector<float> chunk, double start) mutable {
            callback(Collection(chunk.begin(), chunk.end()), start);
        }));
    }
    // Each chunk starts a detached task at `priority` that runs `callback`; the write does not
    // wait for it, and the tasks of successive chunks are not ordered. The callback must not throw
    // (an error it throws is dropped with its task).
    void bind(platform::TaskPriority priority, Callback callback);
    template <class Collection, class F>
    void bind(platform::TaskPriority priority, F callback) {
        auto shared = std::make_shared<F>(std::move(callback));
        bind(Callback([shared, priority](std::vector<float> chunk, double start) {
            platform::Task<>::detached([shared, collection = Collection(chunk.begin(), chunk.end()),
                                        start]() mutable { (*shared)(std::move(collection), start); },
                                       priority);
        }));
    }
    void unbind();

    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    // Any other collection of floats is copied into an array first.
    template <std::ranges::input_range R>
    requires(!std::is_convertible_v<const R&, std::span<const float>> &&
             std::is_convertible_v<std::ranges::range_value_t<R>, float>) void write(const R& samples,
                                                                                     std::optional<double> atTime =
                                                                                         std::nullopt) {
        std::vector<float> copy;
        for (auto&& s : samples) copy.push_back(static_cast<float>(s));
        write(std::span<const float>(copy), atTime);
    }
    // Through the stream's converter (channel 0, at the stream's rate); a conversion failure ends
    // the write with the converter's error before anything is stored.
    void write(const platform::AudioPCMBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::AudioSampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();

    // Calls `body(collection, startTime)` with the next chunk, if there is one, and returns its
    // result (for a body returning nothing: whether a chunk was there). The chunk stays consumed
    // when the body throws.
    template <class Collection = std::vector<float>, class F>
    auto withChunkIfAvailable(F&& body) {
        using R = std::invoke_result_t<F&, Collection, double>;
        auto chunk = readChunkIfAvailable();
        if constexpr (std::is_void_v<R>) {
            if (!chunk) return false;
            body(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime);
            return true;
        } else {
            if (!chunk) return std::optional<R>();
            return std::optional<R>(body(Collection(chunk->chunk.begin(), chunk->chunk.end()), chunk->chunkStartTime));
        }
    }

private:
    std::int64_t limit() const noexcept;
    void dropFront(std::int64_t n);
    std::int64_t makeRoom(std::int64_t incoming, std::int64_t capacity, std::int64_t limit);
    void align(double time, std::int64_t count);
    void store(const float* block, std::int64_t count);
    std::optional<Chunk> takeChunk();
    std::shared_ptr<const Callback> currentCallback() const;

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    std::int64_t chunkSize_ = 0;
    std::int64_t skipSize_ = 0;
    const AudioStreamChunkingStrategy chunkingStrategy_;
    std::int64_t writeIndex_ = 0;
    std::shared_ptr<const Callback> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;
    // A reader-writer lock plays the concurrent queue: reads share it, changes hold it alone.
    mutable std::shared_mutex queue_;
    std::optional<AudioConverter> converter_;
};

}  // namespace sonaric

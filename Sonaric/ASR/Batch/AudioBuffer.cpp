/*
 * A fixed-size ring of floats kept behind one `SerialState` lock. `write` stores samples at
 * `writePosition`, and once the ring is full it pushes `readPosition` forward so the oldest
 * samples are overwritten. `read` takes samples from `readPosition` and lowers `count`. Chunk
 * records are appended with the wall-clock time and kept until `clear`.
 */
#include "Sonaric/ASR/Batch/AudioBuffer.hpp"

#include <stdexcept>

namespace sonaric {

AudioBuffer::AudioBuffer(std::int64_t capacity) : logger_("AudioBuffer"), capacity_(capacity) {
    // The check runs before the ring is sized, so a rejected capacity never allocates.
    if (capacity < 1) throw std::invalid_argument("AudioBuffer capacity must be at least 1");
    state_.withLock([&](State& s) { s.buffer.assign(static_cast<std::size_t>(capacity), 0.0f); });
}

std::int64_t AudioBuffer::count() const {
    return state_.withLock([](const State& s) { return s.count; });
}

void AudioBuffer::write(std::span<const float> samples) {
    state_.withLock([&](State& s) {
        for (const float sample : samples) {
            s.buffer[static_cast<std::size_t>(s.writePosition)] = sample;
            // With capacity 4, writing samples 1 to 6 into an empty ring leaves count at 4 and
            // readPosition at 2, so a later read returns 3, 4, 5 and 6.
            s.writePosition = (s.writePosition + 1) % capacity_;
            if (s.count == capacity_)
                s.readPosition = (s.readPosition + 1) % capacity_;
            else
                ++s.count;
        }
    });
}

std::vector<float> AudioBuffer::read(std::int64_t maximum) {
    return state_.withLock([&](State& s) {
        // A negative `maximum` is clamped to zero and yields an empty vector without moving
        // `readPosition`.
        const std::int64_t n = std::max<std::int64_t>(0, std::min(maximum, s.count));
        std::vector<float> out;
        out.reserve(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            out.push_back(s.buffer[static_cast<std::size_t>(s.readPosition)]);
            s.readPosition = (s.readPosition + 1) % capacity_;
        }
        s.count -= n;
        return out;
    });
}

void AudioBuffer::recordChunk(std::int64_t startSample, std::int64_t endSample) {
    const auto now = std::chrono::system_clock::now();
    // The time is taken before the lock, so it marks the call rather than the moment the lock was
    // won.
    state_.withLock([&](State& s) { s.processedChunks.push_back({startSample, endSample, now}); });
}

std::vector<AudioBuffer::ChunkInfo> AudioBuffer::processedChunks() const {
    return state_.withLock([](const State& s) { return s.processedChunks; });
}

void AudioBuffer::clear() {
    state_.withLock([](State& s) {
        // The stored samples are not zeroed; with `count` at 0 they are never read, and later
        // writes overwrite them.
        s.writePosition = s.readPosition = s.count = 0;
        s.processedChunks.clear();
    });
}

}  // namespace sonaric

#pragma once
// A bounded ring of audio samples with records of processed chunks. Nothing in the framework uses
// it yet; it keeps its state behind one lock like the other serial objects.
//
// Writing past the capacity overwrites the oldest samples (the read position moves with them);
// reading consumes samples in order; `endSample` of a chunk record is exclusive.

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Concurrency/SerialState.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

class AudioBuffer {
public:
    struct ChunkInfo {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;  // exclusive
        std::chrono::system_clock::time_point timestamp;
    };

    // Throws std::invalid_argument for a capacity below 1.
    explicit AudioBuffer(std::int64_t capacity);

    std::int64_t capacity() const noexcept { return capacity_; }
    std::int64_t count() const;
    void write(std::span<const float> samples);
    // Up to `maximum` of the oldest samples, consumed.
    std::vector<float> read(std::int64_t maximum);
    void recordChunk(std::int64_t startSample, std::int64_t endSample);
    std::vector<ChunkInfo> processedChunks() const;
    // Empties the samples and the chunk records.
    void clear();

private:
    struct State {
        std::vector<float> buffer;
        std::int64_t writePosition = 0;
        std::int64_t readPosition = 0;
        std::int64_t count = 0;
        std::vector<ChunkInfo> processedChunks;
    };
    AppLogger logger_;
    std::int64_t capacity_;
    platform::SerialState<State> state_;
};

}  // namespace sonaric

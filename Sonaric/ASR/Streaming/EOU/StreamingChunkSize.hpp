#pragma once
// Chunk sizes of the end-of-utterance streaming model (sample counts at 16 kHz). `ms320` really
// lasts 630 ms: its chunk holds 10,080 samples, and its `durationMs` says so.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

inline constexpr std::array<StreamingChunkSize, 3> allStreamingChunkSizes = {
    StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280};

struct StreamingChunkSizeProperties {
    std::int64_t chunkSamples;
    std::int64_t melFrames;
    std::int64_t durationMs;
    std::int64_t validOutputLen;
    std::int64_t shiftSamples;
    std::int64_t preCacheSize;
    std::string_view modelSubdirectory;
    Repo repo;
};

constexpr StreamingChunkSizeProperties properties(StreamingChunkSize size) noexcept {
    switch (size) {
        case StreamingChunkSize::ms160:
            return {2560, 17, 160, 2, 1280, 16, "160ms", Repo::parakeetEou160};
        case StreamingChunkSize::ms320:
            return {10080, 64, 630, 4, 5120, 9, "320ms", Repo::parakeetEou320};
        case StreamingChunkSize::ms1280:
            break;
    }
    return {20480, 129, 1280, 16, 20480, 16, "1280ms", Repo::parakeetEou1280};
}

}  // namespace sonaric

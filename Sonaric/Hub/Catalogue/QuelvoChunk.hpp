#pragma once
// The block size in which the voice-quality enhancement model processes audio.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonaric {

enum class QuelvoChunk { realtime16ms, batch256ms };

inline constexpr std::array<QuelvoChunk, 2> quelvoChunkAllCases{QuelvoChunk::realtime16ms, QuelvoChunk::batch256ms};

// "16ms", "256ms": also the chunk tag of the model file names.
constexpr std::string_view rawValue(QuelvoChunk chunk) noexcept {
    return chunk == QuelvoChunk::batch256ms ? "256ms" : "16ms";
}

// Samples per model call: one 256-sample hop for the real-time model, sixteen for the batch model.
constexpr std::int64_t samplesPerCall(QuelvoChunk chunk) noexcept {
    return chunk == QuelvoChunk::batch256ms ? 4096 : 256;
}

// The same in 256-sample hops.
constexpr std::int64_t framesPerCall(QuelvoChunk chunk) noexcept {
    return chunk == QuelvoChunk::batch256ms ? 16 : 1;
}

// Exact, case-sensitive match against the two raw values; anything else yields no value.
constexpr std::optional<QuelvoChunk> quelvoChunkFromRawValue(std::string_view raw) noexcept {
    for (auto chunk : quelvoChunkAllCases)
        if (rawValue(chunk) == raw) return chunk;
    return std::nullopt;
}

}  // namespace sonaric

/*
 * Buffers a stream of frames, each `stride` floats long, and hands out overlapping windows: a
 * chunk with its left and right context. The buffer starts with a left context of zeros.
 * popNextChunk advances by one chunk only, so the tail of one window becomes the start of the
 * next. A returned span points into buffer_, and the next append, appendZeros or reset may
 * invalidate it.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/StreamingChunkQueue.hpp"

#include <algorithm>

namespace sonaric {

// For example, chunkLength 10, left context 3, right context 2 and stride 4 give 20 context
// floats, 40 chunk floats, 60-float windows and 12 leading zeros. Room for two padded windows is
// reserved.
StreamingChunkQueue::StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength,
                                         std::int64_t rightContextLength, std::int64_t stride)
    : stride_(stride),
      contextFloats_((leftContextLength + rightContextLength) * stride),
      chunkFloats_(chunkLength * stride),
      paddedChunkFloats_(chunkFloats_ + contextFloats_),
      leftContextFloats_(leftContextLength * stride) {
    buffer_.reserve(static_cast<std::size_t>(2 * paddedChunkFloats_));
    buffer_.assign(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

// Consumed floats are erased only when the append would otherwise exceed capacity. This reuses the
// reserved storage instead of growing the vector, and keeps earlier spans valid while there is
// still room.
void StreamingChunkQueue::makeRoom(std::size_t additional) {
    if (head_ > 0 && buffer_.size() + additional > buffer_.capacity()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + head_);
        head_ = 0;
    }
}

void StreamingChunkQueue::append(std::span<const float> values) {
    makeRoom(values.size());
    buffer_.insert(buffer_.end(), values.begin(), values.end());
}

// A count of zero or less changes nothing.
void StreamingChunkQueue::appendZeros(std::int64_t count) {
    if (count <= 0) return;
    makeRoom(static_cast<std::size_t>(count));
    buffer_.resize(buffer_.size() + static_cast<std::size_t>(count), 0.0f);
}

// For example, 100 unread floats with 20 context floats and 40 per chunk give (100 − 20) / 40 = 2.
// Fewer unread floats than the context give a negative quotient, clamped to 0.
std::int64_t StreamingChunkQueue::readyChunks() const noexcept {
    return std::max<std::int64_t>(0, (unreadFloats() - contextFloats_) / chunkFloats_);
}

// With 100 unread floats, this returns the first 60 and advances by 40, leaving 60: exactly one
// more window.
std::optional<std::span<const float>> StreamingChunkQueue::popNextChunk() {
    if (unreadFloats() < paddedChunkFloats_) return std::nullopt;
    const std::span<const float> chunk(buffer_.data() + head_, static_cast<std::size_t>(paddedChunkFloats_));
    head_ += chunkFloats_;
    return chunk;
}

// Returns every whole chunk as one span with the context around it. With 100 unread floats it
// returns 2 × 40 + 20 = 100 floats and keeps the last 20 as the next window's context.
std::optional<std::span<const float>> StreamingChunkQueue::popAllChunks() {
    if (unreadFloats() < paddedChunkFloats_) return std::nullopt;
    const std::int64_t chunks = (unreadFloats() - contextFloats_) / chunkFloats_;
    const std::span<const float> piece(buffer_.data() + head_,
                                       static_cast<std::size_t>(chunks * chunkFloats_ + contextFloats_));
    head_ += chunks * chunkFloats_;
    return piece;
}

// Restores the initial left-context zeros. clear keeps the vector's capacity, so the reserved room
// survives a reset.
void StreamingChunkQueue::reset() {
    head_ = 0;
    buffer_.clear();
    buffer_.resize(static_cast<std::size_t>(leftContextFloats_), 0.0f);
}

}  // namespace sonaric

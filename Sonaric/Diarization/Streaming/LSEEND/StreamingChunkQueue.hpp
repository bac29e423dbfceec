#pragma once
// A growing buffer of floats read in fixed-size chunks with left and right context: each chunk handed
// out is `chunk + contexts` units long, and reading advances by the chunk alone, so consecutive
// chunks overlap by their contexts. A unit is `stride` floats (one sample, or one mel frame).
//
// A new or reset queue starts with the left context as zeros, so the first chunk's left context is
// silence. Consumed floats are dropped lazily, when an append would otherwise grow the storage.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonaric {

class StreamingChunkQueue {
public:
    // Lengths in units; callers give stride >= 1, chunkLength >= 1 and non-negative contexts.
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    std::int64_t stride() const noexcept { return stride_; }
    std::int64_t contextFloats() const noexcept { return contextFloats_; }
    std::int64_t chunkFloats() const noexcept { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const noexcept { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const noexcept { return leftContextFloats_; }
    std::int64_t head() const noexcept { return head_; }
    const std::vector<float>& buffer() const noexcept { return buffer_; }

    void append(std::span<const float> values);
    // Zeros.
    void appendZeros(std::int64_t count);
    // Whole chunks that can be handed out now.
    std::int64_t readyChunks() const noexcept;
    bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats_; }
    bool isEmpty() const noexcept { return buffer_.empty(); }
    std::int64_t unreadFloats() const noexcept { return static_cast<std::int64_t>(buffer_.size()) - head_; }

    // The next chunk with its contexts, advancing by one chunk; nothing when it is not all there. The
    // view stays valid until the next append or reset.
    std::optional<std::span<const float>> popNextChunk();
    // Every ready chunk as one contiguous piece with the shared context (n chunks + context floats),
    // advancing by n chunks; nothing when not even one chunk is there.
    std::optional<std::span<const float>> popAllChunks();
    // Back to the left-context zeros (storage kept).
    void reset();

private:
    void makeRoom(std::size_t additional);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

}  // namespace sonaric

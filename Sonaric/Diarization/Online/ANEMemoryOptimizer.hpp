#pragma once
// The Neural Engine array helper that the diarizers and the voice activity detector own: aligned
// zero-filled arrays, views, a float copy into model inputs, and a keyed pool of reusable arrays.
//
// Pooled arrays are shared: two users of one key get the same array. Failures are reported as
// DiarizerError (memoryAllocationFailed, invalidArrayBounds).

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <ranges>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric {

class ANEMemoryOptimizer {
public:
    static constexpr std::int64_t aneAlignment = 64;
    static constexpr std::int64_t aneTileSize = 16;

    ANEMemoryOptimizer() = default;
    ANEMemoryOptimizer(const ANEMemoryOptimizer&) = delete;
    ANEMemoryOptimizer& operator=(const ANEMemoryOptimizer&) = delete;

    // A zero-filled aligned array (ANEMemoryUtils::createAlignedArray); any failure is
    // DiarizerError::memoryAllocationFailed.
    std::shared_ptr<coreml::MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape,
                                                             coreml::MLMultiArrayDataType dataType);

    // The array pooled under `key` when it has this shape and data type (as its last user left it);
    // otherwise a new zero-filled one that replaces it in the pool. On failure the pool is unchanged.
    std::shared_ptr<coreml::MLMultiArray> getPooledBuffer(const std::string& key,
                                                          const std::vector<std::int64_t>& shape,
                                                          coreml::MLMultiArrayDataType dataType);
    // Puts a new zero-filled array under `key`, replacing any.
    void initializePooledBuffer(const std::string& key, const std::vector<std::int64_t>& shape,
                                coreml::MLMultiArrayDataType dataType);
    void clearBufferPool();
    std::size_t pooledBufferCount() const;

    // Copies the first k = min(count of `source`, destination.count() - offset) floats of `source`
    // into the Float32 `destination` from element `offset` on, its storage addressed as a flat run of
    // floats; with `pad`, the elements after them up to destination.count() are cleared. Elements
    // before `offset` are never touched. Does nothing for another data type or an offset outside
    // 0 ... destination.count().
    template <std::ranges::input_range Floats>
    requires std::convertible_to < std::ranges::range_value_t<Floats>,
    float > void optimizedCopy(const Floats& source, coreml::MLMultiArray& destination, std::int64_t offset,
                               bool pad) const;

    // A view of `shape` (padded strides) into `source` from element `offset` on; a view that would
    // reach past the source is DiarizerError::invalidArrayBounds.
    std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(const coreml::MLMultiArray& source,
                                                             const std::vector<std::int64_t>& shape,
                                                             std::int64_t offset);

private:
    static std::shared_ptr<coreml::MLMultiArray> makeZeroFilled(const std::vector<std::int64_t>& shape,
                                                                coreml::MLMultiArrayDataType dataType);

    std::unordered_map<std::string, std::shared_ptr<coreml::MLMultiArray>> bufferPool_;
    // Held for a whole pool operation, the allocation of a new array included.
    mutable std::mutex bufferLock_;
};

template <std::ranges::input_range Floats>
requires std::convertible_to < std::ranges::range_value_t<Floats>,
float > void ANEMemoryOptimizer::optimizedCopy(const Floats& source, coreml::MLMultiArray& destination,
                                               std::int64_t offset, bool pad) const {
    if (destination.dataType() != coreml::MLMultiArrayDataType::Float32) return;
    const std::int64_t capacity = destination.count();
    if (offset < 0 || offset > capacity) return;
    float* out = static_cast<float*>(destination.dataPointer()) + offset;
    const std::int64_t room = capacity - offset;
    std::int64_t written = 0;
    if constexpr (std::ranges::contiguous_range<Floats> && std::ranges::sized_range<Floats> &&
                  std::is_same_v<std::remove_cv_t<std::ranges::range_value_t<Floats>>, float>) {
        written = std::min<std::int64_t>(static_cast<std::int64_t>(std::ranges::size(source)), room);
        if (written > 0) std::memcpy(out, std::ranges::data(source), static_cast<std::size_t>(written) * sizeof(float));
    } else {
        for (auto it = std::ranges::begin(source); written < room && it != std::ranges::end(source); ++it)
            out[written++] = static_cast<float>(*it);
    }
    if (pad && room > written) std::memset(out + written, 0, static_cast<std::size_t>(room - written) * sizeof(float));
}

}  // namespace sonaric

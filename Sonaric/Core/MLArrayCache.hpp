#pragma once
// Spare multi-arrays for reuse, handed out by shape and data type and given back after use, so that
// a recogniser that needs an input of one shape for every window does not allocate an aligned buffer
// each time. `sharedMLArrayCache()` serves the framework.
//
//   auto input = sharedMLArrayCache().getArray({1, 240000}, coreml::MLMultiArrayDataType::Float32);
//   ... fill and predict ...
//   sharedMLArrayCache().returnArray(input);   // do not use `input` after this
//
// A handed-out array holds whatever its last user left in it; only a newly made one is all zeros.
// The cache is a serial object: one operation at a time, from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Concurrency/SerialState.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric {

class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        coreml::MLMultiArrayDataType dataType = coreml::MLMultiArrayDataType::Float32;
        friend bool operator==(const CacheKey&, const CacheKey&) = default;
    };
    struct CacheKeyHash {
        std::size_t operator()(const CacheKey& key) const noexcept;
    };
    using Shape = std::vector<std::int64_t>;

    static constexpr std::int64_t maxCacheSize = 100;

    MLArrayCache() = default;
    MLArrayCache(const MLArrayCache&) = delete;
    MLArrayCache& operator=(const MLArrayCache&) = delete;

    // The most recently returned array of this shape and type, or a new zero-filled aligned one
    // (ANEMemoryUtils::createAlignedArray, whose errors are thrown; the cache is then unchanged).
    std::shared_ptr<coreml::MLMultiArray> getArray(const Shape& shape, coreml::MLMultiArrayDataType dataType);

    // Keeps `array` for reuse unless its key already holds its share of the cache: 100 arrays while
    // at most one key exists, else 100 / (number of keys).
    void returnArray(std::shared_ptr<coreml::MLMultiArray> array);

    // For each pair in order, makes min(5, 100 / pairs) zero-filled arrays (5 for one pair) and
    // stores them as that key's list, replacing what was there. A pair whose arrays cannot be made
    // is skipped, silently.
    void prewarm(const std::vector<std::pair<Shape, coreml::MLMultiArrayDataType>>& shapes);

    // Forgets every pooled array and key (a recogniser's reset and cleanup give the memory back).
    // Arrays handed out before keep working and may be returned afterwards.
    void removeAll();

    // How many arrays the cache holds for a key (nothing when the key was never seen), and how many
    // keys it has; for callers that watch the cache.
    std::optional<std::size_t> count(const Shape& shape, coreml::MLMultiArrayDataType dataType) const;
    std::size_t keyCount() const;

private:
    using Cache = std::unordered_map<CacheKey, std::vector<std::shared_ptr<coreml::MLMultiArray>>, CacheKeyHash>;
    // Allocation is short and never waits, so whole operations run under the lock and stay serial.
    platform::SerialState<Cache> cache_;
};

// The process-wide cache, made on first use; it lives for the rest of the process.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonaric

/*
 * Keeps spare multi-arrays in a map from shape and data type to a list of arrays, and runs every
 * operation inside the serial state's lock. getArray pops the newest array of its key or makes a
 * new one. returnArray pushes an array unless its key has used up its share of 100. prewarm fills
 * keys in bulk, and removeAll drops every key.
 */
#include "Sonaric/Core/MLArrayCache.hpp"

#include <functional>

#include "Sonaric/Core/ANEMemoryUtils.hpp"

namespace sonaric {

namespace {

std::shared_ptr<coreml::MLMultiArray> makeArray(const MLArrayCache::CacheKey& key) {
    // Makes a zero-filled aligned array for the key; its errors propagate to the caller.
    return ANEMemoryUtils::createAlignedArray(key.shape, key.dataType, true);
}

}  // namespace

std::size_t MLArrayCache::CacheKeyHash::operator()(const CacheKey& key) const noexcept {
    // The shape (its length, then each dimension), then the data type's raw value.
    std::size_t seed = std::hash<std::size_t>{}(key.shape.size());
    // Mixes each value into the seed with the golden-ratio constant and shifts, so the same
    // dimensions in a different order hash differently.
    auto combine = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    for (std::int64_t dimension : key.shape) combine(std::hash<std::int64_t>{}(dimension));
    combine(std::hash<std::int64_t>{}(coreml::rawValue(key.dataType)));
    return seed;
}

std::shared_ptr<coreml::MLMultiArray> MLArrayCache::getArray(const Shape& shape,
                                                             coreml::MLMultiArrayDataType dataType) {
    CacheKey key{shape, dataType};
    auto reused = cache_.withLock([&](Cache& cache) -> std::shared_ptr<coreml::MLMultiArray> {
        const auto found = cache.find(key);
        if (found == cache.end() || found->second.empty()) return nullptr;
        // Lists are used last-in, first-out, so the most recently returned array is handed out
        // first.
        auto array = std::move(found->second.back());
        found->second.pop_back();  // an emptied list stays as an entry
        return array;
    });
    if (reused) return reused;
    // Nothing is stored for a new array, so it is made outside the lock.
    return makeArray(key);
}

void MLArrayCache::returnArray(std::shared_ptr<coreml::MLMultiArray> array) {
    if (!array) return;
    CacheKey key{array->shape(), array->dataType()};
    cache_.withLock([&](Cache& cache) {
        const auto keys = static_cast<std::int64_t>(cache.size());
        // The key count is taken before cache[key] inserts a new key, so a key's first return does
        // not count itself. With 4 keys the limit is 100 / 4 = 25, and with 3 keys it is 33.
        const std::int64_t limit = keys <= 1 ? maxCacheSize : maxCacheSize / keys;
        auto& list = cache[key];
        // An array over the limit is not stored and is released when its last holder lets it go.
        if (static_cast<std::int64_t>(list.size()) < limit) list.push_back(std::move(array));
    });
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, coreml::MLMultiArrayDataType>>& shapes) {
    const auto pairs = static_cast<std::int64_t>(shapes.size());
    if (pairs == 0) return;
    // One pair gets 5 arrays, 30 pairs get min(5, 100 / 30) = 3 each, and more than 100 pairs get
    // 0, which leaves each of those keys with an empty list.
    const std::int64_t perPair = pairs == 1 ? 5 : std::min<std::int64_t>(5, maxCacheSize / pairs);
    cache_.withLock([&](Cache& cache) {
        for (const auto& [shape, dataType] : shapes) {
            CacheKey key{shape, dataType};
            std::vector<std::shared_ptr<coreml::MLMultiArray>> arrays;
            try {
                for (std::int64_t i = 0; i < perPair; ++i) arrays.push_back(makeArray(key));
            } catch (...) {
                continue;  // this pair is skipped; the others are still prewarmed
            }
            // Replaces the key's whole list, so any arrays pooled there before are dropped.
            cache[std::move(key)] = std::move(arrays);
        }
    });
}

std::optional<std::size_t> MLArrayCache::count(const Shape& shape, coreml::MLMultiArrayDataType dataType) const {
    return cache_.withLock([&](const Cache& cache) -> std::optional<std::size_t> {
        const auto found = cache.find(CacheKey{shape, dataType});
        if (found == cache.end()) return std::nullopt;
        return found->second.size();
    });
}

void MLArrayCache::removeAll() {
    Cache emptied;
    // The map is swapped out under the lock and destroyed on return, outside it, so the arrays are
    // freed without holding the lock.
    cache_.withLock([&](Cache& cache) { emptied.swap(cache); });
}

std::size_t MLArrayCache::keyCount() const {
    return cache_.withLock([](const Cache& cache) { return cache.size(); });
}

MLArrayCache& sharedMLArrayCache() {
    // The object is never deleted, so no destructor runs for it at process exit.
    static MLArrayCache* cache = new MLArrayCache;  // lives for the whole process
    return *cache;
}

}  // namespace sonaric

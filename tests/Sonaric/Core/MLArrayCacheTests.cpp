/*
 * Tests of MLArrayCache, a pool of MLMultiArray buffers keyed by shape and data type. getArray
 * hands out the most recently returned array for a key, or makes a new aligned, zero-filled one.
 * returnArray puts arrays back, up to a cap of one hundred split among the keys, and prewarm fills
 * each key with new arrays. count and keyCount expose the pool's state, so each test checks it
 * after a sequence of calls.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/MLArrayCache.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::MLArrayCache;
using Shape = std::vector<std::int64_t>;

namespace {

constexpr auto f32 = MLMultiArrayDataType::Float32;

// Reads each element by linear index as a double, so it checks values rather than raw bytes; an
// array with no elements counts as all zero.
bool allZero(const MLMultiArray& array) {
    for (std::int64_t i = 0; i < array.count(); ++i)
        if (array.get(i).doubleValue() != 0) return false;
    return true;
}

}  // namespace

TEST(MLArrayCache, ANewArrayIsAlignedZeroFilledAndNotKept) {
    MLArrayCache cache;
    // A newly made array is handed out without being recorded, so the pool has no key until
    // something is returned.
    auto array = cache.getArray({1, 240}, f32);
    EXPECT_EQ(array->shape(), (Shape{1, 240}));
    // Strides [240, 1] are plain row-major with no row padding for this shape; the next line
    // checks that the data starts on a 64-byte boundary.
    EXPECT_EQ(array->strides(), (Shape{240, 1}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_TRUE(allZero(*array));
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCache, LastReturnedComesOutFirstWithItsContents) {
    MLArrayCache cache;
    auto a = cache.getArray({4}, f32);
    auto b = cache.getArray({4}, f32);
    a->set(0, 1.0f);
    b->set(0, 2.0f);
    // a goes back before b, so b sits on top and getArray hands b out first.
    cache.returnArray(a);
    cache.returnArray(b);
    EXPECT_EQ(cache.count({4}, f32), 2u);
    auto first = cache.getArray({4}, f32);
    auto second = cache.getArray({4}, f32);
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);
    // A reused array keeps whatever its last user wrote, so a caller that needs zeros must clear
    // it.
    EXPECT_EQ(first->get(0).floatValue(), 2.0f);  // not cleared
    // The emptied list stays as an entry; another type is another key.
    EXPECT_EQ(cache.count({4}, f32), 0u);
    // count gives no value for a key that was never created, which differs from 0 for a key whose
    // list is empty.
    EXPECT_FALSE(cache.count({4}, MLMultiArrayDataType::Int32).has_value());
    // With the list for {4} empty, getArray has to make a new array.
    auto fresh = cache.getArray({4}, f32);
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
}

TEST(MLArrayCache, ReturnLimitsShareOneHundredAmongTheKeys) {
    MLArrayCache one;
    // With one key the cap is 100 / 1, so the 101st returned array is dropped.
    for (int i = 0; i < 101; ++i) one.returnArray(std::make_shared<MLMultiArray>(Shape{2}, f32));
    EXPECT_EQ(one.count({2}, f32), 100u);

    MLArrayCache two;
    two.returnArray(std::make_shared<MLMultiArray>(Shape{3}, f32));
    // The {3} key already exists, so {2} is the second key and its cap is 100 / 2 = 50.
    for (int i = 0; i < 51; ++i) two.returnArray(std::make_shared<MLMultiArray>(Shape{2}, f32));
    EXPECT_EQ(two.count({2}, f32), 50u);

    MLArrayCache three;
    three.returnArray(std::make_shared<MLMultiArray>(Shape{3}, f32));
    three.returnArray(std::make_shared<MLMultiArray>(Shape{4}, f32));
    // Three keys give 100 / 3 = 33 by integer division, so 7 of the 40 returns are dropped.
    for (int i = 0; i < 40; ++i) three.returnArray(std::make_shared<MLMultiArray>(Shape{2}, f32));
    EXPECT_EQ(three.count({2}, f32), 33u);
    // Returning null creates no key, so keyCount still counts only the three shapes.
    three.returnArray(nullptr);  // nothing to keep
    EXPECT_EQ(three.keyCount(), 3u);
}

TEST(MLArrayCache, PrewarmCountsPerNumberOfPairs) {
    struct Case {
        int pairs;
        std::size_t each;
    };
    // Each case expects min(5, 100 / pairs) arrays per key: 30 pairs give 3, and 101 pairs give 0,
    // while every key is still created.
    for (const Case c : {Case{1, 5}, Case{2, 5}, Case{20, 5}, Case{30, 3}, Case{101, 0}}) {
        MLArrayCache cache;
        std::vector<std::pair<Shape, MLMultiArrayDataType>> shapes;
        for (int i = 0; i < c.pairs; ++i) shapes.push_back({{1, i + 1}, f32});
        cache.prewarm(shapes);
        EXPECT_EQ(cache.keyCount(), static_cast<std::size_t>(c.pairs));
        for (const auto& [shape, type] : shapes) ASSERT_EQ(cache.count(shape, type), c.each) << c.pairs;
    }
}

TEST(MLArrayCache, PrewarmReplacesTheListAndSkipsPairsThatFail) {
    MLArrayCache cache;
    auto mine = cache.getArray({1, 8}, f32);
    mine->set(0, 4.0f);
    cache.returnArray(mine);
    // The {-1} shape cannot be allocated, so no key is made for it, yet it still counts as one of
    // the three pairs in the 100 / 3 split.
    cache.prewarm({{{1, 8}, f32}, {{-1}, f32}, {{2}, MLMultiArrayDataType::Int32}});
    // Three pairs: min(5, 100 / 3) arrays each.
    EXPECT_EQ(cache.count({1, 8}, f32), 5u);
    EXPECT_FALSE(cache.count({-1}, f32).has_value());
    EXPECT_EQ(cache.count({2}, MLMultiArrayDataType::Int32), 5u);
    // None of the five arrays is the returned one, and all are zero, so prewarm replaced the list
    // instead of adding to it.
    for (int i = 0; i < 5; ++i) {
        auto array = cache.getArray({1, 8}, f32);
        EXPECT_NE(array, mine);
        EXPECT_TRUE(allZero(*array));
    }
}

TEST(MLArrayCache, AFailedHandOutLeavesTheCacheAlone) {
    MLArrayCache cache;
    // A negative extent throws PlatformError before any key is created.
    EXPECT_THROW(cache.getArray({-3}, f32), platform::PlatformError);
    EXPECT_EQ(cache.keyCount(), 0u);
}

TEST(MLArrayCache, TheSharedCacheIsOneInstance) {
    EXPECT_EQ(&sonaric::sharedMLArrayCache(), &sonaric::sharedMLArrayCache());
}

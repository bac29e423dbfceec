/*
 * Tests the static helpers that build zero-filled encoder caches and pull cache arrays out of a
 * model's output provider. Float32 is used for the channel and time caches, Int32 for the length,
 * a bad shape throws, and output entries that are missing or not arrays come back null.
 */
#include <gtest/gtest.h>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/EncoderCacheManager.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using coreml::MLMultiArrayDataType;

// Reads every element as float through the test support helper and stops at the first non-zero.
bool allZero(const coreml::MLMultiArray& array) {
    for (float v : coreml::testing::values(array))
        if (v != 0.0f) return false;
    return true;
}

TEST(EncoderCacheManager, CreatesZeroCachesOfTheConfiguredShapes) {
    auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    ASSERT_TRUE(caches.channel && caches.time && caches.len);
    // 17 × 1 × 70 × 512 = 609280 elements, and 17 × 1 × 512 × 8 = 69632 below.
    EXPECT_EQ(caches.channel->count(), 609280);
    EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(caches.time->count(), 69632);
    EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(caches.len->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::Int32);
    EXPECT_TRUE(allZero(*caches.channel) && allZero(*caches.time) && allZero(*caches.len));

    auto mel = EncoderCacheManager::createZeroArray({1, 128, 16}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(mel->count(), 2048);
    EXPECT_TRUE(allZero(*mel));
}

// A negative dimension throws. For the initial caches the bad third shape is enough to make the
// whole call throw.
TEST(EncoderCacheManager, RefusedShapeThrowsAndReturnsNoPartialCaches) {
    EXPECT_ANY_THROW(EncoderCacheManager::createZeroArray({1, -2}, MLMultiArrayDataType::Float32));
    EXPECT_ANY_THROW(EncoderCacheManager::createInitialCaches({{1, 2}, {1, 2}, {0, -1}}));
}

TEST(EncoderCacheManager, ExtractsPresentArraysOnly) {
    coreml::MLDictionaryFeatureProvider::Dictionary outputs;
    outputs.emplace("ch", coreml::MLFeatureValue(coreml::testing::floatArray({2}, {1, 2})));
    outputs.emplace("len", coreml::MLFeatureValue(coreml::testing::int32Array({1}, {5})));
    // A scalar stored under a cache name is not an array, so the time cache comes back null while
    // the other two are still extracted.
    outputs.emplace("time", coreml::MLFeatureValue(std::int64_t{3}));  // not an array
    coreml::MLDictionaryFeatureProvider provider(outputs);
    auto caches = EncoderCacheManager::extractCachesFromOutput(provider, "ch", "time", "len");
    ASSERT_TRUE(caches.channel);
    EXPECT_FALSE(caches.time);
    ASSERT_TRUE(caches.len);
    EXPECT_EQ(caches.len->get(0).int64Value(), 5);
    EXPECT_FALSE(EncoderCacheManager::extractCachesFromOutput(provider, "x", "y", "z").channel);
}

}  // namespace
}  // namespace sonaric

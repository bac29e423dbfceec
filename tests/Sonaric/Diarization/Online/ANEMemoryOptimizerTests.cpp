/*
 * Tests ANEMemoryOptimizer: aligned, zero-filled array creation, a per-instance pool of arrays
 * keyed by name, copying into arrays at an offset, and zero-copy views into a larger aligned
 * array. Failures must surface as DiarizerError with a specific case and message, which
 * `expectDiarizerError` checks. `storage` reads the raw float buffer, so the tests can see row
 * padding and bytes past the logical shape.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <span>
#include <vector>

#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using sonaric::ANEMemoryOptimizer;
using sonaric::DiarizerError;
using Shape = std::vector<std::int64_t>;

namespace {

// Fails the test if body returns normally, and checks both the error case and the exact what()
// text.
template <class F>
void expectDiarizerError(DiarizerError::Case expected, const char* text, F&& body) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const DiarizerError& error) {
        EXPECT_EQ(error.errorCase(), expected);
        EXPECT_STREQ(error.what(), text);
    }
}

// Reads count floats straight from the data pointer, padding included, so count may exceed the
// logical element count.
std::vector<float> storage(const MLMultiArray& array, std::size_t count) {
    const auto* data = static_cast<const float*>(array.dataPointer());
    return std::vector<float>(data, data + count);
}

}  // namespace

TEST(ANEMemoryOptimizer, AlignedArraysAreZeroFilledAndFailuresAreDiarizerErrors) {
    EXPECT_EQ(ANEMemoryOptimizer::aneAlignment, 64);
    EXPECT_EQ(ANEMemoryOptimizer::aneTileSize, 16);
    ANEMemoryOptimizer optimizer;
    // Rows of 10 floats are padded to the 16-element tile, giving strides {16, 1}; 3 rows
    // therefore occupy 48 floats, all zero.
    auto array = optimizer.createAlignedArray({3, 10}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(array->strides(), (Shape{16, 1}));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    EXPECT_EQ(storage(*array, 48), std::vector<float>(48, 0.0f));

    // A negative dimension and a 2^80-element shape both fail as an allocation failure rather than
    // a different error.
    for (const Shape& bad : {Shape{-1}, Shape{std::int64_t{1} << 40, std::int64_t{1} << 40}})
        expectDiarizerError(DiarizerError::Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.",
                            [&] { optimizer.createAlignedArray(bad, MLMultiArrayDataType::Float32); });
}

TEST(ANEMemoryOptimizer, EachOptimizerStartsWithAnEmptyPoolOfItsOwn) {
    ANEMemoryOptimizer first;
    ANEMemoryOptimizer second;
    EXPECT_EQ(first.pooledBufferCount(), 0u);
    auto array = first.getPooledBuffer("k", {4}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(second.pooledBufferCount(), 0u);
    // The second optimizer builds its own array for the same key and shape, so pools never share
    // entries.
    EXPECT_NE(second.getPooledBuffer("k", {4}, MLMultiArrayDataType::Float32), array);
}

TEST(ANEMemoryOptimizer, PoolHandsOutOneArrayPerKeyUntilTheShapeChanges) {
    ANEMemoryOptimizer optimizer;
    // Same key, shape and type gives back the same object with its contents as its last user left
    // them.
    auto first = optimizer.getPooledBuffer("chunk", {1, 160}, MLMultiArrayDataType::Float32);
    first->set(0, 5.0f);
    auto again = optimizer.getPooledBuffer("chunk", {1, 160}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->get(0).floatValue(), 5.0f) << "handed back as its user left it";

    // A new shape or data type under the same key replaces the entry with a fresh zeroed array.
    // The pool still holds one entry per key, so the count stays 1.
    auto reshaped = optimizer.getPooledBuffer("chunk", {1, 320}, MLMultiArrayDataType::Float32);
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(reshaped->get(0).floatValue(), 0.0f);
    auto retyped = optimizer.getPooledBuffer("chunk", {1, 320}, MLMultiArrayDataType::Float16);
    EXPECT_NE(retyped, reshaped);
    EXPECT_EQ(optimizer.getPooledBuffer("chunk", {1, 320}, MLMultiArrayDataType::Float16), retyped);
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);

    // initializePooledBuffer replaces the entry even when the shape and type already match.
    optimizer.initializePooledBuffer("chunk", {1, 320}, MLMultiArrayDataType::Float16);
    EXPECT_NE(optimizer.getPooledBuffer("chunk", {1, 320}, MLMultiArrayDataType::Float16), retyped);

    optimizer.getPooledBuffer("mask", {4}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
    optimizer.clearBufferPool();
    EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
}

TEST(ANEMemoryOptimizer, PoolFailuresLeaveThePoolAlone) {
    ANEMemoryOptimizer optimizer;
    auto kept = optimizer.getPooledBuffer("k", {8}, MLMultiArrayDataType::Float32);
    expectDiarizerError(DiarizerError::Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.",
                        [&] { optimizer.getPooledBuffer("k", {-8}, MLMultiArrayDataType::Float32); });
    expectDiarizerError(DiarizerError::Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.",
                        [&] { optimizer.initializePooledBuffer("k", {-8}, MLMultiArrayDataType::Float32); });
    // After both failed requests, the original array is still served under "k" and no entry was
    // added or removed.
    EXPECT_EQ(optimizer.getPooledBuffer("k", {8}, MLMultiArrayDataType::Float32), kept);
    EXPECT_EQ(optimizer.pooledBufferCount(), 1u);
}

TEST(ANEMemoryOptimizer, OptimizedCopyWritesFromTheOffsetAndPads) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    MLMultiArray destination({16}, MLMultiArrayDataType::Float32);
    auto reset = [&] {
        for (int i = 0; i < 16; ++i) destination.set(i, -1.0f);
    };

    reset();
    // Ten values at offset 4 fill indices 4 to 13. The pad flag zeroes 14 and 15 but leaves
    // everything before the offset alone.
    optimizer.optimizedCopy(ten, destination, 4, true);
    EXPECT_EQ(storage(destination, 16), (std::vector<float>{-1, -1, -1, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));

    reset();
    // From offset 10 only six values fit, so the copy stops at the end of the array without
    // writing past it.
    optimizer.optimizedCopy(ten, destination, 10, false);
    EXPECT_EQ(storage(destination, 16), (std::vector<float>{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 4, 5, 6}));

    reset();
    // Without padding, only the two copied values change, and index 2 keeps its -1.
    optimizer.optimizedCopy(std::span<const float>(ten).subspan(8), destination, 0, false);
    EXPECT_EQ(storage(destination, 3), (std::vector<float>{9, 10, -1}));

    // Collections that are not contiguous, and of other number types, go value by value.
    reset();
    optimizer.optimizedCopy(std::list<double>{0.5, 1.5}, destination, 14, true);
    EXPECT_EQ(storage(destination, 16)[14], 0.5f);
    EXPECT_EQ(storage(destination, 16)[15], 1.5f);
    reset();
    optimizer.optimizedCopy(std::deque<float>{7, 8, 9}, destination, 12, true);
    EXPECT_EQ(storage(destination, 16),
              (std::vector<float>{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, 8, 9, 0}));
}

TEST(ANEMemoryOptimizer, OptimizedCopyIgnoresOtherTypesAndOffsetsOutside) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> values = {1, 2, 3};
    MLMultiArray integers({4}, MLMultiArrayDataType::Int32);
    // An Int32 destination is skipped entirely, leaving its zeros in place.
    optimizer.optimizedCopy(values, integers, 0, true);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(integers.get(i).intValue(), 0);

    MLMultiArray floats({4}, MLMultiArrayDataType::Float32);
    for (int i = 0; i < 4; ++i) floats.set(i, -1.0f);
    // Offsets past the end or below zero change nothing.
    optimizer.optimizedCopy(values, floats, 5, true);
    optimizer.optimizedCopy(values, floats, -1, true);
    EXPECT_EQ(storage(floats, 4), std::vector<float>(4, -1.0f));
    // An offset at the very end writes nothing and pads nothing.
    optimizer.optimizedCopy(values, floats, 4, true);
    EXPECT_EQ(storage(floats, 4), std::vector<float>(4, -1.0f));
}

TEST(ANEMemoryOptimizer, ZeroCopyViewsUsePaddedStridesAndReportBounds) {
    ANEMemoryOptimizer optimizer;
    // The shape {4, 10} is padded to 4 rows of 16, a span of 64 floats.
    auto source = optimizer.createAlignedArray({4, 10}, MLMultiArrayDataType::Float32);  // span 64
    source->set({2, 0}, 3.0f);
    // Offset 32 is the start of source row 2, and the view keeps the source's padded stride of 16.
    auto rows = optimizer.createZeroCopyView(*source, {2, 10}, 32);
    EXPECT_EQ(rows->strides(), (Shape{16, 1}));
    EXPECT_EQ(rows->get({0, 0}).floatValue(), 3.0f);
    // View element {1, 9} is float 32 + 16 + 9 = 57 of the shared buffer, which is source element
    // {3, 9}.
    rows->set({1, 9}, 4.0f);
    EXPECT_EQ(source->get({3, 9}).floatValue(), 4.0f);
    expectDiarizerError(DiarizerError::Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view.", [&] {
        // The view's padded span is 2 × 16 = 32, so offset 33 would end at 65, past the source's
        // 64.
        optimizer.createZeroCopyView(*source, {2, 10}, 33);
    });
}

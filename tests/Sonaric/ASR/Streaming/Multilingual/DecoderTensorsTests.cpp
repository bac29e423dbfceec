// The copies between the recogniser's models: encoder mel input, mel cache, frames and the decoder
// column, on packed and strided sources alike.

#include <gtest/gtest.h>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualDecoderTensors.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace T = MultilingualDecoderTensors;

// [1, rows, columns] with element (i, j) = base + 100 i + j, packed.
std::shared_ptr<MLMultiArray> packed(std::int64_t rows, std::int64_t columns, float base = 0) {
    // Each value encodes its own position as base + 100 × row + column, so element (1, 2) of
    // packed(2, 4) is 102 and a misplaced copy shows up as a wrong number.
    auto array =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, rows, columns}, MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) array->set({0, i, j}, base + 100.0f * i + j);
    }
    return array;
}

// The same values in a column-major layout with padding between columns, and a padded first
// dimension: strides unlike the packed ones.
std::shared_ptr<MLMultiArray> strided(std::int64_t rows, std::int64_t columns, float base = 0) {
    // Columns sit rows + 3 elements apart, so rows are contiguous within a column. For 2 rows and
    // 4 columns the strides are {25, 1, 5}, and element (i, j) lies at offset i + 5j. A copy that
    // assumed packed rows would read padding or the wrong elements.
    const std::int64_t columnStride = rows + 3;
    auto array =
        std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, rows, columns}, MLMultiArrayDataType::Float32,
                                       std::vector<std::int64_t>{columnStride * columns + 5, 1, columnStride});
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t j = 0; j < columns; ++j) array->set({0, i, j}, base + 100.0f * i + j);
    }
    return array;
}

std::vector<float> values(const std::shared_ptr<MLMultiArray>& array) {
    return coreml::testing::values(*array);
}

// buildEncoderMelInput(cache, chunk, N, M, G) fills an [1, M, N] array. Columns 0 to G−1 take the
// cache starting from its first column, columns G onward take the chunk, and the rest stays zero.
// A 2-column cache leaves column 2 zero, and a 6-column chunk is cut to the 4 columns that fit
// after G = 3.
TEST(MultilingualDecoderTensors, EncoderMelInputPutsTheCacheFirstThenTheChunkThenZeros) {
    // M = 2, G = 3, N = 7.
    struct Case {
        const char* name;
        std::int64_t cacheColumns;  // -1: no cache
        std::int64_t chunkColumns;
    };
    const Case cases[] = {
        {"first chunk", -1, 4}, {"full cache", 3, 4},  {"short cache", 2, 4}, {"chunk longer than the room", 3, 6},
        {"short chunk", 1, 2},  {"empty chunk", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base of 1000 keeps cache values apart from chunk values, which start at 0.
        const auto cache = c.cacheColumns < 0 ? nullptr : packed(2, c.cacheColumns, 1000);
        // Both chunk layouts must yield the same input.
        for (const bool useStrides : {false, true}) {
            const auto mel = useStrides ? strided(2, c.chunkColumns) : packed(2, c.chunkColumns);
            const auto input = T::buildEncoderMelInput(cache, *mel, 7, 2, 3);
            ASSERT_EQ(input->shape(), (std::vector<std::int64_t>{1, 2, 7}));
            for (std::int64_t i = 0; i < 2; ++i) {
                for (std::int64_t j = 0; j < 7; ++j) {
                    float expected = 0;
                    // With a cache, i = 1 and j = 1 expect 1101; the next line overrides chunk
                    // columns, so i = 1 and j = 4 expect 101.
                    if (cache && j < c.cacheColumns) expected = 1000 + 100.0f * i + j;
                    if (j >= 3 && j - 3 < c.chunkColumns) expected = 100.0f * i + (j - 3);
                    EXPECT_EQ(input->get({0, i, j}).floatValue(), expected) << i << "," << j;
                }
            }
        }
    }
}

// melCacheTail keeps the last min(frames, cacheFrames) columns of the chunk. 6 frames with a cache
// of 3 keep columns 3 to 5, and 2 frames keep both. 0 frames or a zero-sized cache give an empty
// [1, 2, 0] array.
TEST(MultilingualDecoderTensors, MelCacheTailHoldsTheChunksOwnLastFrames) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{6, 3}, {3, 3}, {2, 3}, {0, 3}, {5, 0}};
    for (const auto& [frames, cacheFrames] : cases) {
        SCOPED_TRACE(std::to_string(frames) + " frames, cache " + std::to_string(cacheFrames));
        const auto packedTail = T::melCacheTail(*packed(2, frames), 2, cacheFrames);
        const auto stridedTail = T::melCacheTail(*strided(2, frames), 2, cacheFrames);
        const std::int64_t n = std::min(frames, cacheFrames);
        ASSERT_EQ(packedTail->shape(), (std::vector<std::int64_t>{1, 2, n}));
        EXPECT_EQ(values(packedTail), values(stridedTail));
        for (std::int64_t i = 0; i < 2; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                EXPECT_EQ(packedTail->get({0, i, j}).floatValue(), 100.0f * i + (frames - n + j));
            }
        }
    }
}

// makeEncoderFrame takes column t of an [1, D, T] output as [1, D, 1]. makeProjectedFrame takes
// row t of an [1, T, P] output as [1, 1, P]. The copy variants write the same values into a
// preallocated array, and every result must agree with the packed one whatever the source strides.
TEST(MultilingualDecoderTensors, FramesAndTheDecoderColumnMatchOnEveryLayout) {
    for (const std::int64_t frames : {1, 4}) {
        SCOPED_TRACE(frames);
        const auto encodedPacked = packed(3, frames);  // [1, D = 3, T]
        const auto encodedStrided = strided(3, frames);
        const auto projectedPacked = packed(frames, 5);  // [1, T, P = 5]
        const auto projectedStrided = strided(frames, 5);
        for (std::int64_t t = 0; t < frames; ++t) {
            const auto frame = T::makeEncoderFrame(*encodedPacked, t);
            ASSERT_EQ(frame->shape(), (std::vector<std::int64_t>{1, 3, 1}));
            EXPECT_EQ(values(frame), (std::vector<float>{0.0f + t, 100.0f + t, 200.0f + t}));
            EXPECT_EQ(values(T::makeEncoderFrame(*encodedStrided, t)), values(frame));
            MLMultiArray reused({1, 3, 1}, MLMultiArrayDataType::Float32);
            T::copyEncoderFrame(reused, *encodedStrided, t);
            EXPECT_EQ(coreml::testing::values(reused), values(frame));

            const auto projected = T::makeProjectedFrame(*projectedPacked, t);
            ASSERT_EQ(projected->shape(), (std::vector<std::int64_t>{1, 1, 5}));
            const float row = 100.0f * t;
            EXPECT_EQ(values(projected), (std::vector<float>{row, row + 1, row + 2, row + 3, row + 4}));
            EXPECT_EQ(values(T::makeProjectedFrame(*projectedStrided, t)), values(projected));
            MLMultiArray reusedProjected({1, 1, 5}, MLMultiArrayDataType::Float32);
            T::copyProjectedFrame(reusedProjected, *projectedStrided, t);
            EXPECT_EQ(coreml::testing::values(reusedProjected), values(projected));
        }
        // Column 0 only, whatever follows it.
        const auto column = T::relayoutDecoderOutput(*strided(4, 3));
        ASSERT_EQ(column->shape(), (std::vector<std::int64_t>{1, 4, 1}));
        // relayoutDecoderOutput keeps column 0 of the [1, 4, 3] source, the first value of each
        // row.
        EXPECT_EQ(values(column), (std::vector<float>{0, 100, 200, 300}));
    }
}

// A frame index outside 0 to T−1, a source that is not three-dimensional, an empty batch or zero
// columns all raise ASRError.
TEST(MultilingualDecoderTensors, SourcesOutsideTheContractAreRefusedNotReadOutOfBounds) {
    const auto encoded = packed(3, 2);
    EXPECT_THROW(T::makeEncoderFrame(*encoded, 2), ASRError);
    EXPECT_THROW(T::makeEncoderFrame(*encoded, -1), ASRError);
    EXPECT_THROW(T::makeProjectedFrame(*packed(2, 5), 2), ASRError);
    const MLMultiArray flat({6}, MLMultiArrayDataType::Float32);
    EXPECT_THROW(T::makeEncoderFrame(flat, 0), ASRError);
    EXPECT_THROW(T::melCacheTail(flat, 1, 1), ASRError);
    const MLMultiArray emptyBatch({0, 3, 2}, MLMultiArrayDataType::Float32);
    EXPECT_THROW(T::relayoutDecoderOutput(emptyBatch), ASRError);
    EXPECT_THROW(T::relayoutDecoderOutput(*packed(3, 0)), ASRError);

    // A preallocated frame smaller than the source gets what fits and nothing beyond.
    MLMultiArray small({1, 2, 1}, MLMultiArrayDataType::Float32);
    // The [1, 2, 1] target receives rows 0 and 1 of column 1, which hold 1 and 101; row 2's 201 is
    // dropped.
    T::copyEncoderFrame(small, *encoded, 1);
    EXPECT_EQ(coreml::testing::values(small), (std::vector<float>{1, 101}));

    // A configuration asking for more rows than the chunk has leaves the rest at zero.
    const auto input = T::buildEncoderMelInput(packed(1, 1, 7), *packed(1, 2), 4, 3, 1);
    EXPECT_EQ(values(input), (std::vector<float>{7, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // Half-precision sources are converted, not reinterpreted.
    const auto half = coreml::testing::halfArray({1, 2, 2}, {1.5f, 2.5f, 3.5f, 4.5f});
    // Column 1 of the [1, 2, 2] half array holds 2.5 and 4.5.
    EXPECT_EQ(values(T::makeEncoderFrame(*half, 1)), (std::vector<float>{2.5f, 4.5f}));
}

}  // namespace
}  // namespace sonaric

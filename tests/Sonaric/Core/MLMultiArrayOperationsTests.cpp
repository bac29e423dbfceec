/*
 * Tests of element-level helpers on MLMultiArray: fill, copyContents, prefetchToNeuralEngine,
 * writeFloats and elementCount. Most cases use a padded [2, 10] Float32 array whose rows start 16
 * floats apart. Storage 10 to 15 and 26 to 31 is padding, and a sentinel placed there shows
 * whether a helper wrote outside the elements. elements reads by linear index, so results compare
 * the same whatever the storage layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

namespace {

std::vector<double> elements(const MLMultiArray& array) {
    std::vector<double> out;
    for (std::int64_t i = 0; i < array.count(); ++i) out.push_back(array.get(i).doubleValue());
    return out;
}

// A padded Float32 array [2, 10] (strides [16, 1]) whose every storage float holds `sentinel`.
std::shared_ptr<MLMultiArray> paddedWithSentinel(float sentinel) {
    // 32 floats are 2 rows times the 16-float row stride, so every storage float, padding
    // included, starts as the sentinel.
    auto array = sonaric::ANEMemoryUtils::createAlignedArray({2, 10}, MLMultiArrayDataType::Float32, false);
    auto* data = static_cast<float*>(array->dataPointer());
    std::fill(data, data + 32, sentinel);
    return array;
}

}  // namespace

TEST(MLMultiArrayFill, ZeroClearsEveryByteOfADenseArray) {
    for (auto type : {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float32, MLMultiArrayDataType::Double,
                      MLMultiArrayDataType::Int32, MLMultiArrayDataType::Int8}) {
        MLMultiArray array({3, 5}, type);
        // Every byte is set to 0xA5 first, so any byte that fill 0 missed would still be nonzero.
        std::memset(array.dataPointer(), 0xA5, array.storageByteLength());
        sonaric::fill(array, 0);
        const auto* bytes = static_cast<const std::uint8_t*>(array.dataPointer());
        // The check compares raw bytes, not values, for each element size from 1 to 8 bytes.
        for (std::size_t i = 0; i < array.storageByteLength(); ++i) ASSERT_EQ(bytes[i], 0) << coreml::name(type);
    }
    // Negative zero is zero: the bytes are cleared.
    MLMultiArray floats({4}, MLMultiArrayDataType::Float32);
    floats.set(0, 1.0f);
    // Negative zero as a Float32 has only the sign bit set; a stored word of 0 shows that the
    // bytes were cleared instead of holding the value -0.0.
    sonaric::fill(floats, -0.0);
    EXPECT_EQ(static_cast<const std::uint32_t*>(floats.dataPointer())[0], 0u);
}

TEST(MLMultiArrayFill, ValuesConvertToTheArrayType) {
    struct Case {
        MLMultiArrayDataType type;
        coreml::Number value;
        double expected;
    };
    // Float16 stores 0.1 as the nearest half value 0.0999755859375; Int32 truncates toward zero,
    // so 2.7 becomes 2 and -2.7 becomes -2.
    const Case cases[] = {
        {MLMultiArrayDataType::Float16, 1.5, 1.5},
        {MLMultiArrayDataType::Float16, 0.1, 0.0999755859375},
        {MLMultiArrayDataType::Int32, 2.7, 2},
        {MLMultiArrayDataType::Int32, -2.7, -2},
        {MLMultiArrayDataType::Int32, 7, 7},
        {MLMultiArrayDataType::Double, 0.1, 0.1},
        {MLMultiArrayDataType::Float32, 0.1, static_cast<double>(0.1f)},
        {MLMultiArrayDataType::Int8, 3, 3},
    };
    for (const auto& c : cases) {
        MLMultiArray array({2, 3}, c.type);
        sonaric::fill(array, c.value);
        EXPECT_EQ(elements(array), std::vector<double>(6, c.expected)) << coreml::name(c.type);
    }
}

TEST(MLMultiArrayFill, PaddedArraysKeepTheirPadding) {
    // Zero is included because a zero fill of a dense array clears whole storage, while on a
    // padded array the padding must still keep -9.
    for (coreml::Number value : {coreml::Number(3.0), coreml::Number(0)}) {
        auto array = paddedWithSentinel(-9.0f);
        sonaric::fill(*array, value);
        EXPECT_EQ(elements(*array), std::vector<double>(20, value.doubleValue()));
        const auto* data = static_cast<const float*>(array->dataPointer());
        // Only the padding of the first row, storage 10 to 15, is checked here.
        for (int i = 10; i < 16; ++i) EXPECT_EQ(data[i], -9.0f) << i;
    }
    // A zero extent means no elements, so fill must write nothing.
    MLMultiArray empty({0, 3}, MLMultiArrayDataType::Float32);
    sonaric::fill(empty, 1.0);  // nothing to do, nothing to touch
}

TEST(MLMultiArrayCopy, SameLayoutIsOneBlockAndOtherTypesConvert) {
    MLMultiArray source({2, 3}, MLMultiArrayDataType::Float32);
    // The values are 0.1, 0.8, 1.5, 2.2, 2.9 and 3.6, which truncate to the Int32 results 0, 0, 1,
    // 2, 2, 3.
    for (int i = 0; i < 6; ++i) source.set(i, 0.7f * static_cast<float>(i) + 0.1f);
    MLMultiArray same({2, 3}, MLMultiArrayDataType::Float32);
    sonaric::copyContents(same, source);
    // With the same type and layout, the copy must match the source byte for byte.
    EXPECT_EQ(std::memcmp(same.dataPointer(), source.dataPointer(), source.storageByteLength()), 0);

    MLMultiArray integers({2, 3}, MLMultiArrayDataType::Int32);
    sonaric::copyContents(integers, source);
    EXPECT_EQ(elements(integers), (std::vector<double>{0, 0, 1, 2, 2, 3}));

    // Into a padded array: by element, padding untouched.
    MLMultiArray wide({2, 10}, MLMultiArrayDataType::Float32);
    for (int i = 0; i < 20; ++i) wide.set(i, static_cast<float>(i));
    auto padded = paddedWithSentinel(-9.0f);
    sonaric::copyContents(*padded, wide);
    EXPECT_EQ(elements(*padded), elements(wide));
    // Storage 12 lies in the first row's padding, so the element-by-element copy left it alone.
    EXPECT_EQ(static_cast<const float*>(padded->dataPointer())[12], -9.0f);

    // Same count, other shape: the same linear indices.
    MLMultiArray flat({6}, MLMultiArrayDataType::Double);
    // A [2, 3] source and a [6] destination pair elements by linear index, and Float32 widens to
    // Double without loss.
    sonaric::copyContents(flat, source);
    EXPECT_EQ(elements(flat), elements(source));
}

TEST(MLMultiArrayCopy, AShortSourceFailsBeforeAnythingIsWritten) {
    MLMultiArray source({3}, MLMultiArrayDataType::Float32);
    source.set(0, 5.0f);
    MLMultiArray destination({4}, MLMultiArrayDataType::Int32);
    sonaric::fill(destination, 1);
    // The destination has 4 elements but the source only 3; the throw comes before any write, so
    // the ones survive.
    EXPECT_THROW(sonaric::copyContents(destination, source), platform::PlatformError);
    EXPECT_EQ(elements(destination), std::vector<double>(4, 1));
}

TEST(MLMultiArrayPrefetch, ReadsWithoutChangingAndIgnoresEmptyArrays) {
    MLMultiArray empty({0}, MLMultiArrayDataType::Float32);
    // An empty array must not fault; the second call shows the contents are left as they were.
    sonaric::prefetchToNeuralEngine(empty);
    MLMultiArray array({2, 2}, MLMultiArrayDataType::Float16);
    array.set(3, 2.0f);
    sonaric::prefetchToNeuralEngine(array);
    EXPECT_EQ(elements(array), (std::vector<double>{0, 0, 0, 2}));
}

TEST(MLMultiArrayWriteFloats, WritesRowMajorValuesThroughPaddedRows) {
    auto padded = paddedWithSentinel(-9.0f);  // [2, 10] with rows of 16
    const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Linear index k maps to storage (k / 10) * 16 + k % 10, so values 1 to 5 land at 5 to 9 and
    // values 6 to 12 at 16 to 22.
    sonaric::writeFloats(*padded, 5, values);
    const auto* data = static_cast<const float*>(padded->dataPointer());
    EXPECT_EQ(data[4], -9.0f);
    EXPECT_EQ(data[5], 1.0f);
    EXPECT_EQ(data[9], 5.0f);
    EXPECT_EQ(data[10], -9.0f);  // padding stays
    EXPECT_EQ(data[16], 6.0f);   // element 10 starts the second row
    EXPECT_EQ(data[22], 12.0f);
    EXPECT_EQ(data[23], -9.0f);

    MLMultiArray half({3}, MLMultiArrayDataType::Float16);
    // 0.5 and 2.0 are exact in Float16, so they read back unchanged at indices 1 and 2.
    sonaric::writeFloats(half, 1, std::vector<float>{0.5f, 2.0f});
    EXPECT_EQ(elements(half), (std::vector<double>{0, 0.5, 2}));
}

TEST(MLMultiArrayWriteFloats, ValuesThatDoNotFitWriteNothing) {
    auto padded = paddedWithSentinel(-9.0f);
    // Start 15 plus 6 values needs index 20 of 20 elements, and start -1 is out of range; both
    // throw.
    EXPECT_THROW(sonaric::writeFloats(*padded, 15, std::vector<float>(6, 1.0f)), platform::PlatformError);
    EXPECT_THROW(sonaric::writeFloats(*padded, -1, std::vector<float>(1, 1.0f)), platform::PlatformError);
    const auto* data = static_cast<const float*>(padded->dataPointer());
    // All 32 floats still hold the sentinel, so a failed call wrote nothing, not even a partial
    // prefix.
    EXPECT_EQ(std::count(data, data + 32, -9.0f), 32);
}

TEST(ElementCount, ProductOrNoneForNegativeExtentsAndOverflow) {
    using Shape = std::vector<std::int64_t>;
    // An empty shape is a scalar, with product 1.
    EXPECT_EQ(sonaric::elementCount(Shape{}), 1);
    EXPECT_EQ(sonaric::elementCount(Shape{2, 3, 4}), 24);
    // A zero extent gives 0 even next to the largest int64, with no overflow reported.
    EXPECT_EQ(sonaric::elementCount(Shape{0, 9223372036854775807}), 0);
    // 3037000499 squared is 9223372030926249001, below INT64_MAX 9223372036854775807; 3037000500
    // squared is 9223372037000250000, which is above it, so elementCount gives nullopt.
    EXPECT_EQ(sonaric::elementCount(Shape{3037000499, 3037000499}), 9223372030926249001);
    EXPECT_EQ(sonaric::elementCount(Shape{3037000500, 3037000500}), std::nullopt);
    EXPECT_EQ(sonaric::elementCount(Shape{4, -1}), std::nullopt);
}

// Reading model outputs as floats through their strides: row-major order whatever the layout, unit
// dimensions skipped, Float16 widened exactly, other element types converted.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

// An array of `shape` and `strides` whose element at storage offset o holds `o` (as the type allows).
std::shared_ptr<MLMultiArray> offsets(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                                      MLMultiArrayDataType type) {
    // The strides are passed explicitly, so storage can be padded or transposed.
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type, std::move(strides));
    // The slot count uses 2 bytes for Float16 and 4 for the other two types used here; each slot
    // holds its own offset, so a read value shows which slot it came from.
    const auto elements =
        static_cast<std::int64_t>(array->storageByteLength() / (type == MLMultiArrayDataType::Float16 ? 2 : 4));
    for (std::int64_t o = 0; o < elements; ++o) {
        if (type == MLMultiArrayDataType::Float16)
            static_cast<std::uint16_t*>(array->dataPointer())[o] = coreml::floatToHalf(static_cast<float>(o));
        else if (type == MLMultiArrayDataType::Int32)
            static_cast<std::int32_t*>(array->dataPointer())[o] = static_cast<std::int32_t>(o);
        else
            static_cast<float*>(array->dataPointer())[o] = static_cast<float>(o);
    }
    return array;
}

// With strides [1, 2], element (i, j) sits at offset i + 2j, giving 0, 2, 4, 1, 3, 5 in row-major
// order. Shape [2, 1, 2] with strides [5, 7, 2] reads offsets 0, 2, 5, 7, since the unit
// dimension's stride 7 is never multiplied by more than 0.
TEST(MultiArrayReadingTest, AllElementsInRowMajorOrderWhateverTheStrides) {
    const struct {
        std::vector<std::int64_t> shape, strides;
        MLMultiArrayDataType type;
        std::vector<float> expected;
    } cases[] = {
        {{2, 3}, {3, 1}, MLMultiArrayDataType::Float32, {0, 1, 2, 3, 4, 5}},
        {{2, 3}, {1, 2}, MLMultiArrayDataType::Float32, {0, 2, 4, 1, 3, 5}},  // transposed
        {{2, 1, 2}, {5, 7, 2}, MLMultiArrayDataType::Float16, {0, 2, 5, 7}},  // padded, a unit dim
        {{3, 1}, {2, 1}, MLMultiArrayDataType::Float16, {0, 2, 4}},           // a column
        {{1, 2, 2}, {9, 1, 3}, MLMultiArrayDataType::Int32, {0, 3, 1, 4}},    // converted
        {{1, 1}, {4, 4}, MLMultiArrayDataType::Float32, {0}},                 // one element
        {{2, 0, 3}, {3, 3, 1}, MLMultiArrayDataType::Float32, {}},            // no element
    };
    // The vector starts with 99 and is reused across cases, so each case shows the old contents
    // are replaced, not appended to; the last case leaves it empty.
    std::vector<float> read{99.0f};
    for (const auto& c : cases) {
        sonaric::readAllFloats(*offsets(c.shape, c.strides, c.type), read);
        EXPECT_EQ(read, c.expected) << c.shape.size() << " " << c.strides[0];
    }
}

TEST(MultiArrayReadingTest, HalfPrecisionIsWidenedExactly) {
    // The patterns are the smallest subnormal 2^-24, the largest subnormal 1023 * 2^-24, the
    // largest finite value 65504, plus and minus infinity, negative zero, and one.
    const std::uint16_t bits[] = {0x0001, 0x03FF, 0x7BFF, 0x7C00, 0xFC00, 0x8000, 0x3C00};
    const float expected[] = {std::ldexp(1.0f, -24),
                              std::ldexp(1023.0f, -24),
                              65504.0f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              1.0f};
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{7}, MLMultiArrayDataType::Float16,
                                                std::vector<std::int64_t>{2});
    // Stride 2 puts the values in every other 16-bit slot, so the reader must follow the stride
    // instead of reading packed halves.
    for (int i = 0; i < 7; ++i) static_cast<std::uint16_t*>(array->dataPointer())[2 * i] = bits[i];
    std::vector<float> read;
    sonaric::readAllFloats(*array, read);
    ASSERT_EQ(read.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(read[static_cast<std::size_t>(i)], expected[i]) << i;
        // The sign bit is compared because -0.0 == 0.0 would pass the value check.
        EXPECT_EQ(std::signbit(read[static_cast<std::size_t>(i)]), std::signbit(expected[i])) << i;
    }
    static_cast<std::uint16_t*>(array->dataPointer())[0] = 0x7E00;  // NaN stays NaN
    sonaric::readAllFloats(*array, read);
    EXPECT_TRUE(std::isnan(read[0]));
}

}  // namespace

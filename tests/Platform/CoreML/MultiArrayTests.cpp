// Multi-arrays: layout (strides, padding, views), element conversions, number objects, data types.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"
#include "TestSupport.hpp"

namespace coreml::test {
namespace {

// Float64 and Double share one raw value, and that value is named "Double"; a raw value that
// matches no type yields an empty optional instead of an error.
TEST(MultiArrayTest, DataTypesKeepThePlatformRawValuesAndNames) {
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Float32), 65568);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Float16), 65552);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Float64), 65600);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Double), 65600);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Int32), 131104);
    EXPECT_EQ(rawValue(MLMultiArrayDataType::Int8), 131080);
    EXPECT_EQ(name(MLMultiArrayDataType::Float64), "Double");
    EXPECT_EQ(name(MLMultiArrayDataType::Float16), "Float16");
    EXPECT_EQ(multiArrayDataTypeFromRawValue(65568), MLMultiArrayDataType::Float32);
    EXPECT_FALSE(multiArrayDataTypeFromRawValue(12345).has_value());
    EXPECT_EQ(elementSize(MLMultiArrayDataType::Float16), 2u);
    EXPECT_EQ(elementSize(MLMultiArrayDataType::Double), 8u);
}

TEST(MultiArrayTest, ShapeConstructorMakesZeroFilledContiguousStorage) {
    MLMultiArray array({2, 3, 4}, MLMultiArrayDataType::Float32);
    // Row-major strides are products of the later dimensions: 3·4 = 12, then 4, then 1.
    EXPECT_EQ(array.strides(), (std::vector<std::int64_t>{12, 4, 1}));
    EXPECT_EQ(array.count(), 24);
    EXPECT_TRUE(array.isContiguous());
    EXPECT_EQ(array.storageByteLength(), 24u * 4u);
    // The storage start is expected to be aligned to 64 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
    for (std::int64_t i = 0; i < array.count(); ++i) EXPECT_EQ(array[i].floatValue(), 0.0f);
    // Dimensions in the description are separated by the multiplication sign U+00D7, with spaces
    // around it.
    EXPECT_EQ(array.description(), "Float32 2 \u00D7 3 \u00D7 4");
}

// Large arrays have their pages mapped before they are cleared: every element still reads zero,
// whether the memory is fresh from the system or was just given back by an array full of other
// values (the allocator hands the same block out again), below, at and above the size from which
// that happens, including the last element of the storage.
TEST(MultiArrayTest, LargeArraysAreZeroFilledEvenOverReusedMemory) {
    // A count of 3·2^20 + 17 ends in a partial piece, so the final element is checked too.
    for (const std::int64_t count : {std::int64_t{65000}, std::int64_t{65536}, std::int64_t{65537},
                                     std::int64_t{1} << 20, (std::int64_t{3} << 20) + 17}) {
        SCOPED_TRACE(count);
        // Three rounds, so a later array can get the block that the previous one dirtied.
        for (int round = 0; round < 3; ++round) {
            MLMultiArray array({count}, MLMultiArrayDataType::Float32);
            auto* values = static_cast<float*>(array.dataPointer());
            EXPECT_TRUE(std::all_of(values, values + count, [](float v) { return v == 0.0f; })) << round;
            // Dirtied before it goes, so that a block handed out again would show it.
            std::fill(values, values + count, -7.5f);
        }
    }
}

TEST(MultiArrayTest, PaddedStridesAddressElementsThroughTheStrides) {
    // Rows of 3 elements padded to 8, as accelerators lay out their outputs.
    MLMultiArray array({2, 3}, MLMultiArrayDataType::Float32, {8, 1});
    EXPECT_FALSE(array.isContiguous());
    // The storage only reaches the last element: (2−1)·8 + (3−1)·1 = 10, so 11 floats, or 44
    // bytes, not 2·8.
    EXPECT_EQ(array.storageByteLength(), (8u + 3u) * 4u);
    // A flat index counts in row-major order over the shape, not over storage; index 3 is (1, 0),
    // stored at offset 8.
    for (std::int64_t i = 0; i < 6; ++i) array.set(i, static_cast<float>(i + 1));
    const auto* raw = static_cast<const float*>(array.dataPointer());
    EXPECT_EQ(raw[0], 1.0f);
    EXPECT_EQ(raw[2], 3.0f);
    EXPECT_EQ(raw[3], 0.0f);  // padding untouched
    EXPECT_EQ(raw[8], 4.0f);
    EXPECT_EQ(raw[10], 6.0f);
    EXPECT_EQ(array.get({1, 2}).floatValue(), 6.0f);
    // (1, 1) lies at 1·8 + 1·1 = 9.
    EXPECT_EQ(array.offsetOf(std::vector<std::int64_t>{1, 1}), 9);
    // Values are read back in row-major order, skipping the padding slots.
    EXPECT_EQ(array.floatValues(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(MultiArrayTest, SubscriptsConvertNumbersWithThePlatformRules) {
    struct Case {
        MLMultiArrayDataType type;
        Number in;
        double expected;
    };
    // Integer targets truncate toward zero, saturate at the type's limits and turn NaN into 0.
    // Float16 rounds to the nearest value, ties to even: 2049 lies halfway between the neighbours
    // 2048 and 2050 and goes to 2048, and 65520 lies halfway between 65504 and the first step past
    // the range, so it becomes infinity. Float32 stores the nearest float to 0.1, which then
    // widens exactly.
    const Case cases[] = {
        {MLMultiArrayDataType::Int32, 2.7, 2},
        {MLMultiArrayDataType::Int32, -2.7, -2},
        {MLMultiArrayDataType::Int32, 3e10, 2147483647.0},  // pinned instead of undefined
        {MLMultiArrayDataType::Int32, -3e10, -2147483648.0},
        {MLMultiArrayDataType::Int32, std::nan(""), 0},
        {MLMultiArrayDataType::Int32, std::int64_t{5000000000}, 2147483647.0},
        {MLMultiArrayDataType::Int8, 300, 127},
        {MLMultiArrayDataType::Int8, -7.9, -7},
        {MLMultiArrayDataType::Float16, 1.0 / 3.0, 0.333251953125},  // nearest half
        {MLMultiArrayDataType::Float16, 65520.0, INFINITY},          // rounds past the half range
        {MLMultiArrayDataType::Float16, 2049.0, 2048.0},             // tie to even
        {MLMultiArrayDataType::Float32, 0.1, 0.100000001490116119384765625},
        {MLMultiArrayDataType::Double, 0.1, 0.1},
        {MLMultiArrayDataType::Float32, true, 1.0},
    };
    for (const auto& c : cases) {
        MLMultiArray array({1}, c.type);
        array.set(0, c.in);
        // The comparison is exact, so each expected value must be the stored value widened to
        // double.
        EXPECT_EQ(array[0].doubleValue(), c.expected) << name(c.type) << " from " << c.in.doubleValue();
    }
}

TEST(MultiArrayTest, ReadingReturnsNumbersOfTheElementKind) {
    MLMultiArray ints({1}, MLMultiArrayDataType::Int32);
    ints.set(0, 7);
    // The number read back keeps the element kind, so an Int32 element does not report itself as
    // floating point.
    EXPECT_FALSE(ints[0].isFloatingPoint());
    EXPECT_EQ(ints[0].int32Value(), 7);
    MLMultiArray halves({1}, MLMultiArrayDataType::Float16);
    halves.set(0, 1.5);
    EXPECT_TRUE(halves[0].isFloatingPoint());
    EXPECT_EQ(halves[0].floatValue(), 1.5f);
}

TEST(MultiArrayTest, OutOfRangeIndicesAreErrors) {
    MLMultiArray array({2, 2}, MLMultiArrayDataType::Float32);
    // Flat index 4 equals the count; {0, 2} exceeds dimension 1; {0} has the wrong rank.
    expectModelError([&] { array.get(4); });
    expectModelError([&] { array.get(-1); });
    expectModelError([&] { array.get({0, 2}); });
    expectModelError([&] { array.get({0}); });
    // An empty shape is a scalar: the product of no dimensions is 1, addressed by flat index 0 or
    // an empty index.
    MLMultiArray scalar({}, MLMultiArrayDataType::Int32);
    EXPECT_EQ(scalar.count(), 1);
    scalar.set(0, 9);
    EXPECT_EQ(scalar.get(std::vector<std::int64_t>{}).int32Value(), 9);
    // A zero dimension gives zero elements and no storage, so every index is out of range.
    MLMultiArray empty({0, 3}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(empty.count(), 0);
    EXPECT_EQ(empty.storageByteLength(), 0u);
    expectModelError([&] { empty.get(0); });
}

TEST(MultiArrayTest, InvalidShapesAndStridesAreRefused) {
    // A negative dimension, a strides list whose length differs from the rank, and a zero or
    // negative stride on a dimension longer than 1 are all refused.
    expectModelError([] { MLMultiArray({2, -1}, MLMultiArrayDataType::Float32); });
    expectModelError([] { MLMultiArray({2, 2}, MLMultiArrayDataType::Float32, {2}); });
    expectModelError([] { MLMultiArray({2, 2}, MLMultiArrayDataType::Float32, {0, 1}); });
    expectModelError([] { MLMultiArray({2, 2}, MLMultiArrayDataType::Float32, {-2, 1}); });
    // The size-1 dimension's stride is never used, so storage is 3 floats (12 bytes) and the
    // layout still counts as contiguous.
    MLMultiArray unitLeading({1, 3}, MLMultiArrayDataType::Float32, {0, 1});  // a size-1 dimension never steps
    EXPECT_EQ(unitLeading.storageByteLength(), 12u);
    EXPECT_TRUE(unitLeading.isContiguous());
    // 2^40 · 2^40 elements do not fit in the 64-bit count, so the shape is refused rather than
    // wrapping.
    expectModelError([] { MLMultiArray({1LL << 40, 1LL << 40}, MLMultiArrayDataType::Float32); });
    // A raw value outside the known types is refused at construction.
    expectModelError([] { MLMultiArray({2}, static_cast<MLMultiArrayDataType>(7)); });
}

TEST(MultiArrayTest, ViewsOverCallerMemoryHonourOwnership) {
    float storage[6] = {1, 2, 3, 4, 5, 6};
    int deallocations = 0;
    {
        // A column-major view: strides {1, 2} over a 2x3 array.
        MLMultiArray view(storage, {2, 3}, MLMultiArrayDataType::Float32, {1, 2});
        // Element (i, j) is at offset i + 2j, so row-major reading gives offsets 0, 2, 4, 1, 3, 5.
        EXPECT_EQ(view.floatValues(), (std::vector<float>{1, 3, 5, 2, 4, 6}));
        // (1, 0) maps to offset 1 of the caller's buffer, which the view writes into directly.
        view.set({1, 0}, 9.0f);
        EXPECT_EQ(storage[1], 9.0f);
    }
    {
        auto* owned = new float[4]{1, 2, 3, 4};
        // The deallocator runs once, when the array is destroyed at the end of the block.
        MLMultiArray array(owned, {4}, MLMultiArrayDataType::Float32, {1}, [&](void* p) {
            ++deallocations;
            delete[] static_cast<float*>(p);
        });
        EXPECT_EQ(array[3].floatValue(), 4.0f);
    }
    EXPECT_EQ(deallocations, 1);
    // A refused view still releases the memory it was given.
    auto* refused = new float[1];
    expectModelError([&] {
        // The rank is 1 but two strides are given, so construction fails; the count reaching 2
        // shows the deallocator ran anyway.
        MLMultiArray bad(refused, {2}, MLMultiArrayDataType::Float32, {1, 1}, [&](void* p) {
            ++deallocations;
            delete[] static_cast<float*>(p);
        });
    });
    EXPECT_EQ(deallocations, 2);
}

TEST(MultiArrayTest, AssignAndConvertedCopyAcrossTypesAndLayouts) {
    MLMultiArray source({2, 3}, MLMultiArrayDataType::Float32, {4, 1});
    // Values run from 0.5·0 − 1.25 = −1.25 up to 0.5·5 − 1.25 = 1.25, all exact in fp16.
    for (std::int64_t i = 0; i < 6; ++i) source.set(i, 0.5 * static_cast<double>(i) - 1.25);
    // The padded layout (strides {4, 1}) becomes a new contiguous array.
    auto half = source.converted(MLMultiArrayDataType::Float16);
    EXPECT_TRUE(half->isContiguous());
    EXPECT_EQ(half->floatValues(), (std::vector<float>{-1.25f, -0.75f, -0.25f, 0.25f, 0.75f, 1.25f}));
    auto ints = source.converted(MLMultiArrayDataType::Int32);
    // Truncation toward zero: −1.25 → −1, the four values of magnitude below 1 → 0, and 1.25 → 1.
    EXPECT_EQ(ints->floatValues(), (std::vector<float>{-1, 0, 0, 0, 0, 1}));
    // Same count, another shape: row-major order is kept.
    MLMultiArray flat({6}, MLMultiArrayDataType::Double);
    // Only the element counts must agree; elements are copied in row-major order and converted to
    // Double.
    flat.assign(source);
    EXPECT_EQ(flat[5].doubleValue(), 1.25);
    MLMultiArray wrong({5}, MLMultiArrayDataType::Float32);
    expectModelError([&] { wrong.assign(source); });
}

TEST(HalfTest, ConversionsRoundToNearestEvenAndKeepSpecialValues) {
    EXPECT_EQ(floatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(floatToHalf(-2.0f), 0xC000);
    EXPECT_EQ(floatToHalf(65504.0f), 0x7BFF);
    // 65519 lies below the midpoint 65520 between the largest finite half and overflow, so it
    // stays finite.
    EXPECT_EQ(floatToHalf(65519.0f), 0x7BFF);
    EXPECT_EQ(floatToHalf(65520.0f), 0x7C00);
    EXPECT_EQ(floatToHalf(std::numeric_limits<float>::infinity()), 0x7C00);
    EXPECT_EQ(floatToHalf(5.9604645e-08f), 0x0001);  // smallest subnormal
    // Exactly halfway between 0 and the smallest subnormal; the even neighbour is zero.
    EXPECT_EQ(floatToHalf(2.9802322e-08f), 0x0000);  // half of it: tie to even (zero)
    EXPECT_EQ(floatToHalf(-0.0f), 0x8000);
    EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(std::nanf("")))));
    EXPECT_EQ(halfToFloat(0x0001), 5.9604645e-08f);
    EXPECT_EQ(halfToFloat(0x3555), 0.333251953125f);
    // Bulk conversion (vectorised where the CPU allows) agrees with the scalar one everywhere.
    std::vector<std::uint16_t> all(65536), bulk(65536);
    std::vector<float> widened(65536), scalarWidened(65536);
    for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
    convertHalfToFloat(all.data(), widened.data(), all.size());
    for (std::uint32_t i = 0; i < 65536; ++i) {
        scalarWidened[i] = halfToFloat(all[i]);
        // NaN patterns are skipped, since NaN never compares equal.
        if (!std::isnan(scalarWidened[i])) {
            EXPECT_EQ(widened[i], scalarWidened[i]) << i;
        }
    }
    std::vector<float> samples;
    // Exponents from −30 to 19 cover values below the subnormal range, subnormals, normals and
    // overflow; the mantissa 1 + 2^−11 lies exactly between two halves near 1, which exercises
    // ties.
    for (int e = -30; e < 20; ++e)
        for (float m : {1.0f, 1.0009765625f, 1.00048828125f, 1.5f, 1.99951171875f}) samples.push_back(std::ldexp(m, e));
    std::vector<std::uint16_t> narrowed(samples.size());
    convertFloatToHalf(samples.data(), narrowed.data(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(narrowed[i], floatToHalf(samples[i])) << samples[i];
}

// Rounding in place keeps what an fp16 store keeps (across the 256-element pieces it works in), and
// large element conversions, split over the cores, agree with the bulk ones element by element.
TEST(HalfTest, RoundingAndLargeConversionsAgreeWithTheBulkConversions) {
    std::vector<float> values(300001);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::ldexp(std::sin(0.37f * static_cast<float>(i)), static_cast<int>(i % 40) - 25);
    values[7] = std::numeric_limits<float>::infinity();
    values[8] = -0.0f;
    // 70000 is beyond the finite half range, so it must round to infinity.
    values[9] = 70000.0f;
    std::vector<std::uint16_t> half(values.size());
    convertFloatToHalf(values.data(), half.data(), values.size());
    std::vector<float> rounded = values;
    // 1077 is four full 256-element pieces plus a 53-element tail, rounded in place; the rest is
    // rounded out of place into another buffer.
    roundToHalfPrecision(rounded.data(), rounded.data(), 1000 + 77);  // a part, then the rest elsewhere
    std::vector<float> rest(values.size() - 1077);
    roundToHalfPrecision(values.data() + 1077, rest.data(), rest.size());
    std::copy(rest.begin(), rest.end(), rounded.begin() + 1077);
    // Rounding a float must equal narrowing it to half and widening again, element by element.
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(rounded[i], halfToFloat(half[i])) << i;
    // Negative zero keeps its sign through rounding.
    EXPECT_TRUE(std::signbit(rounded[8]));

    std::vector<std::uint16_t> narrowed(values.size());
    // Narrowing through the element converter must give the same bits as the bulk conversion.
    runtime::convertElements(mil::DataType::fp32, values.data(), mil::DataType::fp16, narrowed.data(), values.size());
    EXPECT_EQ(narrowed, half);
    std::vector<float> widened(values.size());
    runtime::convertElements(mil::DataType::fp16, half.data(), mil::DataType::fp32, widened.data(), half.size());
    // Widening the halves back must reproduce the rounded floats exactly.
    for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(widened[i], rounded[i]) << i;
}

}  // namespace
}  // namespace coreml::test

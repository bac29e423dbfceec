/*
 * Checks the KokoroAneMultiArray helpers, which build CoreML multi-arrays in two families, aligned
 * and plain, and copy values into them. The tests cover construction (strides, 64-byte alignment,
 * zeroed bytes through the slack, scalar, empty and negative shapes), filling from floats and
 * ints, and copying from four source types, both contiguous and strided. They also cover exact
 * half-precision round trips, where the two contiguity checks disagree, and the refusal of count
 * mismatches with KokoroAneError's inputProcessingFailed. Sources are built straight from
 * MLMultiArray, with explicit strides wherever a padded view is needed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"

namespace sonaric {
namespace {

namespace KMA = KokoroAneMultiArray;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Type = MLMultiArrayDataType;
using Shape = std::vector<std::int64_t>;

// For shape {1, 3, 4}, each row-major stride is the product of the later dimensions: {12, 4, 1}.
TEST(KokoroAneMultiArrayTest, AlignedArraysHaveRowMajorStridesAndZeroSlack) {
    for (Type type : {Type::Float16, Type::Float32, Type::Int32, Type::Float64}) {
        const Shape shape{1, 3, 4};
        const auto array = KMA::makeAlignedMultiArray(shape, type);
        EXPECT_EQ(array->strides(), (Shape{12, 4, 1}));
        EXPECT_EQ(array->shape(), shape);
        EXPECT_EQ(array->dataType(), type);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
        EXPECT_TRUE(KMA::isContiguousRowMajor(*array));
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        // For Float32, that is 12 × 4 = 48 element bytes plus alignedSlackBytes, every one of
        // which reads zero.
        const std::size_t total = 12 * coreml::elementSize(type) + KMA::alignedSlackBytes;
        std::size_t nonZero = 0;
        for (std::size_t i = 0; i < total; ++i) nonZero += bytes[i] != 0;
        EXPECT_EQ(nonZero, 0u);
    }
    // An empty shape holds a single element.
    const auto scalar = KMA::makeAlignedMultiArray(Shape{}, Type::Float32);
    EXPECT_EQ(scalar->count(), 1);
    // A zero dimension gives count 0, but the strides are still the products of the later
    // dimensions.
    const auto empty = KMA::makeAlignedMultiArray(Shape{2, 0, 3}, Type::Float32);
    EXPECT_EQ(empty->count(), 0);
    EXPECT_EQ(empty->strides(), (Shape{3, 3, 1}));
    // Converting an empty array yields no values.
    EXPECT_TRUE(KMA::floatValues(*KMA::alignedFloat16Array(Shape{0}, *empty)).empty());
    const auto int8 = KMA::makeAlignedMultiArray(Shape{2, 2}, Type::Int8);
    EXPECT_EQ(int8->count(), 4);
    // A negative dimension throws.
    EXPECT_THROW(KMA::makeAlignedMultiArray(Shape{2, -1}, Type::Float32), std::exception);
}

TEST(KokoroAneMultiArrayTest, ValuesLandInBothFamilies) {
    const Shape shape{2, 3};
    // 65504 is the largest finite half and survives exactly; 1e-8 lies below the half range.
    const std::vector<float> floats{0.1f, -2.5f, 65504.0f, 1e-8f, 3.0f, 0.333333f};
    const std::vector<std::int32_t> ints{1, -2, 3, 2147483647, -2147483647 - 1, 0};
    for (bool aligned : {true, false}) {
        SCOPED_TRACE(aligned ? "aligned" : "plain");
        const auto i32 = aligned ? KMA::alignedInt32Array(shape, ints) : KMA::plainInt32Array(shape, ints);
        const auto f32 = aligned ? KMA::alignedFloat32Array(shape, floats) : KMA::plainFloat32Array(shape, floats);
        const auto f16 = aligned ? KMA::alignedFloat16Array(shape, floats) : KMA::plainFloat16Array(shape, floats);
        EXPECT_EQ(i32->dataType(), Type::Int32);
        // 24 bytes are the six int32 values.
        EXPECT_EQ(std::memcmp(i32->dataPointer(), ints.data(), 24), 0);
        EXPECT_EQ(KMA::floatValues(*f32), floats);
        const auto* halves = static_cast<const std::uint16_t*>(f16->dataPointer());
        // Each stored half must match floatToHalf bit for bit.
        for (std::size_t i = 0; i < floats.size(); ++i) EXPECT_EQ(halves[i], coreml::floatToHalf(floats[i])) << i;
        EXPECT_EQ(KMA::floatValues(*f16)[2], 65504.0f);
    }
}

// A 2 x 3 view whose rows are padded to 4 elements, holding 0.5, 1.5, ... in linear order.
std::shared_ptr<MLMultiArray> stridedSource(Type type) {
    // With strides {4, 1}, row 1 starts at element 4, so set() with a linear index skips the
    // padding slot.
    auto array = std::make_shared<MLMultiArray>(Shape{2, 3}, type, Shape{4, 1});
    for (std::int64_t i = 0; i < 6; ++i) array->set(i, static_cast<float>(i) + 0.5f);
    return array;
}

std::shared_ptr<MLMultiArray> contiguousSource(Type type) {
    auto array = std::make_shared<MLMultiArray>(Shape{2, 3}, type);
    for (std::int64_t i = 0; i < 6; ++i) array->set(i, static_cast<float>(i) + 0.5f);
    return array;
}

TEST(KokoroAneMultiArrayTest, CopiesBetweenEveryPairOfTypes) {
    const Shape target{1, 6};
    for (Type from : {Type::Float16, Type::Float32, Type::Int32, Type::Float64}) {
        for (bool strided : {false, true}) {
            const auto source = strided ? stridedSource(from) : contiguousSource(from);
            EXPECT_EQ(KMA::isContiguousRowMajor(*source), !strided);
            std::vector<float> expected(6);
            // An Int32 source stores 0.5, 1.5, and so on as 0, 1, and so on, so its expected
            // values are the plain integers.
            for (int i = 0; i < 6; ++i) expected[i] = from == Type::Int32 ? float(i) : float(i) + 0.5f;
            EXPECT_EQ(KMA::floatValues(*source), expected);
            // Each copy reshapes the six values to {1, 6}; only the element count has to match.
            const std::shared_ptr<MLMultiArray> copies[] = {
                KMA::alignedFloat16Array(target, *source), KMA::alignedFloat32Array(target, *source),
                KMA::plainFloat16Array(target, *source), KMA::plainFloat32Array(target, *source)};
            for (const auto& copy : copies) {
                SCOPED_TRACE(copy->description() + (strided ? " strided" : " contiguous"));
                EXPECT_EQ(copy->shape(), target);
                EXPECT_EQ(KMA::floatValues(*copy), expected);
            }
        }
    }
}

TEST(KokoroAneMultiArrayTest, HalfPrecisionValuesSurviveExactly) {
    // Every finite half value, including subnormals and the largest, read back unchanged.
    std::vector<std::uint16_t> halves;
    // Bit patterns whose exponent bits are all ones are infinities and NaNs and are skipped, which
    // leaves 65536 - 2048 = 63488 values.
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        if ((bits & 0x7C00) != 0x7C00) halves.push_back(static_cast<std::uint16_t>(bits));
    }
    const auto count = static_cast<std::int64_t>(halves.size());
    MLMultiArray source(halves.data(), Shape{count}, Type::Float16, Shape{1});
    for (const auto& copy :
         {KMA::alignedFloat32Array(Shape{count}, source), KMA::plainFloat32Array(Shape{count}, source)}) {
        const auto* values = static_cast<const float*>(copy->dataPointer());
        for (std::size_t i = 0; i < halves.size(); ++i) {
            const float expected = coreml::halfToFloat(halves[i]);
            // A bitwise comparison also tells -0 from +0, which == would accept as equal.
            ASSERT_EQ(std::memcmp(&values[i], &expected, sizeof(float)), 0) << std::hex << halves[i];
        }
        const auto back = KMA::alignedFloat16Array(Shape{count}, *copy);
        // Narrowing the widened floats back to half reproduces the original bits exactly.
        EXPECT_EQ(std::memcmp(back->dataPointer(), halves.data(), halves.size() * 2), 0);
    }
    // Round to nearest even on the way down.
    const std::vector<float> ties{1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048};
    const auto rounded = KMA::plainFloat16Array(Shape{2}, ties);
    EXPECT_EQ(KMA::floatValues(*rounded), (std::vector<float>{1.0f, 1.0f + 4.0f / 2048}));
}

TEST(KokoroAneMultiArrayTest, ContiguityRules) {
    struct Case {
        Shape shape;
        Shape strides;
        bool aligned;
        bool plain;
    };
    // Strides on size-1 axes are ignored (99 and 7 still count as contiguous), and padded rows
    // fail both checks. The empty {2, 0, 3} passes the aligned check but fails the plain one.
    const Case cases[] = {
        {{2, 3}, {3, 1}, true, true}, {{2, 3}, {4, 1}, false, false},      {{1, 3}, {99, 1}, true, true},
        {{3, 1}, {1, 7}, true, true}, {{2, 0, 3}, {3, 3, 1}, true, false},
    };
    for (const Case& c : cases) {
        // 64 floats cover the largest view among the cases.
        std::vector<float> storage(64);
        MLMultiArray view(storage.data(), c.shape, Type::Float32, c.strides);
        EXPECT_EQ(KMA::isContiguousRowMajor(view), c.aligned);
        EXPECT_EQ(KMA::isContiguousRowMajorPlain(view), c.plain);
    }
}

TEST(KokoroAneMultiArrayTest, MismatchedCountsAreRefused) {
    const std::vector<float> five(5, 1.0f);
    const std::vector<std::int32_t> ints(5, 1);
    const Shape six{2, 3};
    // Returns true only for a KokoroAneError with case inputProcessingFailed; any other exception
    // propagates out of the test.
    const auto refused = [](auto make) {
        try {
            make();
        } catch (const KokoroAneError& error) {
            return error.errorCase() == KokoroAneError::Case::inputProcessingFailed;
        }
        return false;
    };
    EXPECT_TRUE(refused([&] { KMA::alignedFloat32Array(six, five); }));
    EXPECT_TRUE(refused([&] { KMA::alignedFloat16Array(six, five); }));
    EXPECT_TRUE(refused([&] { KMA::alignedInt32Array(six, ints); }));
    EXPECT_TRUE(refused([&] { KMA::plainFloat32Array(six, five); }));
    EXPECT_TRUE(refused([&] { KMA::plainFloat16Array(six, five); }));
    EXPECT_TRUE(refused([&] { KMA::plainInt32Array(six, ints); }));
    const auto source = contiguousSource(Type::Float32);
    // The source holds six values, so the target shapes of 5 and 7 are refused.
    EXPECT_TRUE(refused([&] { KMA::alignedFloat32Array(Shape{5}, *source); }));
    EXPECT_TRUE(refused([&] { KMA::plainFloat16Array(Shape{7}, *source); }));
    // An empty shape holds one element.
    EXPECT_EQ(KMA::plainFloat32Array(Shape{}, std::vector<float>{4.0f})->count(), 1);

    MLMultiArray small(Shape{4}, Type::Float32);
    // The count may not exceed the four-element array on either side, nor be negative.
    EXPECT_TRUE(refused([&] { KMA::copyElementsThroughNumbers(*source, small, 5); }));
    EXPECT_TRUE(refused([&] { KMA::copyElementsThroughNumbers(small, *source, 5); }));
    EXPECT_TRUE(refused([&] { KMA::copyElementsThroughNumbers(small, *source, -1); }));
    // The refused copies left the destination at its initial zeros.
    EXPECT_EQ(KMA::floatValues(small), std::vector<float>(4, 0.0f));
    // Copying four elements takes the first four in linear order.
    KMA::copyElementsThroughNumbers(*source, small, 4);
    EXPECT_EQ(KMA::floatValues(small), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
}

}  // namespace
}  // namespace sonaric

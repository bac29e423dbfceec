/*
 * Tests the ANE memory helpers: the tile-padded stride layout, 64-byte aligned allocation and its
 * byte size, bounded zero-copy views, copying between arrays of different strides, and conversion
 * to half precision. The padded layout from calculateOptimalStrides is the common thread. Aligned
 * arrays and converted results use it, so expected offsets and spans in later tests follow from
 * the stride table in OptimalStridesPadOnlyTheInnermostDimension. Failures are checked by their
 * ANEMemoryError case. A negative dimension is the exception: it surfaces as a platform error in
 * the MLModel domain.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Sonaric/Core/ANEMemoryUtils.hpp"
#include "Sonaric/Core/Float16Conversion.hpp"

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
namespace ANE = sonaric::ANEMemoryUtils;
using ANEError = ANE::ANEMemoryError;
using Shape = std::vector<std::int64_t>;

namespace {

// Expects body to throw an ANEMemoryError of the given case. Returning normally records a failure.
// Any other exception is not caught here and fails the test through gtest.
template <class F>
void expectANEError(ANEError::Case expected, F&& body) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const ANEError& error) {
        EXPECT_EQ(error.errorCase(), expected) << error.describing();
    }
}

// Element i of the row-major array holds i + 0.5, so no element is zero and each value names its
// index: element 6 holds 6.5.
std::shared_ptr<MLMultiArray> contiguousFloats(Shape shape) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
    auto* data = static_cast<float*>(array->dataPointer());
    for (std::int64_t i = 0; i < array->count(); ++i) data[i] = static_cast<float>(i) + 0.5f;
    return array;
}

// Reads through get in linear index order, so arrays of equal shape compare equal whatever their
// strides or padding.
std::vector<float> elements(const MLMultiArray& array) {
    std::vector<float> out;
    for (std::int64_t i = 0; i < array.count(); ++i) out.push_back(array.get(i).floatValue());
    return out;
}

}  // namespace

TEST(ANEMemoryUtils, Constants) {
    EXPECT_EQ(ANE::aneAlignment, 64);
    EXPECT_EQ(ANE::aneTileSize, 16);
    EXPECT_EQ(ANE::getElementSize(MLMultiArrayDataType::Float16), 2);
    EXPECT_EQ(ANE::getElementSize(MLMultiArrayDataType::Double), 8);
    EXPECT_EQ(ANE::getElementSize(MLMultiArrayDataType::Float32), 4);
    EXPECT_EQ(ANE::getElementSize(MLMultiArrayDataType::Int32), 4);
    EXPECT_EQ(ANE::getElementSize(MLMultiArrayDataType::Int8), 1);
}

TEST(ANEMemoryUtils, OptimalStridesPadOnlyTheInnermostDimension) {
    struct Case {
        Shape shape;
        Shape strides;
    };
    // The innermost stride is 1. The next stride is the innermost size rounded up to a multiple of
    // 16, and each outer stride multiplies on. For {2, 3, 10}, 10 rounds to 16 and then 3 * 16 =
    // 48. For {1, 1000}, 1000 rounds to 1008. An innermost size of 0 or 1 still takes a whole tile
    // of 16.
    const Case cases[] = {
        {{}, {}},
        {{5}, {1}},
        {{4, 32}, {32, 1}},
        {{2, 3, 10}, {48, 16, 1}},
        {{1, 1000}, {1008, 1}},
        {{2, 17}, {32, 1}},
        {{3, 16}, {16, 1}},
        {{2, 2, 2, 1}, {64, 32, 16, 1}},
        {{2, 0}, {16, 1}},  // zero dimensions still give positive strides
        {{0, 3, 5}, {48, 16, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(ANE::calculateOptimalStrides(c.shape), c.strides);
}

TEST(ANEMemoryUtils, AlignedArraySizesAndLayout) {
    // The size is the span shape[0] * strides[0] elements times the element size, rounded up to 64
    // bytes and never below 64. For {1, 1000} floats that is 1008 * 4 = 4032, exactly 63 * 64. For
    // {17} doubles it is 136 bytes, rounded to 192. For {2, 3, 10} halves it is 2 * 48 * 2 = 192.
    // The empty shape and a zero outer dimension both give 64.
    EXPECT_EQ(ANE::alignedByteSize({3}, MLMultiArrayDataType::Float32), 64);
    EXPECT_EQ(ANE::alignedByteSize({1, 1000}, MLMultiArrayDataType::Float32), 4032);
    EXPECT_EQ(ANE::alignedByteSize({2, 3, 10}, MLMultiArrayDataType::Float16), 192);
    EXPECT_EQ(ANE::alignedByteSize({17}, MLMultiArrayDataType::Double), 192);
    EXPECT_EQ(ANE::alignedByteSize({}, MLMultiArrayDataType::Float32), 64);
    EXPECT_EQ(ANE::alignedByteSize({0, 4}, MLMultiArrayDataType::Float32), 64);

    // With the clearing flag set, the whole span starts zeroed, padding included, which the byte
    // loop below checks over 96 floats.
    auto array = ANE::createAlignedArray({2, 3, 10}, MLMultiArrayDataType::Float32, true);
    EXPECT_EQ(array->shape(), (Shape{2, 3, 10}));
    EXPECT_EQ(array->strides(), (Shape{48, 16, 1}));
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % 64, 0u);
    // Cleared: every byte of the 96-element span, padding included.
    const auto* bytes = static_cast<const std::uint8_t*>(array->dataPointer());
    for (std::size_t i = 0; i < 96 * sizeof(float); ++i) ASSERT_EQ(bytes[i], 0) << i;
    // Elements land at their strided offsets.
    array->set({1, 2, 9}, 7.0f);
    // Index {1, 2, 9} with strides {48, 16, 1} is raw offset 48 + 32 + 9 = 89.
    EXPECT_EQ(static_cast<const float*>(array->dataPointer())[48 + 32 + 9], 7.0f);
}

TEST(ANEMemoryUtils, AlignedArrayFailures) {
    try {
        // A negative dimension is refused as a platform error in the MLModel domain, not as an
        // ANEMemoryError.
        ANE::createAlignedArray({2, -1}, MLMultiArrayDataType::Float32, true);
        ADD_FAILURE() << "a negative dimension was accepted";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), coreml::MLModelErrorDomain);
    }
    expectANEError(ANEError::Case::allocationFailed, [] {
        // 2^40 by 2^40 elements is 2^80, beyond any size type, so sizing reports allocationFailed
        // instead of wrapping around.
        ANE::createAlignedArray({std::int64_t{1} << 40, std::int64_t{1} << 40}, MLMultiArrayDataType::Float32, true);
    });
    // 2^62 doubles are 2^65 bytes, so computing the size alone already fails this way, with no
    // allocation tried.
    expectANEError(ANEError::Case::allocationFailed,
                   [] { ANE::alignedByteSize({std::int64_t{1} << 62}, MLMultiArrayDataType::Double); });
}

TEST(ANEMemoryUtils, ErrorsHaveNoTextOfTheirOwn) {
    // describing gives the case's name, while what() is a generic message from the error domain
    // and the case's code, 1 for invalidShape. Equality compares cases only.
    const ANEError error(ANEError::Case::invalidShape);
    EXPECT_EQ(error.describing(), "invalidShape");
    EXPECT_STREQ(error.what(),
                 "The operation couldn\u2019t be completed. (Sonaric.ANEMemoryUtils.ANEMemoryError error 1.)");
    EXPECT_EQ(error, ANEError(ANEError::Case::invalidShape));
    EXPECT_FALSE(error == ANEError(ANEError::Case::allocationFailed));
}

TEST(ANEMemoryUtils, ZeroCopyViewBounds) {
    auto source = contiguousFloats({16});
    // Ten elements at offset 6 end exactly at the source's 16 elements and are accepted. At offset
    // 7 they would reach 17, which is refused below.
    auto view = ANE::createZeroCopyView(*source, 6, {10});
    EXPECT_EQ(view->shape(), (Shape{10}));
    EXPECT_EQ(view->strides(), (Shape{1}));
    EXPECT_EQ(view->get(0).floatValue(), 6.5f);
    EXPECT_EQ(view->get(9).floatValue(), 15.5f);
    // The view is the source's memory.
    view->set(0, -1.0f);
    EXPECT_EQ(source->get(6).floatValue(), -1.0f);

    expectANEError(ANEError::Case::invalidShape, [&] { ANE::createZeroCopyView(*source, 7, {10}); });
    // A negative offset is refused whatever the shape.
    expectANEError(ANEError::Case::invalidShape, [&] { ANE::createZeroCopyView(*source, -1, {4}); });
    // An empty view may start at 16, the end itself, but 17 lies past it even though nothing would
    // be read.
    expectANEError(ANEError::Case::invalidShape, [&] { ANE::createZeroCopyView(*source, 17, {0}); });
    EXPECT_EQ(ANE::createZeroCopyView(*source, 16, {0})->count(), 0);
    // Given strides whose reach exceeds stride[0] x shape[0] are held to the same bound.
    expectANEError(ANEError::Case::invalidShape, [&] { ANE::createZeroCopyView(*source, 0, {2, 2}, Shape{1, 15}); });
    // Strides {4, 1} at offset 1 read elements 1, 2, 5 and 6, within the 16.
    EXPECT_EQ(elements(*ANE::createZeroCopyView(*source, 1, {2, 2}, Shape{4, 1})),
              (std::vector<float>{1.5f, 2.5f, 5.5f, -1.0f}));  // element 6 was written through the first view
}

TEST(ANEMemoryUtils, ViewsIntoPaddedArraysUseTheWholeSpan) {
    // The strides {48, 16, 1} make the span 2 * 48 = 96 elements, with the second outer slice
    // starting at element 48.
    auto source = ANE::createAlignedArray({2, 3, 10}, MLMultiArrayDataType::Float16, true);  // span 96
    source->set({1, 0, 0}, 3.0f);
    // The view takes the source's data type, so half elements are read as half.
    auto row = ANE::createZeroCopyView(*source, 48, {10});
    EXPECT_EQ(row->dataType(), MLMultiArrayDataType::Float16);
    EXPECT_EQ(row->get(0).floatValue(), 3.0f);
    // A [3, 10] view at 48 spans 48 elements (padded strides): it ends exactly at the span.
    EXPECT_EQ(ANE::createZeroCopyView(*source, 48, {3, 10})->strides(), (Shape{16, 1}));
    // Offset 49 plus a 48-element reach is 97, one past the span of 96.
    expectANEError(ANEError::Case::invalidShape, [&] { ANE::createZeroCopyView(*source, 49, {3, 10}); });
}

TEST(ANEMemoryUtils, StrideAwareCopyBetweenLayouts) {
    auto dense = contiguousFloats({2, 3, 10});
    // Left uncleared and filled with -9 by hand, so any slot the copy skips keeps that value.
    auto padded = ANE::createAlignedArray({2, 3, 10}, MLMultiArrayDataType::Float32, false);
    auto* paddedData = static_cast<float*>(padded->dataPointer());
    std::fill(paddedData, paddedData + 96, -9.0f);
    // The dense source has row-major strides while the destination has {48, 16, 1}. The copy
    // therefore goes row by row and leaves each row's six padding slots, such as elements 10 to
    // 15, untouched.
    ANE::strideAwareCopy(*dense, *padded);
    EXPECT_EQ(elements(*padded), elements(*dense));
    EXPECT_EQ(paddedData[10], -9.0f) << "row padding is not part of a row";

    auto back = contiguousFloats({2, 3, 10});
    // Zeroed first, so the reverse copy must write every element for the comparison to pass.
    std::memset(back->dataPointer(), 0, back->storageByteLength());
    ANE::strideAwareCopy(*padded, *back);
    EXPECT_EQ(elements(*back), elements(*dense));

    // Equal strides: one block, padding between rows included.
    auto twin = ANE::createAlignedArray({2, 3, 10}, MLMultiArrayDataType::Float32, true);
    // Both sides have strides {48, 16, 1}, so the whole span moves at once and the source's -9
    // padding reaches the twin.
    ANE::strideAwareCopy(*padded, *twin);
    EXPECT_EQ(elements(*twin), elements(*dense));
    EXPECT_EQ(static_cast<float*>(twin->dataPointer())[10], -9.0f);

    // Rank one, and 8-bit elements moved as bytes.
    auto bytes = std::make_shared<MLMultiArray>(Shape{3, 5}, MLMultiArrayDataType::Int8);
    // Values -7 to 7 include negative bytes, checking that signed 8-bit elements survive the copy.
    for (int i = 0; i < 15; ++i) bytes->set(i, i - 7);
    auto alignedBytes = ANE::createAlignedArray({3, 5}, MLMultiArrayDataType::Int8, true);
    ANE::strideAwareCopy(*bytes, *alignedBytes);
    EXPECT_EQ(elements(*alignedBytes), elements(*bytes));
}

TEST(ANEMemoryUtils, StrideAwareCopyRefusesMismatches) {
    auto a = contiguousFloats({2, 3});
    auto b = contiguousFloats({3, 2});
    // Same element count but different shapes: refused by shape, not by size.
    expectANEError(ANEError::Case::invalidShape, [&] { ANE::strideAwareCopy(*a, *b); });
    auto half = ANE::createAlignedArray({2, 3}, MLMultiArrayDataType::Float16, true);
    // Element types must match; a copy converts nothing.
    expectANEError(ANEError::Case::unsupportedDataType, [&] { ANE::strideAwareCopy(*a, *half); });
    std::vector<float> memory(16, 1.0f);
    // Strides {1, 2} lay the {2, 3} array out column by column over a 16-float buffer, a layout
    // the copy refuses before writing anything.
    MLMultiArray columns(memory.data(), {2, 3}, MLMultiArrayDataType::Float32, {1, 2});
    expectANEError(ANEError::Case::invalidShape, [&] { ANE::strideAwareCopy(columns, *a); });
    EXPECT_EQ(elements(*a), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f})) << "nothing was written";
    // An empty shape copies nothing.
    std::vector<float> one = {4.0f};
    std::vector<float> other = {5.0f};
    MLMultiArray scalarA(one.data(), {}, MLMultiArrayDataType::Float32, {});
    MLMultiArray scalarB(other.data(), {}, MLMultiArrayDataType::Float32, {});
    // With empty shapes on both sides the call returns without touching either buffer, so other
    // keeps 5.
    ANE::strideAwareCopy(scalarA, scalarB);
    EXPECT_EQ(other[0], 5.0f);
}

TEST(ANEMemoryUtils, ConvertToFloat16KeepsElementOrder) {
    // Int32 and Float16 sources are both refused with unsupportedDataType.
    expectANEError(ANEError::Case::unsupportedDataType,
                   [] { ANE::convertToFloat16(MLMultiArray({4}, MLMultiArrayDataType::Int32)); });
    expectANEError(ANEError::Case::unsupportedDataType,
                   [] { ANE::convertToFloat16(MLMultiArray({4}, MLMultiArrayDataType::Float16)); });

    // The result is always laid out with the padded strides on a 64-byte boundary. Each source
    // element's half bits are found at its strided offset and compared exactly with the reference
    // conversion.
    auto expectConverted = [](const MLMultiArray& source) {
        const auto half = ANE::convertToFloat16(source);
        EXPECT_EQ(half->dataType(), MLMultiArrayDataType::Float16);
        EXPECT_EQ(half->shape(), source.shape());
        EXPECT_EQ(half->strides(), ANE::calculateOptimalStrides(source.shape()));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(half->dataPointer()) % 64, 0u);
        for (std::int64_t i = 0; i < source.count(); ++i) {
            const float value = source.get(i).floatValue();
            const auto bits = static_cast<const std::uint16_t*>(half->dataPointer())[half->offsetOfLinearIndex(i)];
            ASSERT_EQ(bits, sonaric::Float16Conversion::toFloat16(value)) << i;
        }
    };
    expectConverted(*contiguousFloats({40}));        // one run
    expectConverted(*contiguousFloats({3, 32}));     // rows already whole tiles: one run
    expectConverted(*contiguousFloats({2, 3, 10}));  // dense source, padded result: row by row
    // Holds 1 / (i + 1), values half precision cannot hold exactly, so rounding must match the
    // reference.
    auto padded = ANE::createAlignedArray({2, 10}, MLMultiArrayDataType::Float32, true);
    for (int i = 0; i < 20; ++i) padded->set(i, 1.0f / static_cast<float>(i + 1));
    expectConverted(*padded);  // padded source
    std::vector<float> memory(12);
    for (int i = 0; i < 12; ++i) memory[static_cast<std::size_t>(i)] = static_cast<float>(i) * 1000.5f;
    // Strides {1, 3} store the {3, 4} source column by column. Values up to 11 * 1000.5 = 11005.5
    // stay within the half range but need rounding.
    expectConverted(MLMultiArray(memory.data(), {3, 4}, MLMultiArrayDataType::Float32, {1, 3}));  // columns
    // A zero outer dimension gives an empty result that still passes every layout check.
    expectConverted(*contiguousFloats({0, 7}));
}

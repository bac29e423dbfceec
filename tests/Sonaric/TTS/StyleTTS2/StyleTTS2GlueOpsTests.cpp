// The glue between the StyleTTS2 stages and the multi-array conversions: golden examples, every
// size contract refused before anything is read, and model outputs of any type and layout.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2MultiArray.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

namespace sonaric {
namespace glue_tests {

namespace G = StyleTTS2GlueOps;
namespace M = StyleTTS2MultiArray;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Runs `call`, which must throw invalidTensorShape naming `stage`.
void expectShapeError(const std::string& stage, const std::function<void()>& call) {
    // The call runs inside try so that a return without a throw reaches ADD_FAILURE. ADD_FAILURE
    // records the failure but lets the calling test carry on with its later checks. An exception
    // of any other type leaves this helper and fails the test through gtest itself.
    try {
        call();
        ADD_FAILURE() << "no error for " << stage;
    } catch (const StyleTTS2Error& error) {
        // Both the case and the stage text must match. what() is streamed so that a mismatch
        // prints the full message.
        EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::invalidTensorShape) << error.what();
        EXPECT_EQ(error.text(), stage) << error.what();
    }
}

// Builds a [1, tokens, classes] array of the given type, Float32 by default. The flat set(i) fills
// each of its count() elements with the same value.
std::shared_ptr<MLMultiArray> logits(std::int64_t tokens, std::int64_t classes, float value,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::Float32) {
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, tokens, classes}, type);
    for (std::int64_t i = 0; i < array->count(); ++i) array->set(i, value);
    return array;
}

// The goldens fit a per-token sum of sigmoid over the class axis, rounded, with a floor of one.
// For example, 50 classes at logit 0 give 50 x 0.5 = 25, at -100 the sum is near 0 and becomes 1,
// and at 100 it is 50. Zero tokens give an empty result.
TEST(StyleTTS2GlueOpsTest, RoundDurations) {
    EXPECT_EQ(G::roundDurations(*logits(3, 50, 0.0f)), (std::vector<std::int64_t>{25, 25, 25}));
    // Very negative logits still give one frame.
    EXPECT_EQ(G::roundDurations(*logits(2, 50, -100.0f)), (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(G::roundDurations(*logits(1, 50, 100.0f)), (std::vector<std::int64_t>{50}));
    EXPECT_TRUE(G::roundDurations(*logits(0, 50, 0.0f)).empty());
    // Halves round away from zero: 5 x sigmoid(0) = 2.5.
    EXPECT_EQ(G::roundDurations(*logits(1, 5, 0.0f)), (std::vector<std::int64_t>{3}));
    // Float16 and Int32 outputs read through their values.
    EXPECT_EQ(G::roundDurations(*logits(2, 50, 0.0f, MLMultiArrayDataType::Float16)),
              (std::vector<std::int64_t>{25, 25}));
    // The Int32 value 100 reads as 100, so 4 classes x sigmoid(100) rounds to 4.
    EXPECT_EQ(G::roundDurations(*logits(1, 4, 100.0f, MLMultiArrayDataType::Int32)), (std::vector<std::int64_t>{4}));
}

// Strides {6, 1, 2} put (0, i, j) at i + 2j, and set({0, i, j}) writes through those strides. A
// reader that walked raw memory would see offsets 0..2 as 100, -100, 100 and 3..5 as -100, 100,
// -100, which gives {2, 1} instead of the expected {3, 1}.
TEST(StyleTTS2GlueOpsTest, RoundDurationsHonoursStrides) {
    // [1, 2, 3] stored transposed: element (0, i, j) at offset j * 2 + i.
    auto array = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 2, 3}, MLMultiArrayDataType::Float32,
                                                std::vector<std::int64_t>{6, 1, 2});
    for (std::int64_t j = 0; j < 3; ++j) {
        array->set({0, 0, j}, 100.0);
        array->set({0, 1, j}, -100.0);
    }
    EXPECT_EQ(G::roundDurations(*array), (std::vector<std::int64_t>{3, 1}));
}

// A rank-2 array is refused, and the message prints the expected pattern next to the actual shape
// in shapeText form.
TEST(StyleTTS2GlueOpsTest, RoundDurationsRefusesOtherShapesAndNaN) {
    try {
        G::roundDurations(MLMultiArray({2, 3}, MLMultiArrayDataType::Float32));
        FAIL();
    } catch (const StyleTTS2Error& error) {
        EXPECT_EQ(error.errorDescription(),
                  "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 3]");
    }
    // A zero leading extent is refused while T and C are non-zero.
    expectShapeError("duration_logits", [] {
        G::roundDurations(MLMultiArray({0, 2, 3}, MLMultiArrayDataType::Float32));
    });
    // A NaN logit is reported as the same invalidTensorShape case under duration_logits, not as a
    // separate case.
    expectShapeError("duration_logits",
                     [] { G::roundDurations(*logits(2, 3, std::numeric_limits<float>::quiet_NaN())); });
    // An empty first extent with nothing to read is fine.
    EXPECT_EQ(G::roundDurations(MLMultiArray({0, 2, 0}, MLMultiArrayDataType::Float32)),
              (std::vector<std::int64_t>{1, 1}));
}

// Each token gets one row of totalFrames columns, with ones over its run of frames. For {2, 1, 3}
// the rows cover columns 0-1, 2 and 3-5 of 6.
TEST(StyleTTS2GlueOpsTest, AlignmentMatrix) {
    const std::vector<std::int64_t> durations = {2, 1, 3};
    const auto alignment = G::buildAlignmentMatrix(durations);
    EXPECT_EQ(alignment.totalFrames, 6);
    EXPECT_EQ(alignment.matrix, (std::vector<float>{1, 1, 0, 0, 0, 0,  //
                                                    0, 0, 1, 0, 0, 0,  //
                                                    0, 0, 0, 1, 1, 1}));
    // A zero duration yields an all-zero row, and the later tokens still start at column 0.
    const std::vector<std::int64_t> withZero = {0, 2};
    EXPECT_EQ(G::buildAlignmentMatrix(withZero).matrix, (std::vector<float>{0, 0, 1, 1}));
    EXPECT_EQ(G::buildAlignmentMatrix({}).totalFrames, 0);
    // A negative duration is refused before any matrix is built.
    const std::vector<std::int64_t> negative = {2, -1};
    expectShapeError("buildAlignmentMatrix", [&] { G::buildAlignmentMatrix(negative); });
    // The sum INT64_MAX + 5 would overflow int64, so the total is refused instead of wrapping.
    const std::vector<std::int64_t> huge = {std::numeric_limits<std::int64_t>::max(), 5};
    expectShapeError("buildAlignmentMatrix", [&] { G::buildAlignmentMatrix(huge); });
}

// The feature rows are [1, 2, 3] and [4, 5, 6], and the alignment is 3 x 6. Each feature value is
// repeated across its token's frames, so row one becomes 1, 1, 2, 3, 3, 3.
TEST(StyleTTS2GlueOpsTest, AlignedMatrixProduct) {
    // features [2, 3] x the alignment of durations [2, 1, 3].
    const std::vector<float> features = {1, 2, 3, 4, 5, 6};
    const std::vector<std::int64_t> durations = {2, 1, 3};
    const auto alignment = G::buildAlignmentMatrix(durations);
    EXPECT_EQ(G::matmulAligned(features, 2, 3, alignment.matrix, 6),
              (std::vector<float>{1, 1, 2, 3, 3, 3, 4, 4, 5, 6, 6, 6}));
    // With an inner size of zero and empty inputs, the result is still rows x frames zeros (2 x
    // 4).
    const std::vector<float> none;
    EXPECT_EQ(G::matmulAligned(none, 2, 0, none, 4), std::vector<float>(8, 0.0f));

    // Here 3 x 3 = 9 does not match the 6 features given.
    expectShapeError("matmulAligned", [&] { G::matmulAligned(features, 3, 3, alignment.matrix, 6); });
    // The alignment holds 18 values, not 3 x 5 = 15.
    expectShapeError("matmulAligned", [&] { G::matmulAligned(features, 2, 3, alignment.matrix, 5); });
    // Negative sizes are refused even though their product, 6, matches the feature count.
    expectShapeError("matmulAligned", [&] { G::matmulAligned(features, -2, -3, alignment.matrix, 6); });
    // A row count of 2^31 is refused even with zero columns and empty inputs, so a size is checked
    // on its own and not only through element counts.
    expectShapeError("matmulAligned", [&] { G::matmulAligned(none, std::int64_t{1} << 31, 0, none, 0); });
}

// The arguments are rows and then columns of the input: [2, 3] becomes [3, 2].
TEST(StyleTTS2GlueOpsTest, TransposeAndShift) {
    const std::vector<float> values = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(G::transposeLast2D(values, 2, 3), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // A single row transposes to a single column with the same flat order.
    EXPECT_EQ(G::transposeLast2D(values, 1, 6), values);
    // Larger than one tile in both directions.
    std::vector<float> big(70 * 45);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = float(i);
    const auto transposed = G::transposeLast2D(big, 70, 45);
    // Element (69, 44) of the 70 x 45 input, at 69*45+44, must land at (44, 69) of the 45 x 70
    // output, at 44*70+69.
    EXPECT_EQ(transposed[std::size_t(44 * 70 + 69)], big[std::size_t(69 * 45 + 44)]);
    // Transposing back must restore every element, which catches any tile edge that was skipped or
    // written twice.
    EXPECT_EQ(G::transposeLast2D(transposed, 45, 70), big);
    // Here 4 x 2 = 8 does not match the 6 values given.
    expectShapeError("transposeLast2D", [&] { G::transposeLast2D(values, 4, 2); });

    // Each row shifts right by one and repeats its first value: {7, 8, 9} becomes {7, 7, 8}. Rows
    // never borrow from their neighbours: {4, 5, 6} becomes {4, 4, 5}.
    EXPECT_EQ(G::hifiganShift(std::vector<float>{7, 8, 9}, 1, 3), (std::vector<float>{7, 7, 8}));
    EXPECT_EQ(G::hifiganShift(values, 2, 3), (std::vector<float>{1, 1, 2, 4, 4, 5}));
    // With one column per row, the shift leaves every value as it was.
    EXPECT_EQ(G::hifiganShift(values, 6, 1), values);
    EXPECT_TRUE(G::hifiganShift({}, 0, 0).empty());
    // Here 3 x 3 = 9 does not match the 6 values given.
    expectShapeError("hifiganShift", [&] { G::hifiganShift(values, 3, 3); });
    // Two rows of zero columns are refused, while zero rows of zero columns pass.
    expectShapeError("hifiganShift", [&] { G::hifiganShift({}, 2, 0); });
}

// The first 128 values are mixed with the first weight and the last 128 with the second. Each half
// is weight x predicted + (1 - weight) x reference.
TEST(StyleTTS2GlueOpsTest, BlendStyle) {
    std::vector<float> predicted(256);
    std::vector<float> reference(256);
    // The reference is offset by 1000 so that any mix-up between halves or between sources shows
    // in the values.
    for (std::size_t i = 0; i < 256; ++i) {
        predicted[i] = float(i);
        reference[i] = 1000.0f + float(i);
    }
    const auto blended = G::blendStyle(predicted, reference, 0.3f, 0.7f);
    ASSERT_EQ(blended.ref128.size(), 128u);
    ASSERT_EQ(blended.s128.size(), 128u);
    for (std::size_t i = 0; i < 128; ++i) {
        EXPECT_FLOAT_EQ(blended.ref128[i], 0.3f * predicted[i] + 0.7f * reference[i]);
        EXPECT_FLOAT_EQ(blended.s128[i], 0.7f * predicted[128 + i] + 0.3f * reference[128 + i]);
    }
    // Weights of 0 must return the reference halves exactly; EXPECT_EQ allows no rounding error.
    const auto pureReference = G::blendStyle(predicted, reference, 0.0f, 0.0f);
    EXPECT_EQ(pureReference.ref128, std::vector<float>(reference.begin(), reference.begin() + 128));
    EXPECT_EQ(pureReference.s128, std::vector<float>(reference.begin() + 128, reference.end()));
    const auto purePrediction = G::blendStyle(predicted, reference, 1.0f, 1.0f);
    EXPECT_EQ(purePrediction.s128, std::vector<float>(predicted.begin() + 128, predicted.end()));
    // A 255-value vector is refused in either position.
    const std::vector<float> short255(255);
    expectShapeError("blendStyle", [&] { G::blendStyle(short255, reference, 0.3f, 0.7f); });
    expectShapeError("blendStyle", [&] { G::blendStyle(predicted, short255, 0.3f, 0.7f); });
}

// Each builder checks that the value count equals the product of the shape before it builds the
// array.
TEST(StyleTTS2MultiArrayTest, BuildersCheckTheShape) {
    const std::vector<float> values = {1.5f, -2.0f, 3.25f, 4.0f, 5.0f, 6.0f};
    const std::vector<std::int64_t> shape = {1, 2, 3};
    const auto array = M::makeFloat32(values, shape);
    EXPECT_EQ(array->dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(M::shape(*array), shape);
    EXPECT_EQ(M::extractFloats(*array), values);

    const std::vector<std::int32_t> ids = {0, 156, 43, 102};
    const std::vector<std::int64_t> row = {1, 4};
    const auto idArray = M::makeInt32(ids, row);
    EXPECT_EQ(idArray->dataType(), MLMultiArrayDataType::Int32);
    // get({0, 3}) reads by multi-index, and an Int32 element converts back to float exactly.
    EXPECT_EQ(idArray->get({0, 3}).floatValue(), 102.0f);

    // An empty shape holds one value.
    const std::vector<float> one = {7.0f};
    // An empty shape has a product of 1, so exactly one value is accepted and read back.
    EXPECT_EQ(M::extractFloats(*M::makeFloat32(one, std::vector<std::int64_t>{})), one);

    // Here 6 values do not fit the shape [1, 5].
    expectShapeError("makeFloat32", [&] { M::makeFloat32(values, std::vector<std::int64_t>{1, 5}); });
    // No values for a scalar shape, which needs one, is refused.
    expectShapeError("makeFloat32", [&] { M::makeFloat32({}, std::vector<std::int64_t>{}); });
    // Extents {-1, -4} are refused even though their product, 4, equals the id count.
    expectShapeError("makeInt32", [&] { M::makeInt32(ids, std::vector<std::int64_t>{-1, -4}); });
    EXPECT_EQ(M::shapeText(shape), "[1, 2, 3]");
    EXPECT_EQ(M::shapeText({}), "[]");
}

// Each of four element types goes through the same strided layout.
TEST(StyleTTS2MultiArrayTest, ExtractFloatsFromAnyTypeAndLayout) {
    for (const auto type : {MLMultiArrayDataType::Float16, MLMultiArrayDataType::Float32, MLMultiArrayDataType::Float64,
                            MLMultiArrayDataType::Int32}) {
        // The type's integer value labels any failure from this pass.
        SCOPED_TRACE(static_cast<int>(type));
        // [2, 3] with padded rows (stride 4): the padding is never read.
        MLMultiArray array({2, 3}, type, {4, 1});
        // The expected order shows that flat set(i) takes the logical row-major index: i = 4 is
        // (1, 1), stored at offset 5. The values -2..3 are exact in every type, including Float16
        // and Int32.
        for (std::int64_t i = 0; i < 6; ++i) array.set(i, double(i) - 2.0);
        EXPECT_EQ(M::extractFloats(array), (std::vector<float>{-2, -1, 0, 1, 2, 3}));
    }
    // A zero-element Float16 array extracts to an empty vector.
    EXPECT_TRUE(M::extractFloats(MLMultiArray({0, 3}, MLMultiArrayDataType::Float16)).empty());
}

}  // namespace glue_tests
}  // namespace sonaric

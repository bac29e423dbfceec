// The Paraformer constants, the encoder buckets, the precision's raw values, and continuous
// integrate-and-fire: where tokens fire, what each embedding holds, the tail step, and a weight that
// carries past two.

#include <gtest/gtest.h>

#include "Sonaric/ASR/Paraformer/ParaformerConfig.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerPipeline.hpp"

using namespace sonaric;
using paraformer::FloatRows;

namespace {

TEST(ParaformerConfigTest, ConstantsBucketsAndPrecision) {
    EXPECT_EQ(ParaformerConfig::featureDim, 560);
    EXPECT_EQ(ParaformerConfig::encoderDim, 512);
    EXPECT_EQ(ParaformerConfig::decoderEncFrames, 512);
    EXPECT_EQ(ParaformerConfig::decoderMaxTokens, 128);
    EXPECT_EQ(ParaformerConfig::blankId, 0);
    EXPECT_EQ(ParaformerConfig::sosId, 1);
    EXPECT_EQ(ParaformerConfig::eosId, 2);
    EXPECT_EQ(ParaformerConfig::cifThreshold, 1.0f);
    EXPECT_EQ(ParaformerConfig::cifTailThreshold, 0.45f);
    EXPECT_EQ(ParaformerConfig::sampleRate, 16000);
    EXPECT_EQ(ParaformerConfig::waveformScale, 32768.0f);

    const std::pair<std::int64_t, std::int64_t> buckets[] = {{-5, 128},    {0, 128},    {1, 128},    {128, 128},
                                                             {129, 256},   {512, 512},  {513, 1024}, {1025, 1800},
                                                             {1800, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : buckets)
        EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;

    EXPECT_EQ(rawValue(ParaformerPrecision::fp16), "fp16");
    EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");
    EXPECT_EQ(paraformerPrecisionFromRawValue("int8"), ParaformerPrecision::int8);
    EXPECT_EQ(paraformerPrecisionFromRawValue("fp16"), ParaformerPrecision::fp16);
    EXPECT_EQ(paraformerPrecisionFromRawValue("FP16"), std::nullopt);
    EXPECT_EQ(paraformerPrecisionFromRawValue("int4"), std::nullopt);
}

// Rows of width 2: row i is (i + 1, 10 × (i + 1)).
FloatRows rows(std::size_t count) {
    FloatRows result{2, {}};
    for (std::size_t i = 0; i < count; ++i) {
        result.values.push_back(static_cast<float>(i + 1));
        result.values.push_back(static_cast<float>(10 * (i + 1)));
    }
    return result;
}

TEST(ContinuousIntegrateAndFireTest, FiresWhereTheWeightsReachOne) {
    const struct {
        std::vector<float> alphas;
        std::vector<std::vector<float>> expected;  // embeddings, first value of each row (second is 10×)
    } cases[] = {
        // 0.4·h0 + 0.6·h1 fired at frame 1; 0.1·h1 + 0.5·h2 fired by the tail (0.1 + 0.5 + 0.45 ≥ 1).
        {{0.4f, 0.7f, 0.5f}, {{0.4f * 1 + 0.6f * 2}, {0.1f * 2 + 0.5f * 3}}},
        {{0.3f, 0.2f}, {}},  // 0.5 + 0.45 < 1: the partial token is dropped
        {{}, {}},
        {{1.0f}, {{1.0f}}},
        {{0.55f}, {{0.55f}}},  // the tail alone completes it
        {{0.54f}, {}},
    };
    for (const auto& c : cases) {
        const FloatRows fired = paraformer::continuousIntegrateAndFire(rows(c.alphas.size()), c.alphas);
        ASSERT_EQ(fired.count(), static_cast<std::int64_t>(c.expected.size()));
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_NEAR(fired.row(static_cast<std::int64_t>(k))[0], c.expected[k][0], 1e-5) << k;
            EXPECT_NEAR(fired.row(static_cast<std::int64_t>(k))[1], 10 * c.expected[k][0], 1e-4) << k;
        }
    }
}

TEST(ContinuousIntegrateAndFireTest, AWeightBeyondTwoFiresOnceAndCarriesItsExcess) {
    // 2.5 at frame 0 fires once (embedding 1.0·h0) and leaves 1.5, so frame 1 fires with weight 0
    // (r = 0.5, c = −0.5: the embedding 1.5·h0 − 0.5·h1); the tail's 0.5 + 0.45 stays below 1.
    const FloatRows fired = paraformer::continuousIntegrateAndFire(rows(2), std::vector<float>{2.5f, 0.0f});
    ASSERT_EQ(fired.count(), 2);
    EXPECT_FLOAT_EQ(fired.row(0)[0], 1.0f);  // c = 2.5 − 1.5 = 1.0 of h0
    EXPECT_FLOAT_EQ(fired.row(1)[0], 1.5f * 1 - 0.5f * 2);
    EXPECT_FLOAT_EQ(fired.row(1)[1], 1.5f * 10 - 0.5f * 20);
    // The widths of the rows, also without rows.
    EXPECT_EQ(fired.width, 2);
    const FloatRows none = paraformer::continuousIntegrateAndFire(FloatRows{}, std::vector<float>{});
    EXPECT_EQ(none.width, 512);
    EXPECT_EQ(none.count(), 0);
    // More weights than rows: only the rows are read.
    EXPECT_EQ(paraformer::continuousIntegrateAndFire(rows(1), std::vector<float>{0.5f, 0.9f, 0.9f}).count(), 0);
}

}  // namespace

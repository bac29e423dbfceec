/*
 * Checks the PLDA transform against the scripted PldaRho model, whose output row is the first 128
 * values of each 256-value input row, so every output can be traced back to its input. The tests
 * pin down a one-row warm-up before the first real batch and batches of at most 32 rows kept in
 * input order. They also cover refusal of wrong lengths before any model call, a warm-up failure
 * that is only logged, and a cosine score that answers 0 for a zero vector or any length other
 * than 128.
 */
#include <gtest/gtest.h>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/PLDATransform.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/Diarization/Offline/ScriptedDiarizerModels.hpp"

namespace {

using namespace sonaric;
using Case = OfflineDiarizationError::Case;

// Row value i holds seed + 0.01 * i, so once the model keeps the first 128 values, value 0 equals
// the seed and value 127 equals seed + 1.27; distinct seeds let each output row identify its
// input.
std::vector<float> embedding(float seed, std::size_t size = 256) {
    std::vector<float> values(size);
    for (std::size_t i = 0; i < size; ++i) values[i] = seed + static_cast<float>(i) * 0.01f;
    return values;
}

class PLDATransformTest : public ::testing::Test {
protected:
    void SetUp() override { AppLogger::setMirrorsToConsole(false); }
    std::shared_ptr<scripted::Calls> calls = std::make_shared<scripted::Calls>();
    // Every test shares this transform built over the scripted model with phi parameters 1.0 and
    // 2.0, while calls records each batch size the model receives.
    PLDATransform transform{scripted::pldaRho(calls), {1.0, 2.0}};
    testsupport::LogCapture log;
};

TEST_F(PLDATransformTest, AnEmptyBatchMakesNoModelCall) {
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    // No batch at all is recorded, so not even the warm-up runs for an empty input.
    EXPECT_TRUE(calls->pldaBatches.empty());
    EXPECT_EQ(transform.phiParameters(), (std::vector<double>{1.0, 2.0}));
}

TEST_F(PLDATransformTest, BatchesOfAtMost32KeepTheInputOrder) {
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 33; ++i) embeddings.push_back(embedding(static_cast<float>(i)));
    const auto rows = transform.transform(embeddings);
    // The warm-up on one zero row, then 32 rows and 1.
    EXPECT_EQ(calls->pldaBatches, (std::vector<std::int64_t>{1, 32, 1}));
    ASSERT_EQ(rows.size(), 33u);
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(rows[static_cast<std::size_t>(i)].size(), 128u);
        // Value 0 of row i equals i only if rows come back in the order they went in, across the
        // boundary between the batch of 32 and the batch of 1.
        EXPECT_FLOAT_EQ(rows[static_cast<std::size_t>(i)][0], static_cast<float>(i));
        EXPECT_FLOAT_EQ(rows[static_cast<std::size_t>(i)][127], static_cast<float>(i) + 1.27f);
    }
}

TEST_F(PLDATransformTest, EmbeddingsOfAnotherLengthAreRefused) {
    try {
        // The one 255-value row in the middle refuses the whole batch, and the batch form's
        // message uses the plural.
        transform.transform({embedding(0), embedding(1, 255), embedding(2)});
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), Case::invalidConfiguration);
        EXPECT_EQ(error.message(), "Expected 256-dim embeddings, got 255");
    }
    try {
        // A single embedding goes through the other overload, whose message uses the singular.
        transform.transform(embedding(0, 512));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.message(), "Expected 256-dim embedding, got 512");
    }
    // Neither refusal reached the model, and the transform still serves a valid embedding
    // afterwards.
    EXPECT_TRUE(calls->pldaBatches.empty());
    EXPECT_EQ(transform.transform(embedding(3)).size(), 128u);
}

TEST_F(PLDATransformTest, AFailingWarmUpIsOnlyLoggedAndAShortOutputIsRefused) {
    auto answers = std::make_shared<int>(0);
    using namespace coreml::testing;
    auto model =
        makeScriptedModel(describe({arrayFeature("embeddings", coreml::MLMultiArrayDataType::Float32, {1, 256})},
                                   {arrayFeature("rho", coreml::MLMultiArrayDataType::Float32, {1, 128})}),
                          [answers](const ScriptInputs&, coreml::MLState*) -> ScriptOutputs {
                              // The first call is the warm-up and throws; every later call answers
                              // with too few values.
                              if ((*answers)++ == 0) throw std::runtime_error("warm-up refused");
                              // Fewer values than one row needs.
                              return {{"rho", floatArray({1, 100}, std::vector<float>(100, 1.0f))}};
                          });
    PLDATransform shortRho(model, {});
    try {
        shortRho.transform(embedding(1));
        FAIL() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), Case::processingFailed);
        // The count check expects 1 embedding times 128 = 128 values but receives 100.
        EXPECT_EQ(error.message(), "PldaRho model produced 100 rho values for 1 embeddings of 128");
    }
    // The warm-up failure surfaces only as this one log line under the OfflinePLDA category, never
    // as an exception.
    EXPECT_EQ(log.messages("OfflinePLDA"),
              std::vector<std::string>{"PLDA warmup skipped due to error: warm-up refused"});
}

TEST(PLDATransformScore, IsTheCosineOf128ValueVectors) {
    std::vector<double> a(128, 0.5), zero(128, 0.0), b(128, 0.0);
    b[0] = 1.0;
    EXPECT_NEAR(PLDATransform::score(a, a), 1.0, 1e-12);
    // a·b is 0.5, |a| is sqrt(128 * 0.25) = sqrt(32) and |b| is 1, giving 0.5 / sqrt(32), about
    // 0.088.
    EXPECT_NEAR(PLDATransform::score(a, b), 0.5 / std::sqrt(128 * 0.25), 1e-12);
    // A zero vector gives 0 rather than a division by zero.
    EXPECT_EQ(PLDATransform::score(a, zero), 0.0);
    // Identical 127-value vectors still score 0, so only 128-value vectors are compared; 128
    // against 129 likewise gives 0.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(129, 1.0)), 0.0);
}

}  // namespace

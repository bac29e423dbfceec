/*
 * Tests of two MLModelConfigurationUtils helpers. defaultConfiguration is checked for every
 * compute-unit setting. compatPrediction is run on a scripted model that doubles its input and
 * throws when the first element is negative, so the test can show both a normal result and the
 * model's own exception reaching the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;
namespace Utils = sonaric::MLModelConfigurationUtils;

TEST(MLModelConfigurationUtils, DefaultConfiguration) {
    // For every setting, the chosen units pass through unchanged, low-precision GPU accumulation
    // is on, and neither the function name nor the display name is set.
    for (auto units : coreml::allComputeUnits) {
        const auto configuration = Utils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_FALSE(configuration.functionName.has_value());
        EXPECT_FALSE(configuration.modelDisplayName.has_value());
    }
}

TEST(MLModelConfigurationUtils, CompatPredictionRunsTheModelAndPassesErrorsThrough) {
    using namespace coreml::testing;
    // One Float32 input x of shape [2] and one output y of the same shape; both halves of each
    // input are exact in float, so 1.5 doubles to 3 and -0.25 to -0.5 exactly.
    auto doubler = makeScriptedModel(describe({arrayFeature("x", MLMultiArrayDataType::Float32, {2})},
                                              {arrayFeature("y", MLMultiArrayDataType::Float32, {2})}),
                                     [](const ScriptInputs& inputs, coreml::MLState*) {
                                         const auto x = values(*inputs.multiArray("x"));
                                         if (x[0] < 0) throw std::runtime_error("negative input");
                                         return ScriptOutputs{{"y", floatArray({2}, {x[0] * 2, x[1] * 2})}};
                                     });
    auto input = std::make_shared<coreml::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"x", floatArray({2}, {1.5f, -0.25f})}});
    auto output = sonaric::compatPrediction(*doubler, input, std::make_shared<coreml::MLPredictionOptions>());
    EXPECT_EQ(values(*output->multiArray("y")), (std::vector<float>{3.0f, -0.5f}));

    auto bad = std::make_shared<coreml::MLDictionaryFeatureProvider>(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"x", floatArray({2}, {-1.0f, 0.0f})}});
    // The test uses try and catch rather than EXPECT_THROW so the message can be compared; it must
    // arrive as the same std::runtime_error, even when the options passed are null.
    try {
        sonaric::compatPrediction(*doubler, bad, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "negative input");
    }
}

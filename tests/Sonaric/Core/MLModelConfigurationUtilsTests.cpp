#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;
namespace Utils = sonaric::MLModelConfigurationUtils;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(MLModelConfigurationUtils, DefaultConfiguration) {
    for (auto units : coreml::allComputeUnits) {
        const auto configuration = Utils::defaultConfiguration(units);
        EXPECT_EQ(configuration.computeUnits, units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        EXPECT_FALSE(configuration.functionName.has_value());
        EXPECT_FALSE(configuration.modelDisplayName.has_value());
    }
}

TEST(MLModelConfigurationUtils, DefaultModelsDirectory) {
    const ScopedEnvironment data("XDG_DATA_HOME", "/srv/users/ada/data");
    EXPECT_EQ(Utils::defaultModelsDirectory(), std::filesystem::path("/srv/users/ada/data/Sonaric/Models"));
    EXPECT_EQ(Utils::defaultModelsDirectory(sonaric::Repo::parakeetV3),
              std::filesystem::path("/srv/users/ada/data/Sonaric/Models/parakeet-tdt-0.6b-v3"));
    // A folder name with "/" gives two further components.
    const auto nested = Utils::defaultModelsDirectory(sonaric::Repo::nemotronStreaming2240);
    std::vector<std::string> components;
    for (const auto& part : nested) components.push_back(part.string());
    ASSERT_GE(components.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(components.end() - 4, components.end()),
              (std::vector<std::string>{"Sonaric", "Models", "nemotron-streaming", "2240ms"}));
    EXPECT_FALSE(std::filesystem::exists(nested)) << "the directory is only computed";
}

TEST(MLModelConfigurationUtils, DefaultModelsDirectoryWithoutAUsableHome) {
    const ScopedEnvironment data("XDG_DATA_HOME", std::nullopt);
    const ScopedEnvironment home("HOME", "/");
    const ScopedEnvironment temporary("TMPDIR", "/var/tmp/sonaric-test");
    EXPECT_EQ(Utils::defaultModelsDirectory(), std::filesystem::path("/var/tmp/sonaric-test/Sonaric/Models"));
}

TEST(MLModelConfigurationUtils, CompatPredictionRunsTheModelAndPassesErrorsThrough) {
    using namespace coreml::testing;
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
    try {
        sonaric::compatPrediction(*doubler, bad, nullptr);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "negative input");
    }
}

#pragma once
// The model configuration the model families share and the prediction wrapper they call. The default
// models directory, which needs the hub's catalogue, is in Sonaric/Hub/Catalogue/ModelsDirectory.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

namespace coreml {
class MLModel;
class MLFeatureProvider;
class MLDictionaryFeatureProvider;
class MLPredictionOptions;
}  // namespace coreml

namespace sonaric::MLModelConfigurationUtils {

// A new configuration with these compute units and low-precision accumulation on the GPU allowed;
// everything else at the platform's defaults.
coreml::MLModelConfiguration defaultConfiguration(coreml::MLComputeUnits computeUnits);

}  // namespace sonaric::MLModelConfigurationUtils

namespace sonaric {

// The model's asynchronous prediction on exactly these inputs and options, waited for; its errors
// pass through unchanged.
std::shared_ptr<coreml::MLDictionaryFeatureProvider> compatPrediction(
    const coreml::MLModel& model, std::shared_ptr<const coreml::MLFeatureProvider> input,
    std::shared_ptr<const coreml::MLPredictionOptions> options);

}  // namespace sonaric

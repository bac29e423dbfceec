/*
 * Builds the model configuration the families share and wraps the model's asynchronous prediction
 * in a blocking call.
 */
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"

#include "Platform/CoreML/MLModel.hpp"

namespace sonaric {

coreml::MLModelConfiguration MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits computeUnits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    // Only the compute units and this flag differ from a default-constructed configuration.
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::shared_ptr<coreml::MLDictionaryFeatureProvider> compatPrediction(
    const coreml::MLModel& model, std::shared_ptr<const coreml::MLFeatureProvider> input,
    std::shared_ptr<const coreml::MLPredictionOptions> options) {
    return model.predictionAsync(std::move(input), std::move(options)).value();
}

}  // namespace sonaric

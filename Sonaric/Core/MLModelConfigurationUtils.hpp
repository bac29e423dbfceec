#pragma once
// The model configuration the model families share, the default models directory, and the
// prediction wrapper they call.
//
// The models directory is computed from the hub catalogue (the repository's folder name and the
// models root), inline here so that this header's users, which all link the catalogue, pull it in
// without the core depending on it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"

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

// <models root>/Sonaric/Models, followed by the repository's folder name when one is given (a folder
// name with "/" gives nested folders). Only computed: nothing on disk is created or read. The models
// root is the user's application-support directory, or the temporary directory for a user without
// a usable home (defaultModelsRootDirectory()).
inline std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt) {
    std::filesystem::path directory = defaultModelsRootDirectory();
    if (repo) directory /= std::string(folderName(*repo));
    return directory;
}

}  // namespace sonaric::MLModelConfigurationUtils

namespace sonaric {

// The model's asynchronous prediction on exactly these inputs and options, waited for; its errors
// pass through unchanged.
std::shared_ptr<coreml::MLDictionaryFeatureProvider> compatPrediction(
    const coreml::MLModel& model, std::shared_ptr<const coreml::MLFeatureProvider> input,
    std::shared_ptr<const coreml::MLPredictionOptions> options);

}  // namespace sonaric

#pragma once
// Loads a compiled bundle directory into a model description and an executing backend.

#include <filesystem>
#include <memory>

#include "Platform/CoreML/MLModelBackend.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLModelDescription.hpp"

namespace coreml::bundle {

struct LoadedBundle {
    MLModelDescription description;
    std::shared_ptr<MLModelBackend> backend;
};

LoadedBundle loadBundle(const std::filesystem::path& bundle, const MLModelConfiguration& configuration);

// Reads a whole file (model.mil, metadata.json, Manifest.json) with a clear error when it cannot.
std::string readTextFile(const std::filesystem::path& path);

}  // namespace coreml::bundle

#pragma once
// Loading one model of a family's folder by its base name, from the compiled bundle
// "<name>.mlmodelc" when the folder has one, else from the package "<name>.mlpackage".
//
// A package is compiled on every load into a private temporary folder that is removed once the model
// is loaded (the loaded model keeps its weights mapped); nothing is written into the family's folder,
// which may be read-only or shared.

#include <filesystem>
#include <memory>
#include <string_view>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"

namespace sonaric {

// A package compiled into a private temporary folder that goes away with this value; load the bundle
// before then (the loaded model keeps its weights mapped). A package that already is a compiled
// bundle is used in place and nothing is removed. Compiler errors are thrown unchanged.
class CompiledPackage {
public:
    explicit CompiledPackage(const std::filesystem::path& package);
    ~CompiledPackage();
    CompiledPackage(const CompiledPackage&) = delete;
    CompiledPackage& operator=(const CompiledPackage&) = delete;

    const std::filesystem::path& bundle() const noexcept { return bundle_; }

private:
    std::filesystem::path bundle_;
    std::filesystem::path temporaryFolder_;  // empty when the package was used in place
};

// Null when the folder holds neither form; compiler and loader errors are thrown unchanged.
std::shared_ptr<coreml::MLModel> loadCompiledOrPackagedModel(const std::filesystem::path& folder,
                                                             std::string_view baseName,
                                                             const coreml::MLModelConfiguration& configuration);

// A configuration with these compute units and the platform's defaults for everything else.
coreml::MLModelConfiguration computeUnitsConfiguration(coreml::MLComputeUnits units);

}  // namespace sonaric

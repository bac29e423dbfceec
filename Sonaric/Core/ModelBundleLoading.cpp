/*
 * Loads a family's model by base name. The compiled bundle is used when it exists; otherwise the
 * package is compiled through CompiledPackage, whose destructor deletes the temporary compile
 * folder once loading is done.
 */
#include "Sonaric/Core/ModelBundleLoading.hpp"

#include <string>
#include <system_error>

namespace sonaric {

namespace fs = std::filesystem;

CompiledPackage::CompiledPackage(const fs::path& package) : bundle_(coreml::MLModel::compileModel(package)) {
    // Unless the "package" already was a compiled bundle, the compiler made a fresh temporary folder
    // for this bundle alone.
    if (bundle_ != package) temporaryFolder_ = bundle_.parent_path();
}

CompiledPackage::~CompiledPackage() {
    if (temporaryFolder_.empty()) return;
    // Removal errors are ignored, so the destructor never throws.
    std::error_code ignored;
    fs::remove_all(temporaryFolder_, ignored);
}

std::shared_ptr<coreml::MLModel> loadCompiledOrPackagedModel(const fs::path& folder, std::string_view baseName,
                                                             const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const fs::path compiled = folder / (std::string(baseName) + ".mlmodelc");
    // With the error_code overload, a failed existence check counts as absent, so the function
    // goes on to the package or returns null.
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (std::string(baseName) + ".mlpackage");
    if (!fs::exists(package, error)) return nullptr;
    // packaged lives until the function returns, after the load, so its folder is removed only
    // once the model has been loaded.
    const CompiledPackage packaged(package);
    return coreml::MLModel::load(packaged.bundle(), configuration);
}

// Unlike defaultConfiguration, this one leaves low-precision GPU accumulation at the platform
// default.
coreml::MLModelConfiguration computeUnitsConfiguration(coreml::MLComputeUnits units) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

}  // namespace sonaric

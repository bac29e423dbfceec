#include "Sonaric/Core/ModelBundleLoading.hpp"

#include <string>
#include <system_error>

namespace sonaric {

namespace fs = std::filesystem;

std::shared_ptr<coreml::MLModel> loadCompiledOrPackagedModel(const fs::path& folder, std::string_view baseName,
                                                             const coreml::MLModelConfiguration& configuration) {
    std::error_code error;
    const fs::path compiled = folder / (std::string(baseName) + ".mlmodelc");
    if (fs::exists(compiled, error)) return coreml::MLModel::load(compiled, configuration);
    const fs::path package = folder / (std::string(baseName) + ".mlpackage");
    if (!fs::exists(package, error)) return nullptr;
    const fs::path bundle = coreml::MLModel::compileModel(package);
    // A "package" that already is a compiled bundle comes back as itself and is loaded in place.
    if (bundle == package) return coreml::MLModel::load(bundle, configuration);
    // Otherwise the compiler made a fresh temporary folder for this bundle alone.
    struct RemoveAfterLoad {
        fs::path folder;
        ~RemoveAfterLoad() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{bundle.parent_path()};
    return coreml::MLModel::load(bundle, configuration);
}

coreml::MLModelConfiguration computeUnitsConfiguration(coreml::MLComputeUnits units) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

}  // namespace sonaric

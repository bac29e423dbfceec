// MLModel's entries that read or compile bundle files, defined beside the loader and the package
// compiler they call: the model's other members sit below the executor and the bundle formats.
#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/Bundle/BundleLoader.hpp"
#include "Platform/CoreML/Bundle/PackageCompiler.hpp"

namespace coreml {

std::shared_ptr<MLModel> MLModel::load(const std::filesystem::path& url, const MLModelConfiguration& configuration) {
    auto loaded = bundle::loadBundle(url, configuration);
    return std::make_shared<MLModel>(std::move(loaded.description), configuration, std::move(loaded.backend), url);
}

std::vector<std::string> MLModel::missingBundleFiles(const std::filesystem::path& url) {
    return bundle::missingFiles(url);
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& url) {
    return bundle::compileModel(url, std::nullopt);
}

std::filesystem::path MLModel::compileModel(const std::filesystem::path& url,
                                            const std::filesystem::path& destination) {
    return bundle::compileModel(url, destination);
}

}  // namespace coreml

/*
 * Out-of-line pieces of the header's load template: the existence check, the load through the
 * model layer, and the description carried by a corrupted-model error.
 */
#include "Sonaric/TTS/Runtime/CompiledModelLoading.hpp"

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"

namespace sonaric::CompiledModelLoading {

bool bundleExists(const std::filesystem::path& folder, std::string_view relativePath) {
    // Joining with operator/ means an absolute relativePath replaces the folder.
    return platform::FileManager::itemExists(folder / std::filesystem::path(relativePath));
}

std::shared_ptr<coreml::MLModel> loadBundle(const std::filesystem::path& folder, std::string_view relativePath,
                                            const coreml::MLModelConfiguration& configuration) {
    return coreml::MLModel::load(folder / std::filesystem::path(relativePath), configuration);
}

std::string failureText(const std::exception_ptr& error) {
    return platform::localizedDescription(error);
}

}  // namespace sonaric::CompiledModelLoading

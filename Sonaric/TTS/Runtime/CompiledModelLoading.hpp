#pragma once
// The model-loading step of the synthesis families' stores: a compiled bundle at a path relative to
// the repository folder, loaded as it is (never compiled here), the family's "file not found" error
// when nothing is there and its "corrupted model" error when the bundle does not load. The relative
// path names the model in both errors and in the "Loaded <path>" info line.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric::CompiledModelLoading {

// Whether anything (a bundle folder or a file) exists at folder / relativePath.
bool bundleExists(const std::filesystem::path& folder, std::string_view relativePath);

// Loads folder / relativePath with `configuration`; errors pass through unchanged.
std::shared_ptr<coreml::MLModel> loadBundle(const std::filesystem::path& folder, std::string_view relativePath,
                                            const coreml::MLModelConfiguration& configuration);

// The error text a family's "corrupted model" case carries: the load error's description.
std::string failureText(const std::exception_ptr& error);

// `notFound(relativePath)` and `corrupted(relativePath, failureText)` build the family's errors; a
// cancellation passes through as it is.
template <typename NotFound, typename Corrupted>
std::shared_ptr<coreml::MLModel> load(const std::filesystem::path& folder, std::string_view relativePath,
                                      const coreml::MLModelConfiguration& configuration, const AppLogger& logger,
                                      NotFound&& notFound, Corrupted&& corrupted) {
    if (!bundleExists(folder, relativePath)) throw notFound(std::string(relativePath));
    std::shared_ptr<coreml::MLModel> model;
    try {
        model = loadBundle(folder, relativePath, configuration);
    } catch (...) {
        const auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw corrupted(std::string(relativePath), failureText(error));
    }
    logger.info("Loaded " + std::string(relativePath));
    return model;
}

}  // namespace sonaric::CompiledModelLoading

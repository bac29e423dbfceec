/*
 * Resolves the local folder for a Prosel variant's models. If any required bundle is absent there,
 * it downloads the variant's repository from the model hub and returns the same folder.
 */
#include "Sonaric/TTS/Prosel/ProselResourceDownloader.hpp"

#include <exception>
#include <string>

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric::ProselResourceDownloader {

const AppLogger& logger() {
    // A function-local static is built once, on the first call, and C++ makes that initialization
    // thread-safe.
    static const AppLogger shared("ProselResourceDownloader");
    return shared;
}

std::filesystem::path ensureModels(ProselVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler) {
    // An explicit directory takes precedence. Otherwise the default TTS root is used, and any
    // error it raises propagates.
    const auto root = directory ? *directory : defaultTtsModelsDirectory();
    const auto folder = root / folderName(repo(variant));
    const std::string raw(rawValue(variant));
    // An empty list of missing files means every required bundle already exists, so the network is
    // never contacted.
    if (ModelHub::missingFiles(ModelNames::Prosel::requiredModels(), folder).empty()) {
        logger().info("Prosel " + raw + " models found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading Prosel " + raw + " CoreML models from HuggingFace\u2026");
    // The whole repository folder goes to the root: the hub places it in <root>/<folderName>.
    SynthesisRuntime::rethrowingWrapped(
        [&] {
            // rethrowingWrapped turns a download failure into downloadFailed carrying the error's
            // text. After a successful download the bundles are not checked again.
            ModelHub::download(repo(variant), root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
        },
        [](const std::exception_ptr& error) { return ProselError::downloadFailed(platform::describing(error)); });
    return folder;
}

}  // namespace sonaric::ProselResourceDownloader

/*
 * Resolves the LuxTTS repository folder under the models root, and downloads the repository when
 * any of the variant's required files is absent. The logger is a function-local static, created on
 * first use and shared by every call.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsResourceDownloader.hpp"

#include <exception>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"

namespace sonaric::LuxTtsResourceDownloader {

const AppLogger& logger() {
    static const AppLogger shared("LuxTtsResourceDownloader");
    return shared;
}

std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler) {
    const std::filesystem::path root = directory ? *directory : defaultTtsModelsDirectory();
    const std::filesystem::path folder = root / folderName(Repo::luxtts);
    // An empty missing list means every required file exists, so the cached folder is returned
    // with no network access.
    if (ModelHub::missingFiles(ModelNames::LuxTts::requiredFiles(variant), folder).empty()) {
        logger().info("LuxTTS assets found in cache at " + folder.string());
        return folder;
    }
    logger().info("Downloading LuxTTS CoreML assets (" + variant + "/) from HuggingFace\u2026");
    try {
        // The hub is given the root and the variant, not the folder; the path returned afterwards
        // is the folder computed above.
        ModelHub::download(Repo::luxtts, root, variant, {}, DownloadConfig::defaultConfig(), progressHandler);
    } catch (...) {
        const auto error = std::current_exception();
        // A cancellation is rethrown unchanged so callers can tell it apart from a failure. Any
        // other error, of whatever type, becomes downloadFailed with its description.
        if (platform::isCancellation(error)) throw;
        throw LuxTtsError::downloadFailed(platform::describing(error));
    }
    return folder;
}

}  // namespace sonaric::LuxTtsResourceDownloader

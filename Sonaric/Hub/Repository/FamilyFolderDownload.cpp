/*
 * Makes sure a repository's folder under the default models root holds the required files. It
 * downloads the whole repository when files are missing or incomplete, or always when `force` is
 * set, after wiping the folder. It returns the folder path whenever it does not throw.
 */
#include "Sonaric/Hub/Repository/FamilyFolderDownload.hpp"

#include <system_error>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"

namespace sonaric::ModelHub {

std::filesystem::path downloadFamilyFolder(Repo repo, const ModelNames::FileNameSet& requiredFiles,
                                           std::optional<std::string_view> variant, bool force,
                                           const DownloadProgressHandler& progressHandler, const AppLogger& logger,
                                           std::string_view family) {
    const std::filesystem::path root = defaultModelsRootDirectory();
    const std::filesystem::path folder = root / std::string(folderName(repo));
    const std::string name(family);
    if (force) {
        std::error_code ignored;
        // The error is ignored, so a folder that is already absent is no obstacle and the download
        // below runs either way.
        std::filesystem::remove_all(folder, ignored);
    } else if (missingOrIncompleteFiles(requiredFiles, folder).empty()) {
        logger.info(name + " models already present at: " + folder.string());
        return folder;
    }
    logger.info("Downloading " + name + " models from HuggingFace...");
    // The download is given the root; the path returned is the root joined with the repository's
    // folder name.
    download(repo, root, variant, {}, DownloadConfig::defaultConfig(), progressHandler);
    logger.info("Successfully downloaded " + name + " models");
    return folder;
}

}  // namespace sonaric::ModelHub

/*
 * Carries out the shared Chatterbox download-and-load procedure. downloadAndLoad chooses between
 * the cache and a hub download by checking that every model and auxiliary file exists, loads the
 * four models through a local helper, and then runs the caller's auxiliary loader. When that
 * loader throws, the error is rethrown in offline mode or on cancellation. Otherwise the auxiliary
 * files are deleted, fetched again through fetchMissingAuxiliaryFiles and loaded a second time,
 * with no further retry.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxModelSet.hpp"

#include <exception>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"
#include "Sonaric/TTS/Runtime/HubAssetFetch.hpp"

namespace sonaric::ChatterboxModelSet {

namespace fs = std::filesystem;

namespace {

// Every model of a set loads with CPU and GPU compute units, and the description has no field that
// can change this.
std::shared_ptr<coreml::MLModel> loadModel(const fs::path& bundle) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    return coreml::MLModel::load(bundle, configuration);
}

}  // namespace

// Existence alone decides here, so a present but damaged file is skipped; that is why the repair
// path deletes the files before calling this. The parent directory is created first so that a
// nested relative path has somewhere to land.
void fetchMissingAuxiliaryFiles(const Description& description, const fs::path& repoDir) {
    for (const auto& file : description.auxFiles) {
        const fs::path destination = repoDir / file;
        if (platform::FileManager::itemExists(destination)) continue;
        platform::FileManager::createDirectory(destination.parent_path());
        HubAssetFetch::fetch(description.fetchDescriptionPrefix + file,
                             HubAssetFetch::fileURL(description.repoID, file), destination, *description.logger);
    }
}

Models downloadAndLoad(const Description& description, const std::optional<fs::path>& directory,
                       const DownloadProgressHandler& progressHandler, const AuxiliaryLoader& loadAuxiliary) {
    const AppLogger& logger = *description.logger;
    // An absent directory falls back to the default synthesis models root, and the repository
    // folder always sits one level below whichever root is used.
    const fs::path root = directory ? *directory : defaultTtsModelsDirectory();
    Models models;
    models.repoDir = root / description.folderName;

    // Model and auxiliary names form one set, so a single missing file of either kind takes the
    // download path.
    ModelNames::FileNameSet required(description.modelFiles.begin(), description.modelFiles.end());
    required.insert(description.auxFiles.begin(), description.auxFiles.end());
    if (ModelHub::missingFiles(required, models.repoDir).empty()) {
        logger.info(description.foundInCachePrefix + models.repoDir.string());
    } else {
        logger.info(description.downloadingMessage);
        // After the hub download, any auxiliary file that is still absent is fetched directly, one
        // file at a time.
        ModelHub::download(description.repo, root, description.variant, {}, DownloadConfig::defaultConfig(),
                           progressHandler);
        fetchMissingAuxiliaryFiles(description, models.repoDir);
    }

    // at() throws std::out_of_range when modelFiles has fewer than four entries, and the index
    // fixes which bundle becomes prefill, decode, flow and vocoder. A load error here passes
    // through before any auxiliary file is read.
    models.prefill = loadModel(models.repoDir / description.modelFiles.at(0));
    models.decode = loadModel(models.repoDir / description.modelFiles.at(1));
    models.flow = loadModel(models.repoDir / description.modelFiles.at(2));
    models.vocoder = loadModel(models.repoDir / description.modelFiles.at(3));

    try {
        loadAuxiliary(models.repoDir);
        return models;
    } catch (...) {
        // Captured so that both describing functions can name the error whatever its type.
        const std::exception_ptr error = std::current_exception();
        if (ModelHub::offlineMode()) {
            logger.warning("Offline mode: aux assets failed to load and re-fetch blocked. " +
                           platform::localizedDescription(error));
            // Offline mode forbids the re-fetch, so the loader's own error goes to the caller.
            throw;
        }
        // A cancellation is passed on unchanged rather than started as a repair.
        if (RetryPolicy::isCancellation(error)) throw;
        logger.warning("Aux assets failed to load (" + platform::describing(error) + "); re-fetching");
    }
    // Outside the handler, so that a failure of the repair replaces the first error.
    for (const auto& file : description.auxFiles) {
        // Removal errors are ignored: a file that cannot be removed stays in place and is then
        // skipped by the fetch's existence check.
        std::error_code ignored;
        fs::remove(models.repoDir / file, ignored);
    }
    fetchMissingAuxiliaryFiles(description, models.repoDir);
    // This second load has no handler, so its error, or an error from the fetch above, reaches the
    // caller.
    loadAuxiliary(models.repoDir);
    return models;
}

}  // namespace sonaric::ChatterboxModelSet

/*
 * Loads the two diarizer models. download, downloadIfNeeded and the directory form of load all run
 * hubLoad. hubLoad resolves the folder and configuration and loads the named set through the model
 * hub. For a failure that is not offline, cancellation or transient, it deletes the cache and
 * retries once, then picks both models out by file name. The local-file load skips the hub and
 * loads the two given paths directly. In both paths, compilationDuration is the wall time of the
 * whole load.
 */
#include "Sonaric/Diarization/Online/DiarizerModels.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Diarization/Online/DiarizerError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The directory without its last component; a trailing separator does not count as a component.
fs::path parentOf(const fs::path& directory) {
    // Example: /models/diarizer/ first loses its empty last element to become /models/diarizer,
    // and then becomes /models; without the loop the result would be /models/diarizer.
    fs::path trimmed = directory;
    while (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
    return trimmed.parent_path();
}

std::shared_ptr<coreml::MLModel> takeModel(const ModelHub::LoadedModels& models, std::string_view name) {
    const auto found = models.find(std::string(name));
    // A name missing from the set, or mapped to no model, reports modelDownloadFailed.
    if (found == models.end() || found->second == nullptr) throw DiarizerError::modelDownloadFailed();
    return found->second;
}

DiarizerModels hubLoad(const std::optional<fs::path>& directory,
                       const std::optional<coreml::MLModelConfiguration>& configuration,
                       const DownloadProgressHandler& progressHandler) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = Clock::now();
    // Only the folder's parent is passed to the hub, and the cache deletion below uses that parent
    // joined with the repo's folder name.
    const fs::path folder = directory ? *directory : DiarizerModels::defaultModelsDirectory();
    const coreml::MLModelConfiguration resolved =
        configuration ? *configuration : DiarizerModels::defaultConfiguration();
    const auto& required = DiarizerModels::requiredModelNames();
    const std::vector<std::string> names(required.begin(), required.end());
    const fs::path parent = parentOf(folder);
    // Of the resolved configuration, only its compute units are passed to the hub.
    const coreml::MLComputeUnits units = resolved.computeUnits;
    SystemInfo::logOnce(logger);

    // The same call serves both the first try and the single retry.
    const auto attempt = [&] {
        return ModelHub::loadModelsBody(Repo::diarizer, names, parent, units, std::nullopt,
                                        DownloadConfig::defaultConfig(), progressHandler);
    };
    ModelHub::LoadedModels loaded;
    try {
        loaded = attempt();
    } catch (...) {
        // The first failure is checked in order for offline mode, cancellation and a transient
        // network error; each of these rethrows it and keeps the cache.
        const std::exception_ptr first = std::current_exception();
        const std::string description = platform::localizedDescription(first);
        if (ModelHub::offlineMode()) {
            logger.warning("Offline mode: load failed and re-download blocked. " + description);
            throw;
        }
        if (RetryPolicy::isCancellation(first)) {
            logger.info("Load cancelled; preserving model cache. " + description);
            throw;
        }
        if (RetryPolicy::isRetryable(first)) {
            logger.warning("Load failed with transient network error; preserving model cache for resume. " +
                           description);
            throw;
        }
        // Any other error is treated as a damaged cache: the cache is deleted and the load
        // repeated once.
        logger.warning("First load failed: " + description);
        logger.info("Deleting cache and re-downloading…");
        ModelHub::deleteCorruptedCache(parent / std::string(folderName(Repo::diarizer)));
        try {
            loaded = attempt();
        } catch (...) {
            // A second failure is logged with a size diagnosis and rethrown, and the first error
            // does not reach the caller.
            ModelHub::logLoadFailureSizeDiagnosis(Repo::diarizer, parent, required);
            throw;
        }
    }
    DiarizerModels models;
    // Both models must be present, and the segmentation model is checked first.
    models.segmentationModel = takeModel(loaded, ModelNames::Diarizer::segmentationFile);
    models.embeddingModel = takeModel(loaded, ModelNames::Diarizer::embeddingFile);
    // Measured from before the first attempt, so it covers any download, the retry and the
    // loading.
    models.compilationDuration = platform::secondsSince(start);
    return models;
}

}  // namespace

const ModelNames::FileNameSet& DiarizerModels::requiredModelNames() {
    return ModelNames::Diarizer::requiredModels();
}

coreml::MLModelConfiguration DiarizerModels::defaultConfiguration() {
    coreml::MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // Any value of CI, even an empty one, selects CPU and Neural Engine; otherwise all compute
    // units are allowed.
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? coreml::MLComputeUnits::cpuAndNeuralEngine : coreml::MLComputeUnits::all;
    return configuration;
}

fs::path DiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directory,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const DownloadProgressHandler& progressHandler) {
    // download, downloadIfNeeded and the directory form of load behave the same.
    return hubLoad(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& directory,
                                                const std::optional<coreml::MLModelConfiguration>& configuration,
                                                const DownloadProgressHandler& progressHandler) {
    return hubLoad(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& directory,
                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                    const DownloadProgressHandler& progressHandler) {
    return hubLoad(directory, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<coreml::MLModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const coreml::MLModelConfiguration resolved = configuration ? *configuration : defaultConfiguration();
    const auto start = Clock::now();
    DiarizerModels models;
    // No hub, retry or cache handling here: a failure of either load propagates, and the
    // segmentation model loads first.
    models.segmentationModel = coreml::MLModel::load(localSegmentationModel, resolved);
    models.embeddingModel = coreml::MLModel::load(localEmbeddingModel, resolved);
    models.compilationDuration = platform::secondsSince(start);
    return models;
}

}  // namespace sonaric

/*
 * Loads a repository's Core ML bundles, downloading first when the cache lacks a required or
 * requested name, and retries once after a failure. loadModels checks the requested names and runs
 * loadModelsBody. It passes a first failure to detail::recoverFromFirstFailure with the repository
 * folder, runs the body again, and hands a second failure to detail::rethrowSecondFailure. The
 * body plans the load with detail::planLoad, then chooses between using the cache, an offline
 * error and a download. It then validates and loads each requested bundle in order, reporting
 * progress from 0.5 to 1. fetchMissingBundleFiles downloads only when every name is present but
 * bundles lack files the model reads.
 */
#include "Sonaric/Hub/Repository/ModelSetLoading.hpp"

#include <chrono>
#include <cstdio>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"

namespace sonaric::ModelHub {

namespace {

// The repository's required names for the variant are joined with the requested ones, and the set
// drops duplicates.
ModelNames::FileNameSet allNames(Repo repo, const std::vector<std::string>& modelNames,
                                 std::optional<std::string_view> variant) {
    ModelNames::FileNameSet names = ModelNames::requiredModelNames(repo, variant);
    names.insert(modelNames.begin(), modelNames.end());
    return names;
}

void report(const DownloadProgressHandler& handler, double fraction, DownloadPhase phase) {
    // The phase, taken by value, is moved into the progress record. A null handler gets nothing.
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

}  // namespace

std::vector<std::string> missingForLoad(Repo repo, const std::vector<std::string>& modelNames,
                                        const std::filesystem::path& directory,
                                        std::optional<std::string_view> variant) {
    const ModelNames::FileNameSet all = allNames(repo, modelNames, variant);
    // All names, required ones included, are validated before any plan or path is made from them.
    detail::validateNames(all);
    return detail::missingUnderMarker(detail::planLoad(repo, directory, all, variant), all, true);
}

LoadedModels loadModelsBody(Repo repo, const std::vector<std::string>& modelNames,
                            const std::filesystem::path& directory, coreml::MLComputeUnits computeUnits,
                            std::optional<std::string_view> variant, const DownloadConfig& config,
                            const DownloadProgressHandler& progressHandler) {
    detail::logHostLine();
    const ModelNames::FileNameSet requested(modelNames.begin(), modelNames.end());
    detail::validateNames(requested);
    platform::FileManager::createDirectory(directory);

    const ModelNames::FileNameSet all = allNames(repo, modelNames, variant);
    detail::LoadPlan plan = detail::planLoad(repo, directory, all, variant);
    const std::string folderName(sonaric::folderName(repo));

    // missingForLoad validates and plans again on its own, so it also gives the same answer when
    // called alone.
    const auto missing = missingForLoad(repo, modelNames, directory, variant);
    if (missing.empty()) {
        hubLogger().info("Found " + folderName + " locally, no download needed");
        // Loading fills the second half of the progress range, so a cache hit jumps straight to
        // 0.5 with an empty download.
        report(progressHandler, 0.5, DownloadPhase::downloading(0, 0));
    } else if (offlineMode()) {
        hubLogger().error("Offline mode: required models missing at " + plan.folder.string() + ": " +
                          renderNameList(missing));
        // Offline, missing names are fatal and nothing is fetched. The error lists them.
        throw DownloadError::modelMissing(folderName, missing);
    } else {
        hubLogger().info("Models not found in cache at " + plan.folder.string());
        download(repo, directory, variant, plan.extras, config, progressHandler);
    }

    const coreml::MLModelConfiguration configuration = MLModelConfigurationUtils::defaultConfiguration(computeUnits);
    LoadedModels models;
    // Only the requested names are loaded, in the caller's order; required names that were not
    // requested are only downloaded.
    const std::size_t count = modelNames.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = modelNames[i];
        const std::filesystem::path bundle = ModelPath::join(plan.folder, name);
        // Checking first turns an absent bundle, a non-directory or a missing "coremldata.bin"
        // into a Cocoa error before Core ML is asked to load it.
        validateModelBundle(bundle, name);
        // Example: with 4 names, the third (i = 2) reports 0.5 + 0.5 * 2 / 4 = 0.75. With no
        // names, the loop never divides.
        report(progressHandler, 0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(count),
               DownloadPhase::compiling(name));
        const auto started = std::chrono::steady_clock::now();
        auto model = coreml::MLModel::load(bundle, configuration);
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        models[name] = std::move(model);
        char elapsed[64];
        std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
        hubLogger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
    }
    // A final report marks completion at 1.0 with an empty name.
    report(progressHandler, 1.0, DownloadPhase::compiling(""));
    return models;
}

bool fetchMissingBundleFiles(Repo repo, const std::filesystem::path& directory, std::optional<std::string_view> variant,
                             const ModelNames::FileNameSet& additionalModelNames, const DownloadConfig& config,
                             const DownloadProgressHandler& progressHandler) {
    ModelNames::FileNameSet all = ModelNames::requiredModelNames(repo, variant);
    all.insert(additionalModelNames.begin(), additionalModelNames.end());
    detail::validateNames(all);
    const detail::LoadPlan plan = detail::planLoad(repo, directory, all, variant);
    // Any missing name leaves the full download to the loading path, so this path does nothing and
    // returns false.
    if (!detail::missingUnderMarker(plan, all, true).empty()) return false;
    const auto lacking = missingInstalledFiles(all, plan.folder);
    // It returns true only after a download has run and returned; complete bundles or offline mode
    // give false.
    if (lacking.empty() || offlineMode()) return false;
    hubLogger().info("Bundles missing files at " + plan.folder.string() + ": " + renderNameList(lacking) +
                     "; fetching what is not on disk");
    download(repo, directory, variant, plan.extras, config, progressHandler);
    return true;
}

LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
                        coreml::MLComputeUnits computeUnits, std::optional<std::string_view> variant,
                        const DownloadConfig& config, const DownloadProgressHandler& progressHandler) {
    detail::logHostLine();
    // An unsafe name is the caller's mistake, not a damaged cache: refuse it before any attempt.
    detail::validateNames(ModelNames::FileNameSet(modelNames.begin(), modelNames.end()));
    try {
        return loadModelsBody(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
        // Every exception, platform or not, gets the recovery step. If that step returns, the body
        // runs a second time.
        detail::recoverFromFirstFailure(std::current_exception(),
                                        ModelPath::join(directory, sonaric::folderName(repo)));
    }
    try {
        return loadModelsBody(repo, modelNames, directory, computeUnits, variant, config, progressHandler);
    } catch (...) {
        // The full name set, required names included, goes with the second failure.
        detail::rethrowSecondFailure(std::current_exception(), repo, directory, allNames(repo, modelNames, variant));
    }
}

}  // namespace sonaric::ModelHub

/*
 * Implements the steps loadWithRecovery strings together. planLoad fixes the folder, the resolved
 * revision and the extra names. ensureRequiredFiles checks the cache under the revision marker,
 * then downloads or fails offline. recoverFromFirstFailure decides whether a failed load may wipe
 * the folder. rethrowSecondFailure runs the size diagnosis before rethrowing. The diagnosis lists
 * the hub's files for the required names and compares them with local copies; its own failures are
 * swallowed, so it never replaces the load error being reported.
 */
#include "Sonaric/Hub/Repository/LoadWithRecovery.hpp"

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Core/SystemInfo.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Repository/HFTreeLister.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace sonaric::ModelHub {

std::string renderNameList(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += "\"" + names[i] + "\"";
    }
    return text + "]";
}

void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const ModelNames::FileNameSet& names) noexcept {
    try {
        // No listing is attempted offline, so the diagnosis is skipped silently instead of logging
        // an offline error.
        if (offlineMode()) return;
        const std::string folderName(sonaric::folderName(repo));
        const std::filesystem::path folder = ModelPath::join(directory, folderName);
        const std::string remoteID(remotePath(repo));
        const std::string revision = ModelRegistry::resolveRevision(remoteID, sonaric::revision(repo));
        const auto sub = subPath(repo);
        std::vector<std::string> wanted;
        // Required names are relative to the sub-path while the listing uses full repository
        // paths: sub "int8" and name "model.bin" become "int8/model.bin".
        for (const auto& name : names) wanted.push_back(sub ? std::string(*sub) + "/" + name : name);
        std::vector<RemoteFile> listing;
        try {
            listing = HFTreeLister::listTree(
                remoteID, revision, sub ? std::string(*sub) : std::string(),
                [&](const std::string& path, bool isDirectory) {
                    return matchesRequiredPath(path, isDirectory, wanted);
                },
                session());
        } catch (...) {
            // Any listing failure ends the diagnosis with this warning, so neither verdict is
            // logged from partial data.
            hubLogger().warning("Load-failure size diagnosis unavailable: " +
                                platform::localizedDescription(std::current_exception()));
            return;
        }
        auto truncated = truncatedFiles(listing, folder, sub);
        if (!truncated.empty()) {
            std::string joined;
            // Names are joined with ", " and no brackets or quotes, unlike renderNameList.
            for (std::size_t i = 0; i < truncated.size(); ++i) joined += (i ? ", " : "") + truncated[i];
            hubLogger().error("Load still failing and " + std::to_string(truncated.size()) + " " + folderName +
                              " file(s) are smaller than their published HuggingFace size — the cache is truncated; "
                              "clear it (ModelHub.clearCache) and re-download: " +
                              joined);
        } else {
            // The count shown is the number of listed files, not of required names.
            hubLogger().error("Load still failing but all " + std::to_string(listing.size()) + " required " +
                              folderName +
                              " files match their published HuggingFace sizes — the download is intact and "
                              "re-downloading cannot fix this. The model likely cannot run on this hardware/OS; try "
                              "a different precision or variant.");
        }
    } catch (...) {
        // A diagnosis never adds a failure of its own.
    }
}

namespace detail {

void logHostLine() {
    SystemInfo::logOnce(hubLogger());
}

void validateNames(const ModelNames::FileNameSet& names) {
    for (const auto& name : names) ModelPath::validate(name);
}

LoadPlan planLoad(Repo repo, const std::filesystem::path& directory, const ModelNames::FileNameSet& requiredFiles,
                  std::optional<std::string_view> variant) {
    LoadPlan plan;
    // Folder and revision are computed once, so both ensureRequiredFiles calls and the recovery
    // step use the same values.
    plan.folder = ModelPath::join(directory, folderName(repo));
    plan.revision = ModelRegistry::resolveRevision(remotePath(repo), sonaric::revision(repo));
    const auto catalogue = ModelNames::requiredModelNames(repo, variant);
    // extras are the caller's names outside the catalogue's set for this variant; they are passed
    // on to download.
    for (const auto& name : requiredFiles)
        if (!catalogue.contains(name)) plan.extras.insert(name);
    return plan;
}

std::vector<std::string> missingUnderMarker(const LoadPlan& plan, const ModelNames::FileNameSet& names,
                                            bool plainExistence) {
    // A marker that rules out this revision makes every name count as missing, so a download
    // follows rather than reuse of files of another revision.
    if (!revisionMarkerAllows(revisionMarkerState(plan.folder, plan.revision), plan.revision)) return std::vector<std::string>(names.begin(), names.end());
    return plainExistence ? missingFiles(names, plan.folder) : missingOrIncompleteFiles(names, plan.folder);
}

void ensureRequiredFiles(Repo repo, const std::filesystem::path& directory,
                         const ModelNames::FileNameSet& requiredFiles, std::optional<std::string_view> variant,
                         const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                         const LoadPlan& plan) {
    const std::string folderName(sonaric::folderName(repo));
    // The full test (false) is used so a partly written file counts as missing, not only an absent
    // one.
    const auto missing = missingUnderMarker(plan, requiredFiles, false);
    if (missing.empty()) {
        hubLogger().info("Found " + folderName + " locally, no download needed");
        return;
    }
    if (offlineMode()) {
        hubLogger().error("Offline mode: required models missing or incomplete at " + plan.folder.string() + ": " +
                          renderNameList(missing));
        // The error carries the folder name and the same missing names logged just above.
        throw DownloadError::modelMissing(folderName, missing);
    }
    hubLogger().info("Models missing or incomplete in cache at " + plan.folder.string() + ": " +
                     renderNameList(missing));
    // The missing list is only logged; download receives the repository, variant and extras, not
    // these names.
    download(repo, directory, variant, plan.extras, config, progressHandler);
}

void recoverFromFirstFailure(const std::exception_ptr& error, const std::filesystem::path& folder) {
    const std::string description = platform::localizedDescription(error);
    // Offline is checked first, so even a cancellation or network error while offline gets the
    // offline warning. In each kept case the original exception is rethrown unchanged.
    if (offlineMode()) {
        hubLogger().warning("Offline mode: load failed and re-download blocked. " + description);
        std::rethrow_exception(error);
    }
    if (RetryPolicy::isCancellation(error)) {
        hubLogger().info("Load cancelled; preserving model cache. " + description);
        std::rethrow_exception(error);
    }
    if (RetryPolicy::isRetryable(error)) {
        hubLogger().warning("Load failed with transient network error; preserving model cache for resume. " +
                            description);
        std::rethrow_exception(error);
    }
    hubLogger().warning("First load failed: " + description);
    hubLogger().info("Deleting cache and re-downloading…");
    // Returning normally tells loadWithRecovery to check the cache again, download and run the
    // load a second time.
    deleteCorruptedCache(folder);
}

void rethrowSecondFailure(const std::exception_ptr& error, Repo repo, const std::filesystem::path& directory,
                          const ModelNames::FileNameSet& names) {
    // A cancellation skips the diagnosis, which would otherwise start a network listing after the
    // load was cancelled.
    if (!RetryPolicy::isCancellation(error)) logLoadFailureSizeDiagnosis(repo, directory, names);
    std::rethrow_exception(error);
}

}  // namespace detail

}  // namespace sonaric::ModelHub

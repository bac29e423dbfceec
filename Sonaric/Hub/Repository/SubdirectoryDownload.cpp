/*
 * Lists one folder of a repository at a resolved revision, locks the target folders, reconciles
 * what is already on disk against the listing, then keeps or fetches each listed file on a bounded
 * set of concurrent workers. downloadSubdirectory only forwards to the body with no session
 * configuration, and the body builds one listing session that both tree listings share. The file
 * list, the destinations and the set of listed paths are built before locking and are then only
 * read by the workers. A shared ConcurrentProgress is the one in-memory state the workers write.
 * The lock is taken before the revision marker is read and the cache is reconciled, so no other
 * installer changes the folder between those steps.
 */
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "Platform/Concurrency/TaskGroup.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Repository/ConcurrentProgress.hpp"
#include "Sonaric/Hub/Repository/DownloadLock.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Repository/HFTreeLister.hpp"
#include "Sonaric/Hub/Repository/ListingSession.hpp"
#include "Sonaric/Hub/Repository/LocalInventory.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"

namespace sonaric::ModelHub {

void downloadSubdirectory(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
                          const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                          const SkipPredicate& shouldSkip) {
    downloadSubdirectoryBody(repo, subdirectory, to, config, progressHandler, shouldSkip, std::nullopt);
}

void downloadSubdirectoryBody(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              const SkipPredicate& shouldSkip,
                              const std::optional<platform::URLSessionConfiguration>& sessionConfiguration) {
    const std::string folderName(sonaric::folderName(repo));
    const std::string sub(subdirectory);
    // The offline check comes first, so nothing is listed, locked or created while offline.
    checkOnline("download", folderName + "/" + sub);

    detail::ListingSession listing(sessionConfiguration);
    const auto& session = listing.session();
    if (progressHandler) progressHandler(DownloadProgress{0.0, DownloadPhase::listing()});

    const std::string remoteID(remotePath(repo));
    // One resolved revision serves the listing, the marker check, the inventory and every fetch,
    // so they all describe the same snapshot.
    const std::string revision = ModelRegistry::resolveRevision(remoteID, sonaric::revision(repo));
    // An empty subdirectory is the repository root (a filtered fetch of a few top-level files).
    const std::filesystem::path installed = sub.empty() ? to : ModelPath::join(to, sub);
    // A path is kept unless shouldSkip is set and returns true for it; the directory flag is
    // ignored, so one predicate prunes files and folders alike.
    std::vector<RemoteFile> files = HFTreeLister::listTree(
        remoteID, revision, sub, [&](const std::string& path, bool) { return !(shouldSkip && shouldSkip(path)); },
        session);

    std::vector<std::filesystem::path> destinations;
    destinations.reserve(files.size());
    // Destinations share the files' indices, so each worker reaches its pair by index alone.
    // Joining them here means a path that ModelPath refuses fails before any lock is taken or
    // anything is written.
    for (const auto& file : files) destinations.push_back(ModelPath::join(to, file.path));
    std::unordered_set<std::string> remembered;
    // The set of listed paths; it seeds the duplicate check for the local inventory below.
    for (const auto& file : files) remembered.insert(file.path);

    // From here on the folder is this download's alone: another installer waits until it is done.
    // `to` stands for the whole repository, and the repository download of the same repository (or a
    // download of its root through this road) fills and may empty it: so `to` is locked first, then
    // every folder down to the installed one, the order every download takes its locks in.
    const DownloadLocks lock(to, installed);
    // Files of a folder that already holds this revision are checked against the listing (see the
    // repository download).
    const bool verifyExisting = revisionMarkerState(installed, revision) == RevisionMarkerState::matches;
    // Verification starts as the filtered listing and grows with files the local inventory names
    // that are not already listed, so reconciliation also sees files that earlier runs kept on
    // disk.
    std::vector<RemoteFile> verification = files;
    if (auto inventory = localInventory(installed, revision)) {
        auto local = HFTreeLister::listTree(
            remoteID, revision, sub,
            [&](const std::string& path, bool isDirectory) {
                return matchesLocalInventory(path, isDirectory, std::string_view(sub), inventory->bundles,
                                             inventory->files);
            },
            session);
        // Each path enters verification at most once. For example, with files {a} and a local
        // listing {a, b, b}, only b is added, and only once.
        std::unordered_set<std::string> seen = remembered;
        for (auto& file : local)
            if (seen.insert(file.path).second) verification.push_back(std::move(file));
    }
    warnOfMalformedIdentifiers(verification);
    // What an unmarked folder's reconciliation could not prove is replaced like a damaged file.
    const auto proved = reconcileCache(installed, revision, verification, std::string_view(sub));
    prepareRepoDirectory(installed, revision);

    const auto count = static_cast<std::int64_t>(files.size());
    hubLogger().info("Found " + std::to_string(count) + " files in " + sub);
    std::int64_t total = 0;
    // Negative sizes count as 0, so an unknown size never shrinks the byte total.
    for (const auto& file : files) total += std::max<std::int64_t>(file.size, 0);
    if (progressHandler)
        progressHandler(DownloadProgress{count == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, count)});

    auto progress = std::make_shared<ConcurrentProgress>(ProgressReporter{progressHandler, 1.0}, total, count);

    auto runFile = [&](std::size_t index) {
        const RemoteFile& file = files[index];
        const std::filesystem::path& destination = destinations[index];
        const auto key = static_cast<std::int64_t>(index);
        FileProgressCallback onProgress;
        // Only files of at least one byte get a byte callback, and only when someone listens;
        // other files report only through completeFile.
        if (file.size >= 1 && progressHandler)
            onProgress = [progress, key](std::int64_t written, std::int64_t) {
                progress->updateInFlight(key, written);
            };
        if (platform::FileManager::itemExists(destination)) {
            // A file on disk is kept when reconciliation proved it, or, without a proof, when the
            // folder lacks this revision's marker or the file agrees with the listing.
            const bool keep =
                proved ? proved->contains(destination) : !verifyExisting || agreesWithListing(file, destination);
            if (keep) {
                // A kept file is completed with its full listed size, so the fraction still
                // reaches 1.0.
                progress->completeFile(key, file.size);
                return;
            }
            detail::announceRepair(file);
        }
        platform::FileManager::createDirectory(destination.parent_path());
        // A zero-size file is created locally with no request; any other size, negative included,
        // is fetched.
        if (file.size == 0) {
            detail::placeEmptyFile(destination);
        } else {
            detail::fetchFileIntoPlace(file, destination, remoteID, revision, config, sessionConfiguration, onProgress);
        }
        std::int64_t finishedCount = progress->completeFile(key, file.size);
        // Logs on every tenth completion and on the last one, for example at 10, 20 and 23 of 23.
        // Kept files count toward finishedCount, but they return before this point, so only a
        // fetched file logs.
        if (finishedCount % 10 == 0 || finishedCount == count)
            hubLogger().info("Downloaded " + std::to_string(finishedCount) + "/" + std::to_string(count) + " " + sub +
                             " files");
    };

    if (count > 0) {
        std::vector<std::size_t> indices(files.size());
        std::iota(indices.begin(), indices.end(), std::size_t{0});
        // A maxConcurrentFiles of 0 or less still runs one file at a time.
        const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(1, config.maxConcurrentFiles));
        platform::forEachConcurrently(indices, limit, runFile);
    }

    hubLogger().info("Downloaded " + sub + " from " + folderName);
}

}  // namespace sonaric::ModelHub

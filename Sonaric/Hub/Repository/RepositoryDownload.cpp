#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <unordered_set>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Networking/URLSession.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Repository/DownloadLock.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Repository/HFTreeLister.hpp"
#include "Sonaric/Hub/Repository/ListingSession.hpp"
#include "Sonaric/Hub/Repository/LocalInventory.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"
#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"

namespace sonaric::ModelHub {

namespace {

bool isBundleLike(std::string_view path) {
    return path.ends_with(".mlmodelc") || path.ends_with(".mlpackage") ||
           path.find(".mlmodelc/") != std::string_view::npos || path.find(".mlpackage/") != std::string_view::npos;
}

bool beginsWithAny(std::string_view path, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return path.starts_with(p); });
}

// Some prefix continues `directory` + "/": the directory lies on the way to a required name.
bool leadsToAny(std::string_view directory, const std::vector<std::string>& prefixes) {
    std::string withSlash = std::string(directory) + "/";
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& p) { return p.starts_with(withSlash); });
}

bool isInside(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

std::int64_t countedSize(std::int64_t size) {
    return size < 0 ? 0 : size;
}

std::filesystem::path pathWithSuffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path result = path;
    result += std::string(suffix);
    return result;
}

void removeIfPresent(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// What the listing published about a file's content, for messages.
std::string publishedIdentifierName(const RemoteFile& file) {
    const auto published = publishedContentID(file);
    if (!published) return "size";
    return std::string(identifierName(published->kind));
}

// Something other than a regular file at a file's name is never written over, nor taken away: it is
// not a file this download made, and renaming over a link would not even touch what it leads to.
void refuseAnythingButARegularFile(const std::filesystem::path& destination) {
    const auto attributes = platform::FileManager::attributesOfItemIfExists(destination);
    if (attributes && attributes->type != std::filesystem::file_type::regular)
        throw platform::PlatformError::notRegularFile(destination.string());
}

}  // namespace

namespace detail {

std::string_view lastPathComponent(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string fileRequestURL(std::string_view remoteID, std::string_view revision, std::string_view path) {
    std::string url = ModelRegistry::effectiveBaseURL() + "/" + ModelRegistry::resolveRepoID(remoteID) + "/resolve/" +
                      std::string(revision) + "/" + platform::percentEncodePath(path);
    if (!platform::isURLReference(url)) throw ModelRegistry::Error::invalidURL(url);
    return url;
}

void fetchFileIntoPlace(const RemoteFile& file, const std::filesystem::path& destination, std::string_view remoteID,
                        std::string_view revision, const DownloadConfig& config,
                        const std::optional<platform::URLSessionConfiguration>& sessionConfiguration,
                        const FileProgressCallback& onProgress) {
    const platform::URLRequest request = hubRequest(fileRequestURL(remoteID, revision, file.path), config.timeout);
    const std::filesystem::path partial = pathWithSuffix(destination, ".partial");
    const std::filesystem::path validator = pathWithSuffix(destination, ".partial.etag");
    auto fetch = [&] {
        return RetryPolicy::withRetry(file.path, RetryPolicy::transferAttempts, RetryPolicy::transferBackoff,
                                      hubLogger(), [&](std::int64_t attempt) {
                                          return downloadFileAttempt(attempt, file.path, request, partial, validator,
                                                                     file.size, config, sessionConfiguration,
                                                                     onProgress);
                                      });
    };
    // Nothing is fetched for a name that no checked copy could take.
    refuseAnythingButARegularFile(destination);
    // The transport checks the size and the kind of body; the content is checked here, against what
    // the listing published, before the file takes its name. A resumed transfer keeps the bytes its
    // partial file held, and those may have been damaged when an earlier run was cut off: a
    // mismatch discards everything and fetches the file whole once more.
    std::filesystem::path finished = fetch();
    if (!agreesWithListing(file, finished)) {
        hubLogger().warning("Downloaded " + file.path + " does not match its published " +
                            publishedIdentifierName(file) + "; fetching it whole once more");
        removeIfPresent(partial);
        removeIfPresent(validator);
        finished = fetch();
        if (!agreesWithListing(file, finished)) {
            removeIfPresent(partial);
            removeIfPresent(validator);
            throw DownloadError::invalidArtifact(file.path,
                                                 "the hub's file disagrees with its own listing: content does not "
                                                 "match the published " +
                                                     publishedIdentifierName(file));
        }
    }
    // One rename puts the checked copy in place of whatever file stood there: a reader opens the old
    // file or the new one, never finds the name missing.
    refuseAnythingButARegularFile(destination);
    platform::FileManager::moveItem(finished, destination);
}

void placeEmptyFile(const std::filesystem::path& destination) {
    if (!platform::FileManager::itemExists(destination)) {
        platform::FileManager::createEmptyFile(destination);
        return;
    }
    // A file that should be empty but is not: an empty one is renamed over it (and nothing but a
    // regular file is replaced).
    platform::FileIO::writeFile(destination, {});
}

void announceRepair(const RemoteFile& file) {
    hubLogger().warning(file.path + " does not match its published " + publishedIdentifierName(file) +
                        "; fetching a checked copy to replace it");
}

}  // namespace detail

bool isSelectedForDownload(std::string_view path, bool isDirectory, std::optional<std::string_view> subPath,
                           const std::vector<std::string>& requiredPrefixes) {
    const bool noPrefixes = requiredPrefixes.empty();
    if (!subPath) {
        if (noPrefixes) return true;
        if (isDirectory) return beginsWithAny(path, requiredPrefixes) || leadsToAny(path, requiredPrefixes);
        std::string withSlash = std::string(path) + "/";
        return beginsWithAny(path, requiredPrefixes) ||
               std::find(requiredPrefixes.begin(), requiredPrefixes.end(), withSlash) != requiredPrefixes.end() ||
               path.ends_with(".json") || path.ends_with(".txt");
    }
    const std::string_view sub = *subPath;
    if (!isDirectory) {
        if (!isInside(path, sub)) return false;
        if (noPrefixes || beginsWithAny(path, requiredPrefixes)) return true;
        if (isBundleLike(path)) return false;
        return path.ends_with(".json") || path.ends_with(".model") || path.ends_with(".bin");
    }
    const bool inSub = path == sub || isInside(path, sub);
    if (isBundleLike(path)) {
        if (noPrefixes) return inSub;
        return beginsWithAny(std::string(path) + "/", requiredPrefixes) || leadsToAny(path, requiredPrefixes);
    }
    return inSub || beginsWithAny(path, requiredPrefixes) || leadsToAny(path, requiredPrefixes);
}

bool matchesLocalInventory(std::string_view path, bool isDirectory, std::optional<std::string_view> subPath,
                           const std::set<std::string>& bundles, const std::set<std::string>& files) {
    const std::string_view relative = stripPrefix(path, subPath);
    for (const auto& bundle : bundles)
        if (bundle.empty() || relative == bundle || isInside(relative, bundle)) return true;
    if (files.contains(std::string(relative))) return true;
    if (!isDirectory) return false;
    for (const auto& bundle : bundles)
        if (isInside(bundle, relative)) return true;
    for (const auto& file : files)
        if (isInside(file, relative)) return true;
    return false;
}

std::vector<std::string> requiredNamesMissingFromListing(const ModelNames::FileNameSet& requiredNames,
                                                         const std::set<std::string>& listedNames) {
    std::vector<std::string> missing;
    for (const auto& name : requiredNames) {
        if (name.ends_with(".mlmodelc") || name.ends_with(".mlpackage")) continue;
        if (!listedNames.contains(std::string(detail::lastPathComponent(name)))) missing.push_back(name);
    }
    return missing;
}

bool matchesRequiredPath(std::string_view path, bool isDirectory, const std::vector<std::string>& paths) {
    for (const auto& wanted : paths) {
        if (path == wanted || isInside(path, wanted)) return true;
        if (isDirectory && isInside(wanted, path)) return true;
    }
    return false;
}

void download(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
              const ModelNames::FileNameSet& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler) {
    downloadBody(repo, to, variant, additionalModelNames, config, progressHandler, std::nullopt);
}

void download(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
              const ModelNames::FileNameSet& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, DownloadReach& reach) {
    downloadBody(repo, to, variant, additionalModelNames, config, progressHandler, std::nullopt, &reach);
}

namespace {

// Where one download lists from: the repository as the hub names it, the revision, the sub-path the
// repository's files live under (none: the root) and the listing session.
struct ListingSource {
    const std::string& remoteID;
    const std::string& revision;
    std::optional<std::string_view> sub;
    const std::shared_ptr<platform::URLSession>& session;
};

// The files to fetch: what the selection takes below the start folder, and for a repository in a
// sub-path also the required names that listing left out, looked up anywhere by their last component.
std::vector<RemoteFile> filesToFetch(const ListingSource& source, const ModelNames::FileNameSet& required,
                                     const std::vector<std::string>& prefixes) {
    const std::string start(source.sub.value_or(""));
    std::vector<RemoteFile> files = HFTreeLister::listTree(
        source.remoteID, source.revision, start,
        [&](const std::string& path, bool isDirectory) {
            return isSelectedForDownload(path, isDirectory, source.sub, prefixes);
        },
        source.session);
    if (!source.sub) return files;
    std::set<std::string> listedNames;
    for (const auto& file : files) listedNames.insert(std::string(detail::lastPathComponent(file.path)));
    auto missing = requiredNamesMissingFromListing(required, listedNames);
    if (missing.empty()) return files;
    std::set<std::string> wanted;
    for (const auto& name : missing) wanted.insert(std::string(detail::lastPathComponent(name)));
    auto found = HFTreeLister::listTree(
        source.remoteID, source.revision, "",
        [&](const std::string& path, bool isDirectory) {
            return !isDirectory && wanted.contains(std::string(detail::lastPathComponent(path)));
        },
        source.session);
    files.insert(files.end(), found.begin(), found.end());
    return files;
}

// What the cache is reconciled against: the files to fetch and, when the folder holds an inventory of
// this revision, the remote entries of what it holds (a sub-path repository's top-level files looked up
// at the root), each path once.
std::vector<RemoteFile> verificationFiles(const ListingSource& source, const std::filesystem::path& repoFolder,
                                          const std::vector<RemoteFile>& files) {
    std::vector<RemoteFile> verification = files;
    const auto inventory = localInventory(repoFolder, source.revision);
    if (!inventory) return verification;
    const std::string start(source.sub.value_or(""));
    auto local = HFTreeLister::listTree(
        source.remoteID, source.revision, start,
        [&](const std::string& path, bool isDirectory) {
            return matchesLocalInventory(path, isDirectory, source.sub, inventory->bundles, inventory->files);
        },
        source.session);
    std::unordered_set<std::string> seen;
    for (const auto& file : files) seen.insert(file.path);
    for (auto& file : local)
        if (seen.insert(file.path).second) verification.push_back(std::move(file));
    if (!source.sub) return verification;
    std::set<std::string> covered;
    for (const auto& file : verification) covered.insert(std::string(stripPrefix(file.path, source.sub)));
    std::set<std::string> topLevel;
    for (const auto& file : inventory->files)
        if (file.find('/') == std::string::npos && !covered.contains(file)) topLevel.insert(file);
    if (topLevel.empty()) return verification;
    auto rootFiles = HFTreeLister::listTree(
        source.remoteID, source.revision, "",
        [&](const std::string& path, bool isDirectory) { return !isDirectory && topLevel.contains(path); },
        source.session);
    for (auto& file : rootFiles)
        if (seen.insert(file.path).second) verification.push_back(std::move(file));
    return verification;
}

// How the files already on disk are judged: taken as complete (the transport put them there whole),
// checked against the listing, or kept only when the reconciliation proved them.
struct ExistingFiles {
    enum class Judged { taken, checked, proved } judged = Judged::taken;
    const std::set<std::filesystem::path>* proved = nullptr;

    bool keep(const RemoteFile& file, const std::filesystem::path& destination) const {
        switch (judged) {
            case Judged::taken:
                return true;
            case Judged::checked:
                return agreesWithListing(file, destination);
            case Judged::proved:
                return proved->contains(destination);
        }
        return true;
    }
};

// Fetches every file whose destination does not exist yet, and every one that `existing` does not
// keep, reporting the bytes done over the first half of the progress range.
void fetchMissingFiles(const std::vector<RemoteFile>& files, const std::vector<std::filesystem::path>& destinations,
                       const std::string& remoteID, const std::string& revision, const DownloadConfig& config,
                       const std::optional<platform::URLSessionConfiguration>& sessionConfiguration,
                       const DownloadProgressHandler& progressHandler, const ExistingFiles& existing,
                       DownloadReach* reach) {
    const std::size_t count = files.size();
    std::int64_t total = 0;
    for (const auto& file : files) total += countedSize(file.size);
    std::int64_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const RemoteFile& file = files[i];
        const std::filesystem::path& destination = destinations[i];
        bool replacing = false;
        if (platform::FileManager::itemExists(destination)) {
            if (existing.keep(file, destination)) {
                done += countedSize(file.size);
                continue;
            }
            detail::announceRepair(file);
            replacing = true;
        }
        if (reach) reach->replacing = replacing ? std::optional<std::string>(file.path) : std::nullopt;
        ensureDirectory(destination.parent_path());
        if (file.size == 0) {
            detail::placeEmptyFile(destination);
            if (reach) reach->replacing.reset();
            continue;
        }
        FileProgressCallback onProgress;
        if (progressHandler) {
            onProgress = [&progressHandler, done, total, i, count](std::int64_t written, std::int64_t) {
                if (total <= 0) return;
                double fraction = std::min(1.0, static_cast<double>(done + written) / static_cast<double>(total));
                progressHandler(DownloadProgress{
                    0.5 * fraction,
                    DownloadPhase::downloading(static_cast<std::int64_t>(i), static_cast<std::int64_t>(count))});
            };
        }
        detail::fetchFileIntoPlace(file, destination, remoteID, revision, config, sessionConfiguration, onProgress);
        if (reach) reach->replacing.reset();

        done += countedSize(file.size);
        if ((i + 1) % 10 == 0 || i + 1 == count)
            hubLogger().info("Downloaded " + std::to_string(i + 1) + "/" + std::to_string(count) + " files");
        if (progressHandler) {
            double fraction = total >= 1 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total))
                                         : std::min(1.0, static_cast<double>(i + 1) / static_cast<double>(count));
            progressHandler(DownloadProgress{
                0.5 * fraction,
                DownloadPhase::downloading(static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(count))});
        }
    }
}

}  // namespace

void downloadBody(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
                  const ModelNames::FileNameSet& additionalModelNames, const DownloadConfig& config,
                  const DownloadProgressHandler& progressHandler,
                  const std::optional<platform::URLSessionConfiguration>& sessionConfiguration, DownloadReach* reach) {
    const std::string folderName(sonaric::folderName(repo));
    checkOnline("download", folderName);
    hubLogger().info("Downloading " + folderName + " from HuggingFace...");

    detail::ListingSession listing(sessionConfiguration);

    const std::filesystem::path repoFolder = ModelPath::join(to, folderName);
    const std::string remoteID(remotePath(repo));
    const std::string revision = ModelRegistry::resolveRevision(remoteID, sonaric::revision(repo));
    ModelNames::FileNameSet required = ModelNames::requiredModelNames(repo, variant);
    required.insert(additionalModelNames.begin(), additionalModelNames.end());
    const std::optional<std::string> subPath =
        sonaric::subPath(repo) ? std::optional<std::string>(std::string(*sonaric::subPath(repo))) : std::nullopt;
    const std::optional<std::string_view> sub = subPath ? std::optional<std::string_view>(*subPath) : std::nullopt;
    std::vector<std::string> prefixes;
    for (const auto& name : required) prefixes.push_back((subPath ? *subPath + "/" : std::string()) + name + "/");
    const ListingSource source{remoteID, revision, sub, listing.session()};

    if (progressHandler) progressHandler(DownloadProgress{0.0, DownloadPhase::listing()});
    const std::vector<RemoteFile> files = filesToFetch(source, required, prefixes);
    if (reach) reach->listed = true;

    // Every destination is worked out, and so checked, before anything on disk changes.
    std::vector<std::filesystem::path> destinations;
    destinations.reserve(files.size());
    for (const auto& file : files) destinations.push_back(ModelPath::join(repoFolder, stripPrefix(file.path, sub)));

    // From here on the folder is this download's alone: another installer waits until it is done. A
    // folder name of several levels ("ls-eend/ami") is locked level by level from its top, as a
    // sub-directory download locks from the folder that stands for the repository down, so that a
    // download into any of these levels waits for this one.
    const DownloadLocks lock(ModelPath::join(to, std::filesystem::path(folderName).begin()->string()), repoFolder);
    // A folder that already holds this revision is an install being asked for again: its files are
    // checked against the listing and the damaged ones fetched again. An unmarked folder is checked
    // by the reconciliation; one of another revision is emptied.
    ExistingFiles existing;
    if (revisionMarkerState(repoFolder, revision) == RevisionMarkerState::matches)
        existing.judged = ExistingFiles::Judged::checked;
    const std::vector<RemoteFile> verification = verificationFiles(source, repoFolder, files);
    warnOfMalformedIdentifiers(verification);
    const std::optional<std::set<std::filesystem::path>> proved =
        reconcileCache(repoFolder, revision, verification, sub);
    if (proved) existing = {ExistingFiles::Judged::proved, &*proved};
    prepareRepoDirectory(repoFolder, revision);

    hubLogger().info("Found " + std::to_string(files.size()) + " files to download");
    fetchMissingFiles(files, destinations, remoteID, revision, config, sessionConfiguration, progressHandler, existing,
                      reach);

    auto missing = missingFiles(required, repoFolder);
    if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
    hubLogger().info("Downloaded all required models for " + folderName);
}

}  // namespace sonaric::ModelHub

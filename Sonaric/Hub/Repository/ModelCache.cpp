/*
 * Checks and repairs the on-disk cache of downloaded repositories. It reads the revision marker to
 * decide whether a folder's files belong to the wanted revision, finds which named files or
 * bundles are missing, incomplete or truncated, and clears or creates folders. Names become paths
 * only through safeJoin, so an unsafe name counts as missing or is skipped rather than throwing in
 * the tests. Bundle checks come in three strengths: missingFiles asks only that something exists,
 * isMissingOrIncomplete also wants "coremldata.bin" and no "*.partial" inside, and
 * missingInstalledFiles asks the model for every file it reads. prepareRepoDirectory combines
 * revisionMarkerState and revisionMarkerAllows, so a folder is wiped only when its marker does not
 * vouch for the revision.
 */
#include "Sonaric/Hub/Repository/ModelCache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"

namespace sonaric::ModelHub {

namespace {

constexpr std::string_view bundleExtension = ".mlmodelc";

// A revision is a commit hash or a branch name: a marker larger than this was not written by the hub.
constexpr std::size_t maximumRevisionMarkerBytes = 4096;

// The whole marker, or none when it cannot be read (absent, a directory, no permission, a FIFO or
// device, larger than any revision).
std::optional<std::string> readMarker(const std::filesystem::path& path) {
    try {
        // The size cap and the regular-file read make an oversized marker, a directory or a device
        // fail here. Only platform::Error is turned into none, which callers see as
        // RevisionMarkerState::unreadable.
        return platform::FileIO::readRegularFile(path, maximumRevisionMarkerBytes);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

platform::PlatformError cocoaError(std::int64_t code, const std::filesystem::path& path, std::string description) {
    return platform::PlatformError(std::string(platform::ErrorDomain::cocoa), code, std::move(description), nullptr,
                                   path.string());
}

// The path of `name` inside `folder`, or none for a name that could leave it.
std::optional<std::filesystem::path> safeJoin(const std::filesystem::path& folder, std::string_view name) {
    // An empty folder also gives none, so no path is ever made from the name alone.
    if (!ModelPath::isSafe(name) || folder.empty()) return std::nullopt;
    return ModelPath::join(folder, name);
}

// Any error opening or walking the bundle counts as "no partial found". The caller then treats a
// bundle that passed validateModelBundle as complete.
bool hasPartialInside(const std::filesystem::path& bundle) {
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(bundle, error), end;
    if (error) return false;
    for (; it != end; it.increment(error)) {
        if (error) return false;
        // Only a final ".partial" matches: "weights/w.bin.partial" does, while
        // "w.bin.partial.etag" has the extension ".etag" and does not.
        if (it->path().extension() == ".partial") return true;
    }
    return false;
}

}  // namespace

RevisionMarkerState revisionMarkerState(const std::filesystem::path& folder, std::string_view revision) {
    auto content = readMarker(folder / revisionMarkerName);
    // Readability is judged before encoding, so a missing marker is never reported as notUTF8.
    if (!content) return RevisionMarkerState::unreadable;
    if (!platform::Unicode::isValidUTF8(*content)) return RevisionMarkerState::notUTF8;
    // Trimming lets the "abc123\n" that prepareRepoDirectory writes match the revision "abc123".
    // Case still matters.
    auto trimmed = platform::trimming(*content, platform::CharacterSet::whitespacesAndNewlines());
    return trimmed == revision ? RevisionMarkerState::matches : RevisionMarkerState::differs;
}

bool isMissingOrIncomplete(std::string_view name, const std::filesystem::path& folder) {
    auto path = safeJoin(folder, name);
    if (!path) return true;
    // validateModelBundle throws (and logs, for a missing "coremldata.bin") on any failure; every
    // exception becomes "missing" here, so this function reports and never throws.
    if (name.ends_with(bundleExtension)) {
        try {
            validateModelBundle(*path, name);
        } catch (...) {
            return true;
        }
        return hasPartialInside(*path);
    }
    return !platform::FileManager::itemExists(*path);
}

std::vector<std::string> missingOrIncompleteFiles(const ModelNames::FileNameSet& names,
                                                  const std::filesystem::path& folder) {
    std::vector<std::string> result;
    for (const auto& name : names)
        if (isMissingOrIncomplete(name, folder)) result.push_back(name);
    return result;  // the set's order is ascending
}

std::vector<std::string> missingFiles(const ModelNames::FileNameSet& names, const std::filesystem::path& folder) {
    std::vector<std::string> result;
    for (const auto& name : names) {
        auto path = safeJoin(folder, name);
        // An unsafe name is reported as missing, like an absent one.
        if (!path || !platform::FileManager::itemExists(*path)) result.push_back(name);
    }
    return result;
}

// Being noexcept, any exception from the file checks or from missingBundleFiles must end as false,
// hence the catch-all.
bool hasAllBundleFiles(const std::filesystem::path& bundle) noexcept {
    try {
        std::error_code error;
        return std::filesystem::is_directory(bundle, error) &&
               platform::FileManager::itemExists(bundle / "coremldata.bin") &&
               coreml::MLModel::missingBundleFiles(bundle).empty();
    } catch (...) {
        return false;
    }
}

std::vector<std::string> missingInstalledFiles(const ModelNames::FileNameSet& names,
                                               const std::filesystem::path& folder) {
    std::vector<std::string> result;
    for (const auto& name : names) {
        const auto path = safeJoin(folder, name);
        // A name that safeJoin refuses has no path and so counts as not present.
        const bool present = path && (name.ends_with(bundleExtension) ? hasAllBundleFiles(*path)
                                                                      : platform::FileManager::itemExists(*path));
        if (!present) result.push_back(name);
    }
    return result;  // the set's order is ascending
}

void validateModelBundle(const std::filesystem::path& bundle, std::string_view name) {
    std::error_code error;
    auto status = std::filesystem::status(bundle, error);
    // std::filesystem::status follows links. When it finds nothing, itemExists still gets a say,
    // so something present under a broken link is reported as "not a directory" (259) rather than
    // "not found" (4).
    if (!std::filesystem::exists(status) && !platform::FileManager::itemExists(bundle))
        throw cocoaError(platform::CocoaErrorCode::fileNoSuchFile, bundle,
                         "Model file not found: " + std::string(name));
    if (!std::filesystem::is_directory(status))
        throw cocoaError(platform::CocoaErrorCode::fileReadCorruptFile, bundle,
                         "Model path is not a directory: " + std::string(name));
    auto data = bundle / "coremldata.bin";
    if (!platform::FileManager::itemExists(data)) {
        hubLogger().error("Missing coremldata.bin in " + std::string(name));
        throw cocoaError(platform::CocoaErrorCode::fileReadCorruptFile, data,
                         "Missing coremldata.bin in model: " + std::string(name));
    }
}

bool revisionMarkerAllows(RevisionMarkerState state, std::string_view revision) noexcept {
    // A notUTF8 or differing marker never allows, so prepareRepoDirectory wipes such a folder.
    // Only the main revision accepts an absent marker, because it never writes one.
    return state == RevisionMarkerState::matches || (state == RevisionMarkerState::unreadable && revision == mainRevision);
}

void prepareRepoDirectory(const std::filesystem::path& folder, std::string_view revision) {
    if (revisionMarkerAllows(revisionMarkerState(folder, revision), revision)) {
        // The kept folder's contents are left alone; creating it covers the main revision with no
        // folder yet.
        platform::FileManager::createDirectory(folder);
        return;
    }
    // The whole folder goes, with any files of another revision. Example: marker "v1", revision
    // "v2" gives differs, so the folder is removed, recreated and marked "v2\n".
    if (platform::FileManager::itemExists(folder)) platform::FileManager::removeItem(folder);
    platform::FileManager::createDirectory(folder);
    if (revision != mainRevision)
        platform::FileIO::writeFile(folder / revisionMarkerName, std::string(revision) + "\n");
}

std::optional<std::string_view> nonFileKind(const std::filesystem::path& path) noexcept {
    struct stat status {};
    // lstat does not follow a final link. A failing call, such as nothing at the path, gives none.
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (S_ISREG(status.st_mode)) return std::nullopt;
    return platform::FileManager::kindName(status.st_mode);
}

platform::PlatformError notAFileInTheWay(const std::filesystem::path& path, std::string_view kind, int errnum) {
    // The POSIX error becomes the underlying exception, so isFileNotFoundError and other chain
    // walkers can reach it.
    return platform::PlatformError(
        std::string(platform::ErrorDomain::cocoa), platform::CocoaErrorCode::fileWriteFileExists,
        path.string() + " is " + std::string(kind) + ", not a file: remove it and install again",
        std::make_exception_ptr(platform::PlatformError::posix(errnum, path.string())), path.string());
}

void ensureDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    // A failing check falls through to the component walk below.
    if (std::filesystem::is_directory(directory, error)) return;
    std::filesystem::path prefix = directory.is_absolute() ? std::filesystem::path("/") : std::filesystem::path();
    for (const auto& component : directory.relative_path()) {
        if (component.empty()) continue;
        prefix /= component;
        auto attributes = platform::FileManager::attributesOfItemIfExists(prefix);
        // The first missing component means nothing below it exists either, so the whole path is
        // created in one call and the walk ends.
        if (!attributes) {
            platform::FileManager::createDirectory(directory);
            return;
        }
        if (attributes->type == std::filesystem::file_type::directory) continue;
        // A symbolic link to a directory is a directory for the path walk.
        if (attributes->type == std::filesystem::file_type::symlink && std::filesystem::is_directory(prefix, error))
            continue;
        // Anything that is neither a directory nor a link to one, such as a regular file, is
        // removed and replaced by a directory. Example: for "models/repo" with a file at "models",
        // that file is replaced, then "repo" is missing and gets created.
        hubLogger().warning("Removing file blocking directory creation: " + prefix.string());
        platform::FileManager::removeItem(prefix);
        platform::FileManager::createDirectory(prefix, false);
    }
}

void deleteCorruptedCache(const std::filesystem::path& folder) noexcept {
    try {
        // A missing folder returns before any logging.
        if (!platform::FileManager::itemExists(folder)) return;
        try {
            platform::FileManager::removeItem(folder);
        } catch (const platform::PlatformError& error) {
            hubLogger().warning("Failed to delete cache: " + std::string(error.what()));
            hubLogger().info("Will attempt to overwrite during re-download");
            return;
        }
        hubLogger().info("Successfully deleted corrupted cache at " + folder.string());
    } catch (...) {
        // Deleting is best effort: the re-download overwrites what it can.
    }
}

bool isFileNotFoundError(const std::exception_ptr& error) {
    if (!error) return false;
    if (auto platformError = platform::asPlatformError(error)) {
        // Cocoa not-found codes and POSIX ENOENT match directly. Any other platform error defers
        // to its underlying error, and the recursion ends with false at a null pointer.
        if (platformError->domain() == platform::ErrorDomain::cocoa &&
            (platformError->code() == platform::CocoaErrorCode::fileNoSuchFile ||
             platformError->code() == platform::CocoaErrorCode::fileReadNoSuchFile))
            return true;
        if (platformError->domain() == platform::ErrorDomain::posix && platformError->code() == ENOENT) return true;
        return isFileNotFoundError(platformError->underlying());
    }
    // A non-platform error matches only as a std::filesystem::filesystem_error with
    // no_such_file_or_directory.
    try {
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& e) {
        return e.code() == std::errc::no_such_file_or_directory;
    } catch (...) {
        return false;
    }
}

std::string_view stripPrefix(std::string_view path, std::optional<std::string_view> prefix) noexcept {
    // Example: "sub/a.mlmodelc/x" with prefix "sub" gives "a.mlmodelc/x". "subway/x" keeps its
    // form because the next character is not '/', and a path equal to the prefix is kept by the
    // size check.
    if (prefix && path.size() > prefix->size() && path.starts_with(*prefix) && path[prefix->size()] == '/')
        return path.substr(prefix->size() + 1);
    return path;
}

std::vector<std::string> truncatedFiles(const std::vector<RemoteFile>& files, const std::filesystem::path& folder,
                                        std::optional<std::string_view> subPath) {
    std::vector<std::string> result;
    for (const auto& file : files) {
        // A published size of zero or less can never be undercut, so the file is skipped.
        if (file.size <= 0) continue;
        std::string_view relative = stripPrefix(file.path, subPath);
        // A path that could not lie inside the folder is never one of the cache's files.
        auto path = safeJoin(folder, relative);
        if (!path) continue;
        std::int64_t local = 0;
        try {
            // An absent file or an unknown size leaves 0, and any exception also means 0. Example:
            // published 1000 bytes, none on disk, gives "a.bin (0/1000 bytes)".
            if (auto attributes = platform::FileManager::attributesOfItemIfExists(*path);
                attributes && attributes->size)
                local = *attributes->size;
        } catch (...) {
            local = 0;
        }
        if (local < file.size)
            result.push_back(std::string(relative) + " (" + std::to_string(local) + "/" + std::to_string(file.size) +
                             " bytes)");
    }
    // The sort compares whole strings, suffixes included, so the order follows the paths.
    std::sort(result.begin(), result.end());
    return result;
}

}  // namespace sonaric::ModelHub

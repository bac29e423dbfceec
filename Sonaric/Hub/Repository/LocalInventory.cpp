#include "Sonaric/Hub/Repository/LocalInventory.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"
#include "Sonaric/Hub/Repository/DownloadLock.hpp"
#include "Sonaric/Hub/Repository/DownloadVerification.hpp"
#include "Sonaric/Hub/Repository/ModelCache.hpp"

namespace sonaric::ModelHub {

namespace {

bool isBundleName(const std::filesystem::path& path) {
    return path.extension() == ".mlmodelc";
}

bool isPartialName(std::string_view relative) {
    return relative.ends_with(".partial") || relative.ends_with(".partial.etag");
}

// `path` lies inside `root` (both lexically normal and absolute).
bool liesInside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return p != path.end();
}

// The bundle a listed path belongs to: the pieces up to the first "*.mlmodelc" one; "" when the
// repository folder itself is the bundle; none outside bundles.
std::optional<std::string> bundleKey(const std::filesystem::path& folder, std::string_view relative) {
    if (isBundleName(folder)) return std::string();
    std::string key;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        std::string_view piece =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) {
            if (!key.empty()) key += '/';
            key += piece;
            if (piece.ends_with(".mlmodelc")) return key;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

std::filesystem::path withSuffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path result = path;
    result += std::string(suffix);
    return result;
}

}  // namespace

std::optional<LocalInventory> localInventory(const std::filesystem::path& folder, std::string_view revision) {
    if (revision == mainRevision) return std::nullopt;
    if (platform::FileManager::itemExists(folder / revisionMarkerName)) return std::nullopt;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
    std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error) throw platform::PlatformError::posix(error.value(), folder.string());

    LocalInventory inventory;
    if (isBundleName(root)) inventory.bundles.insert("");
    std::filesystem::recursive_directory_iterator it(root, error), end;
    if (error) return inventory;
    for (; it != end; it.increment(error)) {
        if (error) throw platform::PlatformError::posix(error.value(), root.string());
        const std::filesystem::path& entry = it->path();
        // Paths are taken relative to the folder as enumerated; a link is judged by its target only
        // when that target stays inside the folder, so nothing outside is ever listed for deletion.
        std::string relative = entry.lexically_relative(root).generic_string();
        if (isBundleName(entry)) {
            inventory.bundles.insert(relative);
            it.disable_recursion_pending();
            continue;
        }
        if (isPartialName(relative)) continue;
        // The lock of a folder nested in this one: another download's, never a model file.
        if (isDownloadLockName(entry.filename().string())) continue;
        std::filesystem::path resolved = entry;
        if (it->is_symlink(error)) {
            resolved = std::filesystem::weakly_canonical(entry, error);
            if (error || !liesInside(resolved, root)) {
                error.clear();
                continue;
            }
        }
        error.clear();
        auto attributes = platform::FileManager::attributesOfItemIfExists(resolved);
        if (!attributes) continue;
        if (attributes->type == std::filesystem::file_type::regular) inventory.files.insert(relative);
    }
    return inventory;
}

std::optional<std::set<std::filesystem::path>> reconcileCache(const std::filesystem::path& folder,
                                                              std::string_view revision,
                                                              const std::vector<RemoteFile>& listing,
                                                              std::optional<std::string_view> subdirectory) {
    auto inventory = localInventory(folder, revision);
    if (!inventory) return std::nullopt;

    std::set<std::string> referencedBundles, referencedFiles, unprovedBundles;
    std::set<std::filesystem::path> proved, listedPaths;
    std::vector<std::filesystem::path> unlisted;

    // Every listed path must stay inside the folder before anything is judged or deleted.
    std::vector<std::filesystem::path> locals;
    locals.reserve(listing.size());
    for (const auto& file : listing) locals.push_back(ModelPath::join(folder, stripPrefix(file.path, subdirectory)));

    for (std::size_t i = 0; i < listing.size(); ++i) {
        const auto& file = listing[i];
        std::string relative(stripPrefix(file.path, subdirectory));
        auto key = bundleKey(folder, relative);
        if (key) referencedBundles.insert(*key);
        referencedFiles.insert(relative);
        const auto& local = locals[i];
        listedPaths.insert(local);
        // A malformed identifier counts as unpublished, as everywhere: nothing then proves the file.
        if (localFileMatches(file.size, publishedContentID(file), local)) {
            proved.insert(local);
        } else if (key) {
            unprovedBundles.insert(*key);
        }
    }
    for (const auto& bundle : inventory->bundles)
        if (!referencedBundles.contains(bundle))
            unlisted.push_back(bundle.empty() ? folder : ModelPath::join(folder, bundle));
    for (const auto& file : inventory->files)
        if (!referencedFiles.contains(file)) unlisted.push_back(ModelPath::join(folder, file));
    // A bundle the listing names keeps every file the listing names; what else lies in one whose
    // files are not all proved goes, as it would with the bundle had it been fetched anew.
    for (const auto& bundle : unprovedBundles) {
        if (!inventory->bundles.contains(bundle)) continue;
        const std::filesystem::path root = bundle.empty() ? folder : ModelPath::join(folder, bundle);
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) continue;
            error.clear();
            const std::filesystem::path& entry = it->path();
            if (isPartialName(entry.string()) || isDownloadLockName(entry.filename().string())) continue;
            if (!listedPaths.contains(entry)) unlisted.push_back(entry);
        }
        if (error) throw platform::PlatformError::posix(error.value(), root.string());
    }

    for (const auto& path : unlisted) platform::FileManager::removeItem(path);
    for (const auto& local : locals) {
        platform::FileManager::removeItem(withSuffix(local, ".partial"));
        platform::FileManager::removeItem(withSuffix(local, ".partial.etag"));
    }

    platform::FileManager::createDirectory(folder);
    platform::FileIO::writeFile(folder / revisionMarkerName, std::string(revision) + "\n");
    return proved;
}

}  // namespace sonaric::ModelHub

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

void reconcileCache(const std::filesystem::path& folder, std::string_view revision,
                    const std::vector<RemoteFile>& listing, std::optional<std::string_view> subdirectory) {
    auto inventory = localInventory(folder, revision);
    if (!inventory) return;

    std::set<std::string> referencedBundles, referencedFiles, badBundles;
    std::vector<std::filesystem::path> badFiles;
    std::set<std::filesystem::path> badFileSet;
    std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> verified;

    // Every listed path must stay inside the folder before anything is judged or deleted.
    std::vector<std::filesystem::path> locals;
    locals.reserve(listing.size());
    for (const auto& file : listing) locals.push_back(ModelPath::join(folder, stripPrefix(file.path, subdirectory)));

    auto addBadFile = [&](const std::filesystem::path& path) {
        if (badFileSet.insert(path).second) badFiles.push_back(path);
    };

    for (std::size_t i = 0; i < listing.size(); ++i) {
        const auto& file = listing[i];
        std::string relative(stripPrefix(file.path, subdirectory));
        auto key = bundleKey(folder, relative);
        if (key) referencedBundles.insert(*key);
        referencedFiles.insert(relative);
        const auto& local = locals[i];
        // A malformed identifier counts as unpublished, as everywhere: nothing then proves the file.
        if (localFileMatches(file.size, publishedContentID(file), local)) {
            verified.emplace_back(local, key);
        } else if (key) {
            badBundles.insert(*key);
        } else {
            addBadFile(local);
        }
    }
    for (const auto& bundle : inventory->bundles)
        if (!referencedBundles.contains(bundle)) badBundles.insert(bundle);
    for (const auto& file : inventory->files)
        if (!referencedFiles.contains(file)) addBadFile(ModelPath::join(folder, file));

    std::vector<std::filesystem::path> deletions;
    for (const auto& bundle : badBundles)  // ascending, as the set keeps them
        deletions.push_back(bundle.empty() ? folder : ModelPath::join(folder, bundle));
    for (const auto& file : badFiles) deletions.push_back(file);
    for (const auto& file : badFiles) {
        deletions.push_back(withSuffix(file, ".partial"));
        deletions.push_back(withSuffix(file, ".partial.etag"));
    }
    for (const auto& [file, key] : verified) {
        if (key && badBundles.contains(*key)) continue;
        deletions.push_back(withSuffix(file, ".partial"));
        deletions.push_back(withSuffix(file, ".partial.etag"));
    }
    for (const auto& path : deletions) platform::FileManager::removeItem(path);

    platform::FileManager::createDirectory(folder);
    platform::FileIO::writeFile(folder / revisionMarkerName, std::string(revision) + "\n");
}

}  // namespace sonaric::ModelHub

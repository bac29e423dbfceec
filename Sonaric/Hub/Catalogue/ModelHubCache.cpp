#include "Sonaric/Hub/Catalogue/ModelHubCache.hpp"

#include <system_error>

#include "Platform/Foundation/Directories.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Catalogue/ModelPath.hpp"

namespace sonaric::ModelHub {

namespace {

// Removes `path` recursively; a symbolic link is removed itself, never followed.
void removeQuietly(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

void clearCache(Repo repo, const std::filesystem::path& directory) noexcept {
    try {
        removeQuietly(ModelPath::join(directory, folderName(repo)));
    } catch (...) {
        // Clearing reports nothing: an unusable directory leaves everything as it is.
    }
}

void clearAllCaches() noexcept {
    try {
        removeQuietly(platform::Directories::applicationSupportDirectory() / "Sonaric" / "Models");
    } catch (...) {
    }
    // The synthesis cache in the user's cache folder, and the historical one under the home folder
    // where the two differ (it stays in use until moved, so it is a cache like the other).
    try {
        removeQuietly(platform::Directories::cachesDirectory() / "sonaric");
    } catch (...) {
    }
    try {
        removeQuietly(platform::Directories::homeDirectory() / ".cache" / "sonaric");
    } catch (...) {
    }
    try {
        AppLogger("DownloadUtils").info("All model caches cleared");
    } catch (...) {
    }
}

}  // namespace sonaric::ModelHub

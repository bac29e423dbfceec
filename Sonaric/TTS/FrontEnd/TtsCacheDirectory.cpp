#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

constexpr const char* modelsFolderName = "Models";

fs::path ensureFolder(fs::path folder) {
    if (!platform::FileManager::itemExists(folder)) platform::FileManager::createDirectory(folder, true);
    return folder;
}

std::optional<fs::path> legacyFolder() {
    try {
        return platform::Directories::homeDirectory() / ".cache" / "sonaric";
    } catch (const platform::PlatformError&) {
        return std::nullopt;
    }
}

// Deepest first, so that a folder whose only content was empty folders goes too. rmdir refuses a
// folder that holds anything, which keeps a file another caller wrote meanwhile; links are never
// followed.
void removeEmptyFolders(const fs::path& root) noexcept {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(root, error))) return;
    std::vector<fs::path> folders{root};
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        if (it->is_directory(error) && !it->is_symlink(error)) folders.push_back(it->path());
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        std::error_code ignored;
        if (fs::is_empty(*folder, ignored)) fs::remove(*folder, ignored);
    }
}

}  // namespace

fs::path TtsCacheDirectory::location() {
    fs::path folder = platform::Directories::cachesDirectory() / "sonaric";
    if (const auto legacy = legacyFolder(); legacy && *legacy != folder) {
        // The old folder counts only where it holds synthesis models: other caches (the compute
        // layouts) make "<home>/.cache/sonaric" on a first model run, which must not pin the variable.
        std::error_code error;
        if (!fs::exists(fs::symlink_status(folder, error)) && fs::is_directory(*legacy / modelsFolderName, error))
            return *legacy;
    }
    return folder;
}

fs::path TtsCacheDirectory::ensure() {
    return ensureFolder(location());
}

void TtsCacheDirectory::withoutEmptyFoldersOnFailure(const std::function<void()>& work) {
    std::optional<fs::path> madeHere;
    try {
        // The highest missing folder on the way to the models folder, so that the cache folder or the
        // models folder the work makes goes too: the cache folder is often there before any download
        // (other caches of the framework live in it), its models folder not.
        std::error_code error;
        for (fs::path folder = location() / "Models";
             folder.has_relative_path() && !fs::exists(fs::symlink_status(folder, error));
             folder = folder.parent_path())
            madeHere = folder;
    } catch (const platform::PlatformError&) {
        // The work meets the same unusable HOME and reports it.
    }
    try {
        work();
    } catch (...) {
        if (madeHere) removeEmptyFolders(*madeHere);
        throw;
    }
}

fs::path defaultTtsModelsDirectory() {
    return ensureFolder(TtsCacheDirectory::ensure() / modelsFolderName);
}

}  // namespace sonaric

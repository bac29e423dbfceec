#include "Sonaric/TTS/FrontEnd/TtsCacheDirectory.hpp"

#include "Platform/Foundation/Directories.hpp"
#include "Platform/Foundation/FileManager.hpp"

namespace sonaric {

namespace {

std::filesystem::path ensureFolder(std::filesystem::path folder) {
    if (!platform::FileManager::itemExists(folder)) platform::FileManager::createDirectory(folder, true);
    return folder;
}

}  // namespace

std::filesystem::path TtsCacheDirectory::ensure() {
    return ensureFolder(platform::Directories::homeDirectory() / ".cache" / "sonaric");
}

std::filesystem::path defaultTtsModelsDirectory() {
    return ensureFolder(TtsCacheDirectory::ensure() / "Models");
}

}  // namespace sonaric

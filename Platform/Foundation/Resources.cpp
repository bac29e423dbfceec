#include "Platform/Foundation/Resources.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"

// Set by the build for this file alone.
#ifndef SONARIC_SOURCE_RESOURCES_DIR
#define SONARIC_SOURCE_RESOURCES_DIR ""
#endif
#ifndef SONARIC_BUILD_DIR
#define SONARIC_BUILD_DIR ""
#endif
#ifndef SONARIC_BUILD_LIBRARY_DIR
#define SONARIC_BUILD_LIBRARY_DIR ""
#endif
#ifndef SONARIC_GENERATED_RESOURCES_DIR
#define SONARIC_GENERATED_RESOURCES_DIR ""
#endif
#ifndef SONARIC_INSTALL_RESOURCES_DIR
#define SONARIC_INSTALL_RESOURCES_DIR ""
#endif
#ifndef SONARIC_LIBDIR_TO_RESOURCES
#define SONARIC_LIBDIR_TO_RESOURCES "../share/sonaric"
#endif

namespace platform::Resources {

namespace {

bool isDirectory(const std::filesystem::path& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

std::filesystem::path executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

// The file this code was loaded from: the shared framework library when a program links it, the
// program itself when it links the layers statically.
std::filesystem::path loadedObjectPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&loadedObjectPath), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path() : path;
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (folder.empty() || path.empty()) return false;
    auto p = path.lexically_normal();
    auto f = folder.lexically_normal();
    auto [folderEnd, pathIt] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    // A trailing separator of the folder shows up as an empty last element.
    return folderEnd == f.end() || (std::next(folderEnd) == f.end() && folderEnd->empty());
}

// Code runs from the build tree when it is a program built there holding the layers itself, or the
// shared library where the build put it. An install into a folder inside the build tree (a staging
// folder, say) is an install like any other.
bool isBuildTreeObject(const std::filesystem::path& object, const std::filesystem::path& executable) {
    if (object.empty()) return false;
    std::error_code error;
    if (object == executable) {
        const std::filesystem::path tree(SONARIC_BUILD_DIR);
        if (tree.empty()) return false;
        const auto canonicalTree = std::filesystem::weakly_canonical(tree, error);
        return !error && isInside(object, canonicalTree);
    }
    const std::filesystem::path folder(SONARIC_BUILD_LIBRARY_DIR);
    return !folder.empty() && std::filesystem::equivalent(object.parent_path(), folder, error);
}

std::vector<std::filesystem::path> candidates() {
    if (const char* value = std::getenv(std::string(directoryVariable).c_str()); value != nullptr && *value != '\0') {
        std::filesystem::path overridden(value);
        // The override is the only place looked at, so that a test sees exactly its own files.
        if (overridden.is_absolute()) return {overridden};
    }
    return searchedFolders(loadedObjectPath(), executablePath());
}

}  // namespace

std::vector<std::filesystem::path> searchedFolders(const std::filesystem::path& object,
                                                   const std::filesystem::path& executable) {
    if (isBuildTreeObject(object, executable)) return {std::filesystem::path(SONARIC_SOURCE_RESOURCES_DIR)};
    // Installed, never the trees this file was built from: a resource the install lacks must be
    // missed, not read from a build tree that happens to exist on this machine.
    std::vector<std::filesystem::path> out;
    if (!object.empty() && object != executable)
        out.push_back((object.parent_path() / SONARIC_LIBDIR_TO_RESOURCES).lexically_normal());
    else if (!executable.empty())
        out.push_back(executable.parent_path().parent_path() / "share" / "sonaric");
    out.emplace_back(SONARIC_INSTALL_RESOURCES_DIR);
    return out;
}

std::filesystem::path directory() {
    std::string looked;
    for (const auto& candidate : candidates()) {
        if (isDirectory(candidate)) return candidate;
        if (!candidate.empty()) looked += (looked.empty() ? "" : ", ") + candidate.string();
    }
    throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileNoSuchFile,
                        "The resource folder of Sonaric was not found (looked in: " + looked + ").");
}

std::optional<std::filesystem::path> find(std::string_view relativePath) {
    const std::filesystem::path relative(relativePath);
    if (relativePath.empty() || relative.is_absolute() || relative.has_root_name()) return std::nullopt;
    for (const auto& part : relative)
        if (part == "..") return std::nullopt;
    const std::filesystem::path folder = directory();
    std::error_code error;
    if (std::filesystem::path full = folder / relative; std::filesystem::exists(full, error)) return full;
    // In the build tree the files the build generates (installed next to the others) lie in a folder
    // of their own.
    const std::filesystem::path source(SONARIC_SOURCE_RESOURCES_DIR);
    const std::filesystem::path generated(SONARIC_GENERATED_RESOURCES_DIR);
    if (!generated.empty() && !source.empty() && std::filesystem::equivalent(folder, source, error)) {
        if (std::filesystem::path full = generated / relative; std::filesystem::exists(full, error)) return full;
    }
    return std::nullopt;
}

std::filesystem::path path(std::string_view relativePath) {
    if (auto found = find(relativePath)) return *found;
    throw PlatformError::fileReading(ENOENT, (directory() / std::filesystem::path(relativePath)).string());
}

}  // namespace platform::Resources

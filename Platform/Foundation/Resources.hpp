#pragma once
// Where the read-only data files the framework ships (tables, lexicons, voice lists) are found.
//
// Installed, they live in <prefix>/share/sonaric/. A program run from the build tree, uninstalled,
// finds them in the source tree's Resources/ folder. The environment variable
// "SONARIC_RESOURCES_DIR" (an absolute path, read at each call) overrides both, for tests.
// Lookup order: the variable; then, when the code runs from the build tree (the program built there
// holding the layers, or libSonaric where the build put it), the source tree alone; otherwise the
// places of an install alone: share/sonaric of the installed library's own prefix (so that a program
// elsewhere, or a moved prefix, still finds it), or of the program's prefix when the program holds the
// layers itself; then the configured install prefix. An installed library never reads the source or
// build tree, so a resource the install lacks is missed wherever it runs.
// When the folder found is the source tree's, find() also looks in the build tree's folder of generated
// resources (which install into share/sonaric with the others).

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::Resources {

inline constexpr std::string_view directoryVariable = "SONARIC_RESOURCES_DIR";

// The resource folder. Throws PlatformError (Cocoa domain, 4) when none of the places exists.
std::filesystem::path directory();

// The file or folder at `relativePath` inside the resource folder, nullopt when it does not exist.
// `relativePath` must be relative and must not climb out of the folder ("..") : such a path is
// never found.
std::optional<std::filesystem::path> find(std::string_view relativePath);

// The folders directory() tries in turn, the variable aside, for this code loaded from `object` (the
// shared library holding it, or the program itself when it holds the layers) in the program
// `executable`. Both are canonical paths; either may be empty when unknown.
std::vector<std::filesystem::path> searchedFolders(const std::filesystem::path& object,
                                                   const std::filesystem::path& executable);

// As find(), but throws PlatformError (Cocoa domain, 260, with the path) when it does not exist.
std::filesystem::path path(std::string_view relativePath);

}  // namespace platform::Resources

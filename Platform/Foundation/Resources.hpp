#pragma once
// Where the read-only data files the framework ships (tables, lexicons, voice lists) are found.
//
// Installed, they live in <prefix>/share/sonaric/. A program run from the build tree, uninstalled,
// finds them in the source tree's Resources/ folder. The environment variable
// "SONARIC_RESOURCES_DIR" (an absolute path, read at each call) overrides both, for tests.
// Lookup order: the variable; the source tree when the running program (or the framework library it
// loaded) lives in the build tree; share/sonaric next to the program's own prefix
// (<exe>/../share/sonaric); share/sonaric of the installed framework library's own prefix, so that a
// program elsewhere, or a moved prefix, still finds it; the configured install prefix; the source tree.
// When the folder found is the source tree's, find() also looks in the build tree's folder of generated
// resources (which install into share/sonaric with the others).

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::Resources {

inline constexpr std::string_view directoryVariable = "SONARIC_RESOURCES_DIR";

// The resource folder. Throws PlatformError (Cocoa domain, 4) when none of the places exists.
std::filesystem::path directory();

// The file or folder at `relativePath` inside the resource folder, nullopt when it does not exist.
// `relativePath` must be relative and must not climb out of the folder ("..") : such a path is
// never found.
std::optional<std::filesystem::path> find(std::string_view relativePath);

// As find(), but throws PlatformError (Cocoa domain, 260, with the path) when it does not exist.
std::filesystem::path path(std::string_view relativePath);

}  // namespace platform::Resources

#pragma once
// Where the system keeps its files on Linux.
//
// The home directory must be an absolute path other than "/": a missing or odd HOME is an error,
// never a silent fall-back to a broad path that a later "delete this folder" could reach.

#include <filesystem>

namespace platform::Directories {

// $HOME; throws PlatformError (Cocoa domain, code 4) when unset, empty, relative or "/".
std::filesystem::path homeDirectory();

// Application Support: $XDG_DATA_HOME when it is absolute, else <home>/.local/share.
std::filesystem::path applicationSupportDirectory();

// Caches: $XDG_CACHE_HOME when it is absolute, else <home>/.cache.
std::filesystem::path cachesDirectory();

// $TMPDIR when it is absolute, else /tmp.
std::filesystem::path temporaryDirectory();

}  // namespace platform::Directories

#pragma once
// Single small files of the synthesis families (voice packs, lookup tables, side files of a model
// folder) fetched straight from a hub repository: one GET on the hub's session, the whole body in
// memory, the status checked, then one atomic write. Whole repository folders go through the hub's
// repository download instead, which lists, verifies and resumes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric::HubAssetFetch {

// The file URL of `path` inside repository `repo` at revision "main": the registry's base URL and
// repository overrides apply, revision overrides do not. The path is percent-encoded as in the hub's
// own file requests, so names with spaces or non-ASCII letters stay one path. Throws
// ModelRegistry::Error::invalidURL when the result is not a URL.
std::string fileURL(std::string_view repo, std::string_view path);

// Fetches `url` and writes the body to `destination` atomically (no partial file is ever left
// there; the parent folder must exist). Logs "Fetching <description> from <url>" at debug level
// first and "Cached <description> (<KiB, rounded down> KB)" at info level on success; returns the
// body's size in bytes.
//
// Throws: DownloadError::networkDisabled while the hub is offline (nothing is sent);
// AssetDownloader::Error::invalidResponse(description, status) for a status outside 200...299 (-1
// when the answer was not HTTP); the transport's errors unchanged; the file system's write error.
std::size_t fetch(const std::string& description, const std::string& url, const std::filesystem::path& destination,
                  const AppLogger& logger);

}  // namespace sonaric::HubAssetFetch

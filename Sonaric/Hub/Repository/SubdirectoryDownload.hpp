#pragma once
// Installs one folder of a hub repository, with everything below it, into a local folder that
// mirrors the repository's layout: a file with repository path P lands at <to>/P. Several files
// transfer at once (at most max(1, config.maxConcurrentFiles)); their progress is folded into one
// fraction from 0.0 to 1.0 that never decreases. The first failing file cancels the others, which
// are awaited, and its error is thrown; files finished before stay in place. No check for
// particular files follows: callers that need specific files check them. As in the repository
// download, every fetched file is checked against the listing before it takes its name, files on
// disk in a folder that carries the revision's marker are checked too, and the installed folder's
// DownloadLock is held while files are placed.
//
// Listed paths are checked (ModelPath) before anything touches the disk: a listing that names a path
// outside `to` fails with ModelPathError, and so does an unsafe `subdirectory`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Networking/URLSessionConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric::ModelHub {

// True for a repository path (file or folder) to leave out; a refused folder is not listed.
using SkipPredicate = std::function<bool(const std::string& path)>;

// Throws DownloadError::networkDisabled("download(<folderName>/<subdirectory>)") while offline, the
// listing's errors, file errors and the first failing file's error.
void downloadSubdirectory(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
                          const DownloadConfig& config = DownloadConfig::defaultConfig(),
                          const DownloadProgressHandler& progressHandler = nullptr,
                          const SkipPredicate& shouldSkip = nullptr);

void downloadSubdirectoryBody(Repo repo, std::string_view subdirectory, const std::filesystem::path& to,
                              const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                              const SkipPredicate& shouldSkip,
                              const std::optional<platform::URLSessionConfiguration>& sessionConfiguration);

}  // namespace sonaric::ModelHub

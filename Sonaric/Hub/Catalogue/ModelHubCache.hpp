#pragma once
// Freeing disk space: removing one repository's folder, or every model cache the framework keeps.
// Models already opened stay usable in memory; the next load downloads them again.

#include <filesystem>

#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric::ModelHub {

// Removes <directory>/<folderName(repo)> with everything in it. For a variant folder such as
// "ls-eend/ami" only the variant folder goes; the family folder stays. Any failure, a missing folder
// included, is ignored and nothing is logged. An empty directory removes nothing (the folder name
// alone would be taken relative to wherever the process runs).
void clearCache(Repo repo, const std::filesystem::path& directory) noexcept;

// Removes <Application Support>/Sonaric/Models (skipped when there is no usable application-support
// directory; the temporary-directory fallback of the models root is left alone) and the speech
// synthesis cache <home>/.cache/sonaric (skipped without a usable home), ignoring failures, then
// logs "All model caches cleared" at info level under the category "DownloadUtils".
void clearAllCaches() noexcept;

}  // namespace sonaric::ModelHub

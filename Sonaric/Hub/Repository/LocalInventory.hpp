#pragma once
// What an unmarked repository folder of a pinned revision already holds, and how it is brought in
// line with the hub's listing before new files arrive, so that files an earlier download left
// behind are kept only when they provably are the published ones.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Repository/RemoteFile.hpp"

namespace sonaric::ModelHub {

struct LocalInventory {
    // Paths relative to the repository folder. Every "*.mlmodelc" entry (its contents not listed);
    // "" when the repository folder itself is a bundle.
    std::set<std::string> bundles;
    // Every regular file outside the bundles, except "*.partial", "*.partial.etag" and the download
    // locks of folders inside (".<name>.sonaric-lock").
    std::set<std::string> files;

    bool operator==(const LocalInventory&) const = default;
};

// None for the revision "main", a folder with a revision marker, or no folder. Symbolic links inside
// the folder that lead out of it are not followed. Throws attribute errors other than not-found.
std::optional<LocalInventory> localInventory(const std::filesystem::path& folder, std::string_view revision);

// For an unmarked folder of a pinned revision: proves each listed file whose size and content
// identifier match, deletes everything the listing does not name (a bundle it does not name whole;
// inside a bundle where a listed file is not proved, the files the listing does not name) and every
// stale partial download of a listed file, then writes the revision marker. A listed file that is
// not proved stays where it is: the download replaces it only by a checked copy renamed over it, so
// a hub that cannot supply one leaves the folder's files as they were. `listing` paths have the
// optional `subdirectory` prefix removed. Returns the paths of the proved files, or none (doing
// nothing) when there is no inventory. Throws file errors, and ModelPathError for a listed path that
// would leave the folder (before anything is deleted).
std::optional<std::set<std::filesystem::path>> reconcileCache(const std::filesystem::path& folder,
                                                              std::string_view revision,
                                                              const std::vector<RemoteFile>& listing,
                                                              std::optional<std::string_view> subdirectory);

}  // namespace sonaric::ModelHub

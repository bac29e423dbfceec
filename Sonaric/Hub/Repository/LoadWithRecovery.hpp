#pragma once
// The road by which a model family gets working models for one repository: make sure the required
// files are present and of the wanted revision (downloading what is missing unless the hub is
// offline), run the family's load step, and when it fails judge whether the cache is to blame.
//
// After a failed load the cache is kept when the hub is offline, when the load was cancelled and when
// the failure was a passing network problem; otherwise the repository folder is deleted, downloaded
// again and the load runs once more. A second failure (other than a cancellation) is followed by the
// size diagnosis, which compares the local sizes with the published ones and logs which explanation
// fits. The folder is deleted at most once and the load step runs at most twice per call.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace sonaric::ModelHub {

// ["a", "b"]: the names each in quotation marks, separated by ", ", in brackets.
std::string renderNameList(const std::vector<std::string>& names);

// Lists the hub's files for `names` and logs, at error level, either which local files are shorter
// than published (a truncated cache) or that all sizes match (the model cannot run here). Does
// nothing while offline; a failing listing ends in a warning. Never throws.
void logLoadFailureSizeDiagnosis(Repo repo, const std::filesystem::path& directory,
                                 const ModelNames::FileNameSet& names) noexcept;

namespace detail {

struct LoadPlan {
    std::filesystem::path folder;    // <directory>/<folderName>
    std::string revision;            // after the registry's overrides
    ModelNames::FileNameSet extras;  // required names the catalogue's set lacks
};

LoadPlan planLoad(Repo repo, const std::filesystem::path& directory, const ModelNames::FileNameSet& requiredFiles,
                  std::optional<std::string_view> variant);

// The names that count as missing under the revision marker: all of them for a marker of another
// revision, an undecodable marker, or an unmarked folder of a pinned revision; otherwise those that
// `plainExistence` (missingFiles) or the full test (missingOrIncompleteFiles) finds missing. Sorted.
std::vector<std::string> missingUnderMarker(const LoadPlan& plan, const ModelNames::FileNameSet& names,
                                            bool plainExistence);

// The cache check and, when something is missing, the offline error or the download.
void ensureRequiredFiles(Repo repo, const std::filesystem::path& directory,
                         const ModelNames::FileNameSet& requiredFiles, std::optional<std::string_view> variant,
                         const DownloadConfig& config, const DownloadProgressHandler& progressHandler,
                         const LoadPlan& plan);

// Judges a first load failure: rethrows it when the cache must be kept (offline, cancellation,
// transient network error), else logs and deletes the repository folder and returns.
void recoverFromFirstFailure(const std::exception_ptr& error, const std::filesystem::path& folder);

// After a second failure: a cancellation is rethrown at once; anything else after the size diagnosis.
[[noreturn]] void rethrowSecondFailure(const std::exception_ptr& error, Repo repo,
                                       const std::filesystem::path& directory, const ModelNames::FileNameSet& names);

// Refuses, before anything else happens, names that could leave the repository folder.
void validateNames(const ModelNames::FileNameSet& names);

void logHostLine();

}  // namespace detail

// `load` reads the repository folder itself and returns the family's models (or nothing); it may be
// called from any thread. Returns what the last successful run of `load` returned. Throws
// DownloadError::modelMissing while offline with files missing, the download's error, ModelPathError
// for an unsafe required name, or the load step's error as described above.
template <typename Load>
auto loadWithRecovery(Repo repo, const std::filesystem::path& directory, const ModelNames::FileNameSet& requiredFiles,
                      std::optional<std::string_view> variant, const DownloadConfig& config,
                      const DownloadProgressHandler& progressHandler, Load&& load) -> std::invoke_result_t<Load&> {
    detail::logHostLine();
    detail::validateNames(requiredFiles);
    const detail::LoadPlan plan = detail::planLoad(repo, directory, requiredFiles, variant);
    detail::ensureRequiredFiles(repo, directory, requiredFiles, variant, config, progressHandler, plan);
    try {
        return load();
    } catch (...) {
        detail::recoverFromFirstFailure(std::current_exception(), plan.folder);
    }
    detail::ensureRequiredFiles(repo, directory, requiredFiles, variant, config, progressHandler, plan);
    try {
        return load();
    } catch (...) {
        detail::rethrowSecondFailure(std::current_exception(), repo, directory, requiredFiles);
    }
}

}  // namespace sonaric::ModelHub

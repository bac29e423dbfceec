#pragma once
// Installs one repository of the catalogue from the hub into a models directory: lists it at the
// wanted revision, selects the files its model family needs, reconciles an unmarked cache of a
// pinned revision, fetches every selected file that is not yet on disk (one at a time, resumable,
// with retries), moves each finished file into place, and checks that every required name is there.
// In a folder that already carries the revision's marker, files on disk are checked against the
// listing (size, and the published identifier) and those that disagree are fetched again; each stays
// in place until a checked copy is renamed over it, and stays as it was when none can be had. In an
// unmarked folder the reconciliation proves what it can, and every listed file it could not prove
// is replaced the same way: no file or bundle the listing names is deleted before its copy is in.
//
// Every listed path is checked (ModelPath) before anything touches the disk: a listing that names a
// path outside the repository folder fails the download with ModelPathError. A file reaches its final
// name only after the transport has received and validated all of it and its content has been
// checked against the listing. The folder's DownloadLock is held from the reconciliation to the end,
// so two installers of one folder take turns.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Networking/URLSessionConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/RemoteFile.hpp"
#include "Sonaric/Hub/Transport/DownloadConfig.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/Hub/Transport/StreamingDownload.hpp"

namespace sonaric::ModelHub {

// Puts `repo` into <to>/<folderName(repo)>. The required names are the catalogue's set for the
// variant plus `additionalModelNames`. Progress runs from 0.0 (listing) to 0.5; the caller reports
// the other half. Throws DownloadError::networkDisabled("download(<folderName>)") while offline (no
// log line, no report), the listing's and the transport's errors, file errors, and
// DownloadError::modelNotFound(<first missing name>) when the hub lacks a required name.
void download(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant = std::nullopt,
              const ModelNames::FileNameSet& additionalModelNames = {},
              const DownloadConfig& config = DownloadConfig::defaultConfig(),
              const DownloadProgressHandler& progressHandler = nullptr);

// How far a download got, for a caller that must tell a hub it never reached from a file it could
// not replace: `listed` turns true once the hub's listing is in hand (from then on the hub was
// reached); `replacing` holds the listed path of a file on disk that disagrees with the listing
// while its checked copy is fetched, and is cleared once the copy is in place, so that after a
// failure it names the file that stays as it was.
struct DownloadReach {
    bool listed = false;
    std::optional<std::string> replacing;
};

// download(), reporting into `reach` as it goes.
void download(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
              const ModelNames::FileNameSet& additionalModelNames, const DownloadConfig& config,
              const DownloadProgressHandler& progressHandler, DownloadReach& reach);

// The body; with a session configuration the listings use a session of their own made from it
// (finished and invalidated when the body ends) and the file transfers get the configuration.
void downloadBody(Repo repo, const std::filesystem::path& to, std::optional<std::string_view> variant,
                  const ModelNames::FileNameSet& additionalModelNames, const DownloadConfig& config,
                  const DownloadProgressHandler& progressHandler,
                  const std::optional<platform::URLSessionConfiguration>& sessionConfiguration,
                  DownloadReach* reach = nullptr);

// The listing filter of the download (`requiredPrefixes`: "<subPath>/<name>/" or "<name>/" per
// required name).
bool isSelectedForDownload(std::string_view path, bool isDirectory, std::optional<std::string_view> subPath,
                           const std::vector<std::string>& requiredPrefixes);

// The listing filter that finds the hub's entries for what an unmarked cache already holds.
bool matchesLocalInventory(std::string_view path, bool isDirectory, std::optional<std::string_view> subPath,
                           const std::set<std::string>& bundles, const std::set<std::string>& files);

// The required plain files (not "*.mlmodelc" or "*.mlpackage") whose last path component is not
// among `listedNames`, in the set's order.
std::vector<std::string> requiredNamesMissingFromListing(const ModelNames::FileNameSet& requiredNames,
                                                         const std::set<std::string>& listedNames);

// The listing filter of the size diagnosis: the wanted paths, everything inside them, and the
// directories on the way to them.
bool matchesRequiredPath(std::string_view path, bool isDirectory, const std::vector<std::string>& paths);

namespace detail {
// The last "/"-separated component of a path.
std::string_view lastPathComponent(std::string_view path) noexcept;
// "<base>/<resolved repo>/resolve/<revision>/<percent-encoded path>"; throws
// ModelRegistry::Error::invalidURL when the text is not a URL.
std::string fileRequestURL(std::string_view remoteID, std::string_view revision, std::string_view path);

// Fetches one listed file of at least one byte to `destination` (resumable through
// "<destination>.partial" and its ".etag" validator, with retries), checks the finished file against
// the listing (agreesWithListing: size, and the identifier when a well-formed one is published) and
// renames it over the destination in one step, so that a file standing there (one that disagrees
// with the listing) stays readable until the checked copy replaces it. A finished file that
// disagrees is deleted with its partial files and fetched whole once more; when that one disagrees
// too, both are deleted and DownloadError::invalidArtifact(<path>, "the hub's file disagrees with its
// own listing: content does not match the published <SHA-256 or git blob identifier>") is thrown,
// the destination left exactly as it was. Something other than a regular file at the destination is
// never replaced: PlatformError::notRegularFile, before anything is fetched. Throws the transport's
// and file errors, and CancellationError.
void fetchFileIntoPlace(const RemoteFile& file, const std::filesystem::path& destination, std::string_view remoteID,
                        std::string_view revision, const DownloadConfig& config,
                        const std::optional<platform::URLSessionConfiguration>& sessionConfiguration,
                        const FileProgressCallback& onProgress);

// Puts the empty file of a listing entry of size 0 at `destination`: made where nothing stands,
// written atomically over a regular file that is not empty (anything else is refused). Throws the
// write's errors.
void placeEmptyFile(const std::filesystem::path& destination);

// Logs that a file on disk disagrees with its listing entry and that a checked copy is fetched to
// replace it; the file itself stays until then.
void announceRepair(const RemoteFile& file);
}  // namespace detail

}  // namespace sonaric::ModelHub

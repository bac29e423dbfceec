#pragma once
// The on-disk layout of downloaded repositories and the operations that inspect and repair it.
//
//   <models directory>/<folderName>/            one folder per repository (folderName may hold "/")
//       .sonaric-revision                        the revision, then "\n"; only for revisions other than
//                                                "main"; written atomically
//       <file>                                   the hub path without the repository's sub-path
//       <file>.partial, <file>.partial.etag      an unfinished download and its resume validator
//       X.mlmodelc/                              a compiled bundle; usable only with "coremldata.bin"
//
// Every name that becomes a path here goes through ModelPath: a name that could leave its folder
// counts as missing in the tests below and is refused (ModelPathError) where a path must be made.
// File failures are platform errors with the path involved.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Repository/RemoteFile.hpp"

namespace platform {
class PlatformError;
}

namespace sonaric::ModelHub {

inline constexpr std::string_view revisionMarkerName = ".sonaric-revision";
inline constexpr std::string_view mainRevision = "main";

// What the revision marker of a folder says about a wanted revision.
enum class RevisionMarkerState {
    unreadable,  // absent, or cannot be read
    notUTF8,     // read, but not valid UTF-8
    matches,     // its text, trimmed of white space and newlines, equals the revision (case-sensitive)
    differs,
};
RevisionMarkerState revisionMarkerState(const std::filesystem::path& folder, std::string_view revision);
// Whether a folder whose marker is in `state` holds files of `revision`: a marker that names it, or,
// for the main revision, no marker at all (the main revision writes none).
bool revisionMarkerAllows(RevisionMarkerState state, std::string_view revision) noexcept;

// The names that are missing or incomplete, sorted ascending. A bundle ("*.mlmodelc") is missing when
// it is not a directory holding "coremldata.bin" (logged), incomplete when a "*.partial" entry lies
// anywhere inside it; any other name is missing when nothing exists at its path. Never throws.
std::vector<std::string> missingOrIncompleteFiles(const ModelNames::FileNameSet& names,
                                                  const std::filesystem::path& folder);
bool isMissingOrIncomplete(std::string_view name, const std::filesystem::path& folder);

// The names at whose path nothing exists (a directory, a file, a dangling link all exist), sorted.
std::vector<std::string> missingFiles(const ModelNames::FileNameSet& names, const std::filesystem::path& folder);

// Whether the bundle is a directory holding "coremldata.bin" and every file that opening it reads
// (its program and the weight files the program names, coreml::MLModel::missingBundleFiles). Reads
// the program, nothing more; logs nothing; never throws.
bool hasAllBundleFiles(const std::filesystem::path& bundle) noexcept;

// The test of an installed model set, stricter than missingFiles, which looks at names only: the
// names whose files are not all there, sorted. A bundle ("*.mlmodelc") counts as missing unless
// hasAllBundleFiles; any other name when nothing exists at its path, or a name that could leave the
// folder. Throws only when memory runs out.
std::vector<std::string> missingInstalledFiles(const ModelNames::FileNameSet& names,
                                               const std::filesystem::path& folder);

// Throws a Cocoa-domain PlatformError: 4 "Model file not found: <name>" when nothing is at `bundle`,
// 259 "Model path is not a directory: <name>", or 259 "Missing coremldata.bin in model: <name>"
// (also logged at error level) when the bundle lacks "coremldata.bin".
void validateModelBundle(const std::filesystem::path& bundle, std::string_view name);

// Makes the folder hold `revision`: it is kept when its marker matches, or when it has no readable
// marker and the revision is "main"; otherwise it is emptied and, for a revision other than "main",
// marked. The folder exists afterwards. Throws file errors.
void prepareRepoDirectory(const std::filesystem::path& folder, std::string_view revision);

// What stands at `path` when it is something other than a regular file, as a person names it: "a
// folder", "a symbolic link", "a FIFO", "a socket" or "a device"; none for a regular file or for
// nothing at all. A final link is not followed. Never throws.
std::optional<std::string_view> nonFileKind(const std::filesystem::path& path) noexcept;

// The refusal to write a file over something else standing at its name, saying what is in the way
// and what to do: "<path> is a folder, not a file: remove it and install again" (Cocoa 516, with
// the POSIX error `errnum` underneath, and the path).
platform::PlatformError notAFileInTheWay(const std::filesystem::path& path, std::string_view kind, int errnum);

// Creates the directory path, replacing a file that stands where a directory must be (logged).
void ensureDirectory(const std::filesystem::path& directory);

// Removes the folder with everything in it. Logs the result; never throws; a missing folder is
// no failure and is not logged.
void deleteCorruptedCache(const std::filesystem::path& folder) noexcept;

// Cocoa 4 or 260, or POSIX ENOENT, here or anywhere in the underlying chain.
bool isFileNotFoundError(const std::exception_ptr& error);

// "<path> (<local>/<published> bytes)" for every listed file with a published size above 0 whose
// local copy (the listed path without "<subPath>/", inside `folder`) is shorter, sorted. An unreadable
// local file counts as 0 bytes; a listed path that could not lie inside `folder` is left out.
std::vector<std::string> truncatedFiles(const std::vector<RemoteFile>& files, const std::filesystem::path& folder,
                                        std::optional<std::string_view> subPath);

// `path` without a leading "<prefix>/" when it has one.
std::string_view stripPrefix(std::string_view path, std::optional<std::string_view> prefix) noexcept;

}  // namespace sonaric::ModelHub

#pragma once
// Writing bundle and package directories: staged, then renamed into place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace coreml::bundle {

// Creates `destination` (which must not exist) by filling a fresh staging directory next to it with
// `fill` and renaming it into place; on failure the staging directory is removed and the error
// rethrown.
void writeDirectoryAtomically(const std::filesystem::path& destination,
                              const std::function<void(const std::filesystem::path& staging)>& fill);

void writeFile(const std::filesystem::path& path, const std::string& text);
void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// Hard-links `source` to `destination` when both are on one file system, else copies it.
void linkOrCopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// A relative path from the program or a manifest ('\' separators accepted) that must stay inside its
// directory; throws a model error naming `what` otherwise.
std::filesystem::path containedRelativePath(const std::string& path, const std::string& what);

// Where, relative to its bundle, lies a weight file that a program names ("@model_path/weights/weight.bin",
// or a path relative to the bundle); none when the path would leave the bundle.
std::optional<std::filesystem::path> weightFilePath(std::string_view blobPath);

// Throws a model error naming `what` when `file`, its symbolic links resolved, lies outside `root`
// (resolved too): a link in a bundle must not make the loader read files elsewhere.
void requireInside(const std::filesystem::path& file, const std::filesystem::path& root, const std::string& what);

// The weight file a program names, in `bundle` (weightFilePath joined to it): none when the name
// would leave the bundle; a model error when a link takes it outside (requireInside).
std::optional<std::filesystem::path> weightFileIn(const std::filesystem::path& bundle, std::string_view blobPath);

}  // namespace coreml::bundle

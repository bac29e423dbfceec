#pragma once
// Writing bundle and package directories: staged, then renamed into place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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

}  // namespace coreml::bundle

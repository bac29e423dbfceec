#pragma once
// File-system steps of the repository cache that report failures as platform errors (POSIX domain,
// with the path), the way the rest of the hub classifies them. Private to the hub.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace sonaric::fileops {

// Throws PlatformError::posix for the error code (a generic errno value) and path.
[[noreturn]] void throwFileError(const std::error_code& error, const std::filesystem::path& path);
[[noreturn]] void throwFileError(int errnum, const std::filesystem::path& path);

// Whether anything, a dangling symbolic link included, exists at the path.
bool itemExists(const std::filesystem::path& path) noexcept;

// Creates the directory and every missing parent; an existing directory is fine. Throws.
void createDirectories(const std::filesystem::path& directory);

// Removes the item, a directory with everything in it; a symbolic link is removed, not followed.
// A missing item is fine. Throws other failures.
void removeItem(const std::filesystem::path& path);

// Creates an empty file, replacing nothing; false when it cannot be made.
bool createEmptyFile(const std::filesystem::path& path) noexcept;

// Renames `from` to `to` (replacing a file at `to`). Throws.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace sonaric::fileops

#pragma once
// Small file-system steps that report failures as POSIX-domain platform errors carrying the path,
// the way callers classify file failures (see PlatformError::posix). Whole-file reads and writes
// are in FileIO.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::FileManager {

// Whether anything, a dangling symbolic link included, exists at the path (a final symbolic link
// is not followed).
bool itemExists(const std::filesystem::path& path) noexcept;

// Creates the directory. With intermediates, every missing parent too, and an existing directory
// (or a symbolic link to one) is fine; anything else in the way fails with ENOTDIR. Without, the
// parent must exist and nothing may stand at the path (EEXIST). New directories get 0777 less the
// process's umask. Throws.
void createDirectory(const std::filesystem::path& directory, bool withIntermediates = true);

// Removes the item, a directory with everything in it; a symbolic link is removed, not followed.
// A missing item is fine. Throws other failures.
void removeItem(const std::filesystem::path& path);

// What an item of the mode `mode` (st_mode) is, in a person's words, for a message that says what
// stands where something else was expected: "a file" (regular), "a folder", "a symbolic link",
// "a FIFO", "a socket" or "a device".
std::string_view kindName(mode_t mode) noexcept;

// Creates an empty file, replacing nothing (an existing item makes it fail); false when it cannot
// be made.
bool createEmptyFile(const std::filesystem::path& path) noexcept;

// Renames `from` to `to`, replacing a file (or an empty directory, for a directory) at `to`; both
// must be on one file system. Throws with `to` as the path.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// The attributes of an item, taken without following a final symbolic link.
struct ItemAttributes {
    std::filesystem::file_type type = std::filesystem::file_type::none;
    std::optional<std::int64_t> size;

    friend bool operator==(const ItemAttributes&, const ItemAttributes&) = default;
};

// None when nothing exists at the path, or a component of it is not a directory ("a/b" where "a"
// is a file); throws other failures.
std::optional<ItemAttributes> attributesOfItemIfExists(const std::filesystem::path& path);

}  // namespace platform::FileManager

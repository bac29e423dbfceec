#pragma once
// A test program's own temporary folder and home.
//
// Test programs run side by side (ctest -j), and many of them make, sweep or count things in the
// temporary folder, the caches and the user's data folders. Each program therefore gets a folder of
// its own under the temporary folder it was started with: TMPDIR points at it, and HOME at a folder
// inside it with the XDG cache, data, config and state variables unset, so that every default cache
// and data folder follows the private home (a test that points HOME at a scratch folder of its own
// still finds the caches following it). Programs a test starts inherit all of this.

#include <filesystem>
#include <string_view>

namespace sonaric::testing {

// Makes the folder ("<program>-<UUID>", owner-only) and points the environment at it. Its removal is
// registered to run at exit in this process only (never in a forked child that exits). The folder is
// locked while the program runs (LockedTemporary), and folders of the same program that one killed
// outright left (their lock free) are removed first. Throws std::runtime_error when the folder cannot
// be made.
void makeProgramFolders(std::string_view program);

// Removes the program's folder and everything in it, following no symbolic link. Safe to call more
// than once, and before anything was made.
void removeProgramFolders() noexcept;

// The temporary folder the program was started with, where other programs make their own files
// (TMPDIR as inherited, or /tmp). The program's own folder until makeProgramFolders ran.
std::filesystem::path inheritedTemporaryDirectory();

}  // namespace sonaric::testing

#pragma once
// A model package made ready for compiling: the caller's package itself, or, when it holds symbolic
// links, a private copy in which every link is replaced by a copy of what it points to.
//
// The copy lives in an owner-only temporary directory, since it may hold copies of whatever the links
// point to; whoever holds the value removes it once compiling is over.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace sonaric {

struct ZimS1FormsPackage {
    // The package to compile: the caller's with the links of its path resolved, or the staged copy.
    std::filesystem::path url;
    // The directory holding the staged copy; absent when the package is used in place.
    std::optional<std::filesystem::path> temporaryDirectory;

    // Throws the file system's error (as a POSIX-domain platform error), or
    // ZimS1FormsError::invalidModel for a link cycle or a package too large or deep to copy; the
    // temporary directory is gone whenever it throws.
    static ZimS1FormsPackage stage(const std::filesystem::path& package);
    // Removes the temporary directory, if any; a failure to remove is ignored.
    void removeTemporaryDirectory() const noexcept;

    // Copies `from` to `to` with every symbolic link replaced by a copy of its target. `visited`
    // holds the real paths of the directories on the current path from the package root.
    static void copyResolvingLinks(const std::filesystem::path& from, const std::filesystem::path& to,
                                   const std::set<std::string>& visited);
};

}  // namespace sonaric

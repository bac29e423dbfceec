#pragma once
// Temporary files and folders that outlive no process that made them.
//
// A process killed while it works (a crash, the out-of-memory killer, SIGKILL) cannot remove what it
// made in the temporary folder, and what long work makes there may be most of a gigabyte. So each
// such file or folder is owned by an advisory lock (flock) on itself, taken just after it is made and
// held until its owner has removed it: the lock ends with the process, however the process ends.
// A sweep, run by whoever is about to make a new one of the same kind, removes those whose lock is
// free. Two processes of one user may share the temporary folder; a lock held by either keeps what
// it holds.
//
// A sweep touches only what a maker makes: an entry of the right kind (never a link, which is not
// followed; never a FIFO or a device), of this user, with owner-only permissions, named by a known
// prefix, an identifier in its exact form (UUID::uuidString) and the known suffix, and, for a
// folder, holding nothing but the names its maker puts there. Everything else stays as it is.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class LockedTemporary {
public:
    enum class Kind {
        file,    // a regular file, mode 0600, open for reading and writing
        folder,  // a directory, mode 0700, open for reading
    };

    // Makes `<directory>/<prefix><UUID><suffix>` exclusively, takes its lock and checks that it is
    // still what that name holds (a sweep may have come between the making and the lock: it then
    // costs a new name, not the owner's file). On a file system that refuses such locks (some
    // network ones) it goes on unlocked, and a sweep there, refused the same way, keeps everything.
    // `afterMaking`, when given, is called with each path made, before its lock is taken (so that
    // tests can run a sweep in that gap). Throws PlatformError (POSIX domain, naming the path) when
    // it cannot be made.
    static LockedTemporary make(Kind kind, const std::filesystem::path& directory, std::string_view prefix,
                                std::string_view suffix = {},
                                const std::function<void(const std::filesystem::path&)>& afterMaking = {});

    LockedTemporary(LockedTemporary&& other) noexcept;
    LockedTemporary& operator=(LockedTemporary&& other) noexcept;
    LockedTemporary(const LockedTemporary&) = delete;
    LockedTemporary& operator=(const LockedTemporary&) = delete;
    // Closes the descriptor, which ends the lock; removing the file or folder is the owner's part,
    // done before, so that no sweep takes part in the removal.
    ~LockedTemporary();

    const std::filesystem::path& path() const noexcept { return path_; }
    // The open file or folder that holds the lock. A duplicate of it (dup, fcntl F_DUPFD) shares the
    // lock, which then lasts until every copy is closed.
    int descriptor() const noexcept { return descriptor_; }

    // What a sweep may remove.
    struct Abandoned {
        Kind kind = Kind::file;
        std::vector<std::string> prefixes;
        std::string suffix;
        // For a folder: the only names it may hold, each removed as a file; a folder holding anything
        // else is kept whole.
        std::vector<std::string> contents;
        // For a folder whose contents are whatever its users made there, not only its maker's names:
        // when set, it removes the folder `name` of the open folder `parent` whole, called once the
        // folder has passed every other rule and its lock is held, in place of the check of `contents`.
        // It must not throw.
        std::function<void(int parent, const std::string& name)> removeWhole;
    };
    // Removes from `directory` everything of that description whose lock can be taken at once.
    // Never throws; what cannot be removed stays.
    static void sweep(const std::filesystem::path& directory, const Abandoned& what) noexcept;

private:
    LockedTemporary(std::filesystem::path path, int descriptor) noexcept
        : path_(std::move(path)), descriptor_(descriptor) {}

    std::filesystem::path path_;
    int descriptor_ = -1;
};

}  // namespace platform

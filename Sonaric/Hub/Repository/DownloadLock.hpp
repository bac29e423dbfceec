#pragma once
// One installer at a time per folder. Two processes of one user (two logins, say) installing into the
// same folder at once would write the same "<file>.partial" files and undo each other's transfers;
// a download therefore holds a lock on the folder it fills, and a second installer waits for the
// first and then finds the files complete.
//
// The lock is flock(2) on a file beside the folder, "<parent>/.<folder name>.sonaric-lock": the
// kernel lets it go when its holder ends, however it ends (a killed process holds nothing). The file
// lies outside the folder because a download may wipe and make the folder again while it holds the
// lock, and it is never a model file: a repository's inventory passes over it. It is removed when
// the lock is let go; one that a killed holder left is simply taken over. Threads of one process
// exclude each other as processes do (each holder opens the file anew).

#include <filesystem>
#include <string_view>

namespace sonaric::ModelHub {

// "<parent>/.<folder name>.sonaric-lock" for the folder's absolute, normal path;
// "<folder>/.sonaric-lock" for the root.
std::filesystem::path downloadLockFile(const std::filesystem::path& folder);

// True for a name that downloadLockFile gives (".<name>.sonaric-lock" or ".sonaric-lock").
bool isDownloadLockName(std::string_view fileName) noexcept;

class DownloadLock {
public:
    // Makes the folder's parent (with its missing parents) and waits until no other holder is left,
    // checking the calling task's cancellation (CancellationError) while it waits; a wait is logged
    // once. Where the lock file cannot be made for want of permission or on a read-only file system
    // (logged), nothing is locked: no file can be made there by the download either. Throws other
    // file errors, and refuses a lock file that is not a regular file (or is a link).
    explicit DownloadLock(const std::filesystem::path& folder);
    // Removes the lock file (when it is still this lock's) and lets the lock go.
    ~DownloadLock();
    DownloadLock(const DownloadLock&) = delete;
    DownloadLock& operator=(const DownloadLock&) = delete;

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    int descriptor_ = -1;
};

}  // namespace sonaric::ModelHub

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
#include <memory>
#include <string_view>
#include <vector>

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

    // For tests: points where a test may hold an installer to force an interleaving that timing
    // alone makes rare.
    enum class Seam {
        locked,   // the lock on the file it opened is taken, and the name not yet checked to still name it
        refused,  // the lock was refused (another holds it), and the installer is about to wait and try again
    };
    using SeamHook = void (*)(const std::filesystem::path& lockFile, Seam seam);
    // Called at every lock's seams, on the installer's thread, while set; none by default.
    static void setSeamHook(SeamHook hook) noexcept;

private:
    std::filesystem::path file_;
    int descriptor_ = -1;
};

// The locks of a download that fills `folder`, a folder inside `top` (or `top` itself): the lock of
// `top` and of every folder on the way from it down to `folder`, taken from the outside in and let go
// from the inside out. The repository download and the sub-directory download of one repository
// fill folders of which one may hold the other (a family fetches a repository into
// "<models>/kokoro" and then one of its folders by sub-directory into "<models>/kokoro/<name>"), and
// a download may empty its whole folder first; every download that reaches into a folder therefore
// takes that folder's lock, from the top of what it fills down. Because every download takes its
// locks in the same order, outside before inside, no two ever wait for each other. A `folder`
// outside `top` is locked alone.
class DownloadLocks {
public:
    DownloadLocks(const std::filesystem::path& top, const std::filesystem::path& folder);
    ~DownloadLocks();
    DownloadLocks(const DownloadLocks&) = delete;
    DownloadLocks& operator=(const DownloadLocks&) = delete;

    // The folders locked, outermost first.
    static std::vector<std::filesystem::path> lockedFolders(const std::filesystem::path& top,
                                                            const std::filesystem::path& folder);

private:
    std::vector<std::unique_ptr<DownloadLock>> held_;
};

}  // namespace sonaric::ModelHub

#pragma once
// What is wrong with a path a tool could not read or write, in words a person can act on. The
// platform's file errors name the file and the kind of failure ("couldn’t be opened", "couldn’t be
// saved in the folder …"); for a folder given in place of a file, or a folder missing on the way,
// that says nothing of why. The tools print the reason found here beside the platform's own text,
// which stays as it is.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace halvane::tools {

enum class PathUse {
    read,    // a file read whole (links followed)
    write,   // a file written through a temporary one renamed over it: a link there is refused, not followed
    folder,  // a folder made, with any folder missing above it, and written into
};

namespace detail {

inline std::string systemText(int systemError) {
    std::string text = std::strerror(systemError);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace detail

// Why `path` could not be used as `use` says: what stands there, a folder on the way that is
// missing or is a file, else what the system's error `systemError` (0: not known) means. Empty when
// neither says more than the platform's text (a file that is simply not there, for one). The path is
// looked at after the failure, as it is then.
inline std::string pathProblem(const std::filesystem::path& path, PathUse use, int systemError = 0) {
    namespace fs = std::filesystem;
    struct stat status {};
    const bool there = (use == PathUse::write ? ::lstat(path.c_str(), &status) : ::stat(path.c_str(), &status)) == 0;
    const int lookedUp = there ? 0 : errno;
    if (there && use == PathUse::folder && !S_ISDIR(status.st_mode))
        return "it is " + std::string(platform::FileManager::kindName(status.st_mode)) + ", not a folder";
    if (there && use != PathUse::folder && !S_ISREG(status.st_mode))
        return "it is " + std::string(platform::FileManager::kindName(status.st_mode)) + ", not a regular file";

    // The nearest folder above that is there, and the highest one on the way that is not.
    fs::path above = path.parent_path();
    fs::path missing;
    if (!there && (lookedUp == ENOENT || lookedUp == ENOTDIR)) {
        struct stat aboveStatus {};
        while (!above.empty() && ::stat(above.c_str(), &aboveStatus) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            missing = above;
            above = above.parent_path() == above ? fs::path() : above.parent_path();
        }
        if (!above.empty() && ::stat(above.c_str(), &aboveStatus) == 0 && !S_ISDIR(aboveStatus.st_mode))
            return above.string() + " is " + std::string(platform::FileManager::kindName(aboveStatus.st_mode)) +
                   ", not a folder";
        // A folder to be made makes the ones missing above it as well.
        if (!missing.empty() && use != PathUse::folder) return "no such folder: " + missing.string();
        if (use == PathUse::read && lookedUp == ENOENT) return {};
    }
    if (!there && lookedUp != ENOENT && lookedUp != ENOTDIR && systemError == 0) systemError = lookedUp;

    switch (systemError) {
        case 0:
            return {};
        case EACCES:
        case EPERM:
            return "permission denied";
        case EROFS:
            return "the file system is read-only";
        case ENOSPC:
        case EDQUOT:
            return "no space left on the device";
        case ENOENT: {
            // Every folder on the way is there, yet the file could not be made in it (/proc, for one).
            const fs::path folder = there && use == PathUse::folder ? path : above.empty() ? fs::path(".") : above;
            return "the folder " + folder.string() + " takes no new files";
        }
        default:
            return detail::systemText(systemError);
    }
}

// The system's error under a platform error (its POSIX cause), or 0 when it has none.
inline int systemErrorOf(const platform::PlatformError& error) {
    std::optional<platform::PlatformError> current = error;
    // A chain is a few errors deep; the bound only guards against a pathological one.
    for (int depth = 0; current && depth < 64; ++depth) {
        if (current->domain() == platform::ErrorDomain::posix) return static_cast<int>(current->code());
        current = platform::asPlatformError(current->underlying());
    }
    return 0;
}

// "<reason> (<the platform's text>)", or the platform's text alone when there is no reason to add.
inline std::string describePathError(const platform::PlatformError& error, const std::filesystem::path& path,
                                     PathUse use) {
    const std::string reason = pathProblem(path, use, systemErrorOf(error));
    return reason.empty() ? error.errorDescription() : reason + " (" + error.errorDescription() + ")";
}

// Why a file the tool will write through the platform's atomic write, once its long work is done
// (a capture, a download), could not be written at `path`, found before that work rather than after
// it: something other than a regular file stands there, or its folder does not take the temporary
// file the write makes (tried with one, removed at once). Empty when the write may go ahead; else the
// reason in the words a failed write would give.
inline std::string outputProblem(const std::filesystem::path& path) {
    struct stat status {};
    int systemError = 0;
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) systemError = S_ISDIR(status.st_mode) ? EISDIR : EEXIST;
    } else if (errno != ENOENT) {
        systemError = errno;
    }
    if (systemError == 0) {
        std::string probe = platform::FileIO::temporaryPattern(path).string();
        const int descriptor = ::mkostemp(probe.data(), O_CLOEXEC);
        if (descriptor >= 0) {
            ::close(descriptor);
            ::unlink(probe.c_str());
            return {};
        }
        systemError = errno;
    }
    return describePathError(platform::PlatformError::fileWriting(systemError, path.string()), path, PathUse::write);
}

}  // namespace halvane::tools

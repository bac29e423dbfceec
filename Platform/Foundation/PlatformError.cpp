/*
 * Builds the platform's errors and reads them back out of exception chains. The constructor fills
 * in the generic text when no description is given. The factories turn an errno value into a POSIX
 * error, or into the Cocoa file error with the platform's wording, and put the POSIX error
 * underneath it as the cause. asPlatformError rethrows an exception_ptr to find out whether it
 * holds a PlatformError. chainContains and isCancellation use it to follow underlying() from cause
 * to cause, stopping at the first error that is not a PlatformError or after 64 steps.
 */
#include "Platform/Foundation/PlatformError.hpp"

#include <cerrno>
#include <cstring>

#include "Platform/Foundation/CancellationError.hpp"

namespace platform {

namespace {
// For example, domain "HTTP" and code 404 give "The operation couldn’t be completed. (HTTP error
// 404.)", with a typographic apostrophe.
std::string genericDescription(const std::string& domain, std::int64_t code) {
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}
}  // namespace

// The Error base is built before any member, so genericDescription still reads `domain` before it
// is moved into domain_; reordering these steps would read a moved-from string.
PlatformError::PlatformError(std::string domain, std::int64_t code, std::string description,
                             std::exception_ptr underlying, std::optional<std::string> filePath)
    : Error(description.empty() ? genericDescription(domain, code) : std::move(description)),
      domain_(std::move(domain)),
      code_(code),
      underlying_(std::move(underlying)),
      filePath_(std::move(filePath)) {}

PlatformError PlatformError::posix(int errnum, std::optional<std::string> filePath) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    // The message is copied out at once because `text` may point into the local buffer. With a
    // path, the message gains ": <path>".
    std::string description = text;
    if (filePath) description += ": " + *filePath;
    // filePath is moved only after it has been read into the description.
    return PlatformError(std::string(ErrorDomain::posix), errnum, std::move(description), nullptr, std::move(filePath));
}

PlatformError PlatformError::httpStatus(int status, std::string description) {
    // An empty description falls to the generic text, for example "(HTTP error 503.)".
    return PlatformError(std::string(ErrorDomain::http), status, std::move(description));
}

namespace {
// The last path component in curly quotes: "/a/b.txt" gives “b.txt”. A trailing slash leaves an
// empty component, so "/a/dir/" is quoted whole.
std::string quotedName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) name = path;
    return "\u201C" + name + "\u201D";
}
// The parent's last component in quotes: "/a/b.txt" gives “a”, "b.txt" gives “.”, and "/b.txt"
// gives “/”.
std::string quotedFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return quotedName(".");
    if (slash == 0) return quotedName("/");
    return quotedName(path.substr(0, slash));
}
}  // namespace

// It starts from the generic "couldn’t be opened" text and code 256; an errno the switch does not
// list keeps them.
PlatformError PlatformError::fileReading(int errnum, const std::string& path) {
    std::int64_t code = CocoaErrorCode::fileReadUnknown;
    std::string text = "The file " + quotedName(path) + " couldn\u2019t be opened.";
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
            code = CocoaErrorCode::fileReadNoSuchFile;
            text = "The file " + quotedName(path) + " couldn\u2019t be opened because there is no such file.";
            break;
        case EACCES:
        case EPERM:
            code = CocoaErrorCode::fileReadNoPermission;
            text = "The file " + quotedName(path) +
                   " couldn\u2019t be opened because you don\u2019t have permission to view it.";
            break;
        case ENAMETOOLONG:
            code = CocoaErrorCode::fileReadInvalidFileName;
            text = "The file name " + quotedName(path) + " is invalid.";
            break;
        case EFBIG:
        // Running out of memory is reported as a file too large to read, the same as EFBIG.
        case ENOMEM:
            code = CocoaErrorCode::fileReadTooLarge;
            text = "The file " + quotedName(path) + " couldn\u2019t be opened because it is too large.";
            break;
        default:
            break;
    }
    // The same errno is kept underneath as a POSIX error, so chainContains can still match it in
    // the POSIX domain.
    return PlatformError(std::string(ErrorDomain::cocoa), code, std::move(text),
                         std::make_exception_ptr(posix(errnum, path)), path);
}

PlatformError PlatformError::notRegularFile(const std::string& path) {
    return PlatformError(
        std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadUnknown,
        "The file " + quotedName(path) + " couldn\u2019t be opened because it isn\u2019t a regular file.",
        std::make_exception_ptr(posix(EINVAL, path)), path);
}

PlatformError PlatformError::fileTooLarge(const std::string& path, std::uint64_t maximumSize) {
    // The whole path is quoted here, not just its last component; a limit of 1048576 reads "larger
    // than 1048576 bytes.".
    return PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadTooLarge,
                         "The file \u201C" + path + "\u201D couldn\u2019t be opened because it is larger than " +
                             std::to_string(maximumSize) + " bytes.",
                         std::make_exception_ptr(posix(EFBIG, path)), path);
}

// Errno values map the same way as for reading, but to the 4, 5xx and 6xx write codes, and several
// texts name the parent folder.
PlatformError PlatformError::fileWriting(int errnum, const std::string& path) {
    std::int64_t code = CocoaErrorCode::fileWriteUnknown;
    std::string text =
        "The file " + quotedName(path) + " couldn\u2019t be saved in the folder " + quotedFolder(path) + ".";
    switch (errnum) {
        case ENOENT:
        case ENOTDIR:
            code = CocoaErrorCode::fileNoSuchFile;
            text = "The folder " + quotedFolder(path) + " doesn\u2019t exist.";
            break;
        case EACCES:
        case EPERM:
            code = CocoaErrorCode::fileWriteNoPermission;
            text = "You don\u2019t have permission to save the file " + quotedName(path) + " in the folder " +
                   quotedFolder(path) + ".";
            break;
        case ENOSPC:
        case EDQUOT:
            code = CocoaErrorCode::fileWriteOutOfSpace;
            text = "The file " + quotedName(path) + " couldn\u2019t be saved because there isn\u2019t enough space.";
            break;
        case EROFS:
            code = CocoaErrorCode::fileWriteVolumeReadOnly;
            text = "The file " + quotedName(path) + " couldn\u2019t be saved because the volume is read only.";
            break;
        case ENAMETOOLONG:
            code = CocoaErrorCode::fileWriteInvalidFileName;
            text = "The file name " + quotedName(path) + " is invalid.";
            break;
        case EEXIST:
            code = CocoaErrorCode::fileWriteFileExists;
            text = "The file " + quotedName(path) +
                   " couldn\u2019t be saved because a file with the same name already exists.";
            break;
        default:
            break;
    }
    return PlatformError(std::string(ErrorDomain::cocoa), code, std::move(text),
                         std::make_exception_ptr(posix(errnum, path)), path);
}

std::string PlatformError::describing() const {
    // For example `Error Domain=HTTP Code=404 "Not found"`.
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + errorDescription() + "\"";
}

// The only way to test the dynamic type behind an exception_ptr is to rethrow it. The result is a
// copy. A null pointer or any other exception type gives nullopt.
std::optional<PlatformError> asPlatformError(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

bool chainContains(const std::exception_ptr& error, std::string_view domain, std::int64_t code) {
    // A chain is built from immutable values when each error is made, so it cannot loop; the bound
    // only guards against a pathological depth.
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 64; ++depth) {
        auto platformError = asPlatformError(current);
        // An error that is not a PlatformError has no underlying() to follow, so the walk ends
        // there with false.
        if (!platformError) return false;
        if (platformError->is(domain, code)) return true;
        current = platformError->underlying();
    }
    return false;
}

bool isCancellation(const std::exception_ptr& error) {
    // A CancellationError counts only as the outermost error. Further down the chain, only the URL
    // and Cocoa cancellation codes are looked for.
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 64; ++depth) {
        auto platformError = asPlatformError(current);
        if (!platformError) return false;
        if (platformError->is(ErrorDomain::url, URLErrorCode::cancelled) ||
            platformError->is(ErrorDomain::cocoa, CocoaErrorCode::userCancelled))
            return true;
        current = platformError->underlying();
    }
    return false;
}

}  // namespace platform

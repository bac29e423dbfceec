#include "Platform/Foundation/FileIO.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace platform::FileIO {

namespace {

// The process's umask without changing it (umask(2) can only be read by setting it, which races
// with other threads creating files).
mode_t currentUmask() {
    std::string status;
    try {
        status = readKernelReport("/proc/self/status", kKernelReportBytes);
    } catch (const PlatformError&) {
        return 022;
    }
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            const unsigned long value = std::strtoul(line.c_str() + 6, nullptr, 8);
            return static_cast<mode_t>(value & 0777);
        }
    }
    return 022;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    int get() const { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes and reports the result: a delayed write error may only show up here.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left > (1u << 30) ? (1u << 30) : left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

// A write replaces or fills files only: a device, FIFO or socket at the destination (and, for the
// atomic write, a symbolic link, which the rename would replace) is left alone.
[[noreturn]] void refuseNonRegular(mode_t mode, const std::string& target) {
    throw PlatformError::fileWriting(S_ISDIR(mode) ? EISDIR : EEXIST, target);
}

void writeInPlace(const std::string& target, std::string_view bytes, const WriteOptions& options) {
    // Non-blocking, and truncated only once known to be a regular file: opening a FIFO must not wait
    // for a reader, and O_TRUNC must not reach anything else.
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                             options.ownerOnly ? 0600 : 0666));
    if (fd.get() < 0) throw PlatformError::fileWriting(errno == ENXIO ? EEXIST : errno, target);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw PlatformError::fileWriting(errno, target);
    if (!S_ISREG(info.st_mode)) refuseNonRegular(info.st_mode, target);
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0 || ::ftruncate(fd.get(), 0) != 0)
        throw PlatformError::fileWriting(errno, target);
    if (options.ownerOnly && ::fchmod(fd.get(), 0600) != 0) throw PlatformError::fileWriting(errno, target);
    if (int error = writeAll(fd.get(), bytes)) throw PlatformError::fileWriting(error, target);
    if (fd.close() != 0) throw PlatformError::fileWriting(errno, target);
}

// The bytes of `name` that fit in `limit`, cut before a UTF-8 sequence rather than inside one.
std::string_view leadingBytes(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return name;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

void writeAtomically(const std::string& target, std::string_view bytes, const WriteOptions& options) {
    const std::filesystem::path targetPath(target);
    std::filesystem::path folder = targetPath.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = targetPath.filename().string();
    if (name.empty() || name == "." || name == "..") throw PlatformError::fileWriting(EISDIR, target);
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        refuseNonRegular(existing.st_mode, target);

    // mkostemp creates the file exclusively (O_EXCL) with permissions 0600.
    std::string temporary = temporaryPattern(targetPath).string();
    std::vector<char> buffer(temporary.begin(), temporary.end());
    buffer.push_back('\0');
    FileDescriptor fd(::mkostemp(buffer.data(), O_CLOEXEC));
    if (fd.get() < 0) throw PlatformError::fileWriting(errno, target);
    temporary.assign(buffer.data());

    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        throw PlatformError::fileWriting(error, target);
    };
    if (!options.ownerOnly && ::fchmod(fd.get(), 0666 & ~currentUmask()) != 0) fail(errno);
    if (int error = writeAll(fd.get(), bytes)) fail(error);
    if (::fsync(fd.get()) != 0) fail(errno);
    if (fd.close() != 0) fail(errno);
    // Once more right before the rename: something may have been put there while the bytes were
    // written.
    if (::lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        ::unlink(temporary.c_str());
        refuseNonRegular(existing.st_mode, target);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(errno);

    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Some file systems cannot flush a folder (EINVAL); the file itself is complete and in place.
    if (directory.get() >= 0 && ::fsync(directory.get()) != 0 && errno != EINVAL && errno != EROFS)
        throw PlatformError::fileWriting(errno, target);
}

}  // namespace

std::filesystem::path temporaryPattern(const std::filesystem::path& path) {
    // A folder entry holds at most NAME_MAX (255) bytes: "." and ".XXXXXX" leave 247 for the name.
    constexpr std::string_view suffix = ".XXXXXX";
    const std::string name = path.filename().string();
    const std::string entry = "." + std::string(leadingBytes(name, NAME_MAX - 1 - suffix.size())) + std::string(suffix);
    return path.has_parent_path() ? path.parent_path() / entry : std::filesystem::path(entry);
}

void writeFile(const std::filesystem::path& path, std::string_view bytes, WriteOptions options) {
    const std::string target = path.string();
    if (target.empty()) throw PlatformError::fileWriting(ENOENT, target);
    if (options.atomic)
        writeAtomically(target, bytes, options);
    else
        writeInPlace(target, bytes, options);
}

namespace {

// Reads into `out` from `have` on until the end of the file or `out`'s size; the bytes read in all.
std::size_t readInto(const FileDescriptor& fd, std::string& out, std::size_t have, const std::string& source) {
    while (have < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::fileReading(errno, source);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    return have;
}

}  // namespace

OpenedRegularFile openRegularFile(const std::filesystem::path& path) {
    const std::string source = path.string();
    int opened;
    do {
        opened = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) throw PlatformError::fileReading(errno, source);
    FileDescriptor fd(opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw PlatformError::fileReading(errno, source);
    if (S_ISDIR(info.st_mode)) throw PlatformError::fileReading(EISDIR, source);
    if (!S_ISREG(info.st_mode)) throw PlatformError::notRegularFile(source);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw PlatformError::fileReading(errno, source);
    return {fd.release(), static_cast<std::uint64_t>(info.st_size), info};
}

std::string readRegularFile(const std::filesystem::path& path, std::size_t maximumSize) {
    const std::string source = path.string();
    const auto opened = openRegularFile(path);
    const FileDescriptor fd(opened.descriptor);
    if (opened.size > maximumSize) throw PlatformError::fileTooLarge(source, maximumSize);
    const auto size = static_cast<std::size_t>(opened.size);
    // The size at the open bounds the read: a file that grows meanwhile is read as it was.
    std::string out(size, '\0');
    out.resize(readInto(fd, out, 0, source));
    return out;
}

std::string readKernelReport(const std::filesystem::path& path, std::size_t maximumSize) {
    const std::string source = path.string();
    const auto opened = openRegularFile(path);
    const FileDescriptor fd(opened.descriptor);
    if (opened.size > maximumSize) throw PlatformError::fileTooLarge(source, maximumSize);
    // The report's length shows only by reading it: one byte past the limit tells a longer one.
    std::string out(std::min<std::size_t>(maximumSize, 4096) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        have = readInto(fd, out, have, source);
        if (have > maximumSize) throw PlatformError::fileTooLarge(source, maximumSize);
        if (have < out.size()) break;
        out.resize(std::min(out.size() * 2, maximumSize + 1));
    }
    out.resize(have);
    return out;
}

bool isRefusedRead(const PlatformError& error) noexcept {
    if (error.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadTooLarge)) return true;
    if (!error.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadUnknown)) return false;
    return chainContains(error.underlying(), ErrorDomain::posix, EINVAL) ||
           chainContains(error.underlying(), ErrorDomain::posix, EISDIR);
}

void requireUTF8(std::string_view bytes, const std::filesystem::path& path) {
    if (Unicode::isValidUTF8(bytes)) return;
    throw PlatformError(std::string(ErrorDomain::cocoa), CocoaErrorCode::fileReadInapplicableStringEncoding,
                        "The file \u201C" + path.filename().string() +
                            "\u201D couldn\u2019t be opened using text encoding Unicode (UTF-8).",
                        nullptr, path.string());
}

std::string readUTF8File(const std::filesystem::path& path, std::size_t maximumSize) {
    std::string text = readRegularFile(path, maximumSize);
    requireUTF8(text, path);
    return text;
}

}  // namespace platform::FileIO

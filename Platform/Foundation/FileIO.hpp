#pragma once
// Whole-file reads and writes with the platform's file errors.
//
// An atomic write never leaves a partial file where a complete one was expected: the bytes go to a
// temporary file created exclusively in the target's own folder, are flushed to the disk, and the
// temporary file is renamed over the target, after which the folder itself is flushed so that the
// rename survives a crash. On any failure the temporary file is removed and the target is untouched.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {
class PlatformError;
}  // namespace platform

namespace platform::FileIO {

struct WriteOptions {
    // Through a temporary file and a rename (see above). Otherwise the file is truncated and written
    // in place, as the platform's write without options does.
    bool atomic = true;
    // Permissions 0600. Otherwise a new file gets 0666 less the process's umask.
    bool ownerOnly = false;
};

// Throws PlatformError (Cocoa file-write codes: 4 missing folder, 513 no permission, 640 out of
// space, 642 read-only volume, 512 otherwise) with the POSIX error as underlying error. Only a regular
// file is ever replaced or overwritten: a destination that exists and is something else (a device,
// FIFO or socket; for the atomic write also a symbolic link) is refused with 516 (a folder with 512).
void writeFile(const std::filesystem::path& path, std::string_view bytes, WriteOptions options = {});

// The mkstemp pattern of a temporary file that is to be renamed to `path`: "." + the file's name +
// ".XXXXXX", in the same folder. The name is shortened (never inside a UTF-8 sequence) so that the
// temporary's fits in a folder entry, 255 bytes, however long the final name is.
std::filesystem::path temporaryPattern(const std::filesystem::path& path);

// The one open of a file from outside for reading, under every read of one: only a regular file
// is opened (symbolic links followed). The open itself does not block, so that a FIFO without a
// writer is refused instead of waited on for ever; the descriptor blocks again for the reads. The
// caller owns the descriptor (close-on-exec) and closes it; `size` is the file's length at the open,
// which bounds what a reader of it takes, and `status` all that fstat said of it then. Throws
// PlatformError as readRegularFile does (Cocoa file-read codes: 260 no such file, 257 no
// permission, 256 otherwise): a folder fails with 256 (EISDIR underneath), a FIFO, device or socket
// with 256 "isn’t a regular file" (EINVAL underneath); the system's own error is the underlying one.
struct OpenedRegularFile {
    int descriptor = -1;
    std::uint64_t size = 0;
    struct ::stat status {};
};
OpenedRegularFile openRegularFile(const std::filesystem::path& path);

// The one read of a whole file. Every file the system reads whole goes through here, with a limit
// that fits its kind: files come from model folders, downloads and callers, and any of them may be
// a FIFO (which would block), a link to a device (which never ends) or a sparse file of gigabytes.
// Only a regular file is read (symbolic links followed); it is opened non-blocking, and at most the
// size it has when opened is read, so a file that grows meanwhile is read as it was.
// Throws PlatformError (Cocoa file-read codes: 260 no such file, 257 no permission, 256 otherwise):
// a folder fails with 256 (EISDIR underneath), a FIFO, device or socket with 256 "isn’t a regular
// file" (EINVAL underneath), and a file larger than `maximumSize` with 263, naming the path and the
// limit.
std::string readRegularFile(const std::filesystem::path& path, std::size_t maximumSize);
// The one read of a report of the kernel's (/proc, /sys): such files are regular but say they are
// empty, so their length shows only by reading them. Opened and refused as by readRegularFile; read
// to their end, and one longer than `maximumSize` bytes is refused with 263. Any regular file reads
// the same way.
std::string readKernelReport(const std::filesystem::path& path, std::size_t maximumSize);
// A bound that every report of one process or of the machine's state keeps far under.
inline constexpr std::size_t kKernelReportBytes = std::size_t{1} << 20;
// True when `error` is readRegularFile's (or MappedFile's) refusal of what the path is: not a regular
// file, a folder, or larger than the limit. Other failures (no such file, no permission, an I/O
// error) answer false.
bool isRefusedRead(const PlatformError& error) noexcept;

// readRegularFile for a text that must be UTF-8: bytes that are not are refused with 261 (the file
// "couldn’t be opened using text encoding Unicode (UTF-8)"), as the platform's text read does.
std::string readUTF8File(const std::filesystem::path& path, std::size_t maximumSize);
// The same refusal for bytes already read from `path`.
void requireUTF8(std::string_view bytes, const std::filesystem::path& path);

}  // namespace platform::FileIO

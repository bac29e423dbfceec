#pragma once
// What a model folder, a download or a caller may hold where a file is expected, for the tests of
// every reader of such files: a FIFO with no writer (a read that waited on it would block for
// ever), a symbolic link to /dev/zero (a read that followed it would never end), a folder, and a
// sparse regular file one byte over the reader's limit (it costs no disk, whatever its size).
//
//   for (const auto kind : test_support::allHostileFiles) {
//       SCOPED_TRACE(test_support::name(kind));
//       test_support::plantHostileFile(kind, folder / "vocab.json", Loader::maximumBytes);
//       EXPECT_THROW(Loader::load(folder), platform::PlatformError);
//   }

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace test_support {

enum class HostileFile { fifo, deviceLink, folder, oversizedSparse };

inline constexpr std::array<HostileFile, 4> allHostileFiles = {HostileFile::fifo, HostileFile::deviceLink,
                                                               HostileFile::folder, HostileFile::oversizedSparse};

inline const char* name(HostileFile kind) {
    switch (kind) {
        case HostileFile::fifo:
            return "FIFO";
        case HostileFile::deviceLink:
            return "link to /dev/zero";
        case HostileFile::folder:
            return "folder";
        case HostileFile::oversizedSparse:
            return "sparse file over the limit";
    }
    return "?";
}

// Replaces whatever is at `path` with a `kind` entry; the sparse file is `limit` + 1 bytes long.
inline void plantHostileFile(HostileFile kind, const std::filesystem::path& path, std::uintmax_t limit) {
    std::filesystem::remove_all(path);
    const auto fail = [&](const char* what) {
        throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    };
    switch (kind) {
        case HostileFile::fifo:
            if (::mkfifo(path.c_str(), 0600) != 0) fail("mkfifo");
            break;
        case HostileFile::deviceLink:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case HostileFile::folder:
            std::filesystem::create_directory(path);
            break;
        case HostileFile::oversizedSparse: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) fail("open");
            const bool sized = ::ftruncate(fd, static_cast<off_t>(limit + 1)) == 0;
            ::close(fd);
            if (!sized) fail("ftruncate");
            break;
        }
    }
}

}  // namespace test_support

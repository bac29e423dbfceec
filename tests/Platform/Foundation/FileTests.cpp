// Whole-file reads and atomic writes, and memory-mapped files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>
#include <vector>

#include "FoundationTestSupport.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/JSON.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"
#include "tests/Support/ResidentMemory/ResidentMemory.hpp"

using namespace platform;
using foundation_test::ScratchFolder;

namespace {

// The files these tests write are small; what they read back is bounded all the same.
std::string readBack(const std::filesystem::path& path) {
    return FileIO::readRegularFile(path, 1 << 20);
}

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permissions(const std::filesystem::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// Limits the size of files this process may write, for one scope; writes past it fail with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_;
};

}  // namespace

TEST(FileIO, WritesAndReadsWholeFiles) {
    ScratchFolder folder;
    const auto file = folder / "data.bin";
    const std::string bytes("binary\0data\xFF", 12);
    FileIO::writeFile(file, bytes);
    EXPECT_EQ(readBack(file), bytes);
    FileIO::writeFile(file, "shorter");
    EXPECT_EQ(readBack(file), "shorter");
    FileIO::writeFile(file, "");
    EXPECT_EQ(readBack(file), "");
    FileIO::writeFile(file, "in place", {.atomic = false});
    EXPECT_EQ(readBack(file), "in place");
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"data.bin"}));
}

TEST(FileIO, AtomicWriteFailureLeavesTheOldFileAndNoTemporaryFile) {
    ScratchFolder folder;
    const auto file = folder / "model.json";
    FileIO::writeFile(file, "old content");
    const std::string big(1 << 20, 'x');
    {
        FileSizeLimit limit(4096);
        try {
            FileIO::writeFile(file, big);
            ADD_FAILURE() << "the write succeeded past the file size limit";
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), ErrorDomain::cocoa);
            EXPECT_EQ(e.filePath(), file.string());
            EXPECT_TRUE(chainContains(std::make_exception_ptr(e), ErrorDomain::posix, EFBIG));
        }
    }
    EXPECT_EQ(readBack(file), "old content");
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"model.json"}));
}

TEST(FileIO, WriteErrorsNameTheCause) {
    ScratchFolder folder;
    try {
        FileIO::writeFile(folder / "missing" / "file.txt", "x");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileNoSuchFile));
        EXPECT_EQ(e.errorDescription(), "The folder \u201Cmissing\u201D doesn\u2019t exist.");
        EXPECT_TRUE(chainContains(std::make_exception_ptr(e), ErrorDomain::posix, ENOENT));
    }
    // A folder in the way: the rename fails, the folder and its content stay, nothing is left behind.
    std::filesystem::create_directory(folder / "taken");
    FileIO::writeFile(folder / "taken" / "inside.txt", "keep");
    EXPECT_THROW(FileIO::writeFile(folder / "taken", "x"), PlatformError);
    EXPECT_EQ(readBack(folder / "taken" / "inside.txt"), "keep");
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"taken"}));
    EXPECT_EQ(folderEntries(folder / "taken"), (std::vector<std::string>{"inside.txt"}));
}

// What a hostile or careless caller may have put at a destination: each must survive a write
// unchanged, with a clear error and no temporary file left behind.
TEST(FileIO, OnlyRegularFilesAreReplacedOrOverwritten) {
    ScratchFolder folder;
    FileIO::writeFile(folder / "target.txt", "kept");
    struct Special {
        const char* name;
        std::function<bool(const std::filesystem::path&)> make;  // false: not possible here
        bool inPlaceFollows;  // an in-place write may go through it to a regular file
    };
    const Special specials[] = {
        {"fifo", [](const auto& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, false},
        // A character device needs privileges; /dev/null's numbers.
        {"device", [](const auto& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }, false},
        {"link-to-file",
         [&](const auto& p) {
             std::filesystem::create_symlink(folder / "target.txt", p);
             return true;
         },
         true},
        {"link-to-null",
         [](const auto& p) {
             std::filesystem::create_symlink("/dev/null", p);
             return true;
         },
         false},
        {"dangling-link",
         [](const auto& p) {
             std::filesystem::create_symlink("nowhere", p);
             return true;
         },
         true},
    };
    for (const auto& special : specials) {
        SCOPED_TRACE(special.name);
        const auto path = folder / special.name;
        if (!special.make(path)) continue;
        const auto type = std::filesystem::symlink_status(path).type();
        for (const bool atomic : {true, false}) {
            if (!atomic && special.inPlaceFollows) continue;
            try {
                FileIO::writeFile(path, "replacement", {.atomic = atomic});
                ADD_FAILURE() << "wrote over it (atomic " << atomic << ")";
            } catch (const PlatformError& e) {
                EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileWriteFileExists)) << e.describing();
            }
            EXPECT_EQ(std::filesystem::symlink_status(path).type(), type);
        }
    }
    EXPECT_EQ(readBack(folder / "target.txt"), "kept");
    FileIO::writeFile(folder / "link-to-file", "through", {.atomic = false});
    EXPECT_EQ(readBack(folder / "target.txt"), "through");
    for (const auto& name : folderEntries(folder.path())) EXPECT_NE(name.front(), '.') << name;
}

TEST(FileIO, ReadsAreBoundedByTheLimitGiven) {
    ScratchFolder folder;
    FileIO::writeFile(folder / "small.txt", "12345");
    FileIO::writeFile(folder / "empty.txt", "");
    EXPECT_EQ(FileIO::readRegularFile(folder / "small.txt", 5), "12345");  // exactly the limit
    EXPECT_EQ(FileIO::readRegularFile(folder / "empty.txt", 0), "");
    std::filesystem::create_symlink(folder / "small.txt", folder / "link.txt");  // links to files are followed
    EXPECT_EQ(FileIO::readRegularFile(folder / "link.txt", 5), "12345");
    try {
        FileIO::readRegularFile(folder / "small.txt", 4);
        ADD_FAILURE() << "read past the limit";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadTooLarge));
        EXPECT_EQ(e.errorDescription(), "The file \u201C" + (folder / "small.txt").string() +
                                            "\u201D couldn\u2019t be opened because it is larger than 4 bytes.");
        EXPECT_EQ(e.filePath(), (folder / "small.txt").string());
        EXPECT_TRUE(FileIO::isRefusedRead(e));
    }
}

// Each must fail at once with a clear error: a read that opened the FIFO blocking would hang here,
// one that followed the device would never end, one that trusted the sparse file's size would
// allocate gigabytes.
TEST(FileIO, WholeFileReadsAndMappingsRefuseWhatIsNotABoundedRegularFile) {
    ScratchFolder folder;
    const auto path = folder / "model.json";
    constexpr std::size_t limit = std::size_t{5} << 30;
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, path, limit);
        const auto check = [&](const std::function<void()>& read) {
            try {
                read();
                ADD_FAILURE() << "read it";
            } catch (const PlatformError& e) {
                EXPECT_TRUE(FileIO::isRefusedRead(e)) << e.describing();
                EXPECT_EQ(e.filePath(), path.string());
                const bool tooLarge = kind == test_support::HostileFile::oversizedSparse;
                EXPECT_EQ(e.code(), tooLarge ? CocoaErrorCode::fileReadTooLarge : CocoaErrorCode::fileReadUnknown);
                if (kind == test_support::HostileFile::fifo || kind == test_support::HostileFile::deviceLink) {
                    EXPECT_NE(e.errorDescription().find("isn\u2019t a regular file"), std::string::npos);
                }
                if (tooLarge) {
                    EXPECT_NE(e.errorDescription().find("larger than 5368709120 bytes"), std::string::npos);
                }
            }
        };
        check([&] { FileIO::readRegularFile(path, limit); });
        check([&] { FileIO::readUTF8File(path, limit); });
        check([&] { JSON::readRegularFile(path, limit); });
        check([&] { JSON::readOrderedRegularFile(path, limit); });
        check([&] { MappedFile::open(path, limit); });
        check([&] { FileIO::readKernelReport(path, limit); });
    }
}

// The open under every read of an outside file, for readers that stream it or hand it on: what is
// not a regular file is refused without waiting on it, and the descriptor handed over blocks again
// (a reader given a non-blocking one would take a slow read for the end of the file).
TEST(FileIO, OpensOnlyRegularFilesAndHandsThemOverBlocking) {
    ScratchFolder folder;
    FileIO::writeFile(folder / "five", "12345");
    std::filesystem::create_symlink(folder / "five", folder / "link");
    for (const char* name : {"five", "link"}) {
        SCOPED_TRACE(name);
        const auto opened = FileIO::openRegularFile(folder / name);
        ASSERT_GE(opened.descriptor, 0);
        EXPECT_EQ(opened.size, 5u);
        EXPECT_TRUE(S_ISREG(opened.status.st_mode));
        EXPECT_EQ(::fcntl(opened.descriptor, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
        EXPECT_NE(::fcntl(opened.descriptor, F_GETFD) & FD_CLOEXEC, 0);
        char bytes[8] = {};
        EXPECT_EQ(::read(opened.descriptor, bytes, sizeof bytes), 5);
        ::close(opened.descriptor);
    }
    const auto path = folder / "model.bin";
    for (const auto kind : {test_support::HostileFile::fifo, test_support::HostileFile::deviceLink,
                            test_support::HostileFile::folder}) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, path, 0);
        try {
            const auto opened = FileIO::openRegularFile(path);
            ::close(opened.descriptor);
            ADD_FAILURE() << "opened it";
        } catch (const PlatformError& e) {
            EXPECT_TRUE(FileIO::isRefusedRead(e)) << e.describing();
            EXPECT_EQ(e.filePath(), path.string());
        }
    }
    try {
        FileIO::openRegularFile(folder / "absent");
        ADD_FAILURE() << "opened a missing file";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadNoSuchFile)) << e.describing();
    }
}

// The kernel's reports say they are empty: their length shows only by reading them, so the limit is
// met while reading, and a report or file over it is refused however it came to be so long.
TEST(FileIO, KernelReportsAreReadWholeUpToTheLimit) {
    const std::string status = FileIO::readKernelReport("/proc/self/status", FileIO::kKernelReportBytes);
    EXPECT_EQ(status.rfind("Name:", 0), 0u) << status.substr(0, 64);
    EXPECT_NE(status.find("\nVmRSS:"), std::string::npos);
    EXPECT_EQ(status.back(), '\n');  // the last line too
    try {
        FileIO::readKernelReport("/proc/self/status", 16);
        ADD_FAILURE() << "read past the limit";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadTooLarge)) << e.describing();
    }

    // Ordinary files across the reader's growing buffer: the first and last byte, exactly the limit.
    ScratchFolder folder;
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}, std::size_t{10000}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        FileIO::writeFile(folder / "report.txt", bytes);
        EXPECT_EQ(FileIO::readKernelReport(folder / "report.txt", size), bytes);
        EXPECT_EQ(FileIO::readKernelReport(folder / "report.txt", size + 4096), bytes);
        if (size == 0) continue;
        try {
            FileIO::readKernelReport(folder / "report.txt", size - 1);
            ADD_FAILURE() << "read past the limit";
        } catch (const PlatformError& e) {
            EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadTooLarge)) << e.describing();
            EXPECT_EQ(e.filePath(), (folder / "report.txt").string());
        }
    }
}

// Only the refusals of what a path is count as refusals; a missing or forbidden file does not.
TEST(FileIO, OtherReadFailuresAreNotRefusals) {
    ScratchFolder folder;
    try {
        FileIO::readRegularFile(folder / "absent.txt", 16);
        ADD_FAILURE() << "read a missing file";
    } catch (const PlatformError& e) {
        EXPECT_FALSE(FileIO::isRefusedRead(e));
    }
    EXPECT_FALSE(FileIO::isRefusedRead(PlatformError::fileReading(EACCES, "x")));
    EXPECT_FALSE(FileIO::isRefusedRead(PlatformError::fileReading(EIO, "x")));
    EXPECT_FALSE(FileIO::isRefusedRead(PlatformError(std::string(ErrorDomain::posix), EINVAL)));
}

TEST(FileIO, UTF8ReadsRefuseOtherBytes) {
    ScratchFolder folder;
    FileIO::writeFile(folder / "text.txt", "caf\u00e9");
    EXPECT_EQ(FileIO::readUTF8File(folder / "text.txt", 5), "caf\u00e9");
    FileIO::writeFile(folder / "latin1.txt", "caf\xe9");
    try {
        FileIO::readUTF8File(folder / "latin1.txt", 16);
        ADD_FAILURE() << "read it";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadInapplicableStringEncoding));
        EXPECT_EQ(e.errorDescription(),
                  "The file \u201Clatin1.txt\u201D couldn\u2019t be opened using text encoding Unicode (UTF-8).");
    }
    EXPECT_THROW(FileIO::readUTF8File(folder / "text.txt", 4), PlatformError);
}

TEST(FileIO, Permissions) {
    ScratchFolder folder;
    const mode_t old = umask(022);
    FileIO::writeFile(folder / "shared.txt", "x");
    FileIO::writeFile(folder / "private.txt", "x", {.ownerOnly = true});
    FileIO::writeFile(folder / "private-in-place.txt", "x", {.atomic = false, .ownerOnly = true});
    umask(old);
    EXPECT_EQ(permissions(folder / "shared.txt"), 0644u);
    EXPECT_EQ(permissions(folder / "private.txt"), 0600u);
    EXPECT_EQ(permissions(folder / "private-in-place.txt"), 0600u);
}

// A folder entry takes names of up to 255 bytes, and an atomic write takes every one of them: its
// temporary file, named after the target in the same folder, is never the longer name the folder
// refuses. A longer name is refused clearly, and leaves nothing behind.
TEST(FileIO, AtomicWritesTakeEveryNameTheFolderTakes) {
    ScratchFolder folder;
    const mode_t old = umask(022);
    for (const std::size_t length : {1, 247, 248, 255}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        for (const bool ownerOnly : {false, true}) {
            SCOPED_TRACE(ownerOnly ? "owner only" : "shared");
            try {
                FileIO::writeFile(folder / name, "first", {.ownerOnly = ownerOnly});
                FileIO::writeFile(folder / name, "second", {.ownerOnly = ownerOnly});
                EXPECT_EQ(readBack(folder / name), "second");
                EXPECT_EQ(permissions(folder / name), ownerOnly ? 0600u : 0644u);
            } catch (const PlatformError& e) {
                ADD_FAILURE() << e.describing();
            }
            EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{name});
        }
        std::filesystem::remove(folder / name);
    }
    umask(old);

    const std::string tooLong(256, 'n');
    try {
        FileIO::writeFile(folder / tooLong, "x");
        ADD_FAILURE() << "wrote a 256-byte name";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileWriteInvalidFileName)) << e.describing();
        EXPECT_TRUE(chainContains(std::make_exception_ptr(e), ErrorDomain::posix, ENAMETOOLONG)) << e.describing();
        EXPECT_EQ(e.errorDescription(), "The file name \u201C" + tooLong + "\u201D is invalid.");
    }
    EXPECT_TRUE(folderEntries(folder.path()).empty());
}

// The temporary's name keeps to 255 bytes and to whole characters, beside the target.
TEST(FileIO, TemporaryNamesFitTheFolderWhateverTheName) {
    std::string euros;
    for (int i = 0; i < 85; ++i) euros += "\u20ac";
    ASSERT_EQ(euros.size(), 255u);
    const struct {
        std::filesystem::path target, expected;
    } cases[] = {
        {"/some/folder/frame.png", "/some/folder/.frame.png.XXXXXX"},
        {"frame.png", ".frame.png.XXXXXX"},
        {"f/" + std::string(247, 'n'), "f/." + std::string(247, 'n') + ".XXXXXX"},
        {"f/" + std::string(255, 'n'), "f/." + std::string(247, 'n') + ".XXXXXX"},
        // 247 bytes would end inside the 83rd "€" (3 bytes each): the name stops before it.
        {"f/" + euros, "f/." + euros.substr(0, 246) + ".XXXXXX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        const auto pattern = FileIO::temporaryPattern(c.target);
        EXPECT_EQ(pattern, c.expected);
        EXPECT_LE(pattern.filename().string().size(), 255u);
        EXPECT_TRUE(Unicode::isValidUTF8(pattern.filename().string()));
    }
}

TEST(FileIO, ReadErrors) {
    ScratchFolder folder;
    try {
        FileIO::readRegularFile(folder / "absent.txt", 16);
        ADD_FAILURE() << "read a missing file";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadNoSuchFile));
        EXPECT_EQ(e.errorDescription(),
                  "The file \u201Cabsent.txt\u201D couldn\u2019t be opened because there is no such file.");
        EXPECT_EQ(e.filePath(), (folder / "absent.txt").string());
    }
    try {
        FileIO::readRegularFile(folder.path(), 16);
        ADD_FAILURE() << "read a folder";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadUnknown));
    }
}

TEST(FileIO, ConcurrentAtomicWritersNeverShowATornFile) {
    ScratchFolder folder;
    const auto file = folder / "shared.bin";
    FileIO::writeFile(file, std::string(65536, 'a'));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string content = readBack(file);
            if (content.size() != 65536 || content.find_first_not_of(content[0]) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (char letter : {'b', 'c', 'd'})
        writers.emplace_back([&, letter] {
            for (int i = 0; i < 10; ++i) FileIO::writeFile(file, std::string(65536, letter));
        });
    for (auto& writer : writers) writer.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"shared.bin"}));
}

TEST(MappedFile, MapsSharesAndOutlivesCopies) {
    ScratchFolder folder;
    const auto path = folder / "weights.bin";
    std::string bytes(100000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    FileIO::writeFile(path, bytes);

    MappedFile copy;
    {
        const MappedFile file = MappedFile::open(path, bytes.size());
        EXPECT_EQ(file.size(), bytes.size());
        EXPECT_EQ(file.text(), bytes);
        EXPECT_EQ(file.path(), path);
        copy = file;
        EXPECT_TRUE(copy.sharesMappingWith(file));
        EXPECT_EQ(copy.data(), file.data());
    }
    // The mapping lives as long as any copy does.
    EXPECT_EQ(copy.text(), bytes);
    EXPECT_EQ(copy.bytes().size(), bytes.size());
    EXPECT_EQ(static_cast<char>(copy.bytes()[99999]), bytes[99999]);
}

// Whether a range lies inside a live mapping, asked by those that drop a weight file's pages: only
// whole ranges inside a mapping some copy still holds.
TEST(MappedFile, KnowsItsRangesWhileACopyHoldsThem) {
    ScratchFolder folder;
    const auto path = folder / "weights.bin";
    constexpr std::size_t kBytes = 8 << 12;
    FileIO::writeFile(path, std::string(kBytes, 'w'));
    std::vector<unsigned char> heap(kBytes);
    const unsigned char* at = nullptr;
    {
        MappedFile copy;
        {
            const MappedFile file = MappedFile::open(path, kBytes);
            at = reinterpret_cast<const unsigned char*>(file.data());
            copy = file;
        }
        struct Case {
            const char* name;
            const unsigned char* data;
            std::size_t bytes;
            bool mapped;
        } cases[] = {
            {"whole", at, kBytes, true},
            {"from its second byte", at + 1, kBytes - 1, true},
            {"its last byte", at + kBytes - 1, 1, true},
            {"one byte past its end", at, kBytes + 1, false},
            {"just past its end", at + kBytes, 1, false},
            {"empty", at, 0, false},
            {"heap", heap.data(), kBytes, false},
            {"null", nullptr, 1, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(MappedFile::mapsRange(c.data, c.bytes), c.mapped);
        }
    }
    EXPECT_FALSE(MappedFile::mapsRange(at, kBytes));  // the last copy is gone
}

namespace {

using testsupport::residentKilobytesAt;

const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A file of `size` bytes that differ from page to page, written at `path`; its bytes.
std::string writePatternedFile(const std::filesystem::path& path, std::size_t size, unsigned step) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * step + i / 4096);
    FileIO::writeFile(path, bytes);
    return bytes;
}

}  // namespace

TEST(MappedFile, ReleasedPagesLeaveMemoryButReadTheSame) {
    ScratchFolder folder;
    const auto path = folder / "samples.raw";
    const std::string bytes = writePatternedFile(path, 256 * page + 100, 13);
    const MappedFile file = MappedFile::open(path, bytes.size());
    const auto touchAll = [&] { return file.text() == bytes; };
    ASSERT_TRUE(touchAll());
    const std::int64_t whole = residentKilobytesAt(file.data());
    ASSERT_GE(whole, static_cast<std::int64_t>(256 * page / 1024));
    // A range that ends inside its first page, or starts past the end, drops nothing.
    file.releaseResidentPages(1, page - 2);
    file.releaseResidentPages(bytes.size(), page);
    file.releaseResidentPages(bytes.size() + page, 1);
    EXPECT_EQ(residentKilobytesAt(file.data()), whole);
    // Consecutive ranges with misaligned ends drop each of their pages once: pages 0 to 127.
    file.releaseResidentPages(1, 100 * page + 10);
    EXPECT_EQ(residentKilobytesAt(file.data()), whole - static_cast<std::int64_t>(100 * page / 1024));
    file.releaseResidentPages(100 * page + 11, 28 * page - 11);
    EXPECT_EQ(residentKilobytesAt(file.data()), whole - static_cast<std::int64_t>(128 * page / 1024));
    // A length past the end reaches the end, the file's partial last page included.
    file.releaseResidentPages(200 * page, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(residentKilobytesAt(file.data()), whole - static_cast<std::int64_t>((128 + 57) * page / 1024));
    EXPECT_TRUE(touchAll());  // the contents come back from the file
    EXPECT_EQ(residentKilobytesAt(file.data()), whole);
    MappedFile().releaseResidentPages(0, 100);  // nothing mapped: nothing to do
}

// Reads of a range give the file's bytes, clamped to its end, without bringing the mapping's pages
// in; copies share what they read from.
TEST(MappedFile, ReadsOfARangeGiveTheFilesBytesWithoutMappingThem) {
    ScratchFolder folder;
    const auto path = folder / "records.raw";
    const std::string bytes = writePatternedFile(path, 64 * page + 50, 7);
    const MappedFile file = MappedFile::open(path, bytes.size());
    file.releaseResidentPages(0, bytes.size());
    struct Case {
        std::size_t offset, length, expected;
    } cases[] = {
        {0, 64, 64},
        {page - 10, 20, 20},          // across a page boundary
        {bytes.size() - 64, 64, 64},  // the last bytes
        {bytes.size() - 10, 64, 10},  // past the end: clamped
        {bytes.size(), 64, 0},        // at the end: nothing
        {std::numeric_limits<std::size_t>::max(), 8, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        std::string out(64, '#');
        EXPECT_EQ(file.readAt(c.offset, out.data(), c.length), c.expected);
        EXPECT_EQ(out.substr(0, c.expected), bytes.substr(std::min(c.offset, bytes.size()), c.expected));
        EXPECT_EQ(out.substr(c.expected), std::string(64 - c.expected, '#'));
    }
    EXPECT_EQ(residentKilobytesAt(file.data()), 0);
    const MappedFile copy = file;
    std::string out(8, '\0');
    EXPECT_EQ(copy.readAt(3 * page, out.data(), 8), 8u);
    EXPECT_EQ(out, bytes.substr(3 * page, 8));
    EXPECT_EQ(MappedFile().readAt(0, out.data(), 8), 0u);  // nothing mapped: nothing read
}

// Copies of a live mapping's ranges are read from the file, leaving the mapping's pages out of the
// process; other memory, or a range reaching past the mapping, is refused and nothing is copied.
TEST(MappedFile, CopiesOfItsRangesComeFromTheFileAndOthersAreRefused) {
    ScratchFolder folder;
    const auto path = folder / "weights.raw";
    const std::string bytes = writePatternedFile(path, 16 * page + 30, 11);
    std::vector<unsigned char> heap(bytes.size());
    const unsigned char* at = nullptr;
    {
        MappedFile copy;
        {
            const MappedFile file = MappedFile::open(path, bytes.size());
            at = reinterpret_cast<const unsigned char*>(file.data());
            copy = file;
        }
        copy.releaseResidentPages(0, bytes.size());
        const std::size_t size = bytes.size();
        struct Case {
            const char* name;
            const unsigned char* data;
            std::size_t bytes;
            bool copied;
        } cases[] = {
            {"whole", at, size, true},
            {"across a page boundary", at + page - 7, 20, true},
            {"its last bytes", at + size - 40, 40, true},
            {"its last byte", at + size - 1, 1, true},
            {"one byte past its end", at + size - 40, 41, false},
            {"just past its end", at + size, 1, false},
            {"empty", at, 0, false},
            {"heap", heap.data(), 16, false},
            {"null", nullptr, 1, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string out(size + 1, '#');
            EXPECT_EQ(MappedFile::copyMapped(c.data, c.bytes, out.data()), c.copied);
            const std::size_t expected = c.copied ? c.bytes : 0;
            if (c.copied) {
                EXPECT_EQ(out.substr(0, expected), bytes.substr(static_cast<std::size_t>(c.data - at), expected));
            }
            EXPECT_EQ(out.substr(expected), std::string(size + 1 - expected, '#'));
        }
        EXPECT_EQ(residentKilobytesAt(at), 0);
    }
    std::string out(8, '#');
    EXPECT_FALSE(MappedFile::copyMapped(at, 8, out.data()));  // the last copy is gone
    EXPECT_EQ(out, std::string(8, '#'));
}

TEST(MappedFile, EmptyFilesAndErrors) {
    ScratchFolder folder;
    FileIO::writeFile(folder / "empty", "");
    const MappedFile empty = MappedFile::open(folder / "empty", 0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.text(), "");
    EXPECT_TRUE(MappedFile().empty());
    EXPECT_FALSE(MappedFile().sharesMappingWith(MappedFile()));
    try {
        MappedFile::open(folder / "absent", 16);
        ADD_FAILURE() << "mapped a missing file";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadNoSuchFile));
    }
    EXPECT_THROW(MappedFile::open(folder.path(), 16), PlatformError);
    FileIO::writeFile(folder / "five", "12345");
    EXPECT_EQ(MappedFile::open(folder / "five", 5).text(), "12345");
    try {
        MappedFile::open(folder / "five", 4);
        ADD_FAILURE() << "mapped past the limit";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.is(ErrorDomain::cocoa, CocoaErrorCode::fileReadTooLarge));
    }
}

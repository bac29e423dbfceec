// The cache of laid-out weights: entries written once and mapped after, keys that must match
// exactly, damaged or foreign entries ignored (and rewritten where they are regular files), the
// size bound, concurrent writers, the settings, and whole models giving the same bits from it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "tests/Platform/CoreML/ProjectedPositions.hpp"
#include "tests/Platform/CoreML/TestSupport.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"
#include "tests/Support/ResidentMemory/ResidentMemory.hpp"

namespace coreml::test {
namespace {

using compute::LayoutCacheSettings;
using compute::layoutCacheStatistics;
using compute::layOutThroughCache;

std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Changes the byte at `offset` in place; with `keepTime` the file's modification time stays as it was.
void flipByte(const fs::path& path, std::uintmax_t offset, bool keepTime = false) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    const int old = f.get();
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(old ^ 0x5a));
    f.close();
    if (keepTime) {
        const timespec times[2] = {{0, UTIME_OMIT}, info.st_mtim};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

// A weight file's laid-out matrices share one pack: a header and an index of one 32-byte record per
// part (the part header's offset, then the matrix's offset and length, and the laid-out length) on the
// first page(s), then each part: its header and key on a page (these tests' keys fit in one), and its
// laid-out bytes right after, or on the next 2 MB boundary for 2 MB and more.
constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kPackHeader = 64, kIndexRecord = 32;
// Where the only part's laid-out bytes start in a pack of one part.
std::size_t blobOffsetOf(std::size_t bytes) {
    return bytes >= kLargePage ? kLargePage : 8192;
}

// The bytes of a file on disk: its blocks, which a hole does not take.
std::uint64_t storedBytesOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_blocks) * 512 : 0;
}

// Whether the file system of `folder` keeps a gap written past as a hole (some do not, and write zeros).
bool keepsHoles(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path probe = folder / "hole-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const char byte = 1;
    const bool written = ::pwrite(fd, &byte, 1, 4 << 20) == 1 && ::fsync(fd) == 0;
    ::close(fd);
    const bool holes = written && storedBytesOf(probe) < (std::uint64_t{1} << 20);
    fs::remove(probe);
    return holes;
}

// Bytes [offset, offset + n) of a pack, through the bounded reader; empty when the file is shorter.
std::vector<unsigned char> readRange(const fs::path& path, std::size_t offset, std::size_t n) {
    const platform::MappedFile file = platform::MappedFile::open(path, std::size_t{1} << 30);
    if (file.size() < offset || file.size() - offset < n) return {};
    const auto* begin = reinterpret_cast<const unsigned char*>(file.data()) + offset;
    return {begin, begin + n};
}

// Where the header of part `i` of a pack is, as its index says.
std::uint64_t partHeadOf(const fs::path& pack, std::size_t i) {
    const auto bytes = readRange(pack, kPackHeader + i * kIndexRecord, 8);
    std::uint64_t head = 0;
    if (bytes.size() == 8) std::memcpy(&head, bytes.data(), 8);
    return head;
}

// Writes `value` at `offset` of a file, in place.
template <typename T>
void setField(const fs::path& path, std::size_t offset, T value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// A weight file on disk, mapped and offered to the cache as a model's weight file is.
class SourceFile {
public:
    SourceFile(const fs::path& path, const std::vector<unsigned char>& bytes) {
        writeBytes(path, bytes);
        open(path);
    }
    explicit SourceFile(const fs::path& path) { open(path); }
    ~SourceFile() { compute::unregisterLayoutSource(file_.data()); }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(file_.data()); }
    std::size_t size() const { return file_.size(); }

private:
    void open(const fs::path& path) {
        file_ = platform::MappedFile::open(path, std::size_t{1} << 30);
        compute::registerLayoutSource(file_.data(), file_.size(), path, file_.modificationNanoseconds(), &file_);
    }
    platform::MappedFile file_;
};

// The stand-in layout: the source's bytes reversed, so a wrong or stale entry shows in the result.
std::vector<unsigned char> reversed(const unsigned char* source, std::size_t n) {
    return std::vector<unsigned char>(std::make_reverse_iterator(source + n), std::make_reverse_iterator(source));
}

class LayoutCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = cache_ / "layouts";
        LayoutCacheSettings settings;
        settings.directory = folder_;
        settings.maximumBytes = std::uint64_t{1} << 30;
        compute::setLayoutCacheSettings(settings);
    }
    void TearDown() override { compute::setLayoutCacheSettings(std::nullopt); }

    // Lays out [source, source + n) through the cache, checks the result against the reference and
    // returns how often the layout ran (0: mapped from the cache).
    // `at`, when given, receives where the laid-out bytes lie.
    int layOut(const unsigned char* source, std::size_t n, const std::string& kind = "reversed",
               std::uintptr_t* at = nullptr) {
        int calls = 0;
        auto memory = layOutThroughCache(source, n, kind, n, [&](unsigned char* out) {
            ++calls;
            const auto expected = reversed(source, n);
            std::memcpy(out, expected.data(), n);
        });
        const auto expected = reversed(source, n);
        EXPECT_EQ(std::memcmp(memory.get(), expected.data(), n), 0);
        if (at) *at = reinterpret_cast<std::uintptr_t>(memory.get());
        return calls;
    }

    std::vector<fs::path> entries(const std::string& suffix = ".pack") const {
        compute::finishLayoutCacheWrites();
        std::vector<fs::path> found;
        if (!fs::exists(folder_)) return found;
        for (const auto& item : fs::directory_iterator(folder_))
            if (item.path().filename().string().ends_with(suffix)) found.push_back(item.path());
        return found;
    }
    bool temporaryFilesLeft() const { return !entries(".tmp").empty(); }

    // What `work` gives with the cache off (the reference a test compares its cached runs with); the
    // test's cache is back on afterwards.
    template <typename Work>
    auto withCacheOff(Work work) {
        LayoutCacheSettings off;
        off.enabled = false;
        compute::setLayoutCacheSettings(off);
        auto result = work();
        SetUp();
        return result;
    }

    TempDir cache_, data_;
    fs::path folder_;
};

TEST_F(LayoutCacheTest, AnEntryIsWrittenOnceThenMappedInsteadOfLaidOut) {
    SourceFile source(data_ / "weight.bin", randomBytes(20000, 1));
    const auto before = layoutCacheStatistics();
    EXPECT_EQ(layOut(source.data() + 64, 12000), 1);
    EXPECT_EQ(layOut(source.data() + 64, 12000), 0);
    EXPECT_EQ(layOut(source.data() + 64, 12000), 0);
    const auto after = layoutCacheStatistics();
    EXPECT_EQ(after.stored - before.stored, 1u);
    EXPECT_EQ(after.hits - before.hits, 2u);
    // Owner-only: the folder and the entry.
    const auto found = entries();
    ASSERT_EQ(found.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(found[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(temporaryFilesLeft());
    // Memory that is not a registered weight file is laid out every time and never stored.
    auto loose = randomBytes(5000, 2);
    EXPECT_EQ(layOut(loose.data(), loose.size()), 1);
    EXPECT_EQ(layOut(loose.data(), loose.size()), 1);
    EXPECT_EQ(entries().size(), 1u);
}

// Once its pack is written, a layout still held in this process is what later lookups get, not the
// pack's pages beside it (the same weights twice in memory); when nobody holds it, the pack serves.
TEST_F(LayoutCacheTest, ALayoutStillHeldIsServedAgainAfterItsPackIsWritten) {
    SourceFile source(data_ / "weight.bin", randomBytes(40000, 3));
    const auto expected = reversed(source.data() + 64, 32768);
    int calls = 0;
    auto layOutHeld = [&] {
        return layOutThroughCache(source.data() + 64, 32768, "reversed", 32768, [&](unsigned char* out) {
            ++calls;
            std::memcpy(out, expected.data(), expected.size());
        });
    };
    auto first = layOutHeld();
    ASSERT_EQ(entries().size(), 1u);  // written
    auto second = layOutHeld();
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(calls, 1);
    first.reset();
    second.reset();
    auto third = layOutHeld();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::memcmp(third.get(), expected.data(), expected.size()), 0);
}

// A key that differs in anything (the layout, the weight file's time, size, head or the matrix's own
// bytes) does not meet the old layout: the layout runs again, rewrites the entry, and is then reused.
TEST_F(LayoutCacheTest, AnEntryWhoseKeyDiffersIsIgnoredAndRewritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;  // of the weight file, before it is mapped again
        std::string kind = "reversed";
    } cases[] = {
        {"other layout kind", [](const fs::path&) {}, "reversed v2"},
        {"modification time",
         [](const fs::path& path) {
             const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 5}};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         }},
        {"file size", [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) + 4096); }},
        {"file head, time kept", [](const fs::path& path) { flipByte(path, 3, true); }},
        // Inside the matrix's last sample, past the file's head.
        {"matrix bytes, time kept", [](const fs::path& path) { flipByte(path, 70000 + 100000 - 10, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        const fs::path path = data_ / "weight.bin";
        {
            SourceFile source(path, randomBytes(200000, 3));
            ASSERT_EQ(layOut(source.data() + 70000, 100000), 1);
            ASSERT_EQ(layOut(source.data() + 70000, 100000), 0);
        }
        c.change(path);
        const auto before = layoutCacheStatistics();
        SourceFile changed(path);
        EXPECT_EQ(layOut(changed.data() + 70000, 100000, c.kind), 1);
        EXPECT_EQ(layoutCacheStatistics().rejected - before.rejected, 1u);
        EXPECT_EQ(layOut(changed.data() + 70000, 100000, c.kind), 0);
        EXPECT_EQ(entries().size(), 1u);
    }
}

// Packs cut short, grown, or with any part altered are never used; the layout runs and the pack is
// written again.
TEST_F(LayoutCacheTest, ADamagedPackIsIgnoredAndRewritten) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"cut by one byte", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
        {"cut to its index", [](const fs::path& p) { fs::resize_file(p, 4096); }},
        {"cut to its part's header", [](const fs::path& p) { fs::resize_file(p, 8192); }},
        {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }},
        {"grown by a page", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 4096); }},
        {"huge sparse", [](const fs::path& p) { fs::resize_file(p, std::uintmax_t{1} << 40); }},
        {"pack magic", [](const fs::path& p) { flipByte(p, 0); }},
        {"pack header field", [](const fs::path& p) { flipByte(p, 20); }},
        {"index record: part's place", [](const fs::path& p) { flipByte(p, kPackHeader); }},
        {"index record: matrix", [](const fs::path& p) { flipByte(p, kPackHeader + 8); }},
        {"index record: laid-out length", [](const fs::path& p) { flipByte(p, kPackHeader + 24); }},
        {"part magic", [](const fs::path& p) { flipByte(p, 4096); }},
        {"part header field", [](const fs::path& p) { flipByte(p, 4096 + 20); }},
        {"key text", [](const fs::path& p) { flipByte(p, 4096 + 80); }},
        {"first laid-out byte", [](const fs::path& p) { flipByte(p, 8192); }},
        {"last laid-out byte", [](const fs::path& p) { flipByte(p, fs::file_size(p) - 1); }},
        {"a byte in the middle", [](const fs::path& p) { flipByte(p, 8192 + 50000); }},
    };
    SourceFile source(data_ / "weight.bin", randomBytes(120000, 4));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        ASSERT_EQ(layOut(source.data() + 1000, 100000), 1);
        const auto found = entries();
        ASSERT_EQ(found.size(), 1u);
        c.damage(found[0]);
        const auto before = layoutCacheStatistics();
        EXPECT_EQ(layOut(source.data() + 1000, 100000), 1);
        EXPECT_EQ(layoutCacheStatistics().rejected - before.rejected, 1u);
        EXPECT_EQ(layOut(source.data() + 1000, 100000), 0);
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

// A weight file's pack is found, checked and read in when it is registered (beside the rest of the
// load, which waits for it before it returns): the lookups then take its parts without going back to
// the folder, even once the pack is gone from it. A part damaged or written for other weights by then
// is not taken (nor is any part of a pack damaged as a whole); the lookup ignores it, lays the matrix
// out again and the pack is written anew with the parts that still check.
TEST_F(LayoutCacheTest, PartsCheckedWhenTheWeightFileIsRegisteredAreUsedAndOthersRewritten) {
    const fs::path path = data_ / "weight.bin";
    const auto bytes = randomBytes(300000, 13);
    constexpr std::size_t kOffsets[] = {64, 100064, 200064};
    constexpr std::size_t kBytes = 90000;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;  // of the pack, before registering
        std::set<std::size_t> laidOutAgain;           // of the three matrices
        bool rejected = true;                         // each of those met a pack or part that did not check
        bool removedAfterRegistering = false;
    } cases[] = {
        {"intact", [](const fs::path&) {}, {}, false},
        {"intact, removed after registering", [](const fs::path&) {}, {}, false, true},
        {"a laid-out byte of the first part",
         [](const fs::path& p) { flipByte(p, partHeadOf(p, 0) + 4096 + 40000); },
         {0}},
        {"a laid-out byte of the last part",
         [](const fs::path& p) { flipByte(p, partHeadOf(p, 2) + 4096 + kBytes - 1); },
         {2}},
        {"key text of the middle part", [](const fs::path& p) { flipByte(p, partHeadOf(p, 1) + 100); }, {1}},
        {"first index record pointing outside the file",
         [](const fs::path& p) { setField(p, kPackHeader, std::uint64_t{1} << 40); },
         {0}},
        {"first index record pointing at the second part",
         [](const fs::path& p) { setField(p, kPackHeader, partHeadOf(p, 1)); },
         {0}},
        {"last index record pointing back at the first part",
         [](const fs::path& p) { setField(p, kPackHeader + 2 * kIndexRecord, partHeadOf(p, 0)); },
         {2}},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 4096); }, {0, 1, 2}},
        {"removed", [](const fs::path& p) { fs::remove(p); }, {0, 1, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        {
            SourceFile source(path, bytes);
            for (std::size_t offset : kOffsets) ASSERT_EQ(layOut(source.data() + offset, kBytes), 1);
        }
        const auto packs = entries();
        ASSERT_EQ(packs.size(), 1u);
        c.damage(packs[0]);
        SourceFile source(path);
        // The read-in that registering starts is over by the end of a load.
        compute::finishLayoutReadIns();
        if (c.removedAfterRegistering) fs::remove(packs[0]);
        const auto start = layoutCacheStatistics();
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(layOut(source.data() + kOffsets[i], kBytes), c.laidOutAgain.contains(i) ? 1 : 0) << i;
        const auto end = layoutCacheStatistics();
        EXPECT_EQ(end.hits - start.hits, 3 - c.laidOutAgain.size());
        EXPECT_EQ(end.rejected - start.rejected, c.rejected ? c.laidOutAgain.size() : 0u);
        EXPECT_EQ(end.stored - start.stored, c.laidOutAgain.size());
        EXPECT_FALSE(temporaryFilesLeft());
        // The pack written anew holds every part again, each as laid out.
        if (c.removedAfterRegistering) continue;
        const auto again = layoutCacheStatistics();
        SourceFile next(path);
        for (std::size_t offset : kOffsets) EXPECT_EQ(layOut(next.data() + offset, kBytes), 0);
        EXPECT_EQ(layoutCacheStatistics().readInBytes - again.readInBytes, 3 * kBytes);
    }
}

// A pack read in when the weight file is registered whose parts are of another layout (as a process
// with another thread count lays some products out) gives each part's pages back when its matrix is
// laid out anew, so that the pack and the new layouts are not in memory side by side.
TEST_F(LayoutCacheTest, PartsReadInOfAnotherLayoutAreGivenBackWhenTheirMatricesAreLaidOutAnew) {
    const fs::path path = data_ / "weight.bin";
    constexpr std::size_t kBytes = 4 << 20;
    const auto bytes = randomBytes(3 * kBytes + 4096, 15);
    {
        SourceFile source(path, bytes);
        for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(layOut(source.data() + 4096 + i * kBytes, kBytes), 1);
    }
    const auto packs = entries();
    ASSERT_EQ(packs.size(), 1u);
    SourceFile source(path);
    compute::finishLayoutReadIns();
    // All three parts are in memory once read in.
    EXPECT_GE(testsupport::residentKilobytesOf(packs[0]), static_cast<std::int64_t>(3 * kBytes / 1024));
    std::vector<std::shared_ptr<unsigned char>> held;
    for (std::size_t i = 0; i < 3; ++i) {
        int calls = 0;
        const unsigned char* matrix = source.data() + 4096 + i * kBytes;
        held.push_back(layOutThroughCache(matrix, kBytes, "other", kBytes, [&](unsigned char* out) {
            ++calls;
            std::memset(out, 7, kBytes);
        }));
        EXPECT_EQ(calls, 1) << i;
        // Each part's pages go back before the next matrix is laid out, whatever its place.
        EXPECT_LE(testsupport::residentKilobytesOf(packs[0]), static_cast<std::int64_t>((2 - i) * kBytes / 1024 + 64))
            << i;
    }
    // The new layouts are the pack's from now on, and the bytes of the old ones stay readable until then.
    held.clear();
    compute::finishLayoutCacheWrites();
    SourceFile next(path);
    for (std::size_t i = 0; i < 3; ++i) {
        int calls = 0;
        auto memory = layOutThroughCache(next.data() + 4096 + i * kBytes, kBytes, "other", kBytes,
                                         [&](unsigned char*) { ++calls; });
        EXPECT_EQ(calls, 0) << i;
        EXPECT_EQ(memory.get()[kBytes - 1], 7) << i;
    }
}

// Registering only starts the read-in: a lookup made at once waits for its own entry and takes it
// read in (none laid out again nor rewritten), and a weight file let go while its read-in runs is
// unregistered once the read-in has left its mapping, again and again.
TEST_F(LayoutCacheTest, LookupsAndUnregisteringWaitForTheReadInRegisteringStarts) {
    const fs::path path = data_ / "weight.bin";
    constexpr std::size_t kOffsets[] = {64, 100064, 200064};
    constexpr std::size_t kBytes = 90000;
    {
        SourceFile source(path, randomBytes(300000, 21));
        for (std::size_t offset : kOffsets) ASSERT_EQ(layOut(source.data() + offset, kBytes), 1);
    }
    ASSERT_EQ(entries().size(), 1u);
    for (int round = 0; round < 20; ++round) SourceFile released(path);
    const auto start = layoutCacheStatistics();
    SourceFile source(path);
    // Last first: the lookup that waits is not the one for the entry listed first.
    for (auto offset = std::rbegin(kOffsets); offset != std::rend(kOffsets); ++offset)
        EXPECT_EQ(layOut(source.data() + *offset, kBytes), 0);
    const auto end = layoutCacheStatistics();
    EXPECT_EQ(end.hits - start.hits, 3u);
    EXPECT_EQ(end.misses - start.misses, 0u);
    EXPECT_EQ(end.stored - start.stored, 0u);
    EXPECT_EQ(end.readInBytes - start.readInBytes, 3 * kBytes);
}

// Lookups made at once from several threads, in any order, while the read-in that registering starts
// still runs, each settle their own part (checking and reading it in themselves when the read-in has
// not reached it): the intact ones are used, every part is read in exactly once, and one whose
// contents were damaged (the last matrix's, which the read-in reaches last, or the first's, which it
// reaches first) is ignored and rewritten however the lookups and the read-in meet it.
TEST_F(LayoutCacheTest, LookupsRightAfterRegisteringEachSettleTheirOwnEntryInAnyOrder) {
    const fs::path path = data_ / "weight.bin";
    constexpr std::size_t kMatrices = 12, kBytes = 40000;
    const auto bytes = randomBytes(kMatrices * kBytes + 64, 31);
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < kMatrices; ++i) offsets.push_back(64 + i * kBytes);
    {
        SourceFile source(path, bytes);
        for (std::size_t offset : offsets) ASSERT_EQ(layOut(source.data() + offset, kBytes), 1);
    }
    ASSERT_EQ(entries().size(), 1u);
    const fs::path pack = entries()[0];
    for (const std::optional<std::size_t> damaged :
         {std::optional<std::size_t>{}, std::optional<std::size_t>(0), std::optional(kMatrices - 1)}) {
        SCOPED_TRACE(damaged ? "damaged part " + std::to_string(*damaged) : std::string("all intact"));
        // The parts lie in the order of their matrices.
        if (damaged) flipByte(pack, partHeadOf(pack, *damaged) + 4096 + 1000);
        for (int round = 0; round < 4; ++round) {
            const auto start = layoutCacheStatistics();
            {
                SourceFile source(path);
                std::vector<std::thread> threads;
                std::vector<int> laidOut(kMatrices, -1);
                for (std::size_t t = 0; t < 4; ++t)
                    threads.emplace_back([&, t] {
                        // Each thread from its own end of the file, so that lookups meet the read-in
                        // ahead of it, behind it and at its entry.
                        for (std::size_t k = 0; k < kMatrices; ++k) {
                            const std::size_t i = (t % 2 == 0 ? kMatrices - 1 - k : k);
                            if (i % 4 != t) continue;
                            laidOut[i] = layOut(source.data() + offsets[i], kBytes);
                        }
                    });
                for (auto& thread : threads) thread.join();
                for (std::size_t i = 0; i < kMatrices; ++i)
                    EXPECT_EQ(laidOut[i], damaged && i == *damaged && round == 0 ? 1 : 0) << i;
            }
            const auto end = layoutCacheStatistics();
            const bool rewritten = damaged && round == 0;
            EXPECT_EQ(end.hits - start.hits, rewritten ? kMatrices - 1 : kMatrices);
            EXPECT_EQ(end.rejected - start.rejected, rewritten ? 1u : 0u);
            EXPECT_EQ(end.stored - start.stored, rewritten ? 1u : 0u);
            EXPECT_EQ(end.readInBytes - start.readInBytes, (rewritten ? kMatrices - 1 : kMatrices) * kBytes);
        }
    }
    EXPECT_FALSE(temporaryFilesLeft());
}

// An entry of any size, from one byte to more than a 2 MB page, is written once, read in when its
// weight file is registered again, and used with the same bytes. Its laid-out bytes end the file and
// start 2 MB in from 2 MB on (the gap before them a hole, where the file system keeps holes), else
// on the page after the key.
TEST_F(LayoutCacheTest, EntriesOfEverySizeAreReadInAtRegistrationAndUsed) {
    constexpr std::size_t kLarge = kLargePage;
    const fs::path path = data_ / "weight.bin";
    const auto bytes = randomBytes(3 * kLarge, 21);
    const bool holes = keepsHoles(folder_);
    for (std::size_t n : {std::size_t{1}, std::size_t{4096}, kLarge - 4096, kLarge - 1, kLarge, kLarge + 1,
                          kLarge + 4097, 2 * kLarge + 12345}) {
        SCOPED_TRACE(n);
        fs::remove_all(folder_);
        {
            SourceFile source(path, bytes);
            std::uintptr_t at = 0;
            ASSERT_EQ(layOut(source.data() + 100, n, "reversed", &at), 1);
            // Laid out in this process, a part of 2 MB and more starts on a 2 MB boundary, where the
            // system can give it 2 MB pages.
            if (n >= kLarge) {
                EXPECT_EQ(at % kLarge, 0u);
            }
        }
        const auto found = entries();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(fs::file_size(found[0]), blobOffsetOf(n) + n);
        EXPECT_EQ(readRange(found[0], blobOffsetOf(n), n), reversed(bytes.data() + 100, n));
        if (holes && n >= kLarge) {
            EXPECT_LE(storedBytesOf(found[0]), 8192 + n + 4096);
        }
        const auto start = layoutCacheStatistics();
        SourceFile source(path);
        EXPECT_EQ(layoutCacheStatistics().readInBytes - start.readInBytes, n);
        EXPECT_EQ(layOut(source.data() + 100, n), 0);
        EXPECT_EQ(layoutCacheStatistics().hits - start.hits, 1u);
        // Another matrix of the file joins the pack, which is written anew with this part copied over
        // from the pack in place (a block at a time): the next start uses both.
        EXPECT_EQ(layOut(source.data() + 3 * kLarge - 64, 64), 1);
        ASSERT_EQ(entries().size(), 1u);
        SourceFile again(path);
        EXPECT_EQ(layOut(again.data() + 100, n), 0);
        EXPECT_EQ(layOut(again.data() + 3 * kLarge - 64, 64), 0);
    }
}

// An entry whose header is consistent but whose laid-out part is longer than the cache may hold, or
// than the weight file's matrices can lay out to, is not even read in when the weight file is
// registered; its lookup then lays the matrix out again and rewrites it, and the rewritten entry is
// read in and used by the next registration.
TEST_F(LayoutCacheTest, AnOversizedEntryIsSkippedUnreadWhenRegisteringThenRewritten) {
    const fs::path path = data_ / "weight.bin";
    const auto bytes = randomBytes(300000, 17);
    constexpr std::size_t kOffset = 64, kBytes = 90000;
    struct Case {
        const char* name;
        std::size_t plantedBytes;       // the planted entry's laid-out part, with the same name
        std::uint64_t boundAfterwards;  // the cache's bound once it is planted
        bool skipped;
    } cases[] = {
        // 4 bytes per byte of weights and 16 MB of padding are past any layout of 300 KB of weights.
        {"past what the weights lay out to", 4 * bytes.size() + (std::size_t{17} << 20), std::uint64_t{1} << 30, true},
        {"past the cache's bound", 400000, 200000, true},
        {"within the cache's bound (read, then rejected by its key)", 150000, 12288 + 150000, false},
        // Laid out 2 MB in: the hole before them counts for nothing against the bound, the blocks do.
        {"2 MB in, past the cache's bound", 3 << 20, 3 << 20, true},
        {"2 MB in, within the cache's bound (read, then rejected by its key)", 3 << 20, 12288 + (3 << 20), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        compute::setLayoutCacheSettings(LayoutCacheSettings{true, folder_, std::uint64_t{1} << 30});
        {
            SourceFile source(path, bytes);
            // A layout of the same matrix under another size: same name, consistent header and key.
            layOutThroughCache(source.data() + kOffset, kBytes, "reversed", c.plantedBytes,
                               [](unsigned char* out) { out[0] = 1; });
        }
        ASSERT_EQ(entries().size(), 1u);
        ASSERT_EQ(fs::file_size(entries()[0]), blobOffsetOf(c.plantedBytes) + c.plantedBytes);
        compute::setLayoutCacheSettings(LayoutCacheSettings{true, folder_, c.boundAfterwards});
        {
            const auto start = layoutCacheStatistics();
            SourceFile source(path);
            const auto registered = layoutCacheStatistics();
            EXPECT_EQ(registered.skipped - start.skipped, c.skipped ? 1u : 0u);
            EXPECT_EQ(registered.readInBytes - start.readInBytes, c.skipped ? 0u : c.plantedBytes);
            EXPECT_EQ(layOut(source.data() + kOffset, kBytes), 1);
            const auto end = layoutCacheStatistics();
            EXPECT_EQ(end.rejected - registered.rejected, 1u);
            EXPECT_EQ(end.stored - registered.stored, 1u);
        }
        ASSERT_EQ(entries().size(), 1u);
        EXPECT_EQ(fs::file_size(entries()[0]), 8192 + kBytes);
        const auto start = layoutCacheStatistics();
        SourceFile source(path);
        const auto registered = layoutCacheStatistics();
        EXPECT_EQ(registered.skipped - start.skipped, 0u);
        EXPECT_EQ(registered.readInBytes - start.readInBytes, kBytes);
        EXPECT_EQ(layOut(source.data() + kOffset, kBytes), 0);
        EXPECT_EQ(layoutCacheStatistics().hits - registered.hits, 1u);
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

// The fields of a part's header (here the only part's, on the pack's second page): 8 its version, 16
// the laid-out bytes' offset in the pack, 24 their length.
constexpr std::size_t kPart = 4096;

// A large part (laid out on a 2 MB boundary) whose pack is cut or grown, or whose header or index
// record places the laid-out bytes anywhere but on that boundary (past the end, over the key, off a
// 2 MB boundary, as an earlier format did right after the key) is never used nor read in when its
// weight file is registered: the layout runs again and the pack is rewritten in its place.
TEST_F(LayoutCacheTest, ALargeEntryCutOrPlacedElsewhereIsIgnoredAndRewritten) {
    constexpr std::size_t kOffset = 300, kBytes = kLargePage + 8192 + 100;
    const fs::path path = data_ / "weight.bin";
    const auto bytes = randomBytes(kOffset + kBytes + 1000, 31);
    const std::uint64_t kEnd = kLargePage + kBytes;
    // The index's and the part header's pages, then the laid-out bytes at once, with no hole.
    auto moveAfterKey = [](const fs::path& p) {
        auto moved = readRange(p, 0, 8192);
        const auto blob = readRange(p, kLargePage, kBytes);
        moved.insert(moved.end(), blob.begin(), blob.end());
        writeBytes(p, moved);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"cut by one byte", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
        {"cut to the end of the hole", [](const fs::path& p) { fs::resize_file(p, kLargePage); }},
        {"cut to its part's header", [](const fs::path& p) { fs::resize_file(p, 8192); }},
        {"grown by a page", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 4096); }},
        {"offset past the end", [](const fs::path& p) { setField(p, kPart + 16, kEnd + 4096); }},
        {"offset far past the end", [](const fs::path& p) { setField(p, kPart + 16, ~std::uint64_t{0} - 4096); }},
        {"offset off a 2 MB boundary",
         [](const fs::path& p) { setField(p, kPart + 16, std::uint64_t{kLargePage + 4096}); }},
        {"offset over the header and key",
         [](const fs::path& p) { setField(p, kPart + 16, std::uint64_t{kPart + 64}); }},
        {"length past the end", [](const fs::path& p) { setField(p, kPart + 24, kEnd); }},
        {"length short of the end", [](const fs::path& p) { setField(p, kPart + 24, std::uint64_t{kBytes - 4096}); }},
        {"index's length past the end", [](const fs::path& p) { setField(p, kPackHeader + 24, kEnd); }},
        {"laid-out bytes moved after the key, headers kept", moveAfterKey},
        {"as an earlier format placed them (version 3, right after the key)",
         [&](const fs::path& p) {
             moveAfterKey(p);
             setField(p, kPart + 8, std::uint32_t{3});
             setField(p, kPart + 16, std::uint64_t{8192});
         }},
        {"first laid-out byte", [](const fs::path& p) { flipByte(p, kLargePage); }},
        {"last laid-out byte", [](const fs::path& p) { flipByte(p, fs::file_size(p) - 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        {
            SourceFile source(path, bytes);
            ASSERT_EQ(layOut(source.data() + kOffset, kBytes), 1);
        }
        const auto found = entries();
        ASSERT_EQ(found.size(), 1u);
        ASSERT_EQ(fs::file_size(found[0]), kEnd);
        c.damage(found[0]);
        const auto start = layoutCacheStatistics();
        SourceFile source(path);
        EXPECT_EQ(layoutCacheStatistics().readInBytes - start.readInBytes, 0u);
        EXPECT_EQ(layOut(source.data() + kOffset, kBytes), 1);
        const auto end = layoutCacheStatistics();
        EXPECT_EQ(end.rejected - start.rejected, 1u);
        EXPECT_EQ(end.stored - start.stored, 1u);
        EXPECT_EQ(layOut(source.data() + kOffset, kBytes), 0);
        ASSERT_EQ(entries().size(), 1u);
        EXPECT_EQ(fs::file_size(entries()[0]), kEnd);
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

// The bound counts the blocks the packs hold, not their length: packs with a part laid out 2 MB in,
// each nearly twice as long as its blocks, fill the bound before any goes, and the one past it removes
// the least recently used.
TEST_F(LayoutCacheTest, TheSizeBoundCountsTheBlocksOfPacksNotTheirHoles) {
    if (!keepsHoles(folder_)) GTEST_SKIP() << "the file system here writes holes out";
    constexpr std::size_t kBytes = kLargePage;
    const std::uint64_t kStored = 8192 + kBytes;
    compute::setLayoutCacheSettings(LayoutCacheSettings{true, folder_, 3 * kStored + 100});
    std::vector<std::unique_ptr<SourceFile>> sources;
    for (unsigned i = 0; i < 4; ++i)
        sources.push_back(std::make_unique<SourceFile>(data_ / ("weight" + std::to_string(i) + ".bin"),
                                                       randomBytes(kBytes + 4096, 33 + i)));
    auto matrix = [&](int i) { return sources[static_cast<std::size_t>(i)]->data(); };
    const auto start = layoutCacheStatistics();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(layOut(matrix(i), kBytes), 1);
    const auto found = entries();
    ASSERT_EQ(found.size(), 3u);
    std::uint64_t stored = 0;
    for (const auto& pack : found) {
        EXPECT_EQ(fs::file_size(pack), kLargePage + kBytes);
        stored += storedBytesOf(pack);
    }
    EXPECT_LE(stored, 3 * kStored);
    EXPECT_EQ(layoutCacheStatistics().evicted - start.evicted, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(layOut(matrix(i), kBytes), 0);
    // The oldest pack made clearly oldest (quick writes may share a time stamp).
    for (std::size_t i = 0; i < found.size(); ++i) {
        const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(1000 + 10 * i), 0}};
        ::utimensat(AT_FDCWD, found[i].c_str(), times, 0);
    }
    ASSERT_EQ(layOut(matrix(3), kBytes), 1);
    EXPECT_EQ(layoutCacheStatistics().evicted - start.evicted, 1u);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_FALSE(fs::exists(found[0]));
}

// Whatever else sits at an entry's name is neither read (a FIFO would block, a device stream without
// end) nor replaced.
TEST_F(LayoutCacheTest, WhatIsNotARegularFileIsNeitherReadNorReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> still;
    } cases[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         [](const fs::path& p) { return fs::is_directory(fs::symlink_status(p)); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }},
        {"link to a valid entry",
         [](const fs::path& p) {
             fs::rename(p, p.parent_path() / "elsewhere");
             fs::create_symlink(p.parent_path() / "elsewhere", p);
         },
         [](const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }},
    };
    SourceFile source(data_ / "weight.bin", randomBytes(30000, 5));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        ASSERT_EQ(layOut(source.data() + 64, 20000), 1);
        const auto found = entries();
        ASSERT_EQ(found.size(), 1u);
        const fs::path entry = found[0];
        if (std::string(c.name) != "link to a valid entry") fs::remove(entry);
        c.make(entry);
        EXPECT_EQ(layOut(source.data() + 64, 20000), 1);
        // Not written (nor taken from this process's memory once the write is given up).
        compute::finishLayoutCacheWrites();
        EXPECT_EQ(layOut(source.data() + 64, 20000), 1);
        EXPECT_TRUE(c.still(entry));
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

// Files of the former format (one per matrix, named after the weight file's path and the matrix) are
// never read; once the weight file's pack is written, they go, and those of other weight files stay.
TEST_F(LayoutCacheTest, FilesOfTheFormerFormatAreIgnoredAndRemovedOnceThePackIsWritten) {
    const fs::path path = data_ / "weight.bin";
    const auto bytes = randomBytes(50000, 41);
    {
        SourceFile source(path, bytes);
        ASSERT_EQ(layOut(source.data() + 64, 20000), 1);
    }
    const fs::path pack = entries()[0];
    const std::string prefix = pack.stem().string();
    // A file as the former format named it, holding a whole pack (which is not read at that name
    // either), one of another weight file, and something that is not a regular file.
    fs::copy_file(pack, folder_ / (prefix + "0123456789abcdef.layout"));
    writeBytes(folder_ / "fedcba98765432100123456789abcdef.layout", randomBytes(5000, 42));
    fs::create_directory(folder_ / (prefix + "00000000000000ff.layout"));
    fs::remove(pack);
    const auto start = layoutCacheStatistics();
    {
        SourceFile source(path);
        EXPECT_EQ(layOut(source.data() + 64, 20000), 1);
    }
    const auto end = layoutCacheStatistics();
    EXPECT_EQ(end.rejected - start.rejected, 0u);
    EXPECT_EQ(end.stored - start.stored, 1u);
    EXPECT_TRUE(fs::exists(pack));
    EXPECT_FALSE(fs::exists(folder_ / (prefix + "0123456789abcdef.layout")));
    EXPECT_TRUE(fs::exists(folder_ / "fedcba98765432100123456789abcdef.layout"));
    EXPECT_TRUE(fs::is_directory(folder_ / (prefix + "00000000000000ff.layout")));
}

// Past the bound, the least recently used packs go (a use counts, not only the write).
TEST_F(LayoutCacheTest, TheSizeBoundRemovesTheLeastRecentlyUsedPacks) {
    constexpr std::size_t kBytes = 8192, kPack = 8192 + kBytes;
    LayoutCacheSettings settings;
    settings.directory = folder_;
    settings.maximumBytes = 3 * kPack + 100;
    compute::setLayoutCacheSettings(settings);
    std::vector<std::unique_ptr<SourceFile>> sources;
    for (unsigned i = 0; i < 4; ++i)
        sources.push_back(std::make_unique<SourceFile>(data_ / ("weight" + std::to_string(i) + ".bin"),
                                                       randomBytes(kBytes + 64, 6 + i)));
    auto matrix = [&](int i) { return sources[static_cast<std::size_t>(i)]->data(); };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(layOut(matrix(i), kBytes), 1);
    // Which pack holds which weight file's matrix: every pack made old, then a use of each matrix
    // refreshes its own.
    for (const auto& p : entries()) {
        const timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    std::vector<fs::path> packOf(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(layOut(matrix(i), kBytes), 0);
        for (const auto& p : entries()) {
            struct stat info {};
            ::stat(p.c_str(), &info);
            if (info.st_mtim.tv_sec > 1000 && std::find(packOf.begin(), packOf.end(), p) == packOf.end())
                packOf[static_cast<std::size_t>(i)] = p;
        }
        ASSERT_FALSE(packOf[static_cast<std::size_t>(i)].empty());
    }
    // Clear ages, matrix 0's oldest (the file system's clock may give quick writes equal times).
    for (int i = 0; i < 3; ++i) {
        const timespec times[2] = {{0, UTIME_OMIT}, {2000 + 10 * i, 0}};
        ::utimensat(AT_FDCWD, packOf[static_cast<std::size_t>(i)].c_str(), times, 0);
    }
    // Matrix 0 is used again: matrix 1's pack is now the least recently used.
    ASSERT_EQ(layOut(matrix(0), kBytes), 0);
    const auto before = layoutCacheStatistics();
    ASSERT_EQ(layOut(matrix(3), kBytes), 1);
    EXPECT_EQ(layoutCacheStatistics().evicted - before.evicted, 1u);
    EXPECT_TRUE(fs::exists(packOf[0]));
    EXPECT_FALSE(fs::exists(packOf[1]));
    EXPECT_TRUE(fs::exists(packOf[2]));
    EXPECT_EQ(entries().size(), 3u);
    // Packs dated ahead of the clock (restored with their times, or made on another machine) are not
    // newer than the one just written: it stays, and one of them goes.
    for (const auto& p : entries()) {
        const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 86400, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    SourceFile fifth(data_ / "weight4.bin", randomBytes(kBytes + 64, 10));
    ASSERT_EQ(layOut(fifth.data(), kBytes), 1);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(layOut(fifth.data(), kBytes), 0);
    // A part larger than the whole bound is never written.
    SourceFile large(data_ / "large.bin", randomBytes(4 * kPack, 7));
    EXPECT_EQ(layOut(large.data(), 4 * kPack - 64), 1);
    EXPECT_EQ(layOut(large.data(), 4 * kPack - 64), 1);
    EXPECT_EQ(entries().size(), 3u);
    // Parts of one weight file that together pass the bound: the pack holds those that fit, and the
    // others are laid out at each start.
    compute::setLayoutCacheSettings(LayoutCacheSettings{true, folder_, 2 * kPack});
    const auto bounded = layoutCacheStatistics();
    {
        SourceFile several(data_ / "several.bin", randomBytes(3 * kBytes, 8));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(layOut(several.data() + i * kBytes, kBytes), 1);
    }
    EXPECT_EQ(layoutCacheStatistics().stored - bounded.stored, 2u);
    SourceFile several(data_ / "several.bin");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(layOut(several.data() + i * kBytes, kBytes), i < 2 ? 0 : 1) << i;
}

// A writer that died left its temporary file: one older than an hour goes when the folder is listed;
// a younger one may be a writer still at work, and stays.
TEST_F(LayoutCacheTest, TemporaryFilesOfDeadWritersGoAndThoseOfWritersAtWorkStay) {
    fs::create_directories(folder_);
    const fs::path dead = folder_ / ".0123456789abcdef.pack.99999.0.tmp";
    const fs::path working = folder_ / ".fedcba9876543210.pack.99999.1.tmp";
    writeBytes(dead, randomBytes(5000, 50));
    writeBytes(working, randomBytes(5000, 51));
    const timespec twoHoursAgo[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 2 * 3600, 0}};
    ::utimensat(AT_FDCWD, dead.c_str(), twoHoursAgo, 0);
    SourceFile source(data_ / "weight.bin", randomBytes(30000, 52));
    ASSERT_EQ(layOut(source.data() + 64, 20000), 1);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(working));
}

// The cache's folder is one of this user's, not a link to one elsewhere: through a link nothing is
// written or read, and every layout is done in memory.
TEST_F(LayoutCacheTest, AFolderReachedThroughALinkIsNotUsed) {
    const fs::path elsewhere = cache_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, folder_);
    SourceFile source(data_ / "weight.bin", randomBytes(30000, 53));
    EXPECT_EQ(layOut(source.data() + 64, 20000), 1);
    compute::finishLayoutCacheWrites();
    EXPECT_EQ(layOut(source.data() + 64, 20000), 1);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_)));
}

TEST_F(LayoutCacheTest, WritersOfTheSameEntryAtOnceLeaveOneCompleteEntry) {
    SourceFile source(data_ / "weight.bin", randomBytes(300000, 8));
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<int> calls(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            calls[static_cast<std::size_t>(t)] = layOut(source.data() + 4096, 250000);
        });
    for (auto& t : threads) t.join();
    EXPECT_GE(std::accumulate(calls.begin(), calls.end(), 0), 1);
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_FALSE(temporaryFilesLeft());
    EXPECT_EQ(layOut(source.data() + 4096, 250000), 0);
}

// Two processes: each writes the entry through a temporary file of its own, and the renames leave one
// complete entry whichever comes last.
TEST_F(LayoutCacheTest, TwoProcessesWritingTheSameEntryLeaveOneCompleteEntry) {
    SourceFile source(data_ / "weight.bin", randomBytes(2 << 20, 12));
    constexpr std::size_t kOffset = 4096, kBytes = (2 << 20) - 8192;
    for (int round = 0; round < 3; ++round) {
        fs::remove_all(folder_);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        compute::finishLayoutCacheWrites();
        const pid_t child = testsupport::startProcess([&] {
            char byte;
            ::close(go[1]);
            if (::read(go[0], &byte, 1) != 1) ::_exit(2);
            auto memory =
                layOutThroughCache(source.data() + kOffset, kBytes, "reversed", kBytes, [&](unsigned char* out) {
                    const auto expected = reversed(source.data() + kOffset, kBytes);
                    std::memcpy(out, expected.data(), kBytes);
                });
            const auto expected = reversed(source.data() + kOffset, kBytes);
            compute::finishLayoutCacheWrites();
            ::_exit(std::memcmp(memory.get(), expected.data(), kBytes) == 0 ? 0 : 1);
        });
        ASSERT_GE(child, 0);
        ::close(go[0]);
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ::close(go[1]);
        layOut(source.data() + kOffset, kBytes);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(entries().size(), 1u);
        EXPECT_FALSE(temporaryFilesLeft());
        EXPECT_EQ(layOut(source.data() + kOffset, kBytes), 0);
    }
}

// The cache's place and whether there is one, from the environment.
TEST(LayoutCacheSettings, TheEnvironmentChoosesThePlaceOrTurnsTheCacheOff) {
    compute::setLayoutCacheSettings(std::nullopt);
    struct Case {
        const char* name;
        std::optional<std::string> setting, xdg, home;
        const char* expectedFolder;  // under the case's temporary folder; null: nothing written anywhere
    } cases[] = {
        {"default under XDG_CACHE_HOME", std::nullopt, "@/xdg", "@/home", "xdg/sonaric/coreml-layouts"},
        {"default under HOME/.cache", std::nullopt, std::nullopt, "@/home", "home/.cache/sonaric/coreml-layouts"},
        {"relative XDG_CACHE_HOME falls back to HOME", std::nullopt, "relative", "@/home",
         "home/.cache/sonaric/coreml-layouts"},
        {"explicit folder", "@/mine", "@/xdg", "@/home", "mine"},
        {"turned off", "0", "@/xdg", "@/home", nullptr},
        {"turned off by name", "off", "@/xdg", "@/home", nullptr},
        {"relative folder: off", "relative/folder", "@/xdg", "@/home", nullptr},
        {"home is /", std::nullopt, std::nullopt, "/", nullptr},
        {"relative home", std::nullopt, std::nullopt, "somewhere", nullptr},
        {"no home", std::nullopt, std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root, data;
        auto resolve = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
            if (v && v->rfind("@/", 0) == 0) return (root.path() / v->substr(2)).string();
            return v;
        };
        ScopedEnvironment setting("SONARIC_COREML_LAYOUT_CACHE", resolve(c.setting));
        ScopedEnvironment xdg("XDG_CACHE_HOME", resolve(c.xdg));
        ScopedEnvironment home("HOME", resolve(c.home));
        SourceFile source(data / "weight.bin", randomBytes(10000, 9));
        int calls = 0;
        for (int i = 0; i < 2; ++i)
            layOutThroughCache(source.data() + 64, 5000, "copy", 5000, [&](unsigned char* out) {
                ++calls;
                std::memcpy(out, source.data() + 64, 5000);
            });
        compute::finishLayoutCacheWrites();
        std::vector<fs::path> written;
        for (const auto& item : fs::recursive_directory_iterator(root.path()))
            if (item.is_regular_file()) written.push_back(item.path());
        if (c.expectedFolder) {
            EXPECT_EQ(calls, 1);
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].parent_path(), root.path() / c.expectedFolder);
        } else {
            EXPECT_EQ(calls, 2);
            EXPECT_TRUE(written.empty());
        }
    }
}

// Pages given back are read again from their file; memory of our own is never taken for file pages,
// nor is a file's mapping once its last copy is gone.
TEST(MappedPages, OnlyPagesOfAReadOnlyFileMappingAreGivenBack) {
    TempDir data;
    constexpr std::size_t kBytes = 64 << 12;
    const auto bytes = randomBytes(kBytes, 14);
    writeBytes(data / "weight.bin", bytes);
    const auto file = platform::MappedFile::open(data / "weight.bin", kBytes);
    // Between two inaccessible pages: the kernel would otherwise merge it with whatever anonymous
    // mapping comes next to it (the smaps report's own buffer, allocators' arenas), and its resident
    // size would be theirs as well.
    auto* region =
        static_cast<unsigned char*>(::mmap(nullptr, kBytes + 2 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    unsigned char* anonymous = region + 4096;
    ASSERT_EQ(::mprotect(anonymous, kBytes, PROT_READ | PROT_WRITE), 0);
    std::memcpy(anonymous, bytes.data(), kBytes);
    struct Case {
        const char* name;
        const unsigned char* data;
        bool givenBack;
    } cases[] = {
        {"file mapping", reinterpret_cast<const unsigned char*>(file.data()), true},
        {"memory of our own", anonymous, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::memcmp(c.data, bytes.data(), kBytes), 0);  // every page resident
        const std::int64_t whole = testsupport::residentKilobytesAt(c.data);
        ASSERT_GE(whole, static_cast<std::int64_t>(kBytes / 1024));
        // Whole pages and ranges that start or end inside one, up to the last page: a range inside one
        // page drops nothing, the whole range drops every page.
        compute::releaseMappedPages(c.data + 100, 4000);
        EXPECT_EQ(testsupport::residentKilobytesAt(c.data), whole);
        compute::releaseMappedPages(c.data + 100, 3 * 4096);
        compute::releaseMappedPages(c.data + kBytes - 5000, 5000);
        compute::releaseMappedPages(c.data, kBytes);
        EXPECT_EQ(testsupport::residentKilobytesAt(c.data),
                  c.givenBack ? whole - static_cast<std::int64_t>(kBytes / 1024) : whole);
        EXPECT_EQ(std::memcmp(c.data, bytes.data(), kBytes), 0);
    }
    // Ranges reaching past a mapping, or nowhere, are left alone.
    compute::releaseMappedPages(reinterpret_cast<const unsigned char*>(file.data()) + 4096, kBytes);
    compute::releaseMappedPages(nullptr, kBytes);
    EXPECT_EQ(std::memcmp(file.data(), bytes.data(), kBytes), 0);
    ::munmap(region, kBytes + 2 * 4096);
}

// Threads that share the faulting-in of memory take it one 2 MB block at a time: every page of the
// range, and only those, is brought in, whatever the range's ends, and nothing in it changes.
TEST(FirstPages, BlocksCoverEveryPageOfTheRangeAndKeepItsContents) {
    constexpr std::size_t kBlock = std::size_t{2} << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Four blocks, on a 2 MB boundary, inside a mapping with room on both sides.
    const std::size_t mapped = 6 * kBlock;
    auto* mapping = static_cast<unsigned char*>(
        ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping, MAP_FAILED);
    unsigned char* const base =
        reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(mapping) + kBlock) / kBlock * kBlock);
    struct Case {
        const char* name;
        std::size_t offset, bytes, blocks;
    } cases[] = {
        {"one byte", 0, 1, 1},
        {"one whole block", 0, kBlock, 1},
        {"one byte past a block", 0, kBlock + 1, 2},
        {"the last byte of a block and the first of the next", kBlock - 1, 2, 2},
        {"inside one block, off its pages", 3 * page + 5, page, 1},
        {"from inside the first block to inside the fourth", 100, 3 * kBlock + 100, 4},
        {"nothing", 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool written : {false, true}) {
            SCOPED_TRACE(written ? "written before" : "fresh");
            ASSERT_EQ(::madvise(base, 4 * kBlock, MADV_DONTNEED), 0);
            unsigned char* const data = base + c.offset;
            if (written)
                for (std::size_t i = 0; i < c.bytes; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
            ASSERT_EQ(compute::blocksOf(data, c.bytes), c.blocks);
            // In any order, and an index past the last block does nothing.
            for (std::size_t i = c.blocks + 1; i-- > 0;) compute::faultInBlockBeside(data, c.bytes, i);
            std::vector<unsigned char> resident(4 * kBlock / page);
            ASSERT_EQ(::mincore(base, 4 * kBlock, resident.data()), 0);
            const std::size_t first = c.offset / page;
            const std::size_t end = c.bytes ? (c.offset + c.bytes + page - 1) / page : first;
            // Where the system cannot fill in page tables beside a writer, nothing is brought in.
            if (compute::faultsInBeside()) {
                for (std::size_t p = first; p < end; ++p) ASSERT_TRUE(resident[p] & 1) << "page " << p;
            }
            if (written)
                for (std::size_t i = 0; i < c.bytes; ++i)
                    ASSERT_EQ(data[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;
            else
                for (std::size_t i = 0; i < c.bytes; i += 997) ASSERT_EQ(data[i], 0) << "byte " << i;
        }
    }
    EXPECT_EQ(compute::blocksOf(nullptr, kBlock), 0u);
    compute::faultInBlockBeside(nullptr, kBlock, 0);  // nothing there: nothing done
    ::munmap(mapping, mapped);
}

// ---- whole models

// y = x·Wᵀ + b with W and b in the weight file, enough rows for the laid-out products.
fs::path writeLinearBundle(const fs::path& path, mil::DataType type) {
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input("x", type, {40, 96});
    std::vector<double> w(160 * 96), b(160);
    std::mt19937 random(10);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (auto& v : w) v = uniform(random);
    for (auto& v : b) v = uniform(random);
    auto wv = main.constant("w", BundleWriter::tensor(type, {160, 96}, w), BundleWriter::Storage::weightFile);
    auto bv = main.constant("b", BundleWriter::tensor(type, {160}, b), BundleWriter::Storage::weightFile);
    auto y = main.op("linear", {{"x", x}, {"weight", wv}, {"bias", bv}}, "y");
    main.output(main.op("relu", {{"x", y}}, "z"));
    writer.writeCompiled(path);
    return path;
}

std::vector<unsigned char> runLinear(const fs::path& bundle, mil::DataType type) {
    auto model = MLModel::load(bundle);
    const bool half = type == mil::DataType::fp16;
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{40, 96},
                                            half ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (std::int64_t i = 0; i < x->count(); ++i) x->set(i, Number(uniform(random)));
    auto out = predict(*model, {{"x", x}})->multiArray("z");
    const auto* bytes = static_cast<const unsigned char*>(out->dataPointer());
    return {bytes, bytes + out->count() * (half ? 2 : 4)};
}

std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& folder) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        files[item.path().string()] = {item.is_regular_file() ? item.file_size() : 0, item.last_write_time()};
    return files;
}

TEST_F(LayoutCacheTest, ASecondLoadUsesTheCacheAndGivesTheSameBits) {
    if (compute::gemmLibrary() == compute::GemmLibrary::openblas)
        GTEST_SKIP() << "products on OpenBLAS read the weights as stored: nothing is laid out";
    for (auto type : {mil::DataType::fp32, mil::DataType::fp16}) {
        SCOPED_TRACE(mil::dataTypeName(type));
        fs::remove_all(folder_);
        const fs::path bundle = writeLinearBundle(data_ / (std::string(mil::dataTypeName(type)) + ".mlmodelc"), type);
        const auto files = listing(bundle);
        LayoutCacheSettings off;
        off.enabled = false;
        compute::setLayoutCacheSettings(off);
        const auto reference = runLinear(bundle, type);
        EXPECT_TRUE(entries().empty());
        SetUp();
        auto before = layoutCacheStatistics();
        EXPECT_EQ(runLinear(bundle, type), reference);
        EXPECT_EQ(layoutCacheStatistics().stored - before.stored, 1u);
        before = layoutCacheStatistics();
        EXPECT_EQ(runLinear(bundle, type), reference);
        EXPECT_EQ(layoutCacheStatistics().hits - before.hits, 1u);
        EXPECT_EQ(layoutCacheStatistics().misses - before.misses, 0u);
        // A weight file touched since is not trusted: laid out again, and the entry rewritten.
        const fs::path weights = bundle / "weights" / "weight.bin";
        fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::seconds(5));
        before = layoutCacheStatistics();
        EXPECT_EQ(runLinear(bundle, type), reference);
        EXPECT_EQ(layoutCacheStatistics().rejected - before.rejected, 1u);
        EXPECT_EQ(layoutCacheStatistics().stored - before.stored, 1u);
        EXPECT_EQ(entries().size(), 1u);
        // Nothing inside the bundle changed but the time set above.
        auto now = listing(bundle);
        now[weights.string()].second = files.at(weights.string()).second;
        EXPECT_EQ(now, files);
    }
}

// Weights in a mapped weight file are laid out from rows read through the file, a few at a time into
// each worker's buffer: products on them, laid out with the cache off, on a miss or mapped on a hit,
// have the bits of products on the same weights in memory of our own. The matrix starts inside the
// file and ends before its end; rows are strided; the shapes leave a part panel or slice at the end,
// and the widest rows make more than one read per worker.
TEST_F(LayoutCacheTest, WeightsOfAMappedFileAreLaidOutAsTheSameWeightsInMemory) {
    if (compute::gemmLibrary() == compute::GemmLibrary::openblas)
        GTEST_SKIP() << "products on OpenBLAS read the weights as stored: nothing is laid out";
    struct Case {
        bool half, bf16;
        std::int64_t n, k, stride;
    } cases[] = {
        {false, false, 100, 70, 75},     {true, false, 100, 70, 75},  {false, false, 1925, 2048, 2048},
        {true, false, 1925, 2048, 2051}, {true, true, 300, 256, 258},
    };
    constexpr std::size_t kBefore = 64, kAfter = 100;
    constexpr std::int64_t kRows = 37;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.half ? "half" : "float") << (c.bf16 ? " bf16" : "") << " n " << c.n
                                          << " k " << c.k << " stride " << c.stride);
        if (c.bf16 && !compute::hasBfloat16()) continue;
        fs::remove_all(folder_);
        const std::size_t elementBytes = c.half ? 2 : 4;
        const std::size_t matrixBytes = static_cast<std::size_t>((c.n - 1) * c.stride + c.k) * elementBytes;
        std::vector<unsigned char> bytes = randomBytes(kBefore + matrixBytes + kAfter, 31);
        // Finite weights of a few magnitudes, so that the products compare bit for bit.
        std::mt19937 rng(32);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (std::size_t i = 0; i < matrixBytes / elementBytes; ++i) {
            if (c.half) {
                const std::uint16_t value = floatToHalf(dist(rng));
                std::memcpy(bytes.data() + kBefore + i * 2, &value, 2);
            } else {
                const float value = dist(rng);
                std::memcpy(bytes.data() + kBefore + i * 4, &value, 4);
            }
        }
        const std::vector<unsigned char> inMemory(bytes.begin() + kBefore, bytes.end() - kAfter);
        std::vector<float> x(static_cast<std::size_t>(kRows * c.k));
        for (float& v : x) v = dist(rng);
        const auto product = [&](const unsigned char* weights) {
            compute::LinearWeights linear(
                weights, c.half ? compute::LinearWeights::Storage::fp16 : compute::LinearWeights::Storage::fp32, c.n,
                c.k, c.stride, c.bf16);
            compute::Scratch scratch;
            std::vector<float> y(static_cast<std::size_t>(kRows * c.n));
            linear.apply(x.data(), kRows, c.k, y.data(), c.n, nullptr, false, scratch);
            return y;
        };
        const auto expected = withCacheOff([&] { return product(inMemory.data()); });
        SourceFile source(data_ / "weight.bin", bytes);
        EXPECT_TRUE(compute::readsThroughFile(source.data() + kBefore, matrixBytes));
        const auto sameBits = [&](const std::vector<float>& y) {
            return y.size() == expected.size() && std::memcmp(y.data(), expected.data(), y.size() * 4) == 0;
        };
        EXPECT_TRUE(sameBits(withCacheOff([&] { return product(source.data() + kBefore); }))) << "cache off";
        const auto before = layoutCacheStatistics();
        EXPECT_TRUE(sameBits(product(source.data() + kBefore))) << "laid out on a miss";
        compute::finishLayoutCacheWrites();
        EXPECT_TRUE(sameBits(product(source.data() + kBefore))) << "mapped on a hit";
        EXPECT_EQ(layoutCacheStatistics().misses - before.misses, 1u);
        EXPECT_EQ(layoutCacheStatistics().hits - before.hits, 1u);
    }
}

// Products that round to bf16 lay their weights out in another form: the fp32 form's entry is not
// used for them (nor theirs for it), and each gives the bits it gives without the cache.
TEST_F(LayoutCacheTest, AnotherLayoutKindOfTheSameWeightsIsNotServedTheOldOne) {
    if (compute::gemmLibrary() == compute::GemmLibrary::openblas || !compute::hasBfloat16())
        GTEST_SKIP() << "no bf16 products here";
    const fs::path bundle = writeLinearBundle(data_ / "Linear.mlmodelc", mil::DataType::fp32);
    std::map<std::string, std::vector<unsigned char>> reference;
    LayoutCacheSettings off;
    off.enabled = false;
    compute::setLayoutCacheSettings(off);
    for (const char* bf16 : {"0", "1"}) {
        ScopedEnvironment products("SONARIC_COREML_BF16", bf16);
        reference[bf16] = runLinear(bundle, mil::DataType::fp32);
    }
    ASSERT_NE(reference["0"], reference["1"]);
    SetUp();
    const auto before = layoutCacheStatistics();
    for (const char* bf16 : {"0", "1", "1", "0", "0"}) {
        SCOPED_TRACE(bf16);
        ScopedEnvironment products("SONARIC_COREML_BF16", bf16);
        EXPECT_EQ(runLinear(bundle, mil::DataType::fp32), reference[bf16]);
        EXPECT_EQ(entries().size(), 1u);
    }
    // The first layout and the two changes of kind were written; the repeats of a kind were hits.
    const auto after = layoutCacheStatistics();
    EXPECT_EQ(after.stored - before.stored, 3u);
    EXPECT_EQ(after.rejected - before.rejected, 2u);
    EXPECT_EQ(after.hits - before.hits, 2u);
}

// y = relu(reshape(x·Wᵀ + b)): the reshape of a computed value (to a constant shape) keeps nothing
// from being planned at load. `flexible`: x declared with any number of rows, so that nothing is
// planned nor prepared before the first prediction, as for any program whose shapes the load cannot know.
fs::path writeReshapedLinearBundle(const fs::path& path, bool flexible) {
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input("x", mil::DataType::fp32, {flexible ? -1 : 40, 96});
    std::vector<double> w(160 * 96), b(160);
    std::mt19937 random(12);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (auto& v : w) v = uniform(random);
    for (auto& v : b) v = uniform(random);
    auto wv =
        main.constant("w", BundleWriter::tensor(mil::DataType::fp32, {160, 96}, w), BundleWriter::Storage::weightFile);
    auto bv =
        main.constant("b", BundleWriter::tensor(mil::DataType::fp32, {160}, b), BundleWriter::Storage::weightFile);
    auto y = main.op("linear", {{"x", x}, {"weight", wv}, {"bias", bv}}, "y", mil::DataType::fp32,
                     {flexible ? -1 : 40, 160});
    auto r = main.op("reshape", {{"shape", BundleWriter::int32s({1, 40, 160})}, {"x", y}}, "r", mil::DataType::fp32,
                     {1, 40, 160});
    main.output(main.op("relu", {{"x", r}}, "z", mil::DataType::fp32, {1, 40, 160}));
    writer.writeCompiled(path);
    return path;
}

std::shared_ptr<MLMultiArray> reshapedLinearInput(int seed) {
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{40, 96}, MLMultiArrayDataType::Float32);
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (std::int64_t i = 0; i < x->count(); ++i) x->set(i, Number(uniform(random)));
    return x;
}

std::vector<float> runReshapedLinear(const MLModel& model, int seed) {
    return predict(model, {{"x", reshapedLinearInput(seed)}})->multiArray("z")->floatValues();
}

// A program whose shapes follow from its declared inputs has its products' weights laid out (or
// taken from the cache) by the preparation its load starts, once, whichever of that preparation and
// the first prediction meets a product first; its first and later predictions give the bits of the
// same program whose first prediction lays them out.
TEST_F(LayoutCacheTest, AProgramPlannedAtLoadLaysOutItsProductsOnceWithTheSameResults) {
    if (compute::gemmLibrary() == compute::GemmLibrary::openblas)
        GTEST_SKIP() << "products on OpenBLAS read the weights as stored: nothing is laid out";
    const fs::path planned = writeReshapedLinearBundle(data_ / "Planned.mlmodelc", false);
    const fs::path flexible = writeReshapedLinearBundle(data_ / "Flexible.mlmodelc", true);
    std::vector<std::vector<float>> reference;
    {
        auto before = layoutCacheStatistics();
        auto model = MLModel::load(flexible);
        EXPECT_EQ(layoutCacheStatistics().misses - before.misses, 0u);
        for (int seed = 0; seed < 3; ++seed) reference.push_back(runReshapedLinear(*model, seed));
        EXPECT_EQ(layoutCacheStatistics().misses - before.misses, 1u);
    }
    fs::remove_all(folder_);
    for (const char* start : {"first start", "second start"}) {
        SCOPED_TRACE(start);
        const auto before = layoutCacheStatistics();
        auto model = MLModel::load(planned);
        EXPECT_EQ(runReshapedLinear(*model, 0), reference[0]);
        const auto first = layoutCacheStatistics();
        const bool empty = std::string(start) == "first start";
        EXPECT_EQ(first.misses - before.misses, empty ? 1u : 0u);
        EXPECT_EQ(first.hits - before.hits, empty ? 0u : 1u);
        for (int seed = 1; seed < 3; ++seed) EXPECT_EQ(runReshapedLinear(*model, seed), reference[seed]);
        const auto after = layoutCacheStatistics();
        EXPECT_EQ(after.misses + after.hits, first.misses + first.hits);
    }
}

// y = relu(…relu(x·W₁ᵀ + b₁)…·W₆ᵀ + b₆): products one after another, so that a prediction started
// right after the load meets nodes whose preparation is still running or not yet begun. `flexible`:
// x declared with any number of rows, so that nothing is planned nor prepared at load.
constexpr int kChainLayers = 6;
fs::path writeLinearChainBundle(const fs::path& path, bool flexible) {
    BundleWriter writer;
    auto& main = writer.function();
    const std::int64_t rows = flexible ? -1 : 24;
    auto h = main.input("x", mil::DataType::fp32, {rows, 64});
    std::mt19937 random(29);
    std::uniform_real_distribution<double> uniform(-0.25, 0.25);
    for (int layer = 0; layer < kChainLayers; ++layer) {
        std::vector<double> w(64 * 64), b(64);
        for (auto& v : w) v = uniform(random);
        for (auto& v : b) v = uniform(random);
        const std::string name = std::to_string(layer);
        auto wv = main.constant("w" + name, BundleWriter::tensor(mil::DataType::fp32, {64, 64}, w),
                                BundleWriter::Storage::weightFile);
        auto bv = main.constant("b" + name, BundleWriter::tensor(mil::DataType::fp32, {64}, b),
                                BundleWriter::Storage::weightFile);
        auto y =
            main.op("linear", {{"x", h}, {"weight", wv}, {"bias", bv}}, "y" + name, mil::DataType::fp32, {rows, 64});
        h = main.op("relu", {{"x", y}}, layer + 1 == kChainLayers ? "z" : "h" + name, mil::DataType::fp32, {rows, 64});
    }
    main.output(h);
    writer.writeCompiled(path);
    return path;
}

std::vector<float> runLinearChain(const MLModel& model, int seed) {
    auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{24, 64}, MLMultiArrayDataType::Float32);
    std::mt19937 random(static_cast<unsigned>(seed));
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (std::int64_t i = 0; i < x->count(); ++i) x->set(i, Number(uniform(random)));
    return predict(model, {{"x", x}})->multiArray("z")->floatValues();
}

// Predictions started from several threads the moment the load returns meet nodes still being
// prepared (or not yet begun, which they then prepare themselves): each product's weights are laid
// out or mapped once, and every prediction, first or later, gives the bits of the program prepared
// by its first prediction alone.
TEST_F(LayoutCacheTest, PredictionsRightAfterTheLoadMeetTheNodesBeingPreparedWithTheSameResults) {
    const fs::path planned = writeLinearChainBundle(data_ / "Chain.mlmodelc", false);
    const fs::path flexible = writeLinearChainBundle(data_ / "FlexibleChain.mlmodelc", true);
    const auto reference = withCacheOff([&] {
        auto model = MLModel::load(flexible);
        std::vector<std::vector<float>> results;
        for (int seed = 0; seed < 4; ++seed) results.push_back(runLinearChain(*model, seed));
        return results;
    });
    const bool laidOut = compute::gemmLibrary() != compute::GemmLibrary::openblas;
    for (const char* cache : {"empty cache", "filled cache", "empty cache again"}) {
        SCOPED_TRACE(cache);
        if (std::string(cache) == "empty cache again") fs::remove_all(folder_);
        const auto before = layoutCacheStatistics();
        std::atomic<int> mismatches{0}, failures{0};
        {
            auto model = MLModel::load(planned);
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([&, t] {
                    try {
                        for (int round = 0; round < 2; ++round)
                            if (runLinearChain(*model, (t + round) % 4) !=
                                reference[static_cast<std::size_t>((t + round) % 4)])
                                ++mismatches;
                    } catch (...) {
                        ++failures;
                    }
                });
            for (auto& t : threads) t.join();
        }
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_EQ(failures.load(), 0);
        const auto after = layoutCacheStatistics();
        if (laidOut) {
            const bool empty = std::string(cache) != "filled cache";
            EXPECT_EQ(after.misses - before.misses, empty ? std::uint64_t{kChainLayers} : 0u);
            EXPECT_EQ(after.hits - before.hits, empty ? 0u : std::uint64_t{kChainLayers});
        }
        EXPECT_EQ(entries().size(), laidOut ? 1u : 0u);
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

// The pack of the products a load planned is written as soon as they are all laid out and no
// prediction runs, whichever comes last, not once none of its parts has come for a while: with no
// prediction, with one right after the load (which meets the nodes being prepared) and with several
// threads predicting at once. The pack is waited for without asking for it, and the model is held
// meanwhile (letting its weight file go would ask for it too).
TEST_F(LayoutCacheTest, APlannedLoadsPackIsAskedForOnceItsProductsAreLaidOutAndNoPredictionRuns) {
    if (compute::gemmLibrary() == compute::GemmLibrary::openblas)
        GTEST_SKIP() << "products on OpenBLAS read the weights as stored: nothing is laid out";
    const fs::path planned = writeLinearChainBundle(data_ / "Chain.mlmodelc", false);
    const auto packWritten = [&] {
        std::error_code error;
        for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".pack") return true;
        return false;
    };
    for (int threads : {0, 1, 4})
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(::testing::Message() << threads << " predicting threads, round " << round);
            fs::remove_all(folder_);
            const auto before = layoutCacheStatistics();
            auto model = MLModel::load(planned);
            std::vector<std::thread> predicting;
            for (int t = 0; t < threads; ++t)
                predicting.emplace_back([&, t] {
                    for (int seed = t; seed < t + 2; ++seed) (void)runLinearChain(*model, seed);
                });
            for (auto& t : predicting) t.join();
            // Long enough for a loaded machine: the fault shows as a pack written without being asked for.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!packWritten() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ASSERT_TRUE(packWritten());
            const auto after = layoutCacheStatistics();
            EXPECT_EQ(after.asked - before.asked, 1u);
            EXPECT_EQ(after.misses - before.misses, std::uint64_t{kChainLayers});
        }
}

// A model released the moment its load returns, while its nodes are being prepared, stops that
// preparation and goes cleanly; what it wrote to the cache is whole, and a later load takes it or
// lays out again with the same results.
TEST_F(LayoutCacheTest, AModelReleasedWhileItsNodesAreBeingPreparedGoesCleanly) {
    const fs::path planned = writeLinearChainBundle(data_ / "Chain.mlmodelc", false);
    const auto reference = withCacheOff([&] {
        for (int round = 0; round < 3; ++round) MLModel::load(planned);
        return runLinearChain(*MLModel::load(planned), 1);
    });
    for (int round = 0; round < 6; ++round) {
        if (round == 3) fs::remove_all(folder_);
        MLModel::load(planned);
    }
    compute::finishLayoutCacheWrites();
    EXPECT_FALSE(temporaryFilesLeft());
    EXPECT_LE(entries().size(), std::size_t{kChainLayers});
    const auto before = layoutCacheStatistics();
    EXPECT_EQ(runLinearChain(*MLModel::load(planned), 1), reference);
    const auto after = layoutCacheStatistics();
    EXPECT_EQ(after.rejected, before.rejected);
}

// Over the memory limit, a program planned at load prepares nothing for a prediction that cannot run
// (no weights laid out while loading), and its prediction reports the limit.
TEST_F(LayoutCacheTest, AProgramOverTheMemoryLimitPreparesNothingAndItsPredictionReportsIt) {
    const fs::path planned = writeReshapedLinearBundle(data_ / "Planned.mlmodelc", false);
    ScopedEnvironment limit("SONARIC_COREML_MEMORY_LIMIT", "16K");
    const auto before = layoutCacheStatistics();
    auto model = MLModel::load(planned);
    const auto loaded = layoutCacheStatistics();
    EXPECT_EQ(loaded.misses + loaded.hits, before.misses + before.hits);
    try {
        runReshapedLinear(*model, 0);
        ADD_FAILURE() << "the prediction ran over the memory limit";
    } catch (const platform::PlatformError& e) {
        EXPECT_NE(e.errorDescription().find("SONARIC_COREML_MEMORY_LIMIT"), std::string::npos) << e.errorDescription();
    }
    EXPECT_EQ(layoutCacheStatistics().misses + layoutCacheStatistics().hits, before.misses + before.hits);
}

// A load that fails once its weight file is registered (an operation it does not know, after the
// weights) waits for the read-in that registering started before the file goes; the entries stay
// good for the next load, which takes them.
TEST_F(LayoutCacheTest, ALoadThatFailsAfterRegisteringItsWeightsLeavesTheCacheGood) {
    if (compute::gemmLibrary() == compute::GemmLibrary::openblas)
        GTEST_SKIP() << "products on OpenBLAS read the weights as stored: nothing is laid out";
    const fs::path planned = writeReshapedLinearBundle(data_ / "Planned.mlmodelc", false);
    const auto reference = runReshapedLinear(*MLModel::load(planned), 3);
    // The same weight file (whose entries are then read in), with a program that fails to load.
    const std::string text = platform::FileIO::readRegularFile(planned / "model.mil", 1 << 20);
    std::string broken = text;
    const std::string relu = " = relu(";
    ASSERT_NE(broken.find(relu), std::string::npos);
    broken.replace(broken.find(relu), relu.size(), " = no_such_operation(");
    platform::FileIO::writeFile(planned / "model.mil", broken);
    for (int round = 0; round < 5; ++round) EXPECT_THROW(MLModel::load(planned), platform::PlatformError);
    platform::FileIO::writeFile(planned / "model.mil", text);
    const auto before = layoutCacheStatistics();
    EXPECT_EQ(runReshapedLinear(*MLModel::load(planned), 3), reference);
    const auto after = layoutCacheStatistics();
    EXPECT_EQ(after.hits - before.hits, 1u);
    EXPECT_EQ(after.misses - before.misses, 0u);
}

// ---- values computed from constants alone

// The projected positions (ProjectedPositions.hpp) over random weight-file constants.
fs::path writeProjectedPositionsBundle(const fs::path& path, mil::DataType type) {
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input("x", type, {1, 2, 3, 6});
    std::vector<double> pos(7 * 12), w(12 * 12);
    std::mt19937 random(41);
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (auto& v : pos) v = uniform(random);
    for (auto& v : w) v = uniform(random);
    auto pv = main.constant("pos", BundleWriter::tensor(type, {1, 7, 12}, pos), BundleWriter::Storage::weightFile);
    auto wv = main.constant("w", BundleWriter::tensor(type, {12, 12}, w), BundleWriter::Storage::weightFile);
    addProjectedPositions(main, x, pv, wv, type);
    writer.writeCompiled(path);
    return path;
}

// The bits of both outputs of a load's first two predictions (of other inputs).
std::vector<std::vector<unsigned char>> runProjectedPositions(const fs::path& bundle, mil::DataType type) {
    auto model = MLModel::load(bundle);
    const bool half = type == mil::DataType::fp16;
    std::vector<std::vector<unsigned char>> results;
    for (unsigned seed : {5u, 6u}) {
        auto x = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 2, 3, 6},
                                                half ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32);
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> uniform(-1, 1);
        for (std::int64_t i = 0; i < x->count(); ++i) x->set(i, Number(uniform(random)));
        auto outputs = predict(*model, {{"x", x}});
        for (const char* name : {"y", "r", "u"}) {
            auto out = outputs->multiArray(name);
            const auto* bytes = static_cast<const unsigned char*>(out->dataPointer());
            results.emplace_back(bytes, bytes + out->count() * (half ? 2 : 4));
        }
    }
    return results;
}

// A second load maps the values the first computed instead of computing them, with the same bits in
// every prediction; the entry lies beside the packs, owner-only, and nothing inside the bundle changes.
TEST_F(LayoutCacheTest, ValuesComputedFromConstantsAreMappedByASecondLoadWithTheSameBits) {
    if (compute::codeIdentity().empty()) GTEST_SKIP() << "this build has no build ID";
    for (auto type : {mil::DataType::fp32, mil::DataType::fp16}) {
        SCOPED_TRACE(mil::dataTypeName(type));
        fs::remove_all(folder_);
        const fs::path bundle =
            writeProjectedPositionsBundle(data_ / (std::string(mil::dataTypeName(type)) + ".mlmodelc"), type);
        const auto files = listing(bundle);
        const auto reference = withCacheOff([&] { return runProjectedPositions(bundle, type); });
        EXPECT_TRUE(entries(".derived").empty());
        auto before = layoutCacheStatistics();
        EXPECT_EQ(runProjectedPositions(bundle, type), reference);
        auto after = layoutCacheStatistics();
        EXPECT_EQ(after.derivedStored - before.derivedStored, 1u);
        EXPECT_EQ(after.derivedHits - before.derivedHits, 0u);
        const auto found = entries(".derived");
        ASSERT_EQ(found.size(), 1u);
        struct stat info {};
        ASSERT_EQ(::stat(found[0].c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        for (int load = 0; load < 2; ++load) {
            before = layoutCacheStatistics();
            EXPECT_EQ(runProjectedPositions(bundle, type), reference);
            after = layoutCacheStatistics();
            EXPECT_EQ(after.derivedHits - before.derivedHits, 1u);
            EXPECT_EQ(after.derivedStored - before.derivedStored, 0u);
            EXPECT_EQ(after.derivedRejected - before.derivedRejected, 0u);
            // The product computing them never runs; the one that does finds its weights' layout,
            // which the other reads too.
            EXPECT_EQ(after.misses - before.misses, 0u);
        }
        EXPECT_EQ(listing(bundle), files);
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

// Loads of one program at once, from an empty cache, each compute and write the values: one whole
// entry is left, which every later load maps, with the same bits.
TEST_F(LayoutCacheTest, LoadsAtOnceLeaveOneWholeValuesEntry) {
    if (compute::codeIdentity().empty()) GTEST_SKIP() << "this build has no build ID";
    const auto type = mil::DataType::fp32;
    const fs::path bundle = writeProjectedPositionsBundle(data_ / "Positions.mlmodelc", type);
    const auto reference = withCacheOff([&] { return runProjectedPositions(bundle, type); });
    for (const char* cache : {"empty cache", "filled cache"}) {
        SCOPED_TRACE(cache);
        const auto before = layoutCacheStatistics();
        std::atomic<int> mismatches{0}, failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                try {
                    if (runProjectedPositions(bundle, type) != reference) ++mismatches;
                } catch (...) {
                    ++failures;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(entries(".derived").size(), 1u);
        EXPECT_FALSE(temporaryFilesLeft());
        const auto after = layoutCacheStatistics();
        if (std::string(cache) == "filled cache") {
            EXPECT_EQ(after.derivedHits - before.derivedHits, 4u);
            EXPECT_EQ(after.derivedStored - before.derivedStored, 0u);
        } else {
            EXPECT_GE(after.derivedStored - before.derivedStored, 1u);
        }
    }
}

// An entry that does not match (the weights, the program or a setting of the kernels changed) or does
// not check (damaged, cut short, grown) is never used: the values are computed again, with the bits
// the program gives without the cache, and the entry rewritten; a later load maps the new one. What
// is not a regular file in the entry's place is neither read nor replaced.
TEST_F(LayoutCacheTest, AValuesEntryThatDoesNotMatchOrCheckIsComputedAgainAndRewritten) {
    if (compute::codeIdentity().empty()) GTEST_SKIP() << "this build has no build ID";
    const auto type = mil::DataType::fp32;
    const fs::path bundle = writeProjectedPositionsBundle(data_ / "Positions.mlmodelc", type);
    const fs::path weights = bundle / "weights" / "weight.bin";
    const fs::path program = bundle / "model.mil";
    const auto reference = withCacheOff([&] { return runProjectedPositions(bundle, type); });
    EXPECT_EQ(runProjectedPositions(bundle, type), reference);
    const auto found = entries(".derived");
    ASSERT_EQ(found.size(), 1u);
    const fs::path entry = found[0];
    const auto length = fs::file_size(entry);
    // The values follow the key's page; the first of them starts there (they take less than a page).
    const auto firstValue = length / 4096 * 4096;
    ASSERT_GT(firstValue, 0u);
    // Where the first value of `pos` lies in the weight file: its bits as the bundle writer stored them.
    const auto firstWeight = [&] {
        std::mt19937 random(41);
        std::uniform_real_distribution<double> uniform(-1, 1);
        const auto value = static_cast<float>(uniform(random));
        const std::string bytes = platform::FileIO::readRegularFile(weights, 1 << 20);
        return bytes.find(std::string(reinterpret_cast<const char*>(&value), sizeof value));
    }();
    ASSERT_NE(firstWeight, std::string::npos);
    struct Case {
        const char* name;
        std::function<void()> change;
        bool newWeights = false;  // the program computes other values now
        bool regular = true;      // else what is in its place stays, and nothing is written
    };
    const std::vector<Case> cases = {
        {"the last value's byte changed", [&] { flipByte(entry, length - 1); }},
        {"the first value's byte changed", [&] { flipByte(entry, firstValue); }},
        {"a byte of the key changed", [&] { flipByte(entry, 100); }},
        {"the header's key checksum changed", [&] { flipByte(entry, 40); }},
        {"cut short", [&] { fs::resize_file(entry, length - 4); }},
        {"grown", [&] { fs::resize_file(entry, length + 4096); }},
        {"empty", [&] { fs::resize_file(entry, 0); }},
        {"the weight file touched",
         [&] { fs::last_write_time(weights, fs::last_write_time(weights) + std::chrono::seconds(5)); }},
        {"a weight changed in place, its time kept", [&] { flipByte(weights, firstWeight, true); }, true},
        {"the program's text changed", [&] { std::ofstream(program, std::ios::app) << "\n"; }},
        {"a folder in its place",
         [&] {
             fs::remove(entry);
             fs::create_directory(entry);
         },
         false, false},
    };
    auto expected = reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        if (c.newWeights) {
            expected = withCacheOff([&] { return runProjectedPositions(bundle, type); });
            EXPECT_NE(expected, reference);
        }
        auto before = layoutCacheStatistics();
        EXPECT_EQ(runProjectedPositions(bundle, type), expected);
        auto after = layoutCacheStatistics();
        EXPECT_EQ(after.derivedHits - before.derivedHits, 0u);
        EXPECT_EQ(after.derivedRejected - before.derivedRejected, 1u);
        EXPECT_EQ(after.derivedStored - before.derivedStored, c.regular ? 1u : 0u);
        if (!c.regular) {
            EXPECT_TRUE(fs::is_directory(entry));
            fs::remove(entry);
            EXPECT_EQ(runProjectedPositions(bundle, type), expected);
            continue;
        }
        before = layoutCacheStatistics();
        EXPECT_EQ(runProjectedPositions(bundle, type), expected);
        after = layoutCacheStatistics();
        EXPECT_EQ(after.derivedHits - before.derivedHits, 1u);
        EXPECT_EQ(entries(".derived"), std::vector<fs::path>{entry});
    }
    {
        // Products in another precision may compute other bits: they are not served the entry of the first.
        ScopedEnvironment products("SONARIC_COREML_BF16", "1");
        const auto other = withCacheOff([&] { return runProjectedPositions(bundle, type); });
        const auto before = layoutCacheStatistics();
        EXPECT_EQ(runProjectedPositions(bundle, type), other);
        const auto after = layoutCacheStatistics();
        EXPECT_EQ(after.derivedHits - before.derivedHits, 0u);
        EXPECT_EQ(after.derivedRejected - before.derivedRejected, 1u);
    }
    EXPECT_FALSE(temporaryFilesLeft());
}

// ---- figures a load keeps for the next load

// A hint is read back only from an entry of its name that holds its key and checks; what does not is
// not read, and what is not a regular file is not replaced.
TEST_F(LayoutCacheTest, ALoadHintIsReadBackOnlyFromAWholeEntryOfItsKey) {
    if (compute::codeIdentity().empty()) GTEST_SKIP() << "this build has no build ID";
    const std::uint64_t stored[2] = {12345, 678};
    const auto store = [&] { compute::storeLoadHint("program a", "key 1", stored, sizeof stored); };
    const auto entry = [&] {
        const auto found = entries(".hint");
        return found.size() == 1 ? found[0] : fs::path();
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* readName = "program a";
        const char* readKey = "key 1";
        std::size_t readBytes = sizeof stored;
        bool found = false;
    };
    const std::vector<Case> cases = {
        {"as written", [] {}, "program a", "key 1", sizeof stored, true},
        {"another key", [] {}, "program a", "key 2"},
        {"another name", [] {}, "program b"},
        {"fewer bytes asked for", [] {}, "program a", "key 1", sizeof stored - 1},
        {"more bytes than a hint holds", [] {}, "program a", "key 1", compute::kMaxLoadHintBytes + 1},
        {"its last byte changed", [&] { flipByte(entry(), fs::file_size(entry()) - 1); }},
        {"a byte of its key changed", [&] { flipByte(entry(), 100); }},
        {"cut short", [&] { fs::resize_file(entry(), fs::file_size(entry()) - 1); }},
        {"grown", [&] { fs::resize_file(entry(), fs::file_size(entry()) + 4096); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        store();
        ASSERT_FALSE(entry().empty());
        c.change();
        std::vector<std::uint64_t> read(c.readBytes / sizeof(std::uint64_t) + 2, 0);
        EXPECT_EQ(compute::readLoadHint(c.readName, c.readKey, read.data(), c.readBytes), c.found);
        if (c.found) {
            EXPECT_EQ(std::vector<std::uint64_t>(read.begin(), read.begin() + 2),
                      std::vector<std::uint64_t>(stored, stored + 2));
        }
        // A whole one is written again in its place.
        store();
        EXPECT_TRUE(compute::readLoadHint("program a", "key 1", read.data(), sizeof stored));
        EXPECT_FALSE(temporaryFilesLeft());
    }
    {
        SCOPED_TRACE("a folder in its place");
        const fs::path path = entry();
        fs::remove(path);
        fs::create_directory(path);
        std::uint64_t read[2] = {};
        EXPECT_FALSE(compute::readLoadHint("program a", "key 1", read, sizeof read));
        store();
        EXPECT_TRUE(fs::is_directory(path));
        EXPECT_FALSE(temporaryFilesLeft());
    }
    {
        SCOPED_TRACE("the cache off");
        fs::remove_all(folder_);
        withCacheOff([&] {
            store();
            return 0;
        });
        EXPECT_TRUE(entries(".hint").empty());
    }
    {
        SCOPED_TRACE("the largest hint there is");
        std::vector<unsigned char> largest(compute::kMaxLoadHintBytes), read(largest.size() + 1, 0);
        for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<unsigned char>(i * 7 + 1);
        compute::storeLoadHint("program c", "key 1", largest.data(), largest.size());
        ASSERT_TRUE(compute::readLoadHint("program c", "key 1", read.data(), largest.size()));
        EXPECT_TRUE(std::equal(largest.begin(), largest.end(), read.begin()));
        // A byte more is neither kept nor read.
        compute::storeLoadHint("program d", "key 1", read.data(), read.size());
        EXPECT_FALSE(compute::readLoadHint("program d", "key 1", read.data(), read.size()));
        EXPECT_EQ(entries(".hint").size(), 1u);
    }
}

// A load whose program is planned at load keeps its first prediction's memory sizes for the next load,
// which makes that memory ahead: with the hint right, wrong, damaged or unusable, every load gives the
// bits the program gives without the cache, and the hint ends up holding the sizes the plan took.
TEST_F(LayoutCacheTest, FirstPredictionMemoryMadeAheadFromAHintGivesTheSameBitsWhateverTheHint) {
    if (compute::codeIdentity().empty()) GTEST_SKIP() << "this build has no build ID";
    const auto type = mil::DataType::fp32;
    const fs::path bundle = writeProjectedPositionsBundle(data_ / "Positions.mlmodelc", type);
    const auto reference = withCacheOff([&] { return runProjectedPositions(bundle, type); });
    EXPECT_TRUE(entries(".hint").empty());
    EXPECT_EQ(runProjectedPositions(bundle, type), reference);
    // The name and key the loader gives the hint of this program's default function.
    const std::string text = platform::FileIO::readRegularFile(bundle / "model.mil", 1 << 20);
    const std::string name = "first pages of " + fs::absolute(bundle / "model.mil").lexically_normal().string();
    const std::string key = "text " + compute::contentDigest(text.data(), text.size()) + "\nfunction (default)";
    std::uint64_t planned[2] = {};
    ASSERT_TRUE(compute::readLoadHint(name, key, planned, sizeof planned));
    EXPECT_GT(planned[0], 0u);
    const auto hint = [&](std::uint64_t arena, std::uint64_t scratch) {
        return [&, arena, scratch] {
            const std::uint64_t sizes[2] = {arena, scratch};
            compute::storeLoadHint(name, key, sizes, sizeof sizes);
        };
    };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"the sizes the plan takes", [] {}},
        {"smaller", hint(planned[0] / 2, planned[1] / 2)},
        {"larger by more than a 2 MB page",
         hint(planned[0] + (std::uint64_t{3} << 20), planned[1] + (std::uint64_t{3} << 20))},
        {"none", hint(0, 0)},
        {"past the memory limit", hint(std::uint64_t{1} << 62, std::uint64_t{1} << 62)},
        {"damaged", [&] { flipByte(entries(".hint").at(0), fs::file_size(entries(".hint").at(0)) - 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(runProjectedPositions(bundle, type), reference);
        std::uint64_t now[2] = {};
        ASSERT_TRUE(compute::readLoadHint(name, key, now, sizeof now));
        EXPECT_EQ(now[0], planned[0]);
        EXPECT_EQ(now[1], planned[1]);
        EXPECT_EQ(entries(".hint").size(), 1u);
    }
    EXPECT_FALSE(temporaryFilesLeft());
}

// With the cache off nothing is written or read; an entry larger than the cache's bound is not
// written, and the folder keeps within the bound; either way the values are computed with the same bits.
TEST_F(LayoutCacheTest, ValuesComputedFromConstantsKeepToTheCacheSettings) {
    const auto type = mil::DataType::fp32;
    const fs::path bundle = writeProjectedPositionsBundle(data_ / "Positions.mlmodelc", type);
    const auto reference = withCacheOff([&] { return runProjectedPositions(bundle, type); });
    const auto twoLoadsNeitherStoreNorMap = [&] {
        const auto before = layoutCacheStatistics();
        for (int load = 0; load < 2; ++load) EXPECT_EQ(runProjectedPositions(bundle, type), reference);
        const auto after = layoutCacheStatistics();
        EXPECT_EQ(after.derivedStored - before.derivedStored, 0u);
        EXPECT_EQ(after.derivedHits - before.derivedHits, 0u);
    };
    {
        LayoutCacheSettings off;
        off.enabled = false;
        off.directory = folder_;
        compute::setLayoutCacheSettings(off);
        twoLoadsNeitherStoreNorMap();
        EXPECT_FALSE(fs::exists(folder_));
    }
    {
        // Just too little room for the values' entry.
        SetUp();
        EXPECT_EQ(runProjectedPositions(bundle, type), reference);
        const auto written = entries(".derived");
        ASSERT_EQ(written.size(), 1u);
        LayoutCacheSettings small;
        small.directory = folder_;
        small.maximumBytes = storedBytesOf(written[0]) - 1;
        fs::remove_all(folder_);
        compute::setLayoutCacheSettings(small);
        twoLoadsNeitherStoreNorMap();
        EXPECT_TRUE(entries(".derived").empty());
        std::uint64_t stored = 0;
        for (const auto& item : fs::directory_iterator(folder_)) stored += storedBytesOf(item.path());
        EXPECT_LE(stored, small.maximumBytes);
    }
}

// Loads of one bundle at once, from an empty cache and from a filled one: each reads in, lays out or
// maps its weights beside the others, and every prediction gives the same bits.
TEST_F(LayoutCacheTest, ConcurrentLoadsOfOneBundleGiveTheSameResults) {
    const fs::path planned = writeReshapedLinearBundle(data_ / "Planned.mlmodelc", false);
    const auto reference = withCacheOff([&] { return runReshapedLinear(*MLModel::load(planned), 5); });
    for (const char* cache : {"empty cache", "filled cache"}) {
        SCOPED_TRACE(cache);
        std::atomic<int> mismatches{0}, failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                try {
                    auto model = MLModel::load(planned);
                    for (int round = 0; round < 2; ++round)
                        if (runReshapedLinear(*model, 5) != reference) ++mismatches;
                } catch (...) {
                    ++failures;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(mismatches.load(), 0);
        EXPECT_EQ(failures.load(), 0);
        // Products on OpenBLAS read the weights as stored: nothing is laid out.
        EXPECT_EQ(entries().size(), compute::gemmLibrary() == compute::GemmLibrary::openblas ? 0u : 1u);
        EXPECT_FALSE(temporaryFilesLeft());
    }
}

}  // namespace
}  // namespace coreml::test

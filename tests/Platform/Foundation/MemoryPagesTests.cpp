// Blocks on 2 MB pages: aligned from 2 MB on, zero-filled and usable to their last byte whatever their
// size, ordinary pages rather than a failure where an address-space limit leaves no room to align
// them; the allocator that takes them for containers, whose contents survive growth across the 2 MB
// line in both directions; and pages filled in for writing while another thread writes there, which
// changes nothing the writer wrote, at the range's ends included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Platform/Foundation/MemoryPages.hpp"
#include "tests/Support/ChildProgram/ChildProcess.hpp"

namespace {

// From 2 MB on, starting on a 2 MB boundary so that the system can give it 2 MB pages; zero-filled and
// usable to its last byte whatever its size; and where the room to align it cannot be had (an
// address-space limit leaving room only for the block itself), ordinary pages rather than a failure.
TEST(LargePages, BlocksAreAlignedUsableToTheirEndAndFallBackWithoutRoomToAlign) {
    constexpr std::size_t kLarge = platform::kLargePageBytes;
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4095}, kLarge - 1, kLarge, 2 * kLarge + 4097}) {
        SCOPED_TRACE(bytes);
        const platform::PageMemory block = platform::allocateOnLargePages(bytes);
        unsigned char* memory = block.get();
        ASSERT_NE(memory, nullptr);
        if (bytes >= kLarge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % kLarge, 0U);
        }
        EXPECT_EQ(memory[0], 0);
        EXPECT_EQ(memory[bytes / 2], 0);
        EXPECT_EQ(memory[bytes - 1], 0);
        memory[0] = 1;
        memory[bytes - 1] = 2;
        EXPECT_EQ(memory[bytes - 1], 2);
    }

    // In a child process, under a limit that leaves room for the block but not for aligning it.
    const std::size_t bytes = 2 * kLarge;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const pid_t child = testsupport::startProcess([&] {
        // Only system calls here: the parent's other threads do not exist in the child. The limit is
        // measured from the child's own size, not the parent's: under ThreadSanitizer a child maps
        // several megabytes more or less than its parent had just before the fork, and a limit from
        // the parent's size left the sanitizer no room for its own allocations.
        char statm[64] = {};
        const int report = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (report < 0) ::_exit(6);
        const ssize_t length = ::read(report, statm, sizeof statm - 1);
        ::close(report);
        std::size_t pages = 0;
        for (ssize_t i = 0; i < length && statm[i] >= '0' && statm[i] <= '9'; ++i)
            pages = pages * 10 + static_cast<std::size_t>(statm[i] - '0');
        if (pages == 0) ::_exit(6);
        const std::size_t mapped = pages * page;
        const rlimit limit{mapped + bytes + kLarge / 2, mapped + bytes + kLarge / 2};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        try {
            const platform::PageMemory block = platform::allocateOnLargePages(bytes);
            if (!block || block.get()[bytes - 1] != 0) ::_exit(4);
            block.get()[bytes - 1] = 1;
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(0);
    });
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "3: no limit set, 4: unusable memory, 5: the allocation failed, 6: no size of the child";
}

// A container's blocks on both sides of the 2 MB line: heap below it, large pages from it on, and each
// given back the way it came (a block freed the wrong way would abort or leak under the sanitizers).
TEST(LargePages, AllocatorKeepsContentsAcrossTheLargePageLine) {
    constexpr std::size_t kLarge = platform::kLargePageBytes;
    std::vector<std::uint32_t, platform::LargePageAllocator<std::uint32_t>> values;
    const std::size_t count = kLarge / sizeof(std::uint32_t) * 3 + 5;  // several blocks past the line
    for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<std::uint32_t>(i * 2654435761u));
    ASSERT_EQ(values.size(), count);
    for (std::size_t i :
         {std::size_t{0}, kLarge / sizeof(std::uint32_t) - 1, kLarge / sizeof(std::uint32_t), count - 1})
        EXPECT_EQ(values[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % kLarge, 0U);
    values.resize(10);
    values.shrink_to_fit();  // back below the line: a heap block again
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<std::uint32_t>(i * 2654435761u));
    EXPECT_THROW(values.get_allocator().allocate(static_cast<std::size_t>(-1) / 2), std::bad_array_new_length);
}

TEST(MemoryPages, PopulatingForWritingKeepsWhatAWriterWritesMeanwhile) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t count = 64 * page / sizeof(float);
    std::vector<float> values(count, 0.0f);  // pages already there: the writes below land in them
    const platform::PageMemory fresh = platform::allocateOnLargePages(count * sizeof(float));  // none touched yet
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go.load()) {
        }
        for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) + 0.5f;
    });
    go.store(true);
    // Unaligned ends: only the whole pages inside are filled in, the bytes around them untouched.
    (void)platform::populateForWriting(values.data() + 3, (count - 7) * sizeof(float));
    writer.join();
    for (std::size_t i : {std::size_t{0}, std::size_t{3}, count / 2, count - 5, count - 1})
        EXPECT_EQ(values[i], static_cast<float>(i) + 0.5f) << i;
    for (std::size_t i = 0; i < count; ++i)
        if (values[i] != static_cast<float>(i) + 0.5f) ADD_FAILURE() << "value " << i << " lost";
    // Fresh pages filled in read as zeros and take writes to their last byte.
    EXPECT_TRUE(platform::populateForWriting(fresh.get(), count * sizeof(float)));
    EXPECT_EQ(fresh.get()[page], 0);
    EXPECT_EQ(fresh.get()[count * sizeof(float) - 1], 0);
    fresh.get()[count * sizeof(float) - 1] = 7;
    EXPECT_EQ(fresh.get()[count * sizeof(float) - 1], 7);
    EXPECT_TRUE(platform::populateForWriting(nullptr, 0));  // nothing to do is no failure
}

}  // namespace

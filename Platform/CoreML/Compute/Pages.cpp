#include "Platform/CoreML/Compute/Pages.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

namespace coreml::compute {

namespace {

// Whether [begin, end) lies inside one read-only mapping of a file (such as the weight file): its
// pages can then be dropped from this process and are read back from the file if touched again.
bool inReadOnlyFileMapping(std::uintptr_t begin, std::uintptr_t end) {
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return false;
    bool found = false;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long from = 0, to = 0, offset = 0, inode = 0;
        char permissions[5] = {};
        unsigned major = 0, minor = 0;
        if (std::sscanf(line, "%llx-%llx %4s %llx %x:%x %llu", &from, &to, permissions, &offset, &major, &minor,
                        &inode) != 7)
            continue;
        if (begin < from || begin >= to) continue;
        found = end <= to && inode != 0 && permissions[0] == 'r' && permissions[1] == '-';
        break;
    }
    std::fclose(maps);
    return found;
}

}  // namespace

// Drops the pages wholly inside [data, data + bytes) from this process when they are a read-only file
// mapping: once weights are packed, the mapped weight file would otherwise stay resident beside the
// packed copy. The file's pages stay in the system's cache (a reload reads no disk); anything else
// (weights decompressed or converted in memory) is left alone.
void releaseMappedPages(const void* data, std::size_t bytes) noexcept {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > begin && inReadOnlyFileMapping(begin, end))
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void keepLargeBlocksMapped() noexcept {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 4 << 20); });
#endif
}

}  // namespace coreml::compute

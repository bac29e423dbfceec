#include "Platform/Foundation/MemoryPages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace platform {

void UnmapPages::operator()(unsigned char* data) const noexcept {
    if (data) ::munmap(data, bytes);
}

namespace {

// `bytes` rounded up to whole pages (at least one): the length a block of allocateOnLargePages is
// mapped with, and so the length it is given back with.
std::size_t wholePages(std::size_t bytes) noexcept {
    static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
}

// `bytes` (whole pages) of fresh anonymous memory, or null.
unsigned char* mapAnonymous(std::size_t bytes) noexcept {
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return mapped == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapped);
}

}  // namespace

PageMemory allocateOnLargePages(std::size_t bytes) {
    const std::size_t rounded = wholePages(bytes);
    // A mapping starts on a page: room to move its start to the next 2 MB boundary, given back after.
    const std::size_t slack = kLargePageBytes - wholePages(1);
    unsigned char* start = rounded < kLargePageBytes ? nullptr : mapAnonymous(rounded + slack);
    if (!start) {
        // Small, or no room for the slack (an address-space limit): ordinary pages, wherever they fall.
        unsigned char* mapped = mapAnonymous(rounded);
        if (!mapped) throw std::bad_alloc();
        return PageMemory(mapped, UnmapPages{rounded});
    }
    auto* aligned = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(start) + kLargePageBytes - 1) /
                                                     kLargePageBytes * kLargePageBytes);
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    if (aligned + rounded < start + rounded + slack)
        ::munmap(aligned + rounded, static_cast<std::size_t>(start + rounded + slack - (aligned + rounded)));
#if defined(MADV_HUGEPAGE)
    ::madvise(aligned, rounded, MADV_HUGEPAGE);  // advice only: declined, the pages stay ordinary ones
#endif
    return PageMemory(aligned, UnmapPages{rounded});
}

void releaseLargePages(void* data, std::size_t bytes) noexcept {
    UnmapPages{wholePages(bytes)}(static_cast<unsigned char*>(data));
}

bool populateForWriting(void* data, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (!data || end <= begin) return true;
    return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

}  // namespace platform

#include "Platform/CoreML/Compute/Pages.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/Foundation/MappedFile.hpp"
#include "Platform/Foundation/MemoryPages.hpp"

namespace coreml::compute {

// Drops the pages wholly inside [data, data + bytes) from this process when they are a read-only file
// mapping: once weights are packed, the mapped weight file would otherwise stay resident beside the
// packed copy. The file's pages stay in the system's cache (a reload reads no disk); anything else
// (weights decompressed or converted in memory) is left alone.
void releaseMappedPages(const void* data, std::size_t bytes) noexcept {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
    if (end > begin && platform::MappedFile::mapsRange(reinterpret_cast<const void*>(begin), end - begin))
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

bool readsThroughFile(const void* data, std::size_t bytes) noexcept {
    return platform::MappedFile::mapsRange(data, bytes);
}

const void* readRowsForLayout(const void* data, std::size_t count, std::size_t rowBytes, std::size_t strideBytes,
                              void* into) noexcept {
    const auto* from = static_cast<const unsigned char*>(data);
    auto* to = static_cast<unsigned char*>(into);
    // Rows with a gap between them are read one by one: the buffer holds only the rows, whatever the
    // distance between them in the file.
    if (count == 0 || strideBytes == rowBytes)
        return platform::MappedFile::copyMapped(data, count * rowBytes, into) ? into : data;
    for (std::size_t r = 0; r < count; ++r)
        if (!platform::MappedFile::copyMapped(from + r * strideBytes, rowBytes, to + r * rowBytes)) return data;
    return into;
}

namespace {

// The 2 MB blocks of [data, data + bytes), in whole pages: every page holding a byte of the range is
// mapped, and faulting a neighbour's part of a page in changes nothing in it.
struct Blocks {
    static constexpr std::uintptr_t kChunk = platform::kLargePageBytes;  // a 2 MB page: one fault where allowed
    std::uintptr_t page = 0, begin = 0, end = 0, first = 0;
    std::size_t count = 0;

    Blocks(const void* data, std::size_t bytes) noexcept {
        if (!data || bytes == 0) return;
        static const auto pageBytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        page = pageBytes;
        begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
        end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) / page * page;
        first = begin / kChunk * kChunk;
        count = static_cast<std::size_t>((end - first + kChunk - 1) / kChunk);
    }
    // The pages of blocks [from, to), as [lo, hi); empty where they hold none of the range.
    std::pair<std::uintptr_t, std::uintptr_t> pages(std::size_t from, std::size_t to) const noexcept {
        return {std::max(begin, first + from * kChunk), std::min(end, first + to * kChunk)};
    }
};

// The blocks over the calling thread's pool; `populate` brings the pages of one run of blocks in,
// false where the system cannot.
template <typename Populate>
void forEachBlockInParallel(void* data, std::size_t bytes, Populate populate) {
    const Blocks blocks(data, bytes);
    if (blocks.count == 0) return;
    parallelFor(static_cast<std::int64_t>(blocks.count), 1, static_cast<std::int64_t>(blocks.end - blocks.begin),
                [&](std::int64_t from, std::int64_t to) {
                    const auto [lo, hi] = blocks.pages(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
                    if (hi > lo) populate(lo, hi, blocks.page);
                });
}

}  // namespace

void faultInParallel(void* data, std::size_t bytes) noexcept {
    forEachBlockInParallel(data, bytes, [](std::uintptr_t lo, std::uintptr_t hi, std::uintptr_t page) {
        if (platform::populateForWriting(reinterpret_cast<void*>(lo), hi - lo)) return;
        // Older kernels: a write of each page's own first byte back into it.
        for (std::uintptr_t p = lo; p < hi; p += page) {
            auto* byte = reinterpret_cast<volatile unsigned char*>(p);
            *byte = *byte;
        }
    });
}

void faultInBeside(void* data, std::size_t bytes) noexcept {
    // Never a write: another thread may be writing there meanwhile.
    forEachBlockInParallel(data, bytes, [](std::uintptr_t lo, std::uintptr_t hi, std::uintptr_t) {
        (void)platform::populateForWriting(reinterpret_cast<void*>(lo), hi - lo);
    });
}

std::size_t blocksOf(const void* data, std::size_t bytes) noexcept {
    return Blocks(data, bytes).count;
}

void faultInBlockBeside(void* data, std::size_t bytes, std::size_t index) noexcept {
    const Blocks blocks(data, bytes);
    if (index >= blocks.count) return;
    const auto [lo, hi] = blocks.pages(index, index + 1);
    if (hi > lo) (void)platform::populateForWriting(reinterpret_cast<void*>(lo), hi - lo);
}

bool faultsInBeside() noexcept {
    static const bool supported = [] {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* probe = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == MAP_FAILED) return false;
        const bool populated = platform::populateForWriting(probe, page);
        ::munmap(probe, page);
        return populated;
    }();
    return supported;
}

void keepLargeBlocksMapped() noexcept {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
        // A fixed mapping threshold also fixes the trim threshold at its 128 KB default (glibc would
        // raise it with the mapping one): the packing buffers a single-precision matrix product
        // allocates and frees on every call (attention scores) then handed their pages back after
        // each call and faulted them in again on the next, which tripled those products' processor
        // time on two threads. Twice the mapping threshold, as glibc's own rule.
        ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
    });
#endif
}

}  // namespace coreml::compute

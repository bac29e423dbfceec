#pragma once
// Pages of memory: those of a weight file given back once their contents live elsewhere, those of
// this process brought in ahead of use (blocks of our own on 2 MB pages: Platform/Foundation/MemoryPages.hpp).

#include <cstddef>

namespace coreml::compute {

// Drops the pages wholly inside [data, data + bytes) from this process when they belong to one
// read-only mapping of a file made by platform::MappedFile (the weight file): they are read back from
// the file if touched again, so this is safe whoever else reads them. Anything else (memory of our own,
// weights decompressed or converted in memory) is left alone.
void releaseMappedPages(const void* data, std::size_t bytes) noexcept;

// Whether [data, data + bytes) lies in one mapping of a file made by platform::MappedFile (the weight
// file), whose rows a layout then reads through the file rather than through the mapping
// (readRowsForLayout): a first read of a large file's mapping maps the system's cached copy a page at
// a time, which on some hosts costs microseconds a page (see MappedFile::copyMapped).
bool readsThroughFile(const void* data, std::size_t bytes) noexcept;
// `count` rows of `rowBytes` bytes, `strideBytes` apart from `data`, to lay weights out from: read
// through the file into `into` (room for count·rowBytes), one after another with no gap, where they lie
// in such a mapping; else `data` itself, the rows where they are. The caller tells which from the
// pointer returned, and so the rows' distance.
const void* readRowsForLayout(const void* data, std::size_t count, std::size_t rowBytes, std::size_t strideBytes,
                              void* into) noexcept;
// About the most a layout reads through the file at a time into each worker's buffer.
inline constexpr std::size_t kStagedBytes = std::size_t{1} << 20;

// Brings every page of [data, data + bytes) (memory of this process's, readable and writable, that no
// other thread uses meanwhile) into
// its page tables now, 2 MB at a time on all cores, without changing its contents: the first touch
// of each page is otherwise a fault met one by one inside the kernels of a first prediction, many
// of which run on one thread. Meant for memory about to be written anyway (an execution arena).
void faultInParallel(void* data, std::size_t bytes) noexcept;

// The same for memory another thread may be writing meanwhile: only where the system fills in the
// page tables itself (MADV_POPULATE_WRITE); elsewhere nothing is done.
void faultInBeside(void* data, std::size_t bytes) noexcept;
// Whether faultInBeside does anything on this system (asked of it once).
bool faultsInBeside() noexcept;
// faultInBeside a block at a time, for threads that share the work among themselves: the 2 MB
// blocks [data, data + bytes) spans, and block `index` of them faulted in.
std::size_t blocksOf(const void* data, std::size_t bytes) noexcept;
void faultInBlockBeside(void* data, std::size_t bytes, std::size_t index) noexcept;

// Keeps blocks of 4 MB and more out of the C library's heap for the rest of the process (once; a
// no-op after the first call and outside glibc). The allocator's settings belong to the application,
// so the runtime never calls this itself: an application loading large models calls it first. glibc otherwise raises
// its threshold for mapping a block to the size of each mapped block freed, up to 32 MB: after the first large
// temporary of a weight layout, blocks of several MB come from the heap, and the temporaries among them leave holes
// under the long-lived laid-out weights that are never given back (0.15 GB on an 8-layer fp16 encoder).
// Up to 8 MB of free memory stays at the top of each heap rather than going back after every free.
void keepLargeBlocksMapped() noexcept;

}  // namespace coreml::compute

#pragma once
// Pages of memory: those of a weight file given back once their contents live elsewhere, those of
// this process brought in ahead of use, and blocks of our own laid on 2 MB pages.

#include <cstddef>
#include <memory>
#include <new>

namespace coreml::compute {

// Memory of this process's own, zero-filled, for data read on every call from many cores (weights
// laid out once). From 2 MB on it starts on a 2 MB boundary and is offered to the system for 2 MB
// pages: streamed over by every core on every call, 4 KB pages cost a translation-cache miss per
// page (a decoder step's 13 MB of fp16 weights span over 3,000 of them). The part past the last
// whole 2 MB stays on ordinary pages, so nothing is rounded up. The pages are advice only: where the
// system declines them, or the room to align the start cannot be had, the memory is ordinary pages,
// the same for every use. Throws std::bad_alloc when no memory can be had at all.
struct UnmapPages {
    std::size_t bytes = 0;
    void operator()(unsigned char* data) const noexcept;
};
using PageMemory = std::unique_ptr<unsigned char, UnmapPages>;
PageMemory allocateOnLargePages(std::size_t bytes);
// Blocks from this size on are aligned and offered 2 MB pages.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

// Gives back the memory of allocateOnLargePages(bytes) by its size (what its PageMemory's deleter does).
void releaseLargePages(void* data, std::size_t bytes) noexcept;

// An allocator for large temporary arrays filled once from the start (a program's tokens): from 2 MB
// on, its blocks come from allocateOnLargePages, so that their first writes fault in a 2 MB page at a
// time rather than a 4 KB one (over 1,600 faults for a large program's tokens, each dearer on a
// virtual machine than writing the page); smaller blocks come from the heap.
template <typename T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() noexcept = default;
    template <typename U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kLargePageBytes) return static_cast<T*>(::operator new(n * sizeof(T)));
        PageMemory memory = allocateOnLargePages(n * sizeof(T));
        return reinterpret_cast<T*>(memory.release());
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kLargePageBytes)
            ::operator delete(p);
        else
            releaseLargePages(p, n * sizeof(T));
    }
    template <typename U>
    bool operator==(const LargePageAllocator<U>&) const noexcept {
        return true;
    }
};

// Drops the pages wholly inside [data, data + bytes) from this process when they belong to one
// read-only mapping of a file (the weight file): they are read back from the file if touched again,
// so this is safe whoever else reads them. Anything else (memory of our own) is left alone.
void releaseMappedPages(const void* data, std::size_t bytes) noexcept;

// [data, data + bytes) is one read-only mapping of a file (a weight file; anything else is not noted)
// until forgotten: ranges inside it are released without looking through the process's mappings, which costs far more
// than the release (a large model releases hundreds of matrices while it loads).
void noteReadOnlyFileMapping(const void* data, std::size_t bytes);
void forgetReadOnlyFileMapping(const void* data) noexcept;

// Brings every page of [data, data + bytes) (memory of this process's, readable and writable, that no
// other thread uses meanwhile) into
// its page tables now, 2 MB at a time on all cores, without changing its contents: the first touch
// of each page is otherwise a fault met one by one inside the kernels of a first prediction, many
// of which run on one thread. Meant for memory about to be written anyway (an execution arena).
void faultInParallel(void* data, std::size_t bytes) noexcept;

// The same for memory another thread may be writing meanwhile: only where the system fills in the
// page tables itself (MADV_POPULATE_WRITE); elsewhere nothing is done.
void faultInBeside(void* data, std::size_t bytes) noexcept;

// Keeps blocks of 4 MB and more out of the C library's heap for the rest of the process (once; a
// no-op after the first call and outside glibc). The allocator's settings belong to the application,
// so the runtime never calls this itself: an application loading large models calls it first. glibc otherwise raises
// its threshold for mapping a block to the size of each mapped block freed, up to 32 MB: after the first large
// temporary of a weight layout, blocks of several MB come from the heap, and the temporaries among them leave holes
// under the long-lived laid-out weights that are never given back (0.15 GB on an 8-layer fp16 encoder).
// Up to 8 MB of free memory stays at the top of each heap rather than going back after every free.
void keepLargeBlocksMapped() noexcept;

}  // namespace coreml::compute

#pragma once
// Pages of this process's own memory: blocks laid on 2 MB pages, and pages filled in ahead of their
// first writes. Large data read or written across its whole extent (weights laid out once and
// streamed by every core on every call, a program's tokens, a language model's tables looked up at
// random, a long recording's samples) misses the address-translation cache on nearly every 4 KB page
// it reaches, and on a virtual machine each first touch of a 4 KB page is a fault that costs more
// than writing the page.

#include <cstddef>
#include <memory>
#include <new>

namespace platform {

// Blocks from this size on are aligned and offered 2 MB pages.
inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

struct UnmapPages {
    std::size_t bytes = 0;
    void operator()(unsigned char* data) const noexcept;
};
using PageMemory = std::unique_ptr<unsigned char, UnmapPages>;

// Zero-filled memory of `bytes`. From 2 MB on it starts on a 2 MB boundary and is offered to the
// system for 2 MB pages; the part past the last whole 2 MB stays on ordinary pages, so nothing is
// rounded up. The pages are advice only: where the system declines them, or the room to align the
// start cannot be had, the memory is ordinary pages, the same for every use. Throws std::bad_alloc
// when no memory can be had at all.
PageMemory allocateOnLargePages(std::size_t bytes);

// Gives back the memory of allocateOnLargePages(bytes) by its size (what its PageMemory's deleter does).
void releaseLargePages(void* data, std::size_t bytes) noexcept;

// A standard allocator whose blocks of 2 MB and more come from allocateOnLargePages; smaller ones
// come from the heap, where rounding to pages would waste more than the pages save.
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

// Fills in the page tables of the whole pages inside [data, data + bytes) (writable memory of this
// process) for writing, without touching their contents, so that another thread may be writing there
// meanwhile: the faults are taken here, on the calling thread, rather than one by one by the writer.
// False where the system cannot do it (before Linux 5.14) or refuses; nothing is changed then.
bool populateForWriting(void* data, std::size_t bytes) noexcept;

}  // namespace platform

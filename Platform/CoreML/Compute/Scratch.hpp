#pragma once
// Memory a kernel needs only while it runs (converted operands, packed matrices). Blocks are kept
// between predictions, so a warmed-up context allocates nothing.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "Platform/Foundation/MemoryPages.hpp"

namespace coreml::compute {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using AlignedMemory = std::unique_ptr<unsigned char, FreeDeleter>;

// Blocks of two large pages and more (packed weights, the value arena, large values) are laid on 2 MB
// pages where the system allows it: the first touch of each 4 KB page is a fault that costs more than
// writing the page (the weight layout of the first prediction spent a fifth of its time in them),
// and products streaming weights from memory miss the translation cache far less.
using platform::kLargePageBytes;

// Memory of at least `bytes` aligned to `alignment` (a power of two, 64 or more; the size is rounded
// up to whole alignments); throws std::bad_alloc.
inline AlignedMemory allocateAligned(std::size_t bytes, std::size_t alignment = 64) {
    const bool huge = bytes >= 2 * kLargePageBytes;
    if (huge) alignment = std::max(alignment, kLargePageBytes);
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded);
    if (!p) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    if (huge) ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: without it, ordinary pages
#endif
    return AlignedMemory(static_cast<unsigned char*>(p));
}

// The same on ordinary pages only (64-byte aligned), for long-lived blocks that rounding up to whole
// 2 MB pages would make much larger than they are.
inline AlignedMemory allocateOnSmallPages(std::size_t bytes) {
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p) throw std::bad_alloc();
    return AlignedMemory(static_cast<unsigned char*>(p));
}

// Zero-filled memory of at least `bytes`, 64-byte aligned, shared. Large blocks come straight from
// the system, whose fresh pages are zero already (filling them again would touch every page twice).
inline std::shared_ptr<void> allocateZeroed(std::size_t bytes) {
    if (bytes >= 2 * kLargePageBytes) return std::shared_ptr<void>(platform::allocateOnLargePages(bytes));
    AlignedMemory memory = allocateAligned(bytes);
    std::memset(memory.get(), 0, std::max<std::size_t>(bytes, 1));
    return std::shared_ptr<void>(memory.release(), FreeDeleter());
}

// A growable buffer that keeps its memory.
class Buffer {
public:
    // Never null, even for no bytes: kernels pass an empty value's memory to memcpy and memset, for
    // which a null pointer is undefined whatever the length.
    void* reserve(std::size_t bytes) {
        if (bytes > capacity_ || !memory_) {
            memory_ = allocateAligned(bytes);
            capacity_ = (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
        }
        return memory_.get();
    }
    void* data() const noexcept { return memory_.get(); }
    std::size_t capacity() const noexcept { return capacity_; }
    // Takes `memory` (of `capacity` bytes, 64-byte aligned) in place of its own.
    void adopt(AlignedMemory memory, std::size_t capacity) noexcept {
        memory_ = std::move(memory);
        capacity_ = capacity;
    }

private:
    AlignedMemory memory_;
    std::size_t capacity_ = 0;
};

class Scratch {
public:
    // What allocate() takes of a block for a request of `bytes`: whole 64-byte lines, at least one.
    static constexpr std::size_t bytesTaken(std::size_t bytes) noexcept {
        return (std::max<std::size_t>(bytes, 1) + 63) / 64 * 64;
    }
    // Memory valid until the next reset(); 64-byte aligned.
    void* allocate(std::size_t bytes) {
        bytes = bytesTaken(bytes);
        while (block_ < blocks_.size()) {
            auto& b = blocks_[block_];
            if (b.size - used_ >= bytes) {
                void* p = b.memory.get() + used_;
                used_ += bytes;
                return p;
            }
            ++block_;
            used_ = 0;
        }
        const std::size_t size = std::max(bytes, nextGrowth_);
        blocks_.push_back({allocateAligned(size), size});
        nextGrowth_ = size * 2;
        block_ = blocks_.size() - 1;
        used_ = bytes;
        return blocks_.back().memory.get();
    }
    void reset() noexcept {
        block_ = 0;
        used_ = 0;
    }
    // Makes an unused scratch hold `bytes` in its first block, so that a run taking that much meets
    // memory made beforehand; returns the block (null where the scratch was used already). Growth
    // past it starts small again: a block a little short of a run's needs is not doubled. With
    // `largePages` false the block stays on ordinary pages whatever its size.
    void* reserve(std::size_t bytes, bool largePages = true) {
        if (!blocks_.empty()) return nullptr;
        bytes = bytesTaken(bytes);
        blocks_.push_back({largePages ? allocateAligned(bytes) : allocateOnSmallPages(bytes), bytes});
        return blocks_.back().memory.get();
    }

    // reserve() with a block made elsewhere (`bytes` long, 64-byte aligned); null, and the block let
    // go, where the scratch was used already.
    void* adopt(AlignedMemory memory, std::size_t bytes) {
        if (!blocks_.empty() || !memory) return nullptr;
        blocks_.push_back({std::move(memory), bytes});
        return blocks_.back().memory.get();
    }

private:
    struct Block {
        AlignedMemory memory;
        std::size_t size;
    };
    std::vector<Block> blocks_;
    std::size_t block_ = 0;
    std::size_t used_ = 0;
    std::size_t nextGrowth_ = std::size_t{1} << 16;
};

}  // namespace coreml::compute

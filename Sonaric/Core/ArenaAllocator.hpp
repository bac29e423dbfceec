#pragma once
// An allocator for containers built once and then only read, such as the maps of a language model
// with millions of small entries: their nodes are carved out of large blocks one after another and
// all released together when the last container that uses the blocks goes away. Compared with one
// heap allocation per node, filling such a map costs far less time and no per-node heap overhead.
//
//   auto arena = std::make_shared<std::pmr::monotonic_buffer_resource>(1 << 20);
//   std::unordered_map<std::string, float, std::hash<std::string>, std::equal_to<>,
//                      sonaric::ArenaAllocator<std::pair<const std::string, float>>>
//       map{sonaric::ArenaAllocator<std::pair<const std::string, float>>(arena)};
//
// A default-constructed allocator has no arena and uses the global heap, so containers declared
// with it behave as ordinary ones until given an arena. Memory returned to an arena is not reused:
// it suits containers that mostly grow. An arena is not safe for concurrent allocation, so a copy
// of a container gets the global heap instead of sharing its source's arena, and moves carry the
// arena along with the elements they take over.

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <type_traits>

namespace sonaric {

template <class T>
class ArenaAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    ArenaAllocator() noexcept = default;
    explicit ArenaAllocator(std::shared_ptr<std::pmr::monotonic_buffer_resource> arena) noexcept
        : arena_(std::move(arena)) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t count) {
        if (!arena_) return std::allocator<T>().allocate(count);
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(arena_->allocate(count * sizeof(T), alignof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if (!arena_) std::allocator<T>().deallocate(pointer, count);
    }

    ArenaAllocator select_on_container_copy_construction() const noexcept { return ArenaAllocator(); }

    const std::shared_ptr<std::pmr::monotonic_buffer_resource>& arena() const noexcept { return arena_; }

    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return arena_ == other.arena();
    }

private:
    std::shared_ptr<std::pmr::monotonic_buffer_resource> arena_;
};

}  // namespace sonaric

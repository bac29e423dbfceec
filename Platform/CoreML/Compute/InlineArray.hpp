#pragma once
// A fixed number of elements, fixed when made: on the stack up to `Inline` of them, on the heap
// beyond. For what a decoder step makes at every call (a job's task runs, a prediction's inputs and
// outputs), where the usual counts are small and an allocation per call would be the larger cost.
// Elements are default-initialised, as in a plain array.

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace coreml::compute {

template <typename T, std::size_t Inline>
class InlineArray {
public:
    explicit InlineArray(std::size_t count) : count_(count) {
        if (count > Inline) heap_.reset(new T[count]);
    }
    InlineArray(const InlineArray&) = delete;
    InlineArray& operator=(const InlineArray&) = delete;

    T* data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
    std::size_t size() const noexcept { return count_; }
    std::span<T> span() noexcept { return {data(), count_}; }
    T& operator[](std::size_t i) noexcept { return data()[i]; }

private:
    std::size_t count_;
    std::array<T, Inline> inline_;
    std::unique_ptr<T[]> heap_;
};

}  // namespace coreml::compute

#pragma once
// One analysis window's values per frame (class log-probabilities, or local speaker activities) in
// one block: `size()` frames of `columns()` values each, frame t at [t * columns, (t + 1) * columns).
//
// An hour of audio has about a million frames; a vector per frame cost three times the values
// themselves in headers and allocator overhead, and two allocations per frame.
//
// Reads like the nested vectors it replaces: `m[t]` is frame t's row, `m.front()`, `m.size()`,
// `m.empty()` and range-for over the rows. Nested vectors convert to it; a ragged row is padded
// with zeros to the widest row (silence, which is what every reader made of a missing value).

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

namespace sonaric {

class FrameMatrix {
public:
    FrameMatrix() = default;
    FrameMatrix(std::size_t frames, std::size_t columns, float value = 0.0f)
        : columns_(frames > 0 ? columns : 0), values_(frames * columns, value), frames_(frames) {}
    FrameMatrix(const std::vector<std::vector<float>>& rows) { assign(rows.begin(), rows.end(), rows.size()); }
    FrameMatrix(std::initializer_list<std::vector<float>> rows) { assign(rows.begin(), rows.end(), rows.size()); }

    std::size_t size() const noexcept { return frames_; }
    bool empty() const noexcept { return frames_ == 0; }
    std::size_t columns() const noexcept { return columns_; }
    // Every value, frame after frame.
    const std::vector<float>& values() const noexcept { return values_; }

    std::span<float> operator[](std::size_t frame) noexcept { return {values_.data() + frame * columns_, columns_}; }
    std::span<const float> operator[](std::size_t frame) const noexcept {
        return {values_.data() + frame * columns_, columns_};
    }
    std::span<const float> front() const noexcept { return (*this)[0]; }

    // Frame t's row as its own vector (for comparisons and hand-offs).
    std::vector<float> row(std::size_t frame) const {
        const auto r = (*this)[frame];
        return {r.begin(), r.end()};
    }

    class ConstIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::span<const float>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::span<const float>;

        ConstIterator() = default;
        ConstIterator(const FrameMatrix* matrix, std::size_t frame) : matrix_(matrix), frame_(frame) {}
        std::span<const float> operator*() const noexcept { return (*matrix_)[frame_]; }
        ConstIterator& operator++() noexcept {
            ++frame_;
            return *this;
        }
        ConstIterator operator++(int) noexcept {
            ConstIterator before = *this;
            ++frame_;
            return before;
        }
        friend bool operator==(const ConstIterator& a, const ConstIterator& b) noexcept {
            return a.frame_ == b.frame_;
        }

    private:
        const FrameMatrix* matrix_ = nullptr;
        std::size_t frame_ = 0;
    };
    ConstIterator begin() const noexcept { return {this, 0}; }
    ConstIterator end() const noexcept { return {this, frames_}; }

    friend bool operator==(const FrameMatrix&, const FrameMatrix&) = default;

private:
    template <class Iterator>
    void assign(Iterator first, Iterator last, std::size_t frames) {
        std::size_t width = 0;
        for (Iterator it = first; it != last; ++it) width = std::max(width, it->size());
        frames_ = frames;
        columns_ = frames > 0 ? width : 0;
        values_.assign(frames * columns_, 0.0f);
        std::size_t t = 0;
        for (Iterator it = first; it != last; ++it, ++t) std::copy(it->begin(), it->end(), values_.begin() + t * columns_);
    }

    std::size_t columns_ = 0;
    std::vector<float> values_;
    std::size_t frames_ = 0;
};

}  // namespace sonaric

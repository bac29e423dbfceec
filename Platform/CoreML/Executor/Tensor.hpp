#pragma once
// Runtime tensors of the executor: contiguous row-major views (element type, shape, data pointer).
// Storage belongs to the execution plan's arena, the graph's constants, a caller array or a state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/DataType.hpp"

namespace coreml::exec {

inline constexpr int kMaxRank = 8;

struct Shape {
    int rank = 0;
    std::int64_t dims[kMaxRank] = {};

    Shape() = default;
    // Throws (std::length_error) past kMaxRank; callers turn that into a model error.
    static Shape of(std::span<const std::int64_t> dimensions);
    std::int64_t operator[](int i) const noexcept { return dims[i]; }
    std::int64_t& operator[](int i) noexcept { return dims[i]; }
    std::int64_t count() const noexcept {
        std::int64_t n = 1;
        for (int i = 0; i < rank; ++i) n *= dims[i];
        return n;
    }
    std::span<const std::int64_t> span() const noexcept { return {dims, static_cast<std::size_t>(rank)}; }
    std::vector<std::int64_t> vector() const { return {dims, dims + rank}; }
    void push(std::int64_t d);
    // "[1, 4]"
    std::string text() const;
    friend bool operator==(const Shape& a, const Shape& b) noexcept {
        if (a.rank != b.rank) return false;
        for (int i = 0; i < a.rank; ++i)
            if (a.dims[i] != b.dims[i]) return false;
        return true;
    }
};

struct Tensor {
    mil::DataType dataType = mil::DataType::invalid;
    Shape shape;
    void* data = nullptr;

    std::int64_t count() const noexcept { return shape.count(); }
    std::size_t byteSize() const noexcept { return static_cast<std::size_t>(shape.count()) * mil::byteSize(dataType); }
    // The bytes its elements take as stored, sub-byte types packed (a weight record's, a folded constant's).
    std::size_t packedBytes() const noexcept {
        return (static_cast<std::size_t>(shape.count()) * mil::bitWidth(dataType) + 7) / 8;
    }
    template <typename T>
    T* as() const noexcept {
        return static_cast<T*>(data);
    }
};

// Row-major strides (in elements) of a shape.
inline void contiguousStrides(const Shape& shape, std::int64_t* strides) noexcept {
    std::int64_t s = 1;
    for (int i = shape.rank - 1; i >= 0; --i) {
        strides[i] = s;
        s *= shape.dims[i];
    }
}

}  // namespace coreml::exec

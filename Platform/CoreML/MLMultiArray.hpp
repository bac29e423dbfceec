#pragma once
// A multi-dimensional array of numbers: the tensors that go into and come out of models.
//
// An array has a shape (outermost dimension first), strides in elements (not bytes), an element type
// and a data pointer. Arrays made with a shape are contiguous row-major and zero-filled; arrays made
// with explicit strides may be padded (the storage covers the largest offset the strides reach), and
// arrays over caller memory are views whose deallocator, when given, runs when the array goes away.
// Every reader and writer honours the strides.
//
// Arrays are reference objects, shared through `std::shared_ptr`: a model writes into the very array
// a caller registered as an output backing, and a feature value holds the array, not a copy.
//
// Element access goes through number objects and follows the platform's conversions: a Float16
// element stores the number's float value rounded to nearest even, an Int32 element its integer
// value truncated toward zero (2.7 stores 2). Linear indices count elements in row-major order of the
// shape, whatever the strides.
//
// Example:
//   auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 4},
//                                                   coreml::MLMultiArrayDataType::Float32);
//   x->set(2, 0.5);                   // linear index
//   x->set({0, 3}, 1.25);             // index per dimension
//   float* values = static_cast<float*>(x->dataPointer());

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/Runtime/MLMultiArrayDataType.hpp"
#include "Platform/CoreML/Runtime/Number.hpp"

namespace coreml {

class MLMultiArray {
public:
    using Deallocator = std::function<void(void* bytes)>;

    // Contiguous, zero-filled, owned storage. Throws a model error for a negative dimension or a
    // size that does not fit in memory. An empty shape makes a rank-0 array of one element.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);

    // Owned, zero-filled storage with the given strides (in elements), e.g. rows padded to a
    // multiple of 16 elements. Strides must be as many as the dimensions and positive (a dimension of
    // size 1 may have any non-negative stride).
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType, std::vector<std::int64_t> strides);

    // A view of caller memory. With a deallocator the array owns the memory and calls it once when
    // destroyed; without one (nullptr) the caller keeps the memory alive for the array's lifetime.
    MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, Deallocator deallocator = nullptr);

    ~MLMultiArray();
    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;

    const std::vector<std::int64_t>& shape() const noexcept { return shape_; }
    const std::vector<std::int64_t>& strides() const noexcept { return strides_; }
    MLMultiArrayDataType dataType() const noexcept { return dataType_; }
    // Number of elements (the product of the shape).
    std::int64_t count() const noexcept { return count_; }
    void* dataPointer() const noexcept { return data_; }
    // Bytes from the data pointer up to and including the element with the largest offset; 0 for an
    // empty array. Equals count x element size exactly when the array is contiguous.
    std::size_t storageByteLength() const noexcept { return storageBytes_; }
    // True when the strides are the row-major strides of the shape.
    bool isContiguous() const noexcept { return contiguous_; }

    // Element access. Out-of-range indices throw a model error.
    Number operator[](std::int64_t linearIndex) const { return get(linearIndex); }
    Number operator[](std::initializer_list<std::int64_t> index) const { return get(index); }
    Number get(std::int64_t linearIndex) const;
    Number get(std::span<const std::int64_t> index) const;
    Number get(std::initializer_list<std::int64_t> index) const {
        return get(std::span<const std::int64_t>(index.begin(), index.size()));
    }
    void set(std::int64_t linearIndex, Number value);
    void set(std::span<const std::int64_t> index, Number value);
    void set(std::initializer_list<std::int64_t> index, Number value) {
        set(std::span<const std::int64_t>(index.begin(), index.size()), value);
    }

    // Offset in elements from the data pointer of a linear index / of an index per dimension.
    std::int64_t offsetOfLinearIndex(std::int64_t linearIndex) const;
    std::int64_t offsetOf(std::span<const std::int64_t> index) const;

    // A new contiguous array of another (or the same) type holding the converted values.
    std::shared_ptr<MLMultiArray> converted(MLMultiArrayDataType dataType) const;
    // All elements as 32-bit floats in row-major order.
    std::vector<float> floatValues() const;
    // Copies the elements of `source` (same shape or at least the same count) into this array in
    // row-major order, converting types; throws when the counts differ.
    void assign(const MLMultiArray& source);

    // "Float32 1 × 4" style text: the data type's name and the dimensions joined by " × ".
    std::string description() const;

    // The row-major strides of a shape.
    static std::vector<std::int64_t> contiguousStrides(std::span<const std::int64_t> shape);

private:
    void validateShapeAndStrides();
    // Checks the shape and strides, then gives the array zeroed storage of its own.
    void allocateOwnStorage();
    Number readAt(std::int64_t offset) const noexcept;
    void writeAt(std::int64_t offset, Number value) noexcept;

    std::vector<std::int64_t> shape_;
    std::vector<std::int64_t> strides_;
    MLMultiArrayDataType dataType_;
    std::int64_t count_ = 0;
    std::size_t storageBytes_ = 0;
    bool contiguous_ = true;
    void* data_ = nullptr;
    Deallocator deallocator_;
};

}  // namespace coreml

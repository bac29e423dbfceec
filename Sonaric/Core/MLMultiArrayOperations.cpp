/*
 * Implements fill, copy, prefetch and strided float writes on multi-arrays. Each tries a
 * raw-memory route first (memset, typed fill, memmove or memcpy) and otherwise falls back to
 * element-by-element get and set through Number. elementCount checks a shape's product for
 * negative extents and Int64 overflow.
 */
#include "Sonaric/Core/MLMultiArrayOperations.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"

#include "Sonaric/Core/ANEMemoryUtils.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::Number;

bool isDense(const MLMultiArray& array) {
    // Dense means no padding: a Float32 array of shape {2, 3} is dense when its storage is exactly
    // 6 × 4 = 24 bytes.
    return array.storageByteLength() == static_cast<std::size_t>(array.count()) *
                                            static_cast<std::size_t>(ANEMemoryUtils::getElementSize(array.dataType()));
}

template <class T>
void fillAs(const MLMultiArray& array, T value) {
    T* data = static_cast<T*>(array.dataPointer());
    std::fill(data, data + array.count(), value);
}

// The raw-memory route; false when it does not apply.
bool fillMultiArrayBytes(MLMultiArray& array, Number value) {
    if (!isDense(array)) return false;
    // All-zero bytes are zero in every data type here, so a zero fill can clear the bytes whatever
    // the type.
    if (value == Number(0)) {
        std::memset(array.dataPointer(), 0, array.storageByteLength());
        return true;
    }
    switch (array.dataType()) {
        case MLMultiArrayDataType::Int32:
            fillAs(array, value.int32Value());
            return true;
        case MLMultiArrayDataType::Double:
            fillAs(array, value.doubleValue());
            return true;
        case MLMultiArrayDataType::Float32:
            fillAs(array, value.floatValue());
            return true;
        // Non-zero fills of the other data types take the element loop in fill.
        default:
            return false;
    }
}

}  // namespace

void fill(MLMultiArray& array, Number value) {
    if (array.count() == 0) return;
    if (fillMultiArrayBytes(array, value)) return;
    for (std::int64_t i = 0; i < array.count(); ++i) array.set(i, value);
}

void copyContents(MLMultiArray& destination, const MLMultiArray& source) {
    if (destination.count() == 0) return;
    // The block move applies only when both arrays lay out the same values in the same bytes;
    // memmove also allows overlapping memory.
    if (source.dataType() == destination.dataType() && source.shape() == destination.shape() &&
        source.strides() == destination.strides() && isDense(destination)) {
        std::memmove(destination.dataPointer(), source.dataPointer(), destination.storageByteLength());
        return;
    }
    // All values are read before any is written, so a short source fails before the destination
    // changes, and a destination that shares memory with its source reads the old values.
    std::vector<Number> values;
    values.reserve(static_cast<std::size_t>(destination.count()));
    for (std::int64_t i = 0; i < destination.count(); ++i) values.push_back(source.get(i));
    for (std::int64_t i = 0; i < destination.count(); ++i) destination.set(i, values[static_cast<std::size_t>(i)]);
}

void prefetchToNeuralEngine(const MLMultiArray& array) {
    const std::int64_t count = array.count();
    if (count <= 0) return;
    // The volatile stores force both reads to take place.
    [[maybe_unused]] volatile float first = array.get(0).floatValue();
    [[maybe_unused]] volatile float last = array.get(count - 1).floatValue();
}

void writeFloats(MLMultiArray& array, std::int64_t first, std::span<const float> values) {
    const auto size = static_cast<std::int64_t>(values.size());
    // The check subtracts instead of adding first + size, which could overflow. With count 10 and
    // first 8, a size of 3 throws because 3 > 2.
    if (first < 0 || size > array.count() - first)
        coreml::throwModelError(coreml::MLModelErrorCode::generic,
                                "Cannot write " + std::to_string(size) + " values at index " + std::to_string(first) +
                                    " of a multi-array of " + std::to_string(array.count()) + " elements.");
    if (size == 0) return;
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // Non-Float32 arrays, rank-0 arrays and arrays whose innermost stride is not 1 are written
    // element by element.
    if (array.dataType() != MLMultiArrayDataType::Float32 || shape.empty() || strides.back() != 1) {
        for (std::int64_t i = 0; i < size; ++i) array.set(first + i, Number(values[static_cast<std::size_t>(i)]));
        return;
    }
    float* data = static_cast<float*>(array.dataPointer());
    // In a contiguous array the linear index is the memory offset, so one memcpy suffices.
    if (array.isContiguous()) {
        std::memcpy(data + first, values.data(), static_cast<std::size_t>(size) * sizeof(float));
        return;
    }
    const std::int64_t rowLength = shape.back();
    std::int64_t written = 0;
    while (written < size) {
        const std::int64_t index = first + written;
        // Each run stops at the end of a row. With rows of 5, first 3 and size 6, the runs are 2
        // (indices 3 and 4) and then 4.
        const std::int64_t run = std::min(rowLength - index % rowLength, size - written);
        // offsetOfLinearIndex turns the row-major index into an element offset through the
        // strides, skipping row padding.
        std::memcpy(data + array.offsetOfLinearIndex(index), values.data() + written,
                    static_cast<std::size_t>(run) * sizeof(float));
        written += run;
    }
}

std::optional<std::int64_t> elementCount(std::span<const std::int64_t> shape) noexcept {
    std::int64_t product = 1;
    for (const std::int64_t extent : shape) {
        if (extent < 0) return std::nullopt;
        // The overflow test comes before the multiplication, and a zero extent is not divided by:
        // it makes the product 0. An empty shape gives 1.
        if (extent != 0 && product > std::numeric_limits<std::int64_t>::max() / extent) return std::nullopt;
        product *= extent;
    }
    return product;
}

}  // namespace sonaric

/*
 * Holds an n-dimensional array of numbers as a shape, per-dimension strides and an element type.
 * Its memory is either allocated by the array or taken from a caller together with a deallocator.
 * Every constructor validates shape and strides first, which fixes the element count, the bytes
 * the storage spans and whether the layout is dense row-major. Element reads and writes turn a
 * linear or per-dimension index into a storage offset and convert through Number. Copies between
 * arrays of other types or layouts go through the runtime's strided copy and element conversion.
 */
#include "Platform/CoreML/MLMultiArray.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml {

namespace {

// Owned storage is aligned to, and rounded up to, 64 bytes (one cache line).
constexpr std::size_t kAlignment = 64;
// Blocks of at least 256 KiB (262144 bytes) have their pages faulted in before they are cleared.
constexpr std::size_t kPopulatedBytes = std::size_t{256} << 10;

// Renders a shape for messages, e.g. [2, 3, 4] as "2 × 3 × 4"; a rank-0 shape gives an empty
// string.
std::string joinShape(const std::vector<std::int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += " \u00D7 ";
        text += std::to_string(shape[i]);
    }
    return text;
}

// For example, 100 bytes round up to 128, and 0 bytes still allocate 64, so an owned pointer is
// never null even for an empty array.
void* allocateZeroed(std::size_t bytes) {
    // Rounded up to whole cache lines so vector kernels may read a full line at the end.
    const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + kAlignment - 1) / kAlignment * kAlignment;
    void* memory = std::aligned_alloc(kAlignment, rounded);
    if (!memory)
        throwModelError(MLModelErrorCode::generic,
                        "Cannot allocate " + std::to_string(bytes) + " bytes for a multi-array.");
    // A large block is often fresh from the system (a model's output the first time it is made): its
    // pages are mapped in one call before they are cleared, instead of one fault per page, each
    // costing more than clearing the page.
    if (rounded >= kPopulatedBytes) compute::faultInBeside(memory, rounded);
    std::memset(memory, 0, rounded);
    return memory;
}

}  // namespace

// Row-major strides, each the product of the later sizes, with sizes of 0 counted as 1: shape [2,
// 3, 4] gives [12, 4, 1] and [2, 0, 4] gives [4, 4, 1].
std::vector<std::int64_t> MLMultiArray::contiguousStrides(std::span<const std::int64_t> shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
    return strides;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : shape_(std::move(shape)), strides_(contiguousStrides(shape_)), dataType_(dataType) {
    allocateOwnStorage();
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType) {
    allocateOwnStorage();
}

// Validation must run first because it computes storageBytes_; the std::free deallocator matches
// the aligned_alloc in allocateZeroed.
void MLMultiArray::allocateOwnStorage() {
    validateShapeAndStrides();
    data_ = allocateZeroed(storageBytes_);
    deallocator_ = [](void* bytes) { std::free(bytes); };
}

// Takes ownership of dataPointer: the deallocator runs on it when the array is destroyed, or at
// once if validation fails. A null pointer is accepted only for an array with no elements.
MLMultiArray::MLMultiArray(void* dataPointer, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : shape_(std::move(shape)), strides_(std::move(strides)), dataType_(dataType), data_(dataPointer) {
    try {
        validateShapeAndStrides();
        if (!data_ && count_ > 0)
            throwModelError(MLModelErrorCode::generic, "A multi-array over caller memory needs a data pointer.");
    } catch (...) {
        // The array owns the memory once constructed; a refused array must not leak it either.
        if (deallocator && data_) deallocator(data_);
        throw;
    }
    deallocator_ = std::move(deallocator);
}

MLMultiArray::~MLMultiArray() {
    if (deallocator_ && data_) deallocator_(data_);
}

// storageBytes_ spans up to the largest reachable offset. Shape [2, 3] with strides [4, 1] in
// Float32 reaches 1×4 + 2×1 = 6, so the storage spans 7 elements (28 bytes) for 6 elements.
void MLMultiArray::validateShapeAndStrides() {
    if (!multiArrayDataTypeFromRawValue(rawValue(dataType_)))
        throwModelError(MLModelErrorCode::generic,
                        "Unsupported multi-array data type " + std::to_string(rawValue(dataType_)) + ".");
    if (strides_.size() != shape_.size())
        throwModelError(MLModelErrorCode::generic, "A multi-array of shape [" + joinShape(shape_) + "] needs " +
                                                       std::to_string(shape_.size()) + " strides, got " +
                                                       std::to_string(strides_.size()) + ".");
    // Keeping the count and offsets below a sixteenth of the int64 range leaves room to multiply
    // them by an element size.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 16;
    std::int64_t count = 1;
    std::int64_t maxOffset = 0;
    for (std::size_t i = 0; i < shape_.size(); ++i) {
        if (shape_[i] < 0)
            throwModelError(MLModelErrorCode::generic,
                            "Invalid multi-array shape [" + joinShape(shape_) + "]: negative dimension.");
        // The stride of a dimension of size 1 (or 0) is never used to step, so any non-negative value will do.
        if (strides_[i] < 0 || (strides_[i] == 0 && shape_[i] > 1))
            throwModelError(MLModelErrorCode::generic, "Invalid multi-array strides for shape [" + joinShape(shape_) +
                                                           "]: strides must be positive.");
        // Dividing the limit instead of multiplying keeps the check itself from overflowing; a
        // zero dimension skips it and makes the count 0.
        if (shape_[i] > 0 && count > limit / shape_[i])
            throwModelError(MLModelErrorCode::generic, "Multi-array shape [" + joinShape(shape_) + "] is too large.");
        count *= shape_[i];
        if (shape_[i] > 0) {
            if (strides_[i] > limit / shape_[i] || maxOffset > limit - (shape_[i] - 1) * strides_[i])
                throwModelError(MLModelErrorCode::generic,
                                "Multi-array strides for shape [" + joinShape(shape_) + "] are too large.");
            maxOffset += (shape_[i] - 1) * strides_[i];
        }
    }
    count_ = count;
    storageBytes_ = count == 0 ? 0 : static_cast<std::size_t>(maxOffset + 1) * elementSize(dataType_);
    // Row-major and dense; the strides of size-1 dimensions do not matter.
    contiguous_ = true;
    // The dense check walks from the last dimension. Shape [2, 1, 3] with strides [3, 99, 1] is
    // contiguous: the size-1 dimension is skipped and the others match 3 and 1.
    std::int64_t expected = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        if (shape_[i] > 1 && strides_[i] != expected) contiguous_ = false;
        expected *= shape_[i];
    }
    // An array without elements counts as contiguous whatever its strides.
    contiguous_ = contiguous_ || count == 0;
}

// A contiguous array's offset equals its linear index; otherwise the index is split into row-major
// coordinates from the last dimension. Example: shape [2, 3], strides [1, 2], index 4 gives
// coordinate 1 in dimension 1 (offset 2) and 1 in dimension 0 (offset 1), so offset 3.
std::int64_t MLMultiArray::offsetOfLinearIndex(std::int64_t linearIndex) const {
    if (linearIndex < 0 || linearIndex >= count_)
        throwModelError(MLModelErrorCode::generic, "Index " + std::to_string(linearIndex) +
                                                       " is out of range for a multi-array of " +
                                                       std::to_string(count_) + " elements.");
    if (contiguous_) return linearIndex;
    std::int64_t offset = 0;
    for (std::size_t i = shape_.size(); i-- > 0;) {
        offset += (linearIndex % shape_[i]) * strides_[i];
        linearIndex /= shape_[i];
    }
    return offset;
}

// The index rank must match the array's rank exactly; each component is bounds-checked and the
// offset is the sum of index times stride.
std::int64_t MLMultiArray::offsetOf(std::span<const std::int64_t> index) const {
    if (index.size() != shape_.size())
        throwModelError(MLModelErrorCode::generic, "An index of " + std::to_string(index.size()) +
                                                       " components does not address a multi-array of rank " +
                                                       std::to_string(shape_.size()) + ".");
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) {
        if (index[i] < 0 || index[i] >= shape_[i])
            throwModelError(MLModelErrorCode::generic, "Index " + std::to_string(index[i]) + " of dimension " +
                                                           std::to_string(i) + " is out of range for shape [" +
                                                           joinShape(shape_) + "].");
        offset += index[i] * strides_[i];
    }
    return offset;
}

// No bounds check here: callers pass offsets already produced by offsetOf or offsetOfLinearIndex.
// Float16 is stored as raw 16-bit values and widened to float.
Number MLMultiArray::readAt(std::int64_t offset) const noexcept {
    switch (dataType_) {
        case MLMultiArrayDataType::Double:
            return static_cast<const double*>(data_)[offset];
        case MLMultiArrayDataType::Float32:
            return static_cast<const float*>(data_)[offset];
        case MLMultiArrayDataType::Float16:
            return halfToFloat(static_cast<const std::uint16_t*>(data_)[offset]);
        case MLMultiArrayDataType::Int32:
            return static_cast<const std::int32_t*>(data_)[offset];
        case MLMultiArrayDataType::Int8:
            return static_cast<const std::int8_t*>(data_)[offset];
    }
    return {};
}

// Narrows the Number to the array's element type through Number's own conversions; Float16 goes
// through float before it is packed into 16 bits.
void MLMultiArray::writeAt(std::int64_t offset, Number value) noexcept {
    switch (dataType_) {
        case MLMultiArrayDataType::Double:
            static_cast<double*>(data_)[offset] = value.doubleValue();
            break;
        case MLMultiArrayDataType::Float32:
            static_cast<float*>(data_)[offset] = value.floatValue();
            break;
        case MLMultiArrayDataType::Float16:
            static_cast<std::uint16_t*>(data_)[offset] = floatToHalf(value.floatValue());
            break;
        case MLMultiArrayDataType::Int32:
            static_cast<std::int32_t*>(data_)[offset] = value.int32Value();
            break;
        case MLMultiArrayDataType::Int8:
            static_cast<std::int8_t*>(data_)[offset] = value.int8Value();
            break;
    }
}

Number MLMultiArray::get(std::int64_t linearIndex) const {
    return readAt(offsetOfLinearIndex(linearIndex));
}
Number MLMultiArray::get(std::span<const std::int64_t> index) const {
    return readAt(offsetOf(index));
}
void MLMultiArray::set(std::int64_t linearIndex, Number value) {
    writeAt(offsetOfLinearIndex(linearIndex), value);
}
void MLMultiArray::set(std::span<const std::int64_t> index, Number value) {
    writeAt(offsetOf(index), value);
}

// The result is a new contiguous array of the same shape; assign performs the element conversion.
std::shared_ptr<MLMultiArray> MLMultiArray::converted(MLMultiArrayDataType dataType) const {
    auto result = std::make_shared<MLMultiArray>(shape_, dataType);
    result->assign(*this);
    return result;
}

// Returns the elements in row-major order as float whatever the source strides, by copying into a
// dense destination with contiguous strides.
std::vector<float> MLMultiArray::floatValues() const {
    std::vector<float> values(static_cast<std::size_t>(count_));
    const auto strides = contiguousStrides(shape_);
    runtime::copyStrided(mil::dataType(dataType_), data_, strides_.data(), mil::DataType::fp32, values.data(),
                         strides.data(), shape_.data(), shape_.size());
    return values;
}

// Only the element counts must match. Equal shapes copy position by position through the strided
// copy. Other shapes pair elements by row-major linear index, so a [2, 3] source fills a [3, 2]
// destination in the same flat order.
void MLMultiArray::assign(const MLMultiArray& source) {
    if (source.count_ != count_)
        throwModelError(MLModelErrorCode::generic, "Cannot copy a multi-array of " + std::to_string(source.count_) +
                                                       " elements into one of " + std::to_string(count_) + ".");
    if (count_ == 0) return;
    if (source.shape_ == shape_) {
        runtime::copyStrided(mil::dataType(source.dataType_), source.data_, source.strides_.data(),
                             mil::dataType(dataType_), data_, strides_.data(), shape_.data(), shape_.size());
        return;
    }
    // Same count, other shape: walk both in row-major order.
    if (source.contiguous_ && contiguous_) {
        runtime::convertElements(mil::dataType(source.dataType_), source.data_, mil::dataType(dataType_), data_,
                                 static_cast<std::size_t>(count_));
        return;
    }
    // Otherwise each linear index is mapped to an offset in both arrays, with Number as the
    // intermediate type.
    for (std::int64_t i = 0; i < count_; ++i)
        writeAt(offsetOfLinearIndex(i), source.readAt(source.offsetOfLinearIndex(i)));
}

// The element type's name followed by the shape joined with " × ".
std::string MLMultiArray::description() const {
    return std::string(name(dataType_)) + " " + joinShape(shape_);
}

}  // namespace coreml

/*
 * Implements the two allocation families of the Kokoro arrays and the copies between them. Each
 * public builder runs the same steps: check the value count or source element count against the
 * shape, allocate, then fill. For the allocation, the aligned family uses its own buffer and falls
 * back to the ordinary allocation; the plain family always uses the ordinary one. A span of Int32
 * values is copied bytewise, and a span of floats is copied bytewise or converted to half. An
 * array source goes through copyContiguous when its layout is contiguous row-major, and element by
 * element otherwise. The aligned family tests both the source and the new array for contiguity.
 * The plain family tests only the source, and reads a strided source to floats first.
 */
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

namespace sonaric::KokoroAneMultiArray {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Both a shape with no element count and a mismatch throw. For example, shape {1, 4, 5} accepts 20
// values, while 19 values fail with a message naming 19 and 20.
void requireCount(Shape shape, std::int64_t count) {
    const auto product = sonaric::elementCount(shape);
    if (product && *product == count) return;
    throw KokoroAneError::inputProcessingFailed("value count " + std::to_string(count) +
                                                " does not match the shape's element count " +
                                                (product ? std::to_string(*product) : std::string("(invalid)")));
}

// An empty dimension counts as 1, as the contiguity rule has it: the platform accepts no zero stride.
std::vector<std::int64_t> rowMajorStrides(Shape shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    // Built from the innermost dimension outward. Shape {2, 0, 3} gives strides {3, 3, 1}, with
    // the zero dimension counting as 1.
    for (std::size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
    return strides;
}

// Only these four types get the aligned buffer; makeAlignedMultiArray gives every other type the
// ordinary allocation.
bool hasAlignedBuffer(MLMultiArrayDataType type) noexcept {
    return type == MLMultiArrayDataType::Float16 || type == MLMultiArrayDataType::Float32 ||
           type == MLMultiArrayDataType::Int32 || type == MLMultiArrayDataType::Float64;
}

ArrayPtr makePlain(Shape shape, MLMultiArrayDataType type) {
    return std::make_shared<MLMultiArray>(std::vector<std::int64_t>(shape.begin(), shape.end()), type);
}

// Walks the dimensions innermost first, keeping the stride a contiguous layout would need there.
// Dimensions of length 0 or 1 have their strides left unchecked.
bool contiguous(const MLMultiArray& array, bool zeroCollapses) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // A stride list whose length differs from the shape's is never contiguous.
    if (shape.size() != strides.size()) return false;
    std::int64_t expected = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        if (shape[i] > 1 && strides[i] != expected) return false;
        // Under the plain rule, a zero-length dimension sets the expected stride to 0 for every
        // outer dimension. Shape {2, 0, 3} then accepts strides {0, x, 1} but not {3, x, 1}; with
        // zeroCollapses the zero counts as 1, so {3, x, 1} is required.
        if (zeroCollapses || shape[i] != 0)
            expected *= std::max<std::int64_t>(shape[i], 1);
        else
            expected = 0;
    }
    return true;
}

// Elements of equal type copied in bulk, Float16 and Float32 converted in one pass, anything else
// through numbers. Both arrays hold `count` elements laid out contiguously.
void copyContiguous(const MLMultiArray& source, MLMultiArray& target, std::int64_t count) {
    const auto n = static_cast<std::size_t>(count);
    // Zero elements return before any data pointer is read.
    if (n == 0) return;
    const MLMultiArrayDataType from = source.dataType();
    const MLMultiArrayDataType to = target.dataType();
    // A bulk copy happens only for the same float type. Equal Int32 or Float64 pairs fall through
    // to the per-element path.
    if (from == to && (to == MLMultiArrayDataType::Float16 || to == MLMultiArrayDataType::Float32)) {
        std::memcpy(target.dataPointer(), source.dataPointer(), n * coreml::elementSize(to));
    } else if (from == MLMultiArrayDataType::Float16 && to == MLMultiArrayDataType::Float32) {
        coreml::convertHalfToFloat(static_cast<const std::uint16_t*>(source.dataPointer()),
                                   static_cast<float*>(target.dataPointer()), n);
    } else if (from == MLMultiArrayDataType::Float32 && to == MLMultiArrayDataType::Float16) {
        coreml::convertFloatToHalf(static_cast<const float*>(source.dataPointer()),
                                   static_cast<std::uint16_t*>(target.dataPointer()), n);
    } else {
        copyElementsThroughNumbers(source, target, count);
    }
}

void fillFloats(MLMultiArray& target, std::span<const float> values) {
    // An empty span writes nothing.
    if (values.empty()) return;
    // Callers here pass only Float16 or Float32 targets; any target that is not Float16 receives
    // the floats' raw bytes.
    if (target.dataType() == MLMultiArrayDataType::Float16) {
        coreml::convertFloatToHalf(values.data(), static_cast<std::uint16_t*>(target.dataPointer()), values.size());
    } else {
        std::memcpy(target.dataPointer(), values.data(), values.size_bytes());
    }
}

void fillInt32(MLMultiArray& target, std::span<const std::int32_t> values) {
    // The raw bytes fit because filled has already matched the span's size to the shape the Int32
    // target was made with.
    if (!values.empty()) std::memcpy(target.dataPointer(), values.data(), values.size_bytes());
}

ArrayPtr makeAlignedOrPlain(Shape shape, MLMultiArrayDataType type, bool aligned) {
    return aligned ? makeAlignedMultiArray(shape, type) : makePlain(shape, type);
}

// A new array of `type` holding the values: Int32 bytewise, floats bytewise or converted to half.
template <typename T>
ArrayPtr filled(Shape shape, std::span<const T> values, MLMultiArrayDataType type, bool aligned) {
    // The count is checked before allocation, so a mismatch allocates nothing.
    requireCount(shape, static_cast<std::int64_t>(values.size()));
    ArrayPtr array = makeAlignedOrPlain(shape, type, aligned);
    // The span's element type chooses the fill: int32 spans are copied bytewise, and float spans
    // go through fillFloats, which converts to half for a Float16 target.
    if constexpr (std::is_same_v<T, std::int32_t>) {
        fillInt32(*array, values);
    } else {
        fillFloats(*array, values);
    }
    return array;
}

ArrayPtr alignedCopy(Shape shape, const MLMultiArray& source, MLMultiArrayDataType type) {
    // Only the element count must match, so a source of shape {1, 10} can be copied into shape {2,
    // 5}.
    requireCount(shape, source.count());
    ArrayPtr target = makeAlignedMultiArray(shape, type);
    // The target is tested too, because makeAlignedMultiArray may return the ordinary allocation
    // instead of its own row-major buffer.
    if (!isContiguousRowMajor(source) || !isContiguousRowMajor(*target)) {
        copyElementsThroughNumbers(source, *target, source.count());
    } else {
        copyContiguous(source, *target, source.count());
    }
    return target;
}

ArrayPtr plainCopy(Shape shape, const MLMultiArray& source, MLMultiArrayDataType type) {
    requireCount(shape, source.count());
    if (!isContiguousRowMajorPlain(source)) {
        // A strided source is read into floats in linear order and then written with fillFloats,
        // so every element passes through float.
        const std::vector<float> values = floatValues(source);
        ArrayPtr target = makePlain(shape, type);
        fillFloats(*target, values);
        return target;
    }
    // A contiguous source is copied in bulk or converted in one pass; unlike the aligned path, the
    // new array's layout is not tested.
    ArrayPtr target = makePlain(shape, type);
    copyContiguous(source, *target, source.count());
    return target;
}

}  // namespace

ArrayPtr makeAlignedMultiArray(Shape shape, MLMultiArrayDataType dataType) {
    const auto count = sonaric::elementCount(shape);
    // Shapes the platform cannot make fail with its own error.
    if (!hasAlignedBuffer(dataType) || !count) return makePlain(shape, dataType);
    const std::size_t elementBytes = coreml::elementSize(dataType);
    // Caps the element count so that count times the widest element (8 bytes, Float64), plus the
    // slack and the alignment round-up, cannot overflow size_t. Larger counts get the ordinary
    // allocation.
    const std::size_t limit = (std::numeric_limits<std::size_t>::max() - alignedSlackBytes - bufferAlignment) / 8;
    if (static_cast<std::uint64_t>(*count) > limit) return makePlain(shape, dataType);
    // For example, 1000 Float16 elements need 2000 + 16384 = 18384 bytes, which round up to 18432,
    // the next multiple of 64. aligned_alloc requires a size that is a multiple of the alignment.
    std::size_t bytes = static_cast<std::size_t>(*count) * elementBytes + alignedSlackBytes;
    bytes = (bytes + bufferAlignment - 1) / bufferAlignment * bufferAlignment;
    void* buffer = std::aligned_alloc(bufferAlignment, bytes);
    // A failed allocation is not an error here; the ordinary allocation is used instead.
    if (buffer == nullptr) return makePlain(shape, dataType);
    // Zeroes the data and the slack after it in one pass.
    std::memset(buffer, 0, bytes);
    try {
        // The array takes the buffer with strides of its own computing and frees it through the
        // given deleter.
        return std::make_shared<MLMultiArray>(buffer, std::vector<std::int64_t>(shape.begin(), shape.end()), dataType,
                                              rowMajorStrides(shape), [](void* p) { std::free(p); });
    } catch (...) {
        // Frees the buffer when the array cannot be constructed, then passes the error on.
        std::free(buffer);
        throw;
    }
}

ArrayPtr alignedInt32Array(Shape shape, std::span<const std::int32_t> values) {
    return filled(shape, values, MLMultiArrayDataType::Int32, true);
}

ArrayPtr alignedFloat16Array(Shape shape, std::span<const float> values) {
    return filled(shape, values, MLMultiArrayDataType::Float16, true);
}

ArrayPtr alignedFloat32Array(Shape shape, std::span<const float> values) {
    return filled(shape, values, MLMultiArrayDataType::Float32, true);
}

// Array sources of any data type are accepted; alignedCopy converts them to Float16.
ArrayPtr alignedFloat16Array(Shape shape, const MLMultiArray& source) {
    return alignedCopy(shape, source, MLMultiArrayDataType::Float16);
}

ArrayPtr alignedFloat32Array(Shape shape, const MLMultiArray& source) {
    return alignedCopy(shape, source, MLMultiArrayDataType::Float32);
}

ArrayPtr plainInt32Array(Shape shape, std::span<const std::int32_t> values) {
    return filled(shape, values, MLMultiArrayDataType::Int32, false);
}

ArrayPtr plainFloat16Array(Shape shape, std::span<const float> values) {
    return filled(shape, values, MLMultiArrayDataType::Float16, false);
}

ArrayPtr plainFloat32Array(Shape shape, std::span<const float> values) {
    return filled(shape, values, MLMultiArrayDataType::Float32, false);
}

ArrayPtr plainFloat16Array(Shape shape, const MLMultiArray& source) {
    return plainCopy(shape, source, MLMultiArrayDataType::Float16);
}

ArrayPtr plainFloat32Array(Shape shape, const MLMultiArray& source) {
    return plainCopy(shape, source, MLMultiArrayDataType::Float32);
}

// readAllFloats performs the strided read into the vector.
std::vector<float> floatValues(const MLMultiArray& array) {
    std::vector<float> values;
    readAllFloats(array, values);
    return values;
}

bool isContiguousRowMajor(const MLMultiArray& array) {
    return contiguous(array, true);
}

bool isContiguousRowMajorPlain(const MLMultiArray& array) {
    return contiguous(array, false);
}

void copyElementsThroughNumbers(const MLMultiArray& source, MLMultiArray& destination, std::int64_t count) {
    // Checked before the loop, so a refused copy writes nothing. For example, asking for 12
    // elements from a 10-element source throws.
    if (count < 0 || count > source.count() || count > destination.count()) {
        throw KokoroAneError::inputProcessingFailed("cannot copy " + std::to_string(count) + " elements from " +
                                                    std::to_string(source.count()) + " into " +
                                                    std::to_string(destination.count()));
    }
    // i is a linear index into both arrays; each value is read as a number and written back
    // through set.
    for (std::int64_t i = 0; i < count; ++i) destination.set(i, source.get(i).floatValue());
}

}  // namespace sonaric::KokoroAneMultiArray

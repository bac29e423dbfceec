#include "Sonaric/Core/ANEMemoryUtils.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/CoreML/MLModelError.hpp"
#include "Sonaric/Core/Float16Conversion.hpp"

namespace sonaric::ANEMemoryUtils {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

constexpr std::array kANEMemoryErrorCaseNames{"allocationFailed", "invalidShape", "unsupportedDataType"};
static_assert(kANEMemoryErrorCaseNames.size() ==
              static_cast<std::size_t>(ANEMemoryError::Case::unsupportedDataType) + 1);

std::string genericDescription(ANEMemoryError::Case errorCase) {
    return "The operation couldn\u2019t be completed. (Sonaric.ANEMemoryUtils.ANEMemoryError error " +
           std::to_string(static_cast<int>(errorCase)) + ".)";
}

// The element span of an array laid out with `strides`: stride[0] x shape[0], 0 for an empty shape.
// Nothing when it does not fit in 64 bits.
std::optional<std::int64_t> spanOf(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    if (shape.empty() || strides.empty()) return 0;
    if (shape[0] < 0 || strides[0] < 0) return std::nullopt;
    if (shape[0] != 0 && strides[0] > std::numeric_limits<std::int64_t>::max() / shape[0]) return std::nullopt;
    return strides[0] * shape[0];
}

// One past the largest element offset that `strides` reach for `shape` (0 when the shape holds no
// element), or nothing when it does not fit in 64 bits.
std::optional<std::int64_t> reachOf(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides) {
    std::int64_t reach = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 0) return 0;
        if (shape[i] < 0 || i >= strides.size() || strides[i] < 0) return std::nullopt;
        if (strides[i] != 0 && shape[i] - 1 > (std::numeric_limits<std::int64_t>::max() - reach) / strides[i])
            return std::nullopt;
        reach += (shape[i] - 1) * strides[i];
    }
    if (reach == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return reach + 1;
}

// Calls `row(offsetA, offsetB)` for every combination of the outer indices (all but the innermost
// dimension) in row-major order, with the element offsets of that row's start in two layouts.
template <class Row>
void forEachRow(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& stridesA,
                const std::vector<std::int64_t>& stridesB, Row&& row) {
    const std::size_t outer = shape.size() - 1;
    for (std::size_t i = 0; i < outer; ++i)
        if (shape[i] == 0) return;
    std::vector<std::int64_t> index(outer, 0);
    std::int64_t offsetA = 0;
    std::int64_t offsetB = 0;
    while (true) {
        row(offsetA, offsetB);
        std::size_t dimension = outer;
        while (dimension > 0) {
            --dimension;
            if (++index[dimension] < shape[dimension]) {
                offsetA += stridesA[dimension];
                offsetB += stridesB[dimension];
                break;
            }
            offsetA -= (shape[dimension] - 1) * stridesA[dimension];
            offsetB -= (shape[dimension] - 1) * stridesB[dimension];
            index[dimension] = 0;
            if (dimension == 0) return;
        }
        if (outer == 0) return;
    }
}

std::size_t trueElementSize(MLMultiArrayDataType dataType) {
    return static_cast<std::size_t>(getElementSize(dataType));
}

}  // namespace

ANEMemoryError::ANEMemoryError(Case errorCase) : ErrorEnumeration(genericDescription(errorCase)), case_(errorCase) {}

std::string ANEMemoryError::describing() const {
    return nameOfCase(kANEMemoryErrorCaseNames, case_);
}

std::int64_t getElementSize(MLMultiArrayDataType dataType) noexcept {
    switch (dataType) {
        case MLMultiArrayDataType::Float16:
            return 2;
        case MLMultiArrayDataType::Double:
            return 8;
        // An 8-bit array moved as 4-byte elements would be copied four times past its storage.
        case MLMultiArrayDataType::Int8:
            return 1;
        default:
            return 4;
    }
}

std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape) {
    std::vector<std::int64_t> strides(shape.size(), 1);
    if (shape.empty()) return strides;
    const std::size_t rank = shape.size();
    const std::int64_t innermost = std::max<std::int64_t>(shape[rank - 1], 1);
    // Rounded up to whole tiles; saturates rather than overflowing (the allocation then fails).
    const std::int64_t padded = innermost > std::numeric_limits<std::int64_t>::max() - (aneTileSize - 1)
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : (innermost + aneTileSize - 1) / aneTileSize * aneTileSize;
    std::int64_t inner = padded;
    for (std::size_t i = rank - 1; i-- > 0;) {
        strides[i] = inner;
        const std::int64_t dimension = std::max<std::int64_t>(shape[i], 1);
        inner = inner > std::numeric_limits<std::int64_t>::max() / dimension ? std::numeric_limits<std::int64_t>::max()
                                                                             : inner * dimension;
    }
    return strides;
}

std::int64_t alignedByteSize(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    const auto elements = spanOf(shape, calculateOptimalStrides(shape));
    const auto elementSize = static_cast<std::int64_t>(trueElementSize(dataType));
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() - aneAlignment;
    if (!elements || *elements > limit / elementSize) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    const std::int64_t bytes = *elements * elementSize;
    return std::max<std::int64_t>((bytes + aneAlignment - 1) / aneAlignment * aneAlignment, aneAlignment);
}

std::shared_ptr<MLMultiArray> createAlignedArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType,
                                                 bool zeroClear) {
    for (std::int64_t dimension : shape)
        if (dimension < 0)
            coreml::throwModelError(coreml::MLModelErrorCode::generic,
                                    "Invalid multi-array shape: negative dimension " + std::to_string(dimension) + ".");
    const auto strides = calculateOptimalStrides(shape);
    const std::int64_t bytes = alignedByteSize(shape, dataType);

    void* memory = std::aligned_alloc(static_cast<std::size_t>(aneAlignment), static_cast<std::size_t>(bytes));
    if (memory == nullptr) throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
    if (zeroClear) std::memset(memory, 0, static_cast<std::size_t>(bytes));
    // The array frees the memory when it goes, and also when its constructor refuses the shape.
    return std::make_shared<MLMultiArray>(memory, shape, dataType, strides, [](void* bytes) { std::free(bytes); });
}

std::shared_ptr<MLMultiArray> createZeroCopyView(const MLMultiArray& source, std::int64_t offset,
                                                 const std::vector<std::int64_t>& shape,
                                                 const std::optional<std::vector<std::int64_t>>& strides) {
    const std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    const auto viewSpan = spanOf(shape, viewStrides);
    const auto viewReach = reachOf(shape, viewStrides);
    const auto sourceSpan = spanOf(source.shape(), source.strides());
    if (offset < 0 || !viewSpan || !viewReach || !sourceSpan) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    // The span rule, and (for strides given by the caller) the view's real reach under the same bound.
    const std::int64_t extent = std::max(*viewSpan, *viewReach);
    if (offset > *sourceSpan || extent > *sourceSpan - offset) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);

    auto* start = static_cast<std::uint8_t*>(source.dataPointer()) +
                  static_cast<std::size_t>(offset) * trueElementSize(source.dataType());
    return std::make_shared<MLMultiArray>(start, shape, source.dataType(), viewStrides, nullptr);
}

void strideAwareCopy(const MLMultiArray& source, MLMultiArray& destination) {
    const auto& shape = source.shape();
    if (shape.empty()) return;
    if (destination.shape() != shape) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    if (destination.dataType() != source.dataType()) throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
    const auto& sourceStrides = source.strides();
    const auto& destinationStrides = destination.strides();
    const std::size_t rank = shape.size();
    if (sourceStrides.size() < rank || destinationStrides.size() < rank || sourceStrides[rank - 1] != 1 ||
        destinationStrides[rank - 1] != 1)
        throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
    if (source.count() == 0) return;

    const std::size_t elementSize = trueElementSize(source.dataType());
    const auto* from = static_cast<const std::uint8_t*>(source.dataPointer());
    auto* to = static_cast<std::uint8_t*>(destination.dataPointer());
    if (sourceStrides == destinationStrides) {
        // The whole storage in one move: every row with the padding between rows. (The padding after
        // the last row lies outside what the arrays are known to own, so it is left alone.)
        std::memmove(to, from, std::min(source.storageByteLength(), destination.storageByteLength()));
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(shape[rank - 1]) * elementSize;
    forEachRow(shape, sourceStrides, destinationStrides,
               [&](std::int64_t sourceOffset, std::int64_t destinationOffset) {
                   std::memmove(to + static_cast<std::size_t>(destinationOffset) * elementSize,
                                from + static_cast<std::size_t>(sourceOffset) * elementSize, rowBytes);
               });
}

std::shared_ptr<MLMultiArray> convertToFloat16(const MLMultiArray& source) {
    if (source.dataType() != MLMultiArrayDataType::Float32)
        throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
    auto result = createAlignedArray(source.shape(), MLMultiArrayDataType::Float16, false);
    if (source.count() == 0) return result;

    const auto* from = static_cast<const float*>(source.dataPointer());
    auto* to = static_cast<std::uint16_t*>(result->dataPointer());
    const auto& shape = source.shape();
    if (shape.empty()) {
        Float16Conversion::convert(from, to, 1);
        return result;
    }
    // Element order is kept whatever the two layouts: one run when both are the same dense rows,
    // else row by row (the new array's rows are padded), else value by value.
    if (source.strides() == result->strides() && source.isContiguous()) {
        Float16Conversion::convert(from, to, static_cast<std::size_t>(source.count()));
    } else if (source.strides().back() == 1) {
        const auto rowLength = static_cast<std::size_t>(shape.back());
        forEachRow(shape, source.strides(), result->strides(),
                   [&](std::int64_t sourceOffset, std::int64_t resultOffset) {
                       Float16Conversion::convert(from + sourceOffset, to + resultOffset, rowLength);
                   });
    } else {
        for (std::int64_t i = 0; i < source.count(); ++i)
            to[result->offsetOfLinearIndex(i)] = Float16Conversion::toFloat16(from[source.offsetOfLinearIndex(i)]);
    }
    return result;
}

}  // namespace sonaric::ANEMemoryUtils

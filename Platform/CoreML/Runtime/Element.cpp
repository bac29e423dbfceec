#include "Platform/CoreML/Runtime/Element.hpp"

#include <cstring>
#include <vector>

#include "Platform/CoreML/Compute/Parallel.hpp"

namespace coreml::runtime {

namespace {

template <typename S, typename D>
void convertLoop(const S* source, std::int64_t sourceStride, D* destination, std::int64_t destinationStride,
                 std::size_t count) noexcept {
    if (sourceStride == 1 && destinationStride == 1) {
        for (std::size_t i = 0; i < count; ++i) destination[i] = convertValue<D>(source[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i)
            destination[static_cast<std::int64_t>(i) * destinationStride] =
                convertValue<D>(source[static_cast<std::int64_t>(i) * sourceStride]);
    }
}

// One row of a strided copy: `count` elements with the given element strides.
using RowFunction = void (*)(const void*, std::int64_t, void*, std::int64_t, std::size_t);

template <typename S, typename D>
void rowFunction(const void* source, std::int64_t sourceStride, void* destination, std::int64_t destinationStride,
                 std::size_t count) noexcept {
    convertLoop(static_cast<const S*>(source), sourceStride, static_cast<D*>(destination), destinationStride, count);
}

RowFunction selectRowFunction(mil::DataType from, mil::DataType to) {
    RowFunction result = nullptr;
    dispatchType(from, [&](auto sourceTag) {
        using S = typename decltype(sourceTag)::type;
        dispatchType(to, [&](auto destinationTag) {
            using D = typename decltype(destinationTag)::type;
            result = &rowFunction<S, D>;
        });
    });
    return result;
}

}  // namespace

void convertElements(mil::DataType from, const void* source, mil::DataType to, void* destination, std::size_t count) {
    if (count == 0) return;
    if (from == to) {
        std::memmove(destination, source, count * mil::byteSize(from));
        return;
    }
    if (from == mil::DataType::fp16 && to == mil::DataType::fp32) {
        convertHalfToFloat(static_cast<const std::uint16_t*>(source), static_cast<float*>(destination), count);
        return;
    }
    if (from == mil::DataType::fp32 && to == mil::DataType::fp16) {
        convertFloatToHalf(static_cast<const float*>(source), static_cast<std::uint16_t*>(destination), count);
        return;
    }
    RowFunction row = selectRowFunction(from, to);
    if (row) row(source, 1, destination, 1, count);
}

namespace {

void copyStridedSerial(mil::DataType from, const void* source, const std::int64_t* sourceStrides, mil::DataType to,
                       void* destination, const std::int64_t* destinationStrides, const std::int64_t* shape,
                       std::size_t rank) {
    std::int64_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) total *= shape[d];
    if (total <= 0) return;
    const std::size_t sourceSize = mil::byteSize(from);
    const std::size_t destinationSize = mil::byteSize(to);
    if (rank == 0) {
        convertElements(from, source, to, destination, 1);
        return;
    }

    // Merge dimensions that are contiguous in both layouts, so dense blocks move in one call.
    std::vector<std::int64_t> dims, sStrides, dStrides;
    dims.reserve(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (shape[d] == 1) continue;
        if (!dims.empty() && sStrides.back() == sourceStrides[d] * shape[d] &&
            dStrides.back() == destinationStrides[d] * shape[d]) {
            dims.back() *= shape[d];
            sStrides.back() = sourceStrides[d];
            dStrides.back() = destinationStrides[d];
        } else {
            dims.push_back(shape[d]);
            sStrides.push_back(sourceStrides[d]);
            dStrides.push_back(destinationStrides[d]);
        }
    }
    if (dims.empty()) {
        convertElements(from, source, to, destination, 1);
        return;
    }
    const std::size_t inner = dims.size() - 1;
    const std::int64_t rowLength = dims[inner];
    const bool denseRows = sStrides[inner] == 1 && dStrides[inner] == 1;
    RowFunction row = denseRows ? nullptr : selectRowFunction(from, to);

    std::vector<std::int64_t> counter(inner, 0);
    const auto* sourceBytes = static_cast<const unsigned char*>(source);
    auto* destinationBytes = static_cast<unsigned char*>(destination);
    std::int64_t sourceOffset = 0, destinationOffset = 0;
    for (;;) {
        const void* s = sourceBytes + sourceOffset * static_cast<std::int64_t>(sourceSize);
        void* d = destinationBytes + destinationOffset * static_cast<std::int64_t>(destinationSize);
        if (denseRows)
            convertElements(from, s, to, d, static_cast<std::size_t>(rowLength));
        else if (row)
            row(s, sStrides[inner], d, dStrides[inner], static_cast<std::size_t>(rowLength));
        // Advance the odometer over the outer dimensions.
        std::size_t k = inner;
        while (k > 0) {
            --k;
            ++counter[k];
            sourceOffset += sStrides[k];
            destinationOffset += dStrides[k];
            if (counter[k] < dims[k]) break;
            sourceOffset -= sStrides[k] * dims[k];
            destinationOffset -= dStrides[k] * dims[k];
            counter[k] = 0;
            if (k == 0) return;
        }
        if (inner == 0) return;
    }
}

}  // namespace

void copyStrided(mil::DataType from, const void* source, const std::int64_t* sourceStrides, mil::DataType to,
                 void* destination, const std::int64_t* destinationStrides, const std::int64_t* shape,
                 std::size_t rank) {
    // Large copies (transposes of activations) split along their outermost non-unit dimension.
    std::int64_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) total *= shape[d];
    std::size_t outer = 0;
    while (outer < rank && shape[outer] == 1) ++outer;
    if (total < compute::kParallelThreshold * 2 || outer + 1 >= rank || compute::inParallel()) {
        copyStridedSerial(from, source, sourceStrides, to, destination, destinationStrides, shape, rank);
        return;
    }
    const auto* sourceBytes = static_cast<const unsigned char*>(source);
    auto* destinationBytes = static_cast<unsigned char*>(destination);
    const auto sourceSize = static_cast<std::int64_t>(mil::byteSize(from));
    const auto destinationSize = static_cast<std::int64_t>(mil::byteSize(to));
    compute::parallelFor(shape[outer], 1, total, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            copyStridedSerial(from, sourceBytes + i * sourceStrides[outer] * sourceSize, sourceStrides + outer + 1, to,
                              destinationBytes + i * destinationStrides[outer] * destinationSize,
                              destinationStrides + outer + 1, shape + outer + 1, rank - outer - 1);
    });
}

}  // namespace coreml::runtime

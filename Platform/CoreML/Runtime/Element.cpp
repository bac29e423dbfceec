/*
 * Element arrays are converted between data types and copied between memory layouts.
 * convertElements moves dense runs: equal types by memmove, fp16 to and from fp32 through bulk
 * routines spread over the cores, and any other pair through a row function picked by dispatching
 * on both types. copyStrided moves N-dimensional layouts: same-type copies first try merged rows
 * copied with memcpy or a tiled transpose, and otherwise copyStridedSerial walks rows with an
 * odometer, split across cores along the outermost non-unit dimension when the copy is large.
 * Strides are counted in elements and turned into byte offsets with each side's own byteSize.
 */
#include "Platform/CoreML/Runtime/Element.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/CoreML/Compute/Parallel.hpp"

namespace coreml::runtime {

namespace {

template <typename S, typename D>
void convertLoop(const S* source, std::int64_t sourceStride, D* destination, std::int64_t destinationStride,
                 std::size_t count) noexcept {
    // Unit strides on both sides take the plain indexed loop; any other strides, including zero or
    // negative ones, are multiplied per element.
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
    // The types are erased, so one function pointer can be chosen at run time and reused for every
    // row.
    convertLoop(static_cast<const S*>(source), sourceStride, static_cast<D*>(destination), destinationStride, count);
}

// The nested dispatch instantiates one rowFunction per source and destination type pair; `result`
// stays nullptr unless both dispatches call their lambda, and callers then skip the copy.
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
    // Returns before byteSize is consulted, so an empty request touches neither pointer.
    if (count == 0) return;
    if (from == to) {
        // memmove rather than memcpy, so the source and destination ranges may overlap.
        std::memmove(destination, source, count * mil::byteSize(from));
        return;
    }
    // Half programs widen and round every operation's data: large tensors are converted on all cores.
    constexpr std::int64_t kPiece = 1 << 14;
    // Ranges are at least kPiece (16384) elements, so a conversion only spreads over several cores
    // when it covers more than one piece.
    const auto elements = static_cast<std::int64_t>(count);
    if (from == mil::DataType::fp16 && to == mil::DataType::fp32) {
        compute::parallelFor(elements, kPiece, elements / 4, [&](std::int64_t begin, std::int64_t end) {
            convertHalfToFloat(static_cast<const std::uint16_t*>(source) + begin,
                               static_cast<float*>(destination) + begin, static_cast<std::size_t>(end - begin));
        });
        return;
    }
    if (from == mil::DataType::fp32 && to == mil::DataType::fp16) {
        compute::parallelFor(elements, kPiece, elements / 4, [&](std::int64_t begin, std::int64_t end) {
            convertFloatToHalf(static_cast<const float*>(source) + begin,
                               static_cast<std::uint16_t*>(destination) + begin, static_cast<std::size_t>(end - begin));
        });
        return;
    }
    RowFunction row = selectRowFunction(from, to);
    // A missing row function leaves the destination unchanged.
    if (row) row(source, 1, destination, 1, count);
}

namespace {

void copyStridedSerial(mil::DataType from, const void* source, const std::int64_t* sourceStrides, mil::DataType to,
                       void* destination, const std::int64_t* destinationStrides, const std::int64_t* shape,
                       std::size_t rank) {
    std::int64_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) total *= shape[d];
    // Any zero-length dimension makes the product 0, so nothing is copied.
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
    // Merging example: shape [2, 3, 4] with strides [12, 4, 1] on both sides becomes [6] with
    // stride 4 at d = 1 (since 12 == 4 * 3), then [24] with stride 1 at d = 2, leaving a single
    // dense row.
    for (std::size_t d = 0; d < rank; ++d) {
        // A dimension of size 1 never advances an offset, so its stride is ignored and it cannot
        // block a merge.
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
    // Every dimension was 1, so exactly one element remains to copy.
    if (dims.empty()) {
        convertElements(from, source, to, destination, 1);
        return;
    }
    const std::size_t inner = dims.size() - 1;
    const std::int64_t rowLength = dims[inner];
    // Dense rows go through convertElements to reach memmove or the fp16 routines; strided rows
    // use the selected row function with the inner strides.
    const bool denseRows = sStrides[inner] == 1 && dStrides[inner] == 1;
    RowFunction row = denseRows ? nullptr : selectRowFunction(from, to);

    // Holds one counter per outer (non-row) dimension; the offsets are kept in step with it
    // incrementally rather than recomputed.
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
        // Steps the last outer dimension; on wrap-around its whole extent is subtracted back out
        // and the carry moves one dimension outward. When dimension 0 wraps, every row has been
        // copied, so the function returns.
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
        // With a single merged dimension there are no outer counters and the loop body above never
        // runs, so the one row is the whole copy.
        if (inner == 0) return;
    }
}

// ---- copies between layouts of the same element type (transposes, slices, concatenations)

// Dimensions with their strides, size-1 dimensions dropped and neighbours merged where both layouts
// allow it.
struct MergedLayout {
    int rank = 0;
    // The fixed arrays limit a merged layout to 16 dimensions.
    std::int64_t dims[16], source[16], destination[16];
};

bool mergeLayout(const std::int64_t* shape, const std::int64_t* sourceStrides, const std::int64_t* destinationStrides,
                 std::size_t rank, MergedLayout& m) {
    // More than 16 dimensions returns false, which sends the caller to the general path.
    if (rank > 16) return false;
    for (std::size_t d = 0; d < rank; ++d) {
        if (shape[d] == 1) continue;
        if (m.rank > 0 && m.source[m.rank - 1] == sourceStrides[d] * shape[d] &&
            m.destination[m.rank - 1] == destinationStrides[d] * shape[d]) {
            m.dims[m.rank - 1] *= shape[d];
            m.source[m.rank - 1] = sourceStrides[d];
            m.destination[m.rank - 1] = destinationStrides[d];
        } else {
            m.dims[m.rank] = shape[d];
            m.source[m.rank] = sourceStrides[d];
            m.destination[m.rank] = destinationStrides[d];
            ++m.rank;
        }
    }
    return true;
}

// Element offsets of position `index` (row-major over the first `rank` dimensions of `m`).
void layoutOffsets(const MergedLayout& m, int rank, std::int64_t index, std::int64_t& source,
                   std::int64_t& destination) {
    source = destination = 0;
    // The index is decomposed from the last dimension outward: with dims [2, 3], index 4 gives
    // coordinates (1, 1), so source = 1 * source[0] + 1 * source[1].
    for (int d = rank - 1; d >= 0; --d) {
        const std::int64_t c = index % m.dims[d];
        index /= m.dims[d];
        source += c * m.source[d];
        destination += c * m.destination[d];
    }
}

// Copies of whole rows (the innermost dimension dense on both sides): one memcpy per row, the rows
// spread over the cores.
void copyRowsSameType(const MergedLayout& m, std::size_t element, const unsigned char* source,
                      unsigned char* destination) {
    const int outer = m.rank - 1;
    std::int64_t rows = 1;
    // Every merged dimension except the last counts rows; with outer == 0 there is a single row.
    for (int d = 0; d < outer; ++d) rows *= m.dims[d];
    const std::size_t bytes = static_cast<std::size_t>(m.dims[outer]) * element;
    const auto size = static_cast<std::int64_t>(element);
    // Short rows are taken several at a time, so that a range is worth a hand-off.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / static_cast<std::int64_t>(bytes));
    compute::parallelFor(rows, grain, rows * static_cast<std::int64_t>(bytes) / 4,
                         [&](std::int64_t begin, std::int64_t end) {
                             std::int64_t s = 0, d = 0;
                             // Each range computes its starting offsets and counter digits once
                             // from its first row index, then advances incrementally like the
                             // serial odometer.
                             layoutOffsets(m, outer, begin, s, d);
                             std::int64_t counter[16];
                             std::int64_t rest = begin;
                             for (int k = outer - 1; k >= 0; --k) {
                                 counter[k] = rest % m.dims[k];
                                 rest /= m.dims[k];
                             }
                             for (std::int64_t r = begin; r < end; ++r) {
                                 std::memcpy(destination + d * size, source + s * size, bytes);
                                 // Carry loop: advance dimension k; on wrap-around undo its full
                                 // extent and carry to k - 1.
                                 for (int k = outer - 1; k >= 0; --k) {
                                     s += m.source[k];
                                     d += m.destination[k];
                                     if (++counter[k] < m.dims[k]) break;
                                     s -= m.source[k] * m.dims[k];
                                     d -= m.destination[k] * m.dims[k];
                                     counter[k] = 0;
                                 }
                             }
                         });
}

// A transpose of `T`s: the destination's innermost dimension `inner` (stride 1) is strided in the
// source, whose own dense dimension is `across`. Tiles of kTile × kTile are read along `across` and
// written along `inner`, so both sides move whole cache lines; tiles are spread over the cores.
template <typename T>
void transposeSameType(const MergedLayout& m, int across, const T* source, T* destination) {
    // Each tile covers up to 32 positions along `across` and 32 along `inner`.
    constexpr std::int64_t kTile = 32;
    const int inner = m.rank - 1;
    // The other dimensions, walked by index.
    MergedLayout rest;
    // All dimensions other than `inner` and `across` are walked by index through layoutOffsets.
    for (int d = 0; d < m.rank; ++d)
        if (d != inner && d != across) {
            rest.dims[rest.rank] = m.dims[d];
            rest.source[rest.rank] = m.source[d];
            rest.destination[rest.rank] = m.destination[d];
            ++rest.rank;
        }
    std::int64_t outer = 1;
    for (int d = 0; d < rest.rank; ++d) outer *= rest.dims[d];
    const std::int64_t rows = m.dims[across], cols = m.dims[inner];
    const std::int64_t sourceColumn = m.source[inner], destinationRow = m.destination[across];
    // Tile counts are rounded up: 100 rows give 4 row tiles, the last one 4 rows high, which r1
    // and c1 clamp.
    const std::int64_t rowTiles = (rows + kTile - 1) / kTile, colTiles = (cols + kTile - 1) / kTile;
    const std::int64_t tiles = outer * rowTiles * colTiles;
    compute::parallelFor(tiles, 1, outer * rows * cols, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t) {
            // Tile t is split into an outer index `o` and a position inside one outer block, with
            // row tiles major; r0 and c0 are the tile's starting row and column.
            const std::int64_t o = t / (rowTiles * colTiles), within = t % (rowTiles * colTiles);
            const std::int64_t r0 = within / colTiles * kTile, c0 = within % colTiles * kTile;
            const std::int64_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
            std::int64_t s = 0, d = 0;
            layoutOffsets(rest, rest.rank, o, s, d);
            const T* from = source + s;
            T* to = destination + d;
            // Through a small buffer, so that memory is read and written only in runs along rows:
            // strides that are powers of two would otherwise map a tile's lines to one cache set.
            T tile[kTile][kTile];
            const std::int64_t height = r1 - r0, width = c1 - c0;
            for (std::int64_t c = 0; c < width; ++c) {
                // For each destination column, `height` consecutive source elements are read,
                // because stride 1 in the source runs along `across`; sourceColumn is the source
                // stride of the destination's inner dimension.
                const T* column = from + (c0 + c) * sourceColumn + r0;
                for (std::int64_t r = 0; r < height; ++r) tile[r][c] = column[r];
            }
            for (std::int64_t r = 0; r < height; ++r) {
                // Each destination row is written as `width` consecutive elements, since the inner
                // dimension has stride 1 in the destination.
                T* row = to + (r0 + r) * destinationRow + c0;
                for (std::int64_t c = 0; c < width; ++c) row[c] = tile[r][c];
            }
        }
    });
}

// Copies without conversion where a faster form applies; false when none does.
bool copySameType(std::size_t element, const void* source, const std::int64_t* sourceStrides, void* destination,
                  const std::int64_t* destinationStrides, const std::int64_t* shape, std::size_t rank) {
    MergedLayout m;
    // Returns false for zero-byte elements (sub-byte types and string), for more than 16
    // dimensions, and when every dimension has size 1.
    if (element == 0 || !mergeLayout(shape, sourceStrides, destinationStrides, rank, m) || m.rank == 0) return false;
    const int inner = m.rank - 1;
    const auto* from = static_cast<const unsigned char*>(source);
    auto* to = static_cast<unsigned char*>(destination);
    if (m.source[inner] == 1 && m.destination[inner] == 1) {
        copyRowsSameType(m, element, from, to);
        return true;
    }
    // The transpose path needs a destination-dense innermost dimension of at least 4 and some
    // other dimension that is dense in the source and at least 4 long; when several are dense in
    // the source, the last one is used.
    if (m.destination[inner] != 1 || m.dims[inner] < 4) return false;
    int across = -1;
    for (int d = 0; d < inner; ++d)
        if (m.source[d] == 1) across = d;
    if (across < 0 || m.dims[across] < 4) return false;
    // Elements are moved as unsigned integers of the same width, so the copy is bit-exact whatever
    // the data type; other widths fall back to the general path.
    switch (element) {
        case 1:
            transposeSameType(m, across, static_cast<const std::uint8_t*>(source),
                              static_cast<std::uint8_t*>(destination));
            return true;
        case 2:
            transposeSameType(m, across, static_cast<const std::uint16_t*>(source),
                              static_cast<std::uint16_t*>(destination));
            return true;
        case 4:
            transposeSameType(m, across, static_cast<const std::uint32_t*>(source),
                              static_cast<std::uint32_t*>(destination));
            return true;
        case 8:
            transposeSameType(m, across, static_cast<const std::uint64_t*>(source),
                              static_cast<std::uint64_t*>(destination));
            return true;
        default:
            return false;
    }
}

}  // namespace

void copyStrided(mil::DataType from, const void* source, const std::int64_t* sourceStrides, mil::DataType to,
                 void* destination, const std::int64_t* destinationStrides, const std::int64_t* shape,
                 std::size_t rank) {
    std::int64_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) total *= shape[d];
    // A zero in any dimension means nothing to copy, which also keeps copySameType and the split
    // below from seeing an empty shape.
    if (total <= 0) return;
    // Only identical types skip conversion; a false return from copySameType falls through to the
    // general path.
    if (from == to && rank > 0 &&
        copySameType(mil::byteSize(from), source, sourceStrides, destination, destinationStrides, shape, rank))
        return;
    // Large copies (transposes of activations) split along their outermost non-unit dimension.
    std::size_t outer = 0;
    while (outer < rank && shape[outer] == 1) ++outer;
    // Stays serial when the copy is under twice kParallelThreshold elements, when no dimension
    // follows the split dimension, or when already running inside a parallel range, which avoids
    // nested parallelism.
    if (total < compute::kParallelThreshold * 2 || outer + 1 >= rank || compute::inParallel()) {
        copyStridedSerial(from, source, sourceStrides, to, destination, destinationStrides, shape, rank);
        return;
    }
    const auto* sourceBytes = static_cast<const unsigned char*>(source);
    auto* destinationBytes = static_cast<unsigned char*>(destination);
    const auto sourceSize = static_cast<std::int64_t>(mil::byteSize(from));
    const auto destinationSize = static_cast<std::int64_t>(mil::byteSize(to));
    // Each index i copies the sub-array of the remaining dimensions that starts at i times the
    // split stride on each side: shape [1, 8, 64, 64] splits at dimension 1 into 8 copies of [64,
    // 64].
    compute::parallelFor(shape[outer], 1, total, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            copyStridedSerial(from, sourceBytes + i * sourceStrides[outer] * sourceSize, sourceStrides + outer + 1, to,
                              destinationBytes + i * destinationStrides[outer] * destinationSize,
                              destinationStrides + outer + 1, shape + outer + 1, rank - outer - 1);
    });
}

}  // namespace coreml::runtime

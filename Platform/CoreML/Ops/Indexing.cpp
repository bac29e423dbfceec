// Slicing and gathering: slice_by_index, slice_by_size, slice_update, gather, gather_along_axis and
// gather_nd. Indices read from tensors are checked: negative indices count from the end of the axis,
// and an index outside the axis fails the prediction with an error naming the operation, never a
// read or write outside the tensor.

#include <algorithm>
#include <cstring>
#include <span>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// ---- slice_by_index(x, begin, end, stride?, begin_mask?, end_mask?, squeeze_mask?)
enum { kSX, kBegin, kEnd, kStride, kBeginMask, kEndMask, kSqueezeMask };

// Each operation has an infer function that computes the output shape and a run function that
// rebuilds its geometry from the context before copying, so index and shape checks also apply to
// values that change between runs. slice_by_index and slice_update share sliceGeometry, which
// turns begin, end, stride and the masks into a start, step and length per axis, while
// slice_by_size uses sizeGeometry. The slices copy through runtime::copyStrided from a byte offset
// into x. The gathers compute element offsets from contiguous strides and memcpy one element or
// one trailing slice at a time, after converting tensor indices to int64 and checking each against
// its axis.
struct SliceGeometry {
    // Per axis of x: the first index taken, the step between taken indices and how many are taken.
    // A squeezed axis has length 1 and is dropped from the output shape.
    std::int64_t start[kMaxRank], step[kMaxRank], length[kMaxRank];
    bool squeeze[kMaxRank];
};

// `first` is the parameter index of `begin`; end, stride and the masks follow it in that order.
SliceGeometry sliceGeometry(const OpContext& ctx, int first = kBegin) {
    // These locals shadow the enum names, shifting every parameter by first - kBegin, so
    // slice_update, whose begin is parameter 2, reads its own parameters.
    const int kBegin = first, kEnd = first + 1, kStride = first + 2, kBeginMask = first + 3, kEndMask = first + 4,
              kSqueezeMask = first + 5;
    const Tensor& x = ctx.input(kSX);
    const int rank = x.shape.rank;
    const auto r = static_cast<std::size_t>(rank);
    // Read into arrays of the largest rank (a slice runs at every prediction of a decoder step); an
    // absent stride is 1 everywhere, an absent mask false.
    std::int64_t begin[kMaxRank], end[kMaxRank], stride[kMaxRank], beginMask[kMaxRank], endMask[kMaxRank],
        squeezeMask[kMaxRank];
    const auto read = [&](int param, std::int64_t* to, std::int64_t absent) {
        // An absent parameter fills rank entries and reports rank, so it always passes the count
        // check below.
        if (!ctx.has(param)) {
            std::fill_n(to, r, absent);
            return r;
        }
        // intsInto writes at most kMaxRank entries and returns how many the parameter holds; any
        // count other than the rank fails.
        return ctx.intsInto(param, std::span<std::int64_t>(to, kMaxRank));
    };
    const std::size_t counts[] = {read(kBegin, begin, 0),     read(kEnd, end, 0),
                                  read(kStride, stride, 1),   read(kBeginMask, beginMask, 0),
                                  read(kEndMask, endMask, 0), read(kSqueezeMask, squeezeMask, 0)};
    for (const std::size_t count : counts)
        if (count != r) ctx.fail("begin, end, stride and the masks need " + std::to_string(rank) + " entries each");
    SliceGeometry g;
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t d = x.shape.dims[i];
        const std::int64_t s = stride[i];
        // A zero stride fails before any length is computed, which also keeps the divisions below
        // from dividing by zero.
        if (s == 0) ctx.fail("stride 0 on axis " + std::to_string(i));
        g.step[i] = s;
        g.squeeze[i] = squeezeMask[i] != 0;
        // A squeezed axis takes exactly the element at begin and ignores end, stride and the
        // masks. Begin must land inside the axis once d is added to a negative value.
        if (squeezeMask[i]) {
            std::int64_t b = begin[i] < 0 ? begin[i] + d : begin[i];
            if (b < 0 || b >= d)
                ctx.fail("index " + std::to_string(begin[i]) + " is out of range for axis " + std::to_string(i) +
                         " of size " + std::to_string(d));
            g.start[i] = b;
            g.length[i] = 1;
            continue;
        }
        std::int64_t b, e;
        // A masked begin is the first element in the stride's direction: 0 going forward, d - 1
        // going backward.
        if (beginMask[i])
            b = s > 0 ? 0 : d - 1;
        else {
            b = begin[i] < 0 ? begin[i] + d : begin[i];
            // Clamping keeps the start at most one step outside the axis: [0, d] forward and [-1,
            // d - 1] backward, where d or -1 yields an empty slice.
            b = s > 0 ? std::clamp<std::int64_t>(b, 0, d) : std::clamp<std::int64_t>(b, -1, d - 1);
        }
        if (endMask[i])
            e = s > 0 ? d : -1;
        else {
            // End is exclusive and clamped the same way. A masked end is d going forward and -1
            // going backward, one past the last element in that direction.
            e = end[i] < 0 ? end[i] + d : end[i];
            e = s > 0 ? std::clamp<std::int64_t>(e, 0, d) : std::clamp<std::int64_t>(e, -1, d - 1);
        }
        const std::int64_t span = e - b;
        // The span is divided by the step and rounded away from zero. With d 10, begin 2, end 8
        // and stride 3, span 6 gives (6 + 2) / 3 = 2, taking indices 2 and 5. With d 5, begin -1,
        // end masked and stride -1, b is 4 and e is -1, so span -5 gives (-5 - 1 + 1) / -1 = 5,
        // taking 4 down to 0.
        std::int64_t n = s > 0 ? (span + s - 1) / s : (span + s + 1) / s;
        // A span against the stride's direction gives a negative count, which becomes an empty
        // axis.
        g.length[i] = std::max<std::int64_t>(0, n);
        g.start[i] = b;
    }
    return g;
}

void inferSlice(OpContext& ctx) {
    const Tensor& x = ctx.input(kSX);
    const SliceGeometry g = sliceGeometry(ctx);
    Shape out;
    // Squeezed axes are left out, so a rank-3 x with one squeezed axis gives a rank-2 output.
    for (int i = 0; i < x.shape.rank; ++i)
        if (!g.squeeze[i]) out.push(g.length[i]);
    ctx.setOutput(0, x.dataType, out);
}

void runSlice(OpContext& ctx) {
    const Tensor& x = ctx.input(kSX);
    Tensor& out = ctx.output();
    const SliceGeometry g = sliceGeometry(ctx);
    std::int64_t xStrides[kMaxRank], source[kMaxRank], destination[kMaxRank], dims[kMaxRank];
    contiguousStrides(x.shape, xStrides);
    std::int64_t offset = 0;
    // All the starts fold into one element offset. Each source stride is x's stride times the
    // step, and it is negative for a backward slice.
    for (int i = 0; i < x.shape.rank; ++i) {
        offset += g.start[i] * xStrides[i];
        source[i] = xStrides[i] * g.step[i];
        dims[i] = g.length[i];
    }
    // full keeps squeezed axes at length 1, so it has x's rank and the output's element count, and
    // its contiguous strides match the output's layout.
    Shape full;
    full.rank = x.shape.rank;
    for (int i = 0; i < full.rank; ++i) full.dims[i] = dims[i];
    contiguousStrides(full, destination);
    // An empty slice copies nothing; its start may equal d, which is past the data.
    if (full.count() == 0) return;
    const auto* base =
        static_cast<const unsigned char*>(x.data) + offset * static_cast<std::int64_t>(mil::byteSize(x.dataType));
    runtime::copyStrided(x.dataType, base, source, out.dataType, out.data, destination, dims,
                         static_cast<std::size_t>(full.rank));
}

// ---- gather(x, indices, axis, batch_dims, validate_indices)
enum { kGX, kIndices, kAxis, kBatchDims, kValidate };

void inferGather(OpContext& ctx) {
    requireTypes(
        ctx, kIndices,
        {DataType::int32, DataType::int16, DataType::uint16, DataType::int8, DataType::uint8, DataType::int64});
    const Tensor& x = ctx.input(kGX);
    const Tensor& indices = ctx.input(kIndices);
    // A scalar has no axis to index.
    if (x.shape.rank == 0) ctx.fail("gather from a scalar");
    const int axis = ctx.axis(ctx.intScalar(kAxis, 0), x.shape.rank, kAxis);
    std::int64_t batchDims = ctx.intScalar(kBatchDims, 0);
    // A negative batch_dims counts from the end of indices. It may not pass the axis, because the
    // batch axes lead both x and indices.
    if (batchDims < 0) batchDims += indices.shape.rank;
    if (batchDims < 0 || batchDims > axis || batchDims > indices.shape.rank) ctx.fail("invalid batch_dims");
    for (int i = 0; i < batchDims; ++i)
        if (x.shape.dims[i] != indices.shape.dims[i]) ctx.fail("batch dimensions of x and indices differ");
    // The output shape is x before the axis, then indices after its batch axes, then x after the
    // axis. x (2,5,3) with indices (4) and axis 1 gives (2,4,3). With indices (2,4) and batch_dims
    // 1, the batch axis appears only once, again giving (2,4,3).
    Shape out;
    for (int i = 0; i < axis; ++i) out.push(x.shape.dims[i]);
    for (int i = static_cast<int>(batchDims); i < indices.shape.rank; ++i) out.push(indices.shape.dims[i]);
    for (int i = axis + 1; i < x.shape.rank; ++i) out.push(x.shape.dims[i]);
    ctx.setOutput(0, x.dataType, out);
}

void runGather(OpContext& ctx) {
    const Tensor& x = ctx.input(kGX);
    const Tensor& indicesTensor = ctx.input(kIndices);
    Tensor& out = ctx.output();
    const int axis = ctx.axis(ctx.intScalar(kAxis, 0), x.shape.rank, kAxis);
    std::int64_t batchDims = ctx.intScalar(kBatchDims, 0);
    if (batchDims < 0) batchDims += indicesTensor.shape.rank;
    // Indices of any accepted integer type are read as int64.
    const auto* indices = static_cast<const std::int64_t*>(dataAs(ctx, kIndices, DataType::int64));
    // x is viewed as (batches, pre, length, post) and the output as (batches, pre, perBatch,
    // post), with post elements moved per memcpy.
    std::int64_t batches = 1, pre = 1, post = 1, perBatch = 1;
    for (int i = 0; i < batchDims; ++i) batches *= x.shape.dims[i];
    for (int i = static_cast<int>(batchDims); i < axis; ++i) pre *= x.shape.dims[i];
    for (int i = axis + 1; i < x.shape.rank; ++i) post *= x.shape.dims[i];
    for (int i = static_cast<int>(batchDims); i < indicesTensor.shape.rank; ++i)
        perBatch *= indicesTensor.shape.dims[i];
    const std::int64_t length = x.shape.dims[axis];
    const std::size_t element = mil::byteSize(x.dataType);
    const std::size_t slice = static_cast<std::size_t>(post) * element;
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t p = 0; p < pre; ++p)
            for (std::int64_t q = 0; q < perBatch; ++q) {
                // The same indices serve every pre position of a batch. For x (2,5,3), indices of
                // 4 and axis 1: pre is 2, perBatch 4, length 5 and the slice 3 elements, so p 1, q
                // 2 with index 4 copies from element (1*5 + 4)*3 = 27 to element (1*4 + 2)*3 = 18.
                std::int64_t index = indices[b * perBatch + q];
                if (index < 0) index += length;
                // Checked on every copy whatever validate_indices holds; the message reports the
                // index as given, before wrapping.
                if (index < 0 || index >= length)
                    ctx.fail("index " + std::to_string(indices[b * perBatch + q]) +
                             " is out of range for an axis of size " + std::to_string(length));
                std::memcpy(dst + static_cast<std::size_t>((b * pre + p) * perBatch + q) * slice,
                            src + static_cast<std::size_t>(((b * pre + p) * length + index)) * slice, slice);
            }
}

// An index checked against an axis of `length`; negative ones count from the end.
std::int64_t checkedIndex(const OpContext& ctx, std::int64_t index, std::int64_t length, const char* what) {
    // Index -1 on an axis of 5 gives 4, while -6 and 5 fail, and the message shows the original
    // value.
    const std::int64_t wrapped = index < 0 ? index + length : index;
    if (wrapped < 0 || wrapped >= length)
        ctx.fail(std::string(what) + " " + std::to_string(index) + " is out of range for an axis of size " +
                 std::to_string(length));
    return wrapped;
}

// Reads the parameter as int64 through dataAs, whatever its integer type.
const std::int64_t* indexData(OpContext& ctx, int param) {
    return static_cast<const std::int64_t*>(dataAs(ctx, param, DataType::int64));
}

// The same index types inferGather accepts.
void requireIndexTypes(const OpContext& ctx, int param) {
    requireTypes(
        ctx, param,
        {DataType::int32, DataType::int16, DataType::uint16, DataType::int8, DataType::uint8, DataType::int64});
}

// ---- slice_by_size(x, begin, size)
enum { kSsX, kSsBegin, kSsSize };

void sizeGeometry(const OpContext& ctx, std::int64_t* start, std::int64_t* length) {
    const Tensor& x = ctx.input(kSsX);
    std::int64_t begin[kMaxRank], size[kMaxRank];
    const auto r = static_cast<std::size_t>(x.shape.rank);
    if (ctx.intsInto(kSsBegin, std::span<std::int64_t>(begin)) != r ||
        ctx.intsInto(kSsSize, std::span<std::int64_t>(size)) != r)
        ctx.fail("begin and size need " + std::to_string(r) + " entries each");
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t d = x.shape.dims[i];
        // A size of -1 runs to the end of the axis: d 10, begin -3 and size -1 give b 7 and n 3.
        // Begin may equal d only when the slice is empty.
        std::int64_t b = begin[i] < 0 ? begin[i] + d : begin[i];
        const std::int64_t n = size[i] == -1 ? d - b : size[i];
        // Unlike slice_by_index, nothing is clamped, so a slice that reaches past the axis fails.
        if (b < 0 || b > d || n < 0 || n > d - b)
            ctx.fail("the slice of " + std::to_string(size[i]) + " from " + std::to_string(begin[i]) +
                     " does not fit axis " + std::to_string(i) + " of size " + std::to_string(d));
        start[i] = b;
        length[i] = n;
    }
}

void inferSliceBySize(OpContext& ctx) {
    const Tensor& x = ctx.input(kSsX);
    std::int64_t start[kMaxRank], length[kMaxRank];
    sizeGeometry(ctx, start, length);
    Shape out;
    for (int i = 0; i < x.shape.rank; ++i) out.push(length[i]);
    ctx.setOutput(0, x.dataType, out);
}

void runSliceBySize(OpContext& ctx) {
    const Tensor& x = ctx.input(kSsX);
    Tensor& out = ctx.output();
    std::int64_t start[kMaxRank], length[kMaxRank], strides[kMaxRank], destination[kMaxRank];
    sizeGeometry(ctx, start, length);
    contiguousStrides(x.shape, strides);
    contiguousStrides(out.shape, destination);
    std::int64_t offset = 0;
    // The source strides are x's own, since slice_by_size takes consecutive elements, and the
    // lengths serve as the copy dims.
    for (int i = 0; i < x.shape.rank; ++i) offset += start[i] * strides[i];
    // An empty output skips the copy, since begin may then equal the axis size.
    if (out.count() == 0) return;
    const auto* base =
        static_cast<const unsigned char*>(x.data) + offset * static_cast<std::int64_t>(mil::byteSize(x.dataType));
    runtime::copyStrided(x.dataType, base, strides, out.dataType, out.data, destination, length,
                         static_cast<std::size_t>(x.shape.rank));
}

// ---- slice_update(x, update, begin, end, stride?, begin_mask?, end_mask?, squeeze_mask?)
// The slice parameters follow slice_by_index (shifted by one for `update`).
enum { kSuX, kSuUpdate };

// The slice geometry, checked against the update (begin and end may change from one run to the next).
SliceGeometry updateGeometry(const OpContext& ctx) {
    const Tensor& x = ctx.input(kSuX);
    const Tensor& update = ctx.input(kSuUpdate);
    // For slice_update, begin is parameter 2, after x and update.
    const SliceGeometry g = sliceGeometry(ctx, 2);
    Shape region;
    for (int i = 0; i < x.shape.rank; ++i)
        if (!g.squeeze[i]) region.push(g.length[i]);
    // The update's shape must equal the slice with squeezed axes left out, exactly and without
    // broadcasting.
    if (!(update.shape == region))
        ctx.fail("update has shape " + update.shape.text() + ", but the slice has " + region.text());
    return g;
}

void inferSliceUpdate(OpContext& ctx) {
    // Called for its checks only; the output keeps x's type and shape.
    updateGeometry(ctx);
    ctx.setOutput(0, ctx.input(kSuX).dataType, ctx.input(kSuX).shape);
}

void runSliceUpdate(OpContext& ctx) {
    const Tensor& x = ctx.input(kSuX);
    const Tensor& update = ctx.input(kSuUpdate);
    Tensor& out = ctx.output();
    const SliceGeometry g = updateGeometry(ctx);
    // The output starts as a copy of x unless it already shares x's buffer; only the slice region
    // is then overwritten.
    if (out.data != x.data) std::memcpy(out.data, x.data, out.byteSize());
    std::int64_t strides[kMaxRank], target[kMaxRank], source[kMaxRank], dims[kMaxRank];
    contiguousStrides(x.shape, strides);
    Shape full;
    full.rank = x.shape.rank;
    std::int64_t offset = 0;
    // The target strides step through the slice in out, as runSlice steps through x, while the
    // update is read densely.
    for (int i = 0; i < x.shape.rank; ++i) {
        offset += g.start[i] * strides[i];
        target[i] = strides[i] * g.step[i];
        dims[i] = g.length[i];
        full.dims[i] = g.length[i];
    }
    if (full.count() == 0) return;
    // Contiguous strides over full, which keeps squeezed axes at 1, walk the update in its own
    // element order.
    contiguousStrides(full, source);
    auto* base =
        static_cast<unsigned char*>(out.data) + offset * static_cast<std::int64_t>(mil::byteSize(out.dataType));
    // The update may have its own type, and copyStrided is given both types.
    runtime::copyStrided(update.dataType, update.data, source, out.dataType, base, target, dims,
                         static_cast<std::size_t>(full.rank));
}

// ---- gather_along_axis(x, indices, axis = 0, validate_indices)
enum { kGaX, kGaIndices, kGaAxis };

void inferGatherAlongAxis(OpContext& ctx) {
    requireIndexTypes(ctx, kGaIndices);
    const Tensor& x = ctx.input(kGaX);
    const Tensor& indices = ctx.input(kGaIndices);
    if (x.shape.rank == 0) ctx.fail("gather from a scalar");
    const int axis = ctx.axis(ctx.intScalar(kGaAxis, 0), x.shape.rank, kGaAxis);
    // indices must have x's rank. On every axis but the gathered one it may be shorter than x but
    // never longer.
    if (indices.shape.rank != x.shape.rank)
        ctx.fail("indices " + indices.shape.text() + " must have the rank of x " + x.shape.text());
    for (int i = 0; i < x.shape.rank; ++i)
        if (i != axis && indices.shape.dims[i] > x.shape.dims[i])
            ctx.fail("indices " + indices.shape.text() + " exceed x " + x.shape.text() + " on axis " +
                     std::to_string(i));
    // The output takes the indices' shape.
    ctx.setOutput(0, x.dataType, indices.shape);
}

void runGatherAlongAxis(OpContext& ctx) {
    const Tensor& x = ctx.input(kGaX);
    const Tensor& indicesTensor = ctx.input(kGaIndices);
    Tensor& out = ctx.output();
    const int axis = ctx.axis(ctx.intScalar(kGaAxis, 0), x.shape.rank, kGaAxis);
    const std::int64_t* indices = indexData(ctx, kGaIndices);
    std::int64_t xStrides[kMaxRank], iStrides[kMaxRank];
    contiguousStrides(x.shape, xStrides);
    contiguousStrides(indicesTensor.shape, iStrides);
    const std::size_t element = mil::byteSize(x.dataType);
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    const std::int64_t length = x.shape.dims[axis];
    // Each output element i is split into coordinates with the indices' strides, and on the
    // gathered axis the coordinate is replaced by the checked index value at i. For x (3,4),
    // indices (2,4) and axis 0, i 5 gives coordinates (1,1) and the offset indices[5]*4 + 1.
    for (std::int64_t i = 0; i < indicesTensor.count(); ++i) {
        std::int64_t rest = i, offset = 0;
        for (int d = 0; d < x.shape.rank; ++d) {
            const std::int64_t c = rest / iStrides[d];
            rest -= c * iStrides[d];
            offset += (d == axis ? checkedIndex(ctx, indices[i], length, "index") : c) * xStrides[d];
        }
        // One element per memcpy, of x's element size.
        std::memcpy(dst + static_cast<std::size_t>(i) * element, src + static_cast<std::size_t>(offset) * element,
                    element);
    }
}

// ---- gather_nd(x, indices, batch_dims = 0)
enum { kGnX, kGnIndices, kGnBatchDims };

void inferGatherNd(OpContext& ctx) {
    requireIndexTypes(ctx, kGnIndices);
    const Tensor& x = ctx.input(kGnX);
    const Tensor& indices = ctx.input(kGnIndices);
    // The last axis of indices holds the index vectors, so it must exist.
    if (indices.shape.rank == 0) ctx.fail("indices must have at least one dimension");
    const std::int64_t b = ctx.intScalar(kGnBatchDims, 0);
    const std::int64_t m = indices.shape.dims[indices.shape.rank - 1];
    // batch_dims must leave the last axis of indices out of the batch, and the batch axes plus the
    // vector entries must fit within x's rank.
    if (b < 0 || b >= indices.shape.rank || b > x.shape.rank) ctx.fail("invalid batch_dims " + std::to_string(b));
    if (m < 0 || b + m > x.shape.rank)
        ctx.fail("index vectors of " + std::to_string(m) + " entries do not fit x " + x.shape.text());
    for (int i = 0; i < b; ++i)
        if (x.shape.dims[i] != indices.shape.dims[i]) ctx.fail("batch dimensions of x and indices differ");
    Shape out;
    // The output is indices without its last axis, followed by the axes of x after the indexed
    // ones: x (2,3,4) with indices (5,2) gives (5,4).
    for (int i = 0; i < indices.shape.rank - 1; ++i) out.push(indices.shape.dims[i]);
    for (int i = static_cast<int>(b + m); i < x.shape.rank; ++i) out.push(x.shape.dims[i]);
    ctx.setOutput(0, x.dataType, out);
}

void runGatherNd(OpContext& ctx) {
    const Tensor& x = ctx.input(kGnX);
    const Tensor& indicesTensor = ctx.input(kGnIndices);
    Tensor& out = ctx.output();
    const int b = static_cast<int>(ctx.intScalar(kGnBatchDims, 0));
    const int m = static_cast<int>(indicesTensor.shape.dims[indicesTensor.shape.rank - 1]);
    const std::int64_t* indices = indexData(ctx, kGnIndices);
    std::int64_t xStrides[kMaxRank];
    contiguousStrides(x.shape, xStrides);
    std::int64_t batchCount = 1, perBatch = 1;
    for (int i = 0; i < b; ++i) batchCount *= indicesTensor.shape.dims[i];
    // Vectors are numbered batch-major, so vector = batch * perBatch + j addresses both the index
    // data, m entries per vector, and the output slice.
    for (int i = b; i < indicesTensor.shape.rank - 1; ++i) perBatch *= indicesTensor.shape.dims[i];
    std::int64_t slice = 1;
    for (int i = b + m; i < x.shape.rank; ++i) slice *= x.shape.dims[i];
    const std::size_t element = mil::byteSize(x.dataType);
    const std::size_t sliceBytes = static_cast<std::size_t>(slice) * element;
    // The flattened batch number times the stride of the last batch axis is that batch's offset in
    // x, because the batch axes lead x.
    const std::int64_t batchStride = b > 0 ? xStrides[b - 1] : 0;
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    for (std::int64_t batch = 0; batch < batchCount; ++batch)
        for (std::int64_t j = 0; j < perBatch; ++j) {
            const std::int64_t vector = batch * perBatch + j;
            std::int64_t offset = batch * batchStride;
            // Entry k of a vector indexes axis b + k. For x (2,3,4) with b 0 and the vector (1,2),
            // the offset is 1*12 + 2*4 = 20, and the 4 trailing elements are copied.
            for (int k = 0; k < m; ++k)
                offset += checkedIndex(ctx, indices[vector * m + k], x.shape.dims[b + k], "index") * xStrides[b + k];
            std::memcpy(dst + static_cast<std::size_t>(vector) * sliceBytes,
                        src + static_cast<std::size_t>(offset) * element, sliceBytes);
        }
}

}  // namespace

void registerIndexingOps(OpRegistry& r) {
    r.add({"slice_by_size",
           {requiredShapeOnly("x"), required("begin"), required("size")},
           nullptr,
           inferSliceBySize,
           runSliceBySize,
           kShapeFromValues});
    r.add({"slice_update",
           {required("x"),
            required("update"),
            required("begin"),
            required("end"),
            {"stride"},
            {"begin_mask"},
            {"end_mask"},
            {"squeeze_mask"}},
           nullptr,
           inferSliceUpdate,
           runSliceUpdate});
    r.add({"gather_along_axis",
           {required("x"), required("indices"), constant("axis"), constant("validate_indices")},
           nullptr,
           inferGatherAlongAxis,
           runGatherAlongAxis});
    r.add({"gather_nd",
           {required("x"), required("indices"), constant("batch_dims"), constant("validate_indices")},
           nullptr,
           inferGatherNd,
           runGatherNd});
    r.add({"slice_by_index",
           {requiredShapeOnly("x"),
            required("begin"),
            required("end"),
            {"stride"},
            {"begin_mask"},
            {"end_mask"},
            {"squeeze_mask"}},
           nullptr,
           inferSlice,
           runSlice,
           kShapeFromValues});
    r.add({"gather",
           {required("x"), required("indices"), constant("axis"), constant("batch_dims"), constant("validate_indices")},
           nullptr,
           inferGather,
           runGather});
}

}  // namespace coreml::exec::ops

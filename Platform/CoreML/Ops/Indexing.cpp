// Slicing and gathering. Indices read from tensors are checked: an index outside the axis fails the
// prediction with an error naming the operation, never a read outside the tensor.

#include <cstring>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// ---- slice_by_index(x, begin, end, stride?, begin_mask?, end_mask?, squeeze_mask?)
enum { kSX, kBegin, kEnd, kStride, kBeginMask, kEndMask, kSqueezeMask };

struct SliceGeometry {
    std::int64_t start[kMaxRank], step[kMaxRank], length[kMaxRank];
    bool squeeze[kMaxRank];
};

SliceGeometry sliceGeometry(const OpContext& ctx) {
    const Tensor& x = ctx.input(kSX);
    const int rank = x.shape.rank;
    const auto begin = ctx.ints(kBegin);
    const auto end = ctx.ints(kEnd);
    const auto stride = ctx.has(kStride) ? ctx.ints(kStride) : std::vector<std::int64_t>(static_cast<std::size_t>(rank), 1);
    const auto beginMask = ctx.has(kBeginMask) ? ctx.bools(kBeginMask) : std::vector<bool>(static_cast<std::size_t>(rank), false);
    const auto endMask = ctx.has(kEndMask) ? ctx.bools(kEndMask) : std::vector<bool>(static_cast<std::size_t>(rank), false);
    const auto squeezeMask = ctx.has(kSqueezeMask) ? ctx.bools(kSqueezeMask) : std::vector<bool>(static_cast<std::size_t>(rank), false);
    const auto r = static_cast<std::size_t>(rank);
    if (begin.size() != r || end.size() != r || stride.size() != r || beginMask.size() != r || endMask.size() != r ||
        squeezeMask.size() != r)
        ctx.fail("begin, end, stride and the masks need " + std::to_string(rank) + " entries each");
    SliceGeometry g;
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t d = x.shape.dims[i];
        const std::int64_t s = stride[i];
        if (s == 0) ctx.fail("stride 0 on axis " + std::to_string(i));
        g.step[i] = s;
        g.squeeze[i] = squeezeMask[i];
        if (squeezeMask[i]) {
            std::int64_t b = begin[i] < 0 ? begin[i] + d : begin[i];
            if (b < 0 || b >= d) ctx.fail("index " + std::to_string(begin[i]) + " is out of range for axis " + std::to_string(i) + " of size " + std::to_string(d));
            g.start[i] = b;
            g.length[i] = 1;
            continue;
        }
        std::int64_t b, e;
        if (beginMask[i]) b = s > 0 ? 0 : d - 1;
        else {
            b = begin[i] < 0 ? begin[i] + d : begin[i];
            b = s > 0 ? std::clamp<std::int64_t>(b, 0, d) : std::clamp<std::int64_t>(b, -1, d - 1);
        }
        if (endMask[i]) e = s > 0 ? d : -1;
        else {
            e = end[i] < 0 ? end[i] + d : end[i];
            e = s > 0 ? std::clamp<std::int64_t>(e, 0, d) : std::clamp<std::int64_t>(e, -1, d - 1);
        }
        const std::int64_t span = e - b;
        std::int64_t n = s > 0 ? (span + s - 1) / s : (span + s + 1) / s;
        g.length[i] = std::max<std::int64_t>(0, n);
        g.start[i] = b;
    }
    return g;
}

void inferSlice(OpContext& ctx) {
    const Tensor& x = ctx.input(kSX);
    const SliceGeometry g = sliceGeometry(ctx);
    Shape out;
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
    for (int i = 0; i < x.shape.rank; ++i) {
        offset += g.start[i] * xStrides[i];
        source[i] = xStrides[i] * g.step[i];
        dims[i] = g.length[i];
    }
    Shape full;
    full.rank = x.shape.rank;
    for (int i = 0; i < full.rank; ++i) full.dims[i] = dims[i];
    contiguousStrides(full, destination);
    if (full.count() == 0) return;
    const auto* base = static_cast<const unsigned char*>(x.data) + offset * static_cast<std::int64_t>(mil::byteSize(x.dataType));
    runtime::copyStrided(x.dataType, base, source, out.dataType, out.data, destination, dims,
                         static_cast<std::size_t>(full.rank));
}

// ---- gather(x, indices, axis, batch_dims, validate_indices)
enum { kGX, kIndices, kAxis, kBatchDims, kValidate };

void inferGather(OpContext& ctx) {
    requireTypes(ctx, kIndices, {DataType::int32, DataType::int16, DataType::uint16, DataType::int8, DataType::uint8,
                                 DataType::int64});
    const Tensor& x = ctx.input(kGX);
    const Tensor& indices = ctx.input(kIndices);
    if (x.shape.rank == 0) ctx.fail("gather from a scalar");
    const int axis = ctx.axis(ctx.intScalar(kAxis, 0), x.shape.rank, kAxis);
    std::int64_t batchDims = ctx.intScalar(kBatchDims, 0);
    if (batchDims < 0) batchDims += indices.shape.rank;
    if (batchDims < 0 || batchDims > axis || batchDims > indices.shape.rank) ctx.fail("invalid batch_dims");
    for (int i = 0; i < batchDims; ++i)
        if (x.shape.dims[i] != indices.shape.dims[i]) ctx.fail("batch dimensions of x and indices differ");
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
    const auto* indices = static_cast<const std::int64_t*>(dataAs(ctx, kIndices, DataType::int64));
    std::int64_t batches = 1, pre = 1, post = 1, perBatch = 1;
    for (int i = 0; i < batchDims; ++i) batches *= x.shape.dims[i];
    for (int i = static_cast<int>(batchDims); i < axis; ++i) pre *= x.shape.dims[i];
    for (int i = axis + 1; i < x.shape.rank; ++i) post *= x.shape.dims[i];
    for (int i = static_cast<int>(batchDims); i < indicesTensor.shape.rank; ++i) perBatch *= indicesTensor.shape.dims[i];
    const std::int64_t length = x.shape.dims[axis];
    const std::size_t element = mil::byteSize(x.dataType);
    const std::size_t slice = static_cast<std::size_t>(post) * element;
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t p = 0; p < pre; ++p)
            for (std::int64_t q = 0; q < perBatch; ++q) {
                std::int64_t index = indices[b * perBatch + q];
                if (index < 0) index += length;
                if (index < 0 || index >= length)
                    ctx.fail("index " + std::to_string(indices[b * perBatch + q]) + " is out of range for an axis of size " +
                             std::to_string(length));
                std::memcpy(dst + static_cast<std::size_t>((b * pre + p) * perBatch + q) * slice,
                            src + static_cast<std::size_t>(((b * pre + p) * length + index)) * slice, slice);
            }
}

}  // namespace

void registerIndexingOps(OpRegistry& r) {
    r.add({"slice_by_index",
           {{"x", true}, {"begin", true}, {"end", true}, {"stride"}, {"begin_mask"}, {"end_mask"}, {"squeeze_mask"}},
           nullptr, inferSlice, runSlice, kShapeFromValues});
    r.add({"gather",
           {{"x", true}, {"indices", true}, {"axis", false, false, true}, {"batch_dims", false, false, true},
            {"validate_indices", false, false, true}},
           nullptr, inferGather, runGather});
}

}  // namespace coreml::exec::ops

// Layout operations that move elements without arithmetic: stack, tile, pad (constant, reflect,
// replicate), reverse, reverse_sequence, sliding_windows, crop, the pixel and space/depth shuffles,
// and the views flatten2d and reshape_like. They work on any element type.

#include <cstring>
#include <vector>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Byte width of one element of the tensor's element type, as mil::byteSize reports it; every
// memcpy offset in these ops multiplies element indices by it.
std::size_t elementSize(const Tensor& t) {
    return mil::byteSize(t.dataType);
}

// Copies a strided view of `x` (starting `offset` elements in) into the contiguous output.
void gatherView(const Tensor& x, std::int64_t offset, const std::vector<std::int64_t>& dims,
                const std::vector<std::int64_t>& sourceStrides, Tensor& out) {
    // The destination strides are row-major over `dims`, built from the innermost axis outward,
    // and `s` ends as the product of all dims. For example, dims {2, 3} give destination strides
    // {3, 1} and s = 6.
    std::vector<std::int64_t> destination(dims.size());
    std::int64_t s = 1;
    for (std::size_t i = dims.size(); i-- > 0;) {
        destination[i] = s;
        s *= dims[i];
    }
    // A zero product means the view has no elements, so nothing is read, not even the base
    // pointer.
    if (s == 0) return;
    // `offset` and the source strides count elements, not bytes. Only the start is scaled to bytes
    // here. A negative source stride (as in reverse) works because `offset` already points at the
    // last element along that axis.
    const auto* base = static_cast<const unsigned char*>(x.data) + offset * static_cast<std::int64_t>(elementSize(x));
    runtime::copyStrided(x.dataType, base, sourceStrides.data(), out.dataType, out.data, destination.data(),
                         dims.data(), dims.size());
}

// ---- stack(values, axis)
void inferStack(OpContext& ctx) {
    // bindings(0) is the number of values bound to the tuple. Every value must match the first in
    // shape and element type.
    const std::size_t n = ctx.bindings(0);
    if (n == 0) ctx.fail("stack needs at least one value");
    const Tensor& first = ctx.input(0, 0);
    for (std::size_t i = 1; i < n; ++i) {
        const Tensor& t = ctx.input(0, i);
        if (!(t.shape == first.shape))
            ctx.fail("value " + std::to_string(i) + " has shape " + t.shape.text() + ", not " + first.shape.text());
        if (t.dataType != first.dataType) ctx.fail("the values have different element types");
    }
    // Stacking adds one axis, so the input rank plus one must still fit kMaxRank.
    if (first.shape.rank + 1 > kMaxRank) ctx.fail("the result has too many dimensions");
    // The axis is resolved against rank + 1, so it may name the position after the last input
    // axis, where the new axis is appended.
    const int axis = ctx.axis(ctx.intScalar(1, 0), first.shape.rank + 1, 1);
    Shape out;
    // `j` walks the input dims and skips the new axis. For example, inputs of shape [2, 3], with n
    // = 4 and axis 1, give [2, 4, 3].
    for (int i = 0, j = 0; i <= first.shape.rank; ++i)
        out.push(i == axis ? static_cast<std::int64_t>(n) : first.shape.dims[j++]);
    ctx.setOutput(0, first.dataType, out);
}

// The output is viewed as [outer, n, inner]. Value v's a-th block of `inner` elements lands in
// block a·n + v. Its rank is already rank + 1, so the axis resolves exactly as in inferStack.
void runStack(OpContext& ctx) {
    Tensor& out = ctx.output();
    const std::size_t n = ctx.bindings(0);
    const int axis = ctx.axis(ctx.intScalar(1, 0), out.shape.rank, 1);
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= out.shape.dims[i];
    for (int i = axis + 1; i < out.shape.rank; ++i) inner *= out.shape.dims[i];
    const std::size_t row = static_cast<std::size_t>(inner) * elementSize(out);
    auto* dst = static_cast<unsigned char*>(out.data);
    for (std::size_t v = 0; v < n; ++v) {
        const auto* src = static_cast<const unsigned char*>(ctx.input(0, v).data);
        // For example, with output [2, 4, 3] and axis 1: outer = 2 and inner = 3. Value 1's block
        // a = 1 goes to block 1·4 + 1 = 5, which is element offset 15.
        for (std::int64_t a = 0; a < outer; ++a)
            std::memcpy(dst + (static_cast<std::size_t>(a) * n + v) * row, src + static_cast<std::size_t>(a) * row,
                        row);
    }
}

// ---- tile(x, reps)
void inferTile(OpContext& ctx) {
    // There is one repetition count per axis. A zero count empties that axis.
    const Tensor& x = ctx.input(0);
    const auto reps = ctx.ints(1);
    if (static_cast<int>(reps.size()) != x.shape.rank)
        ctx.fail("reps has " + std::to_string(reps.size()) + " entries for rank " + std::to_string(x.shape.rank));
    Shape out = x.shape;
    for (int i = 0; i < out.rank; ++i) {
        if (reps[static_cast<std::size_t>(i)] < 0) ctx.fail("negative repetition count");
        // The overflow test runs before the multiply and only for non-empty dims, since a zero dim
        // stays zero for any count.
        if (out.dims[i] > 0 && reps[static_cast<std::size_t>(i)] > kMaxElements / out.dims[i])
            ctx.fail("the result is too large");
        out.dims[i] *= reps[static_cast<std::size_t>(i)];
    }
    checkSize(ctx, out);
    ctx.setOutput(0, x.dataType, out);
}

// Each input axis becomes a (repetition, position) pair of view axes, so the view has twice the
// input rank. Walking it in row-major order gives exactly the tiled layout.
void runTile(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const auto reps = ctx.ints(1);
    // The output as (repetition, position) pairs per axis; the repetition index does not move the source.
    std::int64_t xStrides[kMaxRank];
    contiguousStrides(x.shape, xStrides);
    std::vector<std::int64_t> dims, strides;
    for (int i = 0; i < x.shape.rank; ++i) {
        dims.push_back(reps[static_cast<std::size_t>(i)]);
        strides.push_back(0);
        dims.push_back(x.shape.dims[i]);
        // For example, x of shape [2] with reps [3] gives dims {3, 2} and strides {0, 1}, which
        // reads x0 x1 x0 x1 x0 x1.
        strides.push_back(xStrides[i]);
    }
    // A rank-0 input has no view axes, so its single element is copied directly.
    if (x.shape.rank == 0) {
        std::memcpy(out.data, x.data, elementSize(x));
        return;
    }
    gatherView(x, 0, dims, strides, out);
}

// ---- pad(x, pad, mode = "constant", constant_val = 0)
enum { kPadX, kPadAmounts, kPadMode, kPadValue };
// How padded cells are filled: with constant_val, with a mirror image that excludes the edge
// element, or with copies of the edge element.
enum class PadMode { constant, reflect, replicate };

// The mode comes from a constant and defaults to "constant". Any other string fails.
PadMode padMode(const OpContext& ctx) {
    const std::string mode = ctx.string(kPadMode, "constant");
    if (mode == "constant") return PadMode::constant;
    if (mode == "reflect") return PadMode::reflect;
    if (mode == "replicate") return PadMode::replicate;
    ctx.fail("unknown pad mode '" + mode + "'");
}

// Before/after amounts for every axis.
void padAmounts(const OpContext& ctx, const Shape& x, std::int64_t* before, std::int64_t* after) {
    // `pad` holds (before, after) pairs for the trailing axes only. Leading axes that are not
    // covered get no padding.
    const auto pad = ctx.ints(kPadAmounts);
    if (pad.size() % 2 != 0 || static_cast<int>(pad.size() / 2) > x.rank)
        ctx.fail("pad has " + std::to_string(pad.size()) + " entries, an even number up to " +
                 std::to_string(2 * x.rank) + " is needed");
    const int padded = static_cast<int>(pad.size() / 2);
    const PadMode mode = padMode(ctx);
    for (int i = 0; i < x.rank; ++i) {
        // `k` indexes the pair for axis i counted from the first padded axis. For example, with
        // rank 4 and pad {1, 2, 3, 4}, padded is 2. Axis 2 (k = 0) gets before 1 and after 2, and
        // axis 3 gets 3 and 4.
        const int k = i - (x.rank - padded);
        before[i] = k >= 0 ? pad[static_cast<std::size_t>(2 * k)] : 0;
        after[i] = k >= 0 ? pad[static_cast<std::size_t>(2 * k + 1)] : 0;
        if (before[i] < 0 || after[i] < 0) ctx.fail("negative padding on axis " + std::to_string(i));
        // Reflection skips the edge element, so each side can take at most dims - 1 cells. An axis
        // of 3 allows up to 2 on each side.
        if (mode == PadMode::reflect && (before[i] > 0 || after[i] > 0) &&
            (before[i] > x.dims[i] - 1 || after[i] > x.dims[i] - 1))
            ctx.fail("reflect padding of " + std::to_string(std::max(before[i], after[i])) +
                     " needs an axis longer than " + std::to_string(x.dims[i]));
        // Replication copies the edge element, so an empty axis that receives padding has nothing
        // to copy from.
        if (mode == PadMode::replicate && (before[i] > 0 || after[i] > 0) && x.dims[i] == 0)
            ctx.fail("cannot replicate the edge of an empty axis");
    }
}

void inferPad(OpContext& ctx) {
    const Tensor& x = ctx.input(kPadX);
    std::int64_t before[kMaxRank], after[kMaxRank];
    padAmounts(ctx, x.shape, before, after);
    Shape out = x.shape;
    for (int i = 0; i < out.rank; ++i) {
        // Capping each amount at kMaxElements keeps the sum from overflowing int64 before
        // checkSize bounds the whole result.
        if (before[i] > kMaxElements || after[i] > kMaxElements) ctx.fail("the padding is too large");
        out.dims[i] += before[i] + after[i];
    }
    checkSize(ctx, out);
    ctx.setOutput(0, x.dataType, out);
}

// Constant padding row by row (rows along the last axis), rows spread over the cores: an interior
// row is the value, the input's row and the value again; any other row is the value throughout. Each
// output byte is written once (attention's relative-position shift pads large score tensors).
void padConstantRows(const Tensor& x, Tensor& out, const std::int64_t* before, double value) {
    const int rank = x.shape.rank;
    const std::size_t element = elementSize(out);
    unsigned char one[16];
    runtime::convertElements(DataType::fp64, &value, out.dataType, one, 1);
    const std::int64_t width = out.shape.dims[rank - 1], length = x.shape.dims[rank - 1];
    // A zero-width last axis means no rows at all, which also avoids a division by zero.
    const std::int64_t rows = width == 0 ? 0 : out.count() / width;
    if (rows == 0) return;
    // One row of the value to copy from.
    std::vector<unsigned char> fill(static_cast<std::size_t>(width) * element);
    for (std::int64_t i = 0; i < width; ++i)
        std::memcpy(fill.data() + static_cast<std::size_t>(i) * element, one, element);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * element;
    const std::size_t headBytes = static_cast<std::size_t>(before[rank - 1]) * element;
    const std::size_t bodyBytes = static_cast<std::size_t>(length) * element;
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    // Rows are split into ranges for the lambda. Each row writes only its own rowBytes, so ranges
    // never overlap, and the input and `fill` are only read.
    compute::parallelFor(rows, 64, rows * width, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            unsigned char* to = dst + static_cast<std::size_t>(r) * rowBytes;
            // The input row this output row holds, if any: its index along each outer axis less the
            // padding before it.
            std::int64_t rest = r, source = 0, scale = 1;
            // An input with an empty last axis has no body to copy, so every row is filled with
            // the value. For rank 1, the loop is skipped and the single row is interior.
            bool interior = length > 0;
            // Decoding stops at the first out-of-range digit. For example, with x [2, 3], out [4,
            // 5] and before {1, 1}, row 2 gives index 1 and source row 1. Row 0 gives index -1,
            // which is padding.
            for (int a = rank - 2; a >= 0 && interior; --a) {
                const std::int64_t index = rest % out.shape.dims[a] - before[a];
                rest /= out.shape.dims[a];
                interior = index >= 0 && index < x.shape.dims[a];
                source += index * scale;
                scale *= x.shape.dims[a];
            }
            if (!interior) {
                std::memcpy(to, fill.data(), rowBytes);
                continue;
            }
            // An interior row is written as before[last] cells of the value, the input row, and
            // then after[last] cells of the value.
            std::memcpy(to, fill.data(), headBytes);
            std::memcpy(to + headBytes, src + static_cast<std::size_t>(source) * bodyBytes, bodyBytes);
            std::memcpy(to + headBytes + bodyBytes, fill.data(), rowBytes - headBytes - bodyBytes);
        }
    });
}

void runPad(OpContext& ctx) {
    const Tensor& x = ctx.input(kPadX);
    Tensor& out = ctx.output();
    const int rank = x.shape.rank;
    std::int64_t before[kMaxRank], after[kMaxRank];
    padAmounts(ctx, x.shape, before, after);
    const PadMode mode = padMode(ctx);
    const std::size_t element = elementSize(out);
    auto* dst = static_cast<unsigned char*>(out.data);
    // The row-wise path needs a non-scalar input, matching element types on both sides, and an
    // element that fits its 16-byte buffer. Any other case takes the general path below.
    if (mode == PadMode::constant && rank > 0 && x.dataType == out.dataType && element > 0 && element <= 16) {
        padConstantRows(x, out, before, ctx.floatScalar(kPadValue, 0.0));
        return;
    }
    // The general constant path fills the whole output first. The input is then copied over the
    // interior.
    if (mode == PadMode::constant) {
        const double value = ctx.floatScalar(kPadValue, 0.0);
        unsigned char one[16];
        runtime::convertElements(DataType::fp64, &value, out.dataType, one, 1);
        for (std::int64_t i = 0; i < out.count(); ++i)
            std::memcpy(dst + static_cast<std::size_t>(i) * element, one, element);
    }
    // The input goes into the interior.
    std::int64_t outStrides[kMaxRank], xStrides[kMaxRank];
    contiguousStrides(out.shape, outStrides);
    contiguousStrides(x.shape, xStrides);
    std::int64_t offset = 0;
    // The interior starts at the sum of before[i] times the output stride on each axis. The input
    // is written with output strides, so each input row lands inside its padded row.
    for (int i = 0; i < rank; ++i) offset += before[i] * outStrides[i];
    if (x.count() > 0)
        runtime::copyStrided(x.dataType, x.data, xStrides, out.dataType,
                             dst + static_cast<std::size_t>(offset) * element, outStrides, x.shape.dims,
                             static_cast<std::size_t>(rank));
    if (mode == PadMode::constant) return;
    // Edges, innermost axis first: each padded slice copies a slice already complete on the inner axes.
    for (int a = rank - 1; a >= 0; --a) {
        if (before[a] == 0 && after[a] == 0) continue;
        const std::int64_t length = x.shape.dims[a], full = out.shape.dims[a];
        std::int64_t outer = 1;
        for (int i = 0; i < a; ++i) outer *= out.shape.dims[i];
        // One slice is one index along axis `a` across all inner axes. The slice at outer index o
        // and position p sits at slice number o·full + p.
        const std::size_t slice = static_cast<std::size_t>(outStrides[a]) * element;
        auto copySlice = [&](std::int64_t to, std::int64_t from) {
            for (std::int64_t o = 0; o < outer; ++o)
                std::memcpy(dst + static_cast<std::size_t>(o * full + to) * slice,
                            dst + static_cast<std::size_t>(o * full + from) * slice, slice);
        };
        // Reflect reads from before + (before - k), and replicate always reads the first input
        // slice. For example, with before 2, length 4 and reflect, slots 0 and 1 take x2 and x1,
        // giving x2 x1 x0 x1 x2 x3.
        for (std::int64_t k = 0; k < before[a]; ++k)
            copySlice(k, before[a] + (mode == PadMode::reflect ? before[a] - k : 0));
        // Reflect reads x[length-2-j], and replicate reads x[length-1]. padAmounts guarantees both
        // sources lie inside the input. With length 4 and after 2, reflect appends x2 and x1.
        for (std::int64_t j = 0; j < after[a]; ++j)
            copySlice(before[a] + length + j, before[a] + (mode == PadMode::reflect ? length - 2 - j : length - 1));
    }
}

// ---- reverse(x, axes = all)
void inferSame(OpContext& ctx) {
    // The output takes input 0's element type and shape unchanged. It serves reverse and
    // reverse_sequence.
    ctx.setOutput(0, ctx.input(0).dataType, ctx.input(0).shape);
}

// Listed axes are flipped, and a repeated axis simply sets the flag again. Without `axes`, every
// axis is flipped.
void runReverse(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    bool flip[kMaxRank] = {};
    if (ctx.has(1)) {
        for (auto a : ctx.ints(1)) flip[ctx.axis(a, x.shape.rank, 1)] = true;
    } else {
        for (int i = 0; i < x.shape.rank; ++i) flip[i] = true;
    }
    std::int64_t strides[kMaxRank];
    contiguousStrides(x.shape, strides);
    std::vector<std::int64_t> dims, source;
    std::int64_t offset = 0;
    for (int i = 0; i < x.shape.rank; ++i) {
        dims.push_back(x.shape.dims[i]);
        // A flipped axis starts at its last element and steps backward. Empty axes are left
        // unflipped so the offset stays at zero. For example, [2, 3] flipped on axis 1 gives
        // offset 2 and strides {3, -1}, so row 0 reads 2, 1, 0.
        if (flip[i] && x.shape.dims[i] > 0) {
            offset += (x.shape.dims[i] - 1) * strides[i];
            source.push_back(-strides[i]);
        } else {
            source.push_back(strides[i]);
        }
    }
    // A scalar has nothing to flip and is copied as is.
    if (x.shape.rank == 0) {
        std::memcpy(ctx.output().data, x.data, elementSize(x));
        return;
    }
    gatherView(x, offset, dims, source, ctx.output());
}

void inferReverse(OpContext& ctx) {
    // Each axis is resolved only so that a bad axis fails at inference. The resolved values are
    // discarded.
    if (ctx.has(1))
        for (auto a : ctx.ints(1)) ctx.axis(a, ctx.input(0).shape.rank, 1);
    inferSame(ctx);
}

// ---- reverse_sequence(x, lengths, seq_axis = 0, batch_axis = 0)
enum { kRsX, kRsLengths, kRsSeqAxis, kRsBatchAxis };

void inferReverseSequence(OpContext& ctx) {
    const Tensor& x = ctx.input(kRsX);
    requireTypes(ctx, kRsLengths,
                 {DataType::int32, DataType::int16, DataType::int8, DataType::uint8, DataType::uint16});
    if (x.shape.rank < 2) ctx.fail("x must have at least two dimensions");
    const int seq = ctx.axis(ctx.intScalar(kRsSeqAxis, 0), x.shape.rank, kRsSeqAxis);
    const int batch = ctx.axis(ctx.intScalar(kRsBatchAxis, 0), x.shape.rank, kRsBatchAxis);
    if (seq == batch) ctx.fail("seq_axis and batch_axis must differ");
    // There must be one length per batch entry. Their values are checked at run time, since
    // `lengths` need not be a constant.
    if (ctx.input(kRsLengths).count() != x.shape.dims[batch])
        ctx.fail("lengths has " + std::to_string(ctx.input(kRsLengths).count()) + " entries for a batch of " +
                 std::to_string(x.shape.dims[batch]));
    inferSame(ctx);
}

void runReverseSequence(OpContext& ctx) {
    const Tensor& x = ctx.input(kRsX);
    Tensor& out = ctx.output();
    const int seq = ctx.axis(ctx.intScalar(kRsSeqAxis, 0), x.shape.rank, kRsSeqAxis);
    const int batch = ctx.axis(ctx.intScalar(kRsBatchAxis, 0), x.shape.rank, kRsBatchAxis);
    // The lengths are read as int64 whatever integer type they were given in. Every length must
    // lie in [0, seqLength].
    const auto* lengths = static_cast<const std::int64_t*>(dataAs(ctx, kRsLengths, DataType::int64));
    const std::int64_t seqLength = x.shape.dims[seq];
    for (std::int64_t b = 0; b < x.shape.dims[batch]; ++b)
        if (lengths[b] < 0 || lengths[b] > seqLength)
            ctx.fail("length " + std::to_string(lengths[b]) + " is out of range for a sequence of " +
                     std::to_string(seqLength));
    std::int64_t strides[kMaxRank];
    contiguousStrides(x.shape, strides);
    const std::size_t element = elementSize(x);
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    // The sequence and batch positions come from the flat index and the contiguous strides.
    // Positions below lengths[b] read the mirrored position lengths[b]-1-s, and all others copy
    // straight through. For example, with length 3, s = 0 reads s = 2 and s = 3 reads itself.
    for (std::int64_t i = 0; i < x.count(); ++i) {
        const std::int64_t s = i / strides[seq] % seqLength;
        const std::int64_t b = i / strides[batch] % x.shape.dims[batch];
        const std::int64_t from = s < lengths[b] ? i + (lengths[b] - 1 - 2 * s) * strides[seq] : i;
        std::memcpy(dst + static_cast<std::size_t>(i) * element, src + static_cast<std::size_t>(from) * element,
                    element);
    }
}

// ---- sliding_windows(x, axis, size, stride = 1)
enum { kSwX, kSwAxis, kSwSize, kSwStride };

void inferSlidingWindows(OpContext& ctx) {
    const Tensor& x = ctx.input(kSwX);
    // The output adds one axis, so the input rank must leave room for it under kMaxRank.
    if (x.shape.rank == 0 || x.shape.rank + 1 > kMaxRank) ctx.fail("x must have 1 to 7 dimensions");
    const int axis = ctx.axis(ctx.intScalar(kSwAxis, 0), x.shape.rank, kSwAxis);
    const std::int64_t size = ctx.intScalar(kSwSize, 1), stride = ctx.intScalar(kSwStride, 1);
    if (size <= 0 || stride <= 0) ctx.fail("size and stride must be positive");
    if (size > x.shape.dims[axis])
        ctx.fail("windows of " + std::to_string(size) + " do not fit an axis of " + std::to_string(x.shape.dims[axis]));
    Shape out;
    for (int i = 0; i < x.shape.rank; ++i) {
        if (i == axis) {
            // Only whole windows are counted. For example, an axis of 10 with size 4 and stride 3
            // gives 3 windows, starting at 0, 3 and 6. The axis is replaced by [count, size].
            out.push((x.shape.dims[i] - size) / stride + 1);
            out.push(size);
        } else {
            out.push(x.shape.dims[i]);
        }
    }
    ctx.setOutput(0, x.dataType, out);
}

void runSlidingWindows(OpContext& ctx) {
    const Tensor& x = ctx.input(kSwX);
    const int axis = ctx.axis(ctx.intScalar(kSwAxis, 0), x.shape.rank, kSwAxis);
    const std::int64_t size = ctx.intScalar(kSwSize, 1), stride = ctx.intScalar(kSwStride, 1);
    std::int64_t strides[kMaxRank];
    contiguousStrides(x.shape, strides);
    std::vector<std::int64_t> dims, source;
    for (int i = 0; i < x.shape.rank; ++i) {
        if (i == axis) {
            dims.push_back((x.shape.dims[i] - size) / stride + 1);
            // The window axis steps `stride` input positions, and the axis inside a window steps
            // one. Overlapping windows read the same input elements.
            source.push_back(strides[i] * stride);
            dims.push_back(size);
            source.push_back(strides[i]);
        } else {
            dims.push_back(x.shape.dims[i]);
            source.push_back(strides[i]);
        }
    }
    gatherView(x, 0, dims, source, ctx.output());
}

// ---- crop(x, crop_height, crop_width): trims the last two axes
enum { kCropX, kCropHeight, kCropWidth };

// crop_height and crop_width are (before, after) pairs for axes rank-2 and rank-1. Each defaults
// to {0, 0}, and together they may remove at most the whole axis.
void cropAmounts(const OpContext& ctx, const Shape& x, std::int64_t* amounts) {
    if (x.rank < 3) ctx.fail("x must have at least three dimensions");
    const auto height = ctx.has(kCropHeight) ? ctx.ints(kCropHeight) : std::vector<std::int64_t>{0, 0};
    const auto width = ctx.has(kCropWidth) ? ctx.ints(kCropWidth) : std::vector<std::int64_t>{0, 0};
    if (height.size() != 2 || width.size() != 2) ctx.fail("crop_height and crop_width need two entries each");
    amounts[0] = height[0];
    amounts[1] = height[1];
    amounts[2] = width[0];
    amounts[3] = width[1];
    for (int i = 0; i < 4; ++i)
        if (amounts[i] < 0) ctx.fail("negative crop");
    if (amounts[0] + amounts[1] > x.dims[x.rank - 2] || amounts[2] + amounts[3] > x.dims[x.rank - 1])
        ctx.fail("the crop is larger than " + x.text());
}

void inferCrop(OpContext& ctx) {
    const Tensor& x = ctx.input(kCropX);
    std::int64_t a[4];
    cropAmounts(ctx, x.shape, a);
    Shape out = x.shape;
    out.dims[out.rank - 2] -= a[0] + a[1];
    out.dims[out.rank - 1] -= a[2] + a[3];
    ctx.setOutput(0, x.dataType, out);
}

void runCrop(OpContext& ctx) {
    const Tensor& x = ctx.input(kCropX);
    Tensor& out = ctx.output();
    std::int64_t a[4];
    cropAmounts(ctx, x.shape, a);
    std::int64_t strides[kMaxRank];
    contiguousStrides(x.shape, strides);
    const int r = x.shape.rank;
    // The view starts a[0] rows and a[2] columns in. The last axis has stride 1, so a[2] is added
    // directly. It then walks the output's dims with the input's strides.
    gatherView(x, a[0] * strides[r - 2] + a[2], out.shape.vector(), {strides, strides + r}, out);
}

// ---- pixel_shuffle, pixel_unshuffle, depth_to_space, space_to_depth (x: [N, C, H, W])
enum class Shuffle { pixelShuffle, pixelUnshuffle, depthToSpace, spaceToDepth };

template <Shuffle K>
std::int64_t shuffleFactor(const OpContext& ctx) {
    // The factor is parameter 1 and must be positive. K does not change how it is read.
    const std::int64_t f = ctx.intScalar(1, 0);
    if (f <= 0) ctx.fail("the factor must be positive");
    return f;
}

template <Shuffle K>
void inferShuffle(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    if (x.shape.rank != 4) ctx.fail("x must be [N, C, H, W], got " + x.shape.text());
    const std::int64_t f = shuffleFactor<K>(ctx);
    Shape out = x.shape;
    if constexpr (K == Shuffle::pixelShuffle || K == Shuffle::depthToSpace) {
        if (x.shape.dims[1] % (f * f) != 0)
            ctx.fail(std::to_string(x.shape.dims[1]) + " channels do not divide by " + std::to_string(f * f));
        out.dims[1] /= f * f;
        out.dims[2] *= f;
        out.dims[3] *= f;
    } else {
        if (x.shape.dims[2] % f != 0 || x.shape.dims[3] % f != 0)
            ctx.fail("the spatial size " + x.shape.text() + " does not divide by " + std::to_string(f));
        out.dims[1] *= f * f;
        out.dims[2] /= f;
        out.dims[3] /= f;
    }
    ctx.setOutput(0, x.dataType, out);
}

template <Shuffle K>
void runShuffle(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const std::int64_t f = shuffleFactor<K>(ctx);
    const std::int64_t N = x.shape.dims[0], C = x.shape.dims[1], H = x.shape.dims[2], W = x.shape.dims[3];
    const std::int64_t sN = C * H * W;
    std::vector<std::int64_t> dims, source;
    // Each kind is a six-axis view of x whose order matches the output's row-major layout. The
    // strides are in x elements, and H and W are always the input's height and width.
    if constexpr (K == Shuffle::pixelShuffle) {
        // out[n, c, h f + i, w f + j] = x[n, c f² + i f + j, h, w]; output order (n, c, h, i, w, j).
        const std::int64_t c = C / (f * f);
        dims = {N, c, H, f, W, f};
        // The source channel c·f² + i·f + j gives stride f²·H·W for c, f·H·W for i, and H·W for j.
        // The height and width steps are W and 1.
        source = {sN, f * f * H * W, W, f * H * W, 1, H * W};
    } else if constexpr (K == Shuffle::depthToSpace) {
        // out[n, c, h b + i, w b + j] = x[n, (i b + j) C' + c, h, w].
        const std::int64_t c = C / (f * f);
        dims = {N, c, H, f, W, f};
        // Here the channel is (i·f + j)·c' + c. That gives c the stride H·W, i the stride
        // f·c'·H·W, and j the stride c'·H·W.
        source = {sN, H * W, W, f * c * H * W, 1, c * H * W};
    } else if constexpr (K == Shuffle::pixelUnshuffle) {
        // out[n, c f² + i f + j, h, w] = x[n, c, h f + i, w f + j]; output order (n, c, i, j, h, w).
        dims = {N, C, f, f, H / f, W / f};
        // Rows h·f + i and columns w·f + j give i the stride W and j the stride 1. The output's h
        // and w step f·W and f.
        source = {sN, H * W, W, 1, f * W, f};
    } else {
        // out[n, (i b + j) C + c, h, w] = x[n, c, h b + i, w b + j]; output order (n, i, j, c, h, w).
        dims = {N, f, f, C, H / f, W / f};
        // This uses the same spatial strides as pixel_unshuffle. The channel axis moves after i
        // and j, so it takes stride H·W.
        source = {sN, W, 1, H * W, f * W, f};
    }
    gatherView(x, 0, dims, source, out);
}

// ---- flatten2d(x, axis = 1): a view of shape [prod(shape[:axis]), prod(shape[axis:])]
void inferFlatten2d(OpContext& ctx) {
    // The axis may be anywhere from -rank to rank. Axis 0 gives [1, count] and axis rank gives
    // [count, 1]. For example, [2, 3, 4] with axis 1 gives [2, 12]. Its registration has no run
    // function.
    const Tensor& x = ctx.input(0);
    std::int64_t axis = ctx.intScalar(1, 1);
    if (axis < 0) axis += x.shape.rank;
    if (axis < 0 || axis > x.shape.rank) ctx.fail("axis " + std::to_string(ctx.intScalar(1, 1)) + " is out of range");
    Shape out;
    std::int64_t first = 1, second = 1;
    for (int i = 0; i < x.shape.rank; ++i) (i < axis ? first : second) *= x.shape.dims[i];
    out.push(first);
    out.push(second);
    ctx.setOutput(0, x.dataType, out);
}

// ---- reshape_like(x, ref_tensors, begins, ends, end_masks): a view
enum { kRlX, kRlRefs, kRlBegins, kRlEnds, kRlEndMasks };

// Concatenates the integer lists of every binding of a tuple parameter, in binding order, so each
// reference tensor gets one begin, end and mask.
std::vector<std::int64_t> tupleInts(const OpContext& ctx, int param) {
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < ctx.bindings(param); ++i) {
        const auto v = ctx.ints(param, i);
        values.insert(values.end(), v.begin(), v.end());
    }
    return values;
}

void inferReshapeLike(OpContext& ctx) {
    const Tensor& x = ctx.input(kRlX);
    const std::size_t n = ctx.bindings(kRlRefs);
    const auto begins = tupleInts(ctx, kRlBegins), ends = tupleInts(ctx, kRlEnds), masks = tupleInts(ctx, kRlEndMasks);
    if (begins.size() != n || ends.size() != n || masks.size() != n)
        ctx.fail("begins, ends and end_masks need one entry per reference tensor");
    Shape out;
    for (std::size_t i = 0; i < n; ++i) {
        const Shape& ref = ctx.input(kRlRefs, i).shape;
        // A nonzero end mask makes the range run to the reference's rank. Negative indices wrap
        // once, and an empty range adds no dims. For example, ref [2, 3, 4] with begin 1 and a
        // masked end contributes [3, 4].
        std::int64_t b = begins[i], e = masks[i] ? ref.rank : ends[i];
        if (b < 0) b += ref.rank;
        if (e < 0) e += ref.rank;
        if (b < 0 || e > ref.rank || b > e)
            ctx.fail("the range of reference tensor " + std::to_string(i) + " is invalid");
        for (std::int64_t d = b; d < e; ++d) {
            if (out.rank >= kMaxRank) ctx.fail("the result has too many dimensions");
            out.push(ref.dims[d]);
        }
    }
    // The concatenated dims must hold exactly as many elements as x.
    if (out.count() != x.count()) ctx.fail("cannot reshape " + x.shape.text() + " into " + out.text());
    ctx.setOutput(0, x.dataType, out);
}

}  // namespace

void registerLayoutOps(OpRegistry& r) {
    // Each entry gives the op name, its parameters, a null slot, the infer function and the run
    // function, plus an optional flag. tile and pad carry kShapeFromValues because their shapes
    // come from the values of reps and pad. flatten2d and reshape_like register no run function
    // and carry kAliasesInput0.
    r.add({"stack", {requiredTuple("values"), requiredConstant("axis")}, nullptr, inferStack, runStack});
    r.add({"tile", {required("x"), required("reps")}, nullptr, inferTile, runTile, kShapeFromValues});
    r.add({"pad",
           {required("x"), required("pad"), constant("mode"), constant("constant_val")},
           nullptr,
           inferPad,
           runPad,
           kShapeFromValues});
    r.add({"reverse", {required("x"), constant("axes")}, nullptr, inferReverse, runReverse});
    r.add({"reverse_sequence",
           {required("x"), required("lengths"), constant("seq_axis"), constant("batch_axis")},
           nullptr,
           inferReverseSequence,
           runReverseSequence});
    r.add({"sliding_windows",
           {required("x"), requiredConstant("axis"), requiredConstant("size"), constant("stride")},
           nullptr,
           inferSlidingWindows,
           runSlidingWindows});
    r.add({"crop", {required("x"), constant("crop_height"), constant("crop_width")}, nullptr, inferCrop, runCrop});
    r.add({"pixel_shuffle",
           {required("x"), requiredConstant("upscale_factor")},
           nullptr,
           inferShuffle<Shuffle::pixelShuffle>,
           runShuffle<Shuffle::pixelShuffle>});
    r.add({"pixel_unshuffle",
           {required("x"), requiredConstant("downscale_factor")},
           nullptr,
           inferShuffle<Shuffle::pixelUnshuffle>,
           runShuffle<Shuffle::pixelUnshuffle>});
    r.add({"depth_to_space",
           {required("x"), requiredConstant("block_size")},
           nullptr,
           inferShuffle<Shuffle::depthToSpace>,
           runShuffle<Shuffle::depthToSpace>});
    r.add({"space_to_depth",
           {required("x"), requiredConstant("block_size")},
           nullptr,
           inferShuffle<Shuffle::spaceToDepth>,
           runShuffle<Shuffle::spaceToDepth>});
    r.add({"flatten2d", {required("x"), constant("axis")}, nullptr, inferFlatten2d, nullptr, kAliasesInput0});
    r.add({"reshape_like",
           {required("x"), requiredTuple("ref_tensors"), requiredConstantTuple("begins"), requiredConstantTuple("ends"),
            requiredConstantTuple("end_masks")},
           nullptr,
           inferReshapeLike,
           nullptr,
           kAliasesInput0});
}

}  // namespace coreml::exec::ops

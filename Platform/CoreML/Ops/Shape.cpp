// Shape and layout operations: reshape, expand_dims, squeeze (views of their input), transpose,
// concat, split and shape.

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// ---- reshape(x, shape)
void inferReshape(OpContext& ctx) {
    // Has no kernel. The result is the input reinterpreted in a new shape, so inference alone
    // decides the shape.
    const Tensor& x = ctx.input(0);
    const std::vector<std::int64_t> requested = ctx.ints(1);
    if (requested.size() > static_cast<std::size_t>(kMaxRank)) ctx.fail("the target shape has too many dimensions");
    const int k = static_cast<int>(requested.size());
    Shape out;
    out.rank = k;
    int inferred = -1;
    for (int i = 0; i < k; ++i) {
        std::int64_t d = requested[static_cast<std::size_t>(i)];
        // A 0 in the target shape has two rules depending on the opset.
        if (d == 0) {
            // From opset 17 the target is aligned to x from the right: x [2,3,4] with [6,0] copies
            // x's last dimension, giving [6,4].
            if (ctx.opset() >= 17) {
                // Zeros copy the input dimension at the same position from the right; without one, 1.
                const int j = x.shape.rank - (k - i);
                d = j >= 0 ? x.shape.dims[j] : 1;
            } else {
                // Before opset 17 the ranks must match and the 0 copies the same position: x
                // [2,3,4] with [0,4,3] gives [2,4,3].
                if (k != x.shape.rank) ctx.fail("a 0 in the target shape needs as many dimensions as x has");
                d = x.shape.dims[i];
            }
        } else if (d == -1) {
            if (inferred >= 0) ctx.fail("the target shape has more than one -1");
            inferred = i;
            // The placeholder 1 makes out.count() below the product of the known dimensions only.
            d = 1;
        } else if (d < 0) {
            ctx.fail("invalid target dimension " + std::to_string(d));
        }
        out.dims[i] = d;
    }
    const std::int64_t total = x.count();
    if (inferred >= 0) {
        const std::int64_t known = out.count();
        // x [2,3,4] with [-1,4] has 4 known elements, so the -1 becomes 6. A known dimension of 0
        // fails, because any size would fit the -1.
        if (known == 0 || total % known != 0)
            ctx.fail("cannot reshape " + x.shape.text() + " into a shape with -1 and " + std::to_string(known) +
                     " known elements");
        out.dims[inferred] = total / known;
    }
    // This final check covers targets without a -1, including those whose 0s were copied from x.
    if (out.count() != total)
        ctx.fail("cannot reshape " + x.shape.text() + " (" + std::to_string(total) + " elements) into " + out.text());
    ctx.setOutput(0, x.dataType, out);
}

// ---- expand_dims(x, axes)
void inferExpandDims(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    std::vector<std::int64_t> axes = ctx.ints(1);
    // Axes are positions in the result, so they are normalised against the result's rank rather
    // than x's.
    const int rank = x.shape.rank + static_cast<int>(axes.size());
    if (rank > kMaxRank) ctx.fail("the result has too many dimensions");
    std::vector<int> normalised;
    for (auto a : axes) normalised.push_back(ctx.axis(a, rank, 1));
    // Sorting lets adjacent_find catch repeats that only show after normalisation, such as 0 and
    // -4 at rank 4.
    std::sort(normalised.begin(), normalised.end());
    if (std::adjacent_find(normalised.begin(), normalised.end()) != normalised.end()) ctx.fail("axes repeat");
    Shape out;
    out.rank = rank;
    int source = 0;
    std::size_t next = 0;
    // Each listed position gets a 1, and the other positions take x's dimensions in order. x [3,4]
    // with axes [0,-1] gives [1,3,4,1].
    for (int i = 0; i < rank; ++i) {
        if (next < normalised.size() && normalised[next] == i) {
            out.dims[i] = 1;
            ++next;
        } else {
            out.dims[i] = x.shape.dims[source++];
        }
    }
    ctx.setOutput(0, x.dataType, out);
}

// ---- squeeze(x, axes?)
void inferSqueeze(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    bool drop[kMaxRank] = {};
    if (ctx.has(1)) {
        for (auto a : ctx.ints(1)) {
            const int axis = ctx.axis(a, x.shape.rank, 1);
            // Listed axes whose size is not 1 stay, as the framework this mirrors does.
            drop[axis] = x.shape.dims[axis] == 1;
        }
    } else {
        // Without axes every size-1 dimension goes, so [1,3,1] becomes [3], and an all-ones shape
        // becomes a scalar.
        for (int i = 0; i < x.shape.rank; ++i) drop[i] = x.shape.dims[i] == 1;
    }
    Shape out;
    for (int i = 0; i < x.shape.rank; ++i)
        if (!drop[i]) out.push(x.shape.dims[i]);
    ctx.setOutput(0, x.dataType, out);
}

// ---- transpose(x, perm)
void inferTranspose(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const std::vector<std::int64_t> perm = ctx.ints(1);
    // Together with the repeat check below, this makes perm a permutation of x's axes. Negative
    // entries are allowed and normalised.
    if (static_cast<int>(perm.size()) != x.shape.rank)
        ctx.fail("perm has " + std::to_string(perm.size()) + " entries for rank " + std::to_string(x.shape.rank));
    bool seen[kMaxRank] = {};
    Shape out;
    out.rank = x.shape.rank;
    for (int i = 0; i < out.rank; ++i) {
        const int p = ctx.axis(perm[static_cast<std::size_t>(i)], x.shape.rank, 1);
        if (seen[p]) ctx.fail("perm repeats axis " + std::to_string(p));
        seen[p] = true;
        out.dims[i] = x.shape.dims[p];
    }
    ctx.setOutput(0, x.dataType, out);
}

// The output is walked in its own contiguous order. A step along output axis i moves x by the
// stride of axis perm[i]. For x [2,3], with strides [3,1], and perm [1,0], the output [3,2] has
// strides [2,1] and the source strides are [1,3].
void runTranspose(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const std::vector<std::int64_t> perm = ctx.ints(1);
    std::int64_t xStrides[kMaxRank], source[kMaxRank], destination[kMaxRank];
    contiguousStrides(x.shape, xStrides);
    contiguousStrides(out.shape, destination);
    for (int i = 0; i < out.shape.rank; ++i)
        source[i] = xStrides[ctx.axis(perm[static_cast<std::size_t>(i)], x.shape.rank, 1)];
    runtime::copyStrided(x.dataType, x.data, source, out.dataType, out.data, destination, out.shape.dims,
                         static_cast<std::size_t>(out.shape.rank));
}

// ---- concat(values, axis, interleave)
void inferConcat(OpContext& ctx) {
    const std::size_t n = ctx.bindings(0);
    if (n == 0) ctx.fail("concat needs at least one value");
    const Tensor& first = ctx.input(0, 0);
    if (first.shape.rank == 0) ctx.fail("concat of scalars");
    // The axis is normalised against the first value's rank, and every other value must share that
    // rank.
    const int axis = ctx.axis(ctx.intScalar(1, 0), first.shape.rank, 1);
    const bool interleave = ctx.boolScalar(2, false);
    Shape out = first.shape;
    // The axis dimension restarts at 0 and becomes the sum of all the values' sizes on the axis.
    out.dims[axis] = 0;
    DataType type = first.dataType;
    for (std::size_t i = 0; i < n; ++i) {
        const Tensor& t = ctx.input(0, i);
        if (t.shape.rank != first.shape.rank) ctx.fail("values have different ranks");
        for (int d = 0; d < t.shape.rank; ++d)
            if (d != axis && t.shape.dims[d] != first.shape.dims[d])
                ctx.fail("value " + std::to_string(i) + " has shape " + t.shape.text() + ", not matching " +
                         first.shape.text());
        // Interleaving takes one slice from each value in turn, so all values need the same length
        // on the axis.
        if (interleave && !(t.shape == first.shape)) ctx.fail("interleaved values must have equal shapes");
        // When element types differ, the output type comes from declaredOr for output 0. The
        // kernel converts every value to that type through dataAs.
        if (t.dataType != type) type = declaredOr(ctx, 0, type);
        out.dims[axis] += t.shape.dims[axis];
    }
    ctx.setOutput(0, type, out);
}

// Works in bytes. Each value is outer rows of (axis length × inner × element size) bytes, and each
// output row is those rows placed side by side in value order.
void runConcat(OpContext& ctx) {
    Tensor& out = ctx.output();
    const std::size_t n = ctx.bindings(0);
    const int axis = ctx.axis(ctx.intScalar(1, 0), out.shape.rank, 1);
    const bool interleave = ctx.boolScalar(2, false);
    const std::size_t element = mil::byteSize(out.dataType);
    std::int64_t outer = 1, inner = 1;
    for (int d = 0; d < axis; ++d) outer *= out.shape.dims[d];
    for (int d = axis + 1; d < out.shape.rank; ++d) inner *= out.shape.dims[d];
    auto* o = static_cast<unsigned char*>(out.data);
    // outRow is the byte length of one output row, covering the whole concatenated axis.
    const std::int64_t outRow = out.shape.dims[axis] * inner * static_cast<std::int64_t>(element);
    // Slice j of value i goes to axis position j·n + i, so two values a and b of length 2 come out
    // as a0, b0, a1, b1.
    if (interleave) {
        const std::int64_t length = ctx.input(0, 0).shape.dims[axis];
        const std::int64_t slice = inner * static_cast<std::int64_t>(element);
        for (std::size_t i = 0; i < n; ++i) {
            const auto* src = static_cast<const unsigned char*>(dataAs(ctx, 0, out.dataType, i));
            for (std::int64_t a = 0; a < outer; ++a)
                for (std::int64_t j = 0; j < length; ++j)
                    std::memcpy(
                        o + a * outRow + (j * static_cast<std::int64_t>(n) + static_cast<std::int64_t>(i)) * slice,
                        src + (a * length + j) * slice, static_cast<std::size_t>(slice));
        }
        return;
    }
    // Every output row is assembled from its pieces in one pass, rows spread over the cores.
    std::vector<const unsigned char*> sources(n);
    std::vector<std::int64_t> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        sources[i] = static_cast<const unsigned char*>(dataAs(ctx, 0, out.dataType, i));
        rows[i] = ctx.input(0, i).shape.dims[axis] * inner * static_cast<std::int64_t>(element);
    }
    // With a single outer row, or an empty output, each value is copied as a block at its byte
    // position. This case also keeps the grain computation below from dividing by zero.
    if (outer == 1 || outRow == 0) {
        std::int64_t position = 0;
        for (std::size_t i = 0; i < n; ++i) {
            copyRows(o + position, outRow, sources[i], rows[i], outer, rows[i]);
            position += rows[i];
        }
        return;
    }
    // Aims for about 16384 bytes per task: 1000-byte rows give 16 rows, and rows over 16384 bytes
    // give 1.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / outRow);
    compute::parallelFor(outer, grain, outer * outRow / 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t a = begin; a < end; ++a) {
            unsigned char* to = o + a * outRow;
            for (std::size_t i = 0; i < n; ++i) {
                // Empty values have no bytes to copy, and the destination pointer advances by
                // their row length, which is 0.
                if (rows[i] > 0) std::memcpy(to, sources[i] + a * rows[i], static_cast<std::size_t>(rows[i]));
                to += rows[i];
            }
        }
    });
}

// ---- split(x, axis, num_splits?, split_sizes?)
std::vector<std::int64_t> splitSizes(OpContext& ctx, const Tensor& x, int axis) {
    // Explicit sizes (parameter 3) win over num_splits (parameter 2). Without either, the number
    // of declared outputs sets the count. Sizes may be 0 but must add up to the axis length.
    const std::int64_t length = x.shape.dims[axis];
    std::vector<std::int64_t> sizes;
    if (ctx.has(3)) {
        sizes = ctx.ints(3);
        std::int64_t sum = 0;
        for (auto s : sizes) {
            if (s < 0) ctx.fail("negative split size");
            sum += s;
        }
        if (sum != length)
            ctx.fail("split sizes add up to " + std::to_string(sum) + ", the axis has " + std::to_string(length));
    } else {
        const std::int64_t count = ctx.has(2) ? ctx.intScalar(2, 1) : static_cast<std::int64_t>(ctx.outputCount());
        // An axis of 10 with 5 parts gives [2,2,2,2,2]. 3 parts, or a count of 0, fails.
        if (count <= 0 || length % count != 0)
            ctx.fail("cannot split an axis of " + std::to_string(length) + " into " + std::to_string(count) +
                     " equal parts");
        sizes.assign(static_cast<std::size_t>(count), length / count);
    }
    // The number of pieces must equal the number of declared outputs, whichever way the sizes were
    // found.
    if (sizes.size() != ctx.outputCount())
        ctx.fail("splits into " + std::to_string(sizes.size()) + " parts but declares " +
                 std::to_string(ctx.outputCount()) + " outputs");
    return sizes;
}

void inferSplit(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    if (x.shape.rank == 0) ctx.fail("split of a scalar");
    const int axis = ctx.axis(ctx.intScalar(1, 0), x.shape.rank, 1);
    const auto sizes = splitSizes(ctx, x, axis);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Every output keeps x's shape except on the axis, where it takes its own size.
        Shape s = x.shape;
        s.dims[axis] = sizes[i];
        ctx.setOutput(i, x.dataType, s);
    }
}

// Output i takes the byte band of each input row that starts after the bands of outputs 0..i-1.
void runSplit(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const int axis = ctx.axis(ctx.intScalar(1, 0), x.shape.rank, 1);
    const std::size_t element = mil::byteSize(x.dataType);
    std::int64_t outer = 1, inner = 1;
    for (int d = 0; d < axis; ++d) outer *= x.shape.dims[d];
    for (int d = axis + 1; d < x.shape.rank; ++d) inner *= x.shape.dims[d];
    const auto* src = static_cast<const unsigned char*>(x.data);
    const std::int64_t inRow = x.shape.dims[axis] * inner * static_cast<std::int64_t>(element);
    if (outer == 1) {
        // Each output is one contiguous piece of the input: copy them all in one pass over the cores
        // (their bytes in order are the input's).
        const std::size_t outputs = ctx.outputCount();
        // The input bytes are split into ranges [begin, end), and each range is intersected with
        // each output's byte range. Outputs of 6 and 4 bytes with the range [4,8) copy bytes 4–5
        // to output 0 at offset 4, and bytes 6–7 to output 1 at offset 0.
        compute::parallelFor(inRow, 1 << 16, inRow / 4, [&](std::int64_t begin, std::int64_t end) {
            std::int64_t start = 0;
            // Stops once an output starts at or after the end of the range, because later outputs
            // cannot overlap it.
            for (std::size_t i = 0; i < outputs && start < end; ++i) {
                Tensor& t = ctx.output(i);
                const std::int64_t bytes = t.shape.dims[axis] * inner * static_cast<std::int64_t>(element);
                const std::int64_t from = std::max(begin, start), to = std::min(end, start + bytes);
                if (from < to)
                    std::memcpy(static_cast<unsigned char*>(t.data) + (from - start), src + from,
                                static_cast<std::size_t>(to - from));
                start += bytes;
            }
        });
        return;
    }
    // position is the byte offset of the current output's band within each input row.
    std::int64_t position = 0;
    for (std::size_t i = 0; i < ctx.outputCount(); ++i) {
        Tensor& t = ctx.output(i);
        const std::int64_t row = t.shape.dims[axis] * inner * static_cast<std::int64_t>(element);
        auto* o = static_cast<unsigned char*>(t.data);
        copyRows(o, row, src + position, inRow, outer, row);
        position += row;
    }
}

// ---- shape(x)
void inferShapeOp(OpContext& ctx) {
    Shape out;
    out.rank = 1;
    // The output is a vector with one entry for each dimension of x.
    out.dims[0] = ctx.input(0).shape.rank;
    ctx.setOutput(0, DataType::int32, out);
}

void runShapeOp(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    auto* o = ctx.output().as<std::int32_t>();
    for (int i = 0; i < x.shape.rank; ++i)
        o[i] = static_cast<std::int32_t>(std::min<std::int64_t>(x.shape.dims[i], INT32_MAX));
}

}  // namespace

void registerShapeOps(OpRegistry& r) {
    // reshape, expand_dims and squeeze register no kernel and carry kAliasesInput0, so their
    // output shares the input's data under the inferred shape.
    r.add({"reshape",
           {required("x"), required("shape")},
           nullptr,
           inferReshape,
           nullptr,
           kAliasesInput0 | kShapeFromValues});
    r.add(
        {"expand_dims", {required("x"), requiredConstant("axes")}, nullptr, inferExpandDims, nullptr, kAliasesInput0});
    r.add({"squeeze", {required("x"), constant("axes")}, nullptr, inferSqueeze, nullptr, kAliasesInput0});
    r.add({"transpose", {required("x"), requiredConstant("perm")}, nullptr, inferTranspose, runTranspose});
    r.add({"concat",
           {requiredTuple("values"), requiredConstant("axis"), constant("interleave")},
           nullptr,
           inferConcat,
           runConcat});
    r.add({"split",
           {required("x"), requiredConstant("axis"), constant("num_splits"), constant("split_sizes")},
           nullptr,
           inferSplit,
           runSplit,
           kNoFlags,
           1,
           -1});
    r.add({"shape", {required("x")}, nullptr, inferShapeOp, runShapeOp});
}

}  // namespace coreml::exec::ops

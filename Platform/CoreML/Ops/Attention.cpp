// scaled_dot_product_attention: softmax(Q·Kᵀ/√E + mask)·V over the last two dimensions, leading
// (batch, head) dimensions broadcast NumPy-style. A bool mask keeps the positions where it is true
// (false adds -inf); a float mask is added to the scores. A row with every position masked gives NaN.
//
// Computed in single precision, (batch, head, row block) items spread over the cores, each with its
// own block of scores: rows are taken in blocks so that a block's scores stay in cache however long
// the sequences are.

#include <cmath>
#include <limits>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

enum { kQuery, kKey, kValue, kMask };

struct AttentionGeometry {
    Shape batch;  // broadcast leading dimensions
    std::int64_t l = 0, s = 0, e = 0, ev = 0;
};

Shape leading(const Shape& shape) {
    Shape b;
    b.rank = shape.rank - 2;
    for (int i = 0; i < b.rank; ++i) b.dims[i] = shape.dims[i];
    return b;
}

AttentionGeometry attentionGeometry(const OpContext& ctx) {
    const Shape& q = ctx.input(kQuery).shape;
    const Shape& k = ctx.input(kKey).shape;
    const Shape& v = ctx.input(kValue).shape;
    if (q.rank < 3 || k.rank < 3 || v.rank < 3) ctx.fail("query, key and value must have rank 3 or more");
    AttentionGeometry g;
    g.l = q.dims[q.rank - 2];
    g.e = q.dims[q.rank - 1];
    g.s = k.dims[k.rank - 2];
    g.ev = v.dims[v.rank - 1];
    if (k.dims[k.rank - 1] != g.e)
        ctx.fail("query " + q.text() + " and key " + k.text() + " differ in the embedding size");
    if (v.dims[v.rank - 2] != g.s)
        ctx.fail("key " + k.text() + " and value " + v.text() + " differ in the sequence length");
    g.batch = broadcastShapes(ctx, broadcastShapes(ctx, leading(q), leading(k)), leading(v));
    if (ctx.has(kMask)) {
        Shape full = g.batch;
        full.push(g.l);
        full.push(g.s);
        const Shape& m = ctx.input(kMask).shape;
        if (!(broadcastShapes(ctx, full, m) == full))
            ctx.fail("the mask " + m.text() + " does not broadcast to the scores " + full.text());
    }
    return g;
}

void inferAttention(OpContext& ctx) {
    for (int p : {kQuery, kKey, kValue}) requireTypes(ctx, p, {DataType::fp16, DataType::fp32});
    if (ctx.has(kMask)) requireTypes(ctx, kMask, {DataType::boolean, DataType::fp16, DataType::fp32});
    const AttentionGeometry g = attentionGeometry(ctx);
    Shape out = g.batch;
    out.push(g.l);
    out.push(g.ev);
    ctx.setOutput(0, ctx.input(kQuery).dataType, out);
}

// Offset of batch item `b` (row-major over `batch`) in an operand with broadcast strides.
std::int64_t batchOffset(std::int64_t b, const Shape& batch, const std::int64_t* strides) {
    std::int64_t offset = 0;
    for (int d = batch.rank - 1; d >= 0; --d) {
        offset += (b % batch.dims[d]) * strides[d];
        b /= batch.dims[d];
    }
    return offset;
}

// An fp16 operand is read by each item as it needs it, widened into the item's own buffer, and an
// fp16 result narrowed from it: no whole tensor goes through a single-precision copy (nor the cores
// through a hand-off per conversion). The values are those of widening everything first.
struct Operand {
    const float* values = nullptr;  // single precision, or
    const std::uint16_t* half = nullptr;

    explicit Operand(const Tensor& t) {
        if (t.dataType == DataType::fp16)
            half = t.as<const std::uint16_t>();
        else
            values = t.as<const float>();
    }
    // count values from `offset`, widened into `buffer` when half.
    const float* read(std::int64_t offset, std::int64_t count, float* buffer) const {
        if (values) return values + offset;
        convertHalfToFloat(half + offset, buffer, static_cast<std::size_t>(count));
        return buffer;
    }
};

void runAttention(OpContext& ctx) {
    const AttentionGeometry g = attentionGeometry(ctx);
    Tensor& out = ctx.output();
    const std::int64_t batches = g.batch.count();
    if (out.count() == 0) return;
    const std::int64_t L = g.l, S = g.s, E = g.e, Ev = g.ev;
    if (S == 0) {
        // Softmax over nothing: every output is NaN, as 0/0.
        float* o = floatOutput(ctx, out);
        std::fill(o, o + out.count(), std::numeric_limits<float>::quiet_NaN());
        commitFloatOutput(o, out);
        return;
    }
    const Operand q(ctx.input(kQuery)), k(ctx.input(kKey)), v(ctx.input(kValue));
    const bool halfOut = out.dataType == DataType::fp16;
    std::int64_t qs[kMaxRank], ks[kMaxRank], vs[kMaxRank], ms[kMaxRank + 2] = {};
    broadcastStrides(leading(ctx.input(kQuery).shape), g.batch, qs);
    broadcastStrides(leading(ctx.input(kKey).shape), g.batch, ks);
    broadcastStrides(leading(ctx.input(kValue).shape), g.batch, vs);

    // The mask as additive float values, with its strides over [batch..., L, S].
    const float* mask = nullptr;
    const std::uint16_t* halfMask = nullptr;
    std::int64_t maskRow = 0, maskColumn = 0;
    if (ctx.has(kMask)) {
        const Tensor& m = ctx.input(kMask);
        if (m.dataType == DataType::boolean) {
            float* additive = ctx.scratchArray<float>(static_cast<std::size_t>(m.count()));
            const auto* bits = m.as<const std::uint8_t>();
            for (std::int64_t i = 0; i < m.count(); ++i)
                additive[i] = bits[i] ? 0.0f : -std::numeric_limits<float>::infinity();
            mask = additive;
        } else if (m.dataType == DataType::fp16) {
            halfMask = m.as<const std::uint16_t>();
        } else {
            mask = ctx.floatData(kMask);
        }
        Shape full = g.batch;
        full.push(L);
        full.push(S);
        broadcastStrides(m.shape, full, ms);
        maskRow = ms[full.rank - 2];
        maskColumn = ms[full.rank - 1];
    }

    // Row blocks whose scores fit in about 256 KiB, small enough that there are about three items per
    // core (a core slowed by other work has its items taken by the others), and tall enough for the
    // products to keep their full vector width.
    const int threads = compute::maxThreads();
    std::int64_t block = std::clamp<std::int64_t>((1 << 16) / S, 16, std::max<std::int64_t>(L, 16));
    const std::int64_t wanted = (3 * threads + batches - 1) / batches;
    if (wanted > 1) block = std::min(block, std::max<std::int64_t>(16, (L + wanted - 1) / wanted));
    const std::int64_t blocks = (L + block - 1) / block;
    const std::int64_t items = batches * blocks;
    const float scale = 1.0f / std::sqrt(static_cast<float>(E));
    float* o = halfOut ? nullptr : floatOutput(ctx, out);
    // Each worker's buffers: the scores, then the widened operands, mask row and result block.
    const std::int64_t widened = (q.half ? block * E : 0) + (k.half ? S * E : 0) + (v.half ? S * Ev : 0) +
                                 (halfMask ? S : 0) + (halfOut ? block * Ev : 0);
    const std::int64_t perWorker = block * S + widened;
    auto run = [&](std::int64_t item, float* p) {
        const std::int64_t b = item / blocks, r0 = (item % blocks) * block;
        const std::int64_t rows = std::min(block, L - r0);
        float* buffer = p + block * S;
        auto take = [&](const Operand& operand, std::int64_t count) {
            float* at = operand.half ? buffer : nullptr;
            if (operand.half) buffer += count;
            return at;
        };
        const float* qb = q.read(batchOffset(b, g.batch, qs) * L * E + r0 * E, rows * E, take(q, block * E));
        const float* kb = k.read(batchOffset(b, g.batch, ks) * S * E, S * E, take(k, S * E));
        const float* vb = v.read(batchOffset(b, g.batch, vs) * S * Ev, S * Ev, take(v, S * Ev));
        float* maskRowValues = halfMask ? buffer : nullptr;
        if (halfMask) buffer += S;
        compute::sgemm(false, true, rows, S, E, scale, qb, E, kb, E, 0.0f, p, S);
        const std::int64_t maskOffset = mask || halfMask ? batchOffset(b, g.batch, ms) : 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            float* row = p + r * S;
            const std::int64_t at = maskOffset + (r0 + r) * maskRow;
            if (halfMask) {
                if (maskColumn == 1)
                    convertHalfToFloat(halfMask + at, maskRowValues, static_cast<std::size_t>(S));
                else
                    for (std::int64_t c = 0; c < S; ++c) maskRowValues[c] = halfToFloat(halfMask[at + c * maskColumn]);
                compute::axpy(S, 1.0f, maskRowValues, row);
            } else if (mask) {
                const float* mr = mask + at;
                if (maskColumn == 1)
                    compute::axpy(S, 1.0f, mr, row);
                else
                    for (std::int64_t c = 0; c < S; ++c) row[c] += mr[c * maskColumn];
            }
            compute::softmaxRow(row, S);
        }
        float* result = halfOut ? buffer : o + (b * L + r0) * Ev;
        compute::sgemm(false, false, rows, Ev, S, 1.0f, p, S, vb, Ev, 0.0f, result, Ev);
        if (halfOut)
            convertFloatToHalf(result, out.as<std::uint16_t>() + (b * L + r0) * Ev, static_cast<std::size_t>(rows * Ev));
    };
    const std::int64_t cost = items * block * S * (E + Ev);
    // Items handed out one at a time; each worker reuses its buffers.
    float* buffers = ctx.scratchArray<float>(static_cast<std::size_t>(threads * perWorker));
    compute::parallelTasks(items, cost,
                           [&](std::int64_t item, std::int64_t, int worker) { run(item, buffers + worker * perWorker); });
    if (!halfOut) commitFloatOutput(o, out);
}

}  // namespace

void registerAttentionOps(OpRegistry& r) {
    r.add({"scaled_dot_product_attention",
           {required("query"), required("key"), required("value"), {"attn_mask"}},
           nullptr,
           inferAttention,
           runAttention});
}

}  // namespace coreml::exec::ops

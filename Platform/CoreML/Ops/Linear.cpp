// Matrix products: linear (x · Wᵀ + b) and matmul (NumPy semantics with batch broadcasting).
//
// Products run in single precision. Constant weights are prepared once when the model loads
// (compute::LinearWeights: few-row products on our cache-resident kernels straight from the stored
// fp32 or fp16 weights, many-row products on oneDNN with the weights re-laid out once); other
// products go through compute::sgemm. Half operands are widened first.

#include <cstring>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

constexpr int kX = 0, kWeight = 1, kBias = 2;

// Constant operands, prepared once.
struct LinearState : NodeState {
    std::vector<float> converted;                     // weights of other element types, widened to fp32
    std::unique_ptr<compute::LinearWeights> weights;  // null when the weight is not a constant
    std::vector<float> bias;                          // [out], empty without a constant bias
};

std::vector<float> toFloat(const Tensor& t) {
    std::vector<float> values(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, DataType::fp32, values.data(), values.size());
    return values;
}

// Prepares a constant [n, k] weight (`transposed`: stored as [k, n]).
std::unique_ptr<compute::LinearWeights> prepareWeights(const Tensor& w, bool transposed,
                                                       std::vector<float>& converted) {
    const std::int64_t n = transposed ? w.shape.dims[1] : w.shape.dims[0];
    const std::int64_t k = transposed ? w.shape.dims[0] : w.shape.dims[1];
    const bool bf16 = compute::bf16Requested();
    if (!transposed && w.dataType == DataType::fp32)
        return std::make_unique<compute::LinearWeights>(w.data, compute::LinearWeights::Storage::fp32, n, k, k, bf16);
    if (!transposed && w.dataType == DataType::fp16)
        return std::make_unique<compute::LinearWeights>(w.data, compute::LinearWeights::Storage::fp16, n, k, k, bf16);
    converted = toFloat(w);
    if (transposed) {
        std::vector<float> t(converted.size());
        for (std::int64_t r = 0; r < k; ++r)
            for (std::int64_t c = 0; c < n; ++c)
                t[static_cast<std::size_t>(c * k + r)] = converted[static_cast<std::size_t>(r * n + c)];
        converted.swap(t);
    }
    return std::make_unique<compute::LinearWeights>(converted.data(), compute::LinearWeights::Storage::fp32, n, k, k,
                                                    bf16);
}

std::unique_ptr<NodeState> prepareLinear(OpContext& ctx) {
    auto state = std::make_unique<LinearState>();
    if (ctx.isConstant(kWeight)) {
        const Tensor& w = ctx.input(kWeight);
        if (w.shape.rank != 2) ctx.fail("the weight must have rank 2, got " + w.shape.text());
        if (!mil::isRuntimeType(w.dataType) || w.dataType == DataType::boolean)
            ctx.fail("the weight has the unsupported element type " + std::string(mil::dataTypeName(w.dataType)));
        state->weights = prepareWeights(w, false, state->converted);
    }
    if (ctx.has(kBias) && ctx.isConstant(kBias)) {
        const Tensor& b = ctx.input(kBias);
        if (b.shape.rank != 1) ctx.fail("the bias must have rank 1, got " + b.shape.text());
        state->bias = toFloat(b);
    }
    return state;
}

void inferLinear(OpContext& ctx) {
    requireTypes(ctx, kX, {DataType::fp16, DataType::fp32, DataType::int32});
    const Tensor& x = ctx.input(kX);
    const Tensor& w = ctx.input(kWeight);
    if (x.shape.rank < 1) ctx.fail("x must have rank 1 or more");
    if (w.shape.rank != 2) ctx.fail("the weight must have rank 2, got " + w.shape.text());
    if (x.shape.dims[x.shape.rank - 1] != w.shape.dims[1])
        ctx.fail("x " + x.shape.text() + " does not match the weight " + w.shape.text());
    if (ctx.has(kBias)) {
        const Tensor& b = ctx.input(kBias);
        if (b.shape.rank != 1 || b.shape.dims[0] != w.shape.dims[0])
            ctx.fail("the bias " + b.shape.text() + " does not match the weight " + w.shape.text());
    }
    Shape out = x.shape;
    out.dims[out.rank - 1] = w.shape.dims[0];
    ctx.setOutput(0, x.dataType, out);
}

void runLinear(OpContext& ctx) {
    const LinearState& state = *ctx.state<LinearState>();
    const Tensor& w = ctx.input(kWeight);
    Tensor& out = ctx.output();
    const std::int64_t n = w.shape.dims[0];
    const std::int64_t k = w.shape.dims[1];
    const std::int64_t m = k == 0 ? out.count() / std::max<std::int64_t>(n, 1) : ctx.input(kX).count() / k;
    const float* x = ctx.floatData(kX);
    const float* bias = nullptr;
    if (!state.bias.empty())
        bias = state.bias.data();
    else if (ctx.has(kBias))
        bias = ctx.floatData(kBias);
    float* y = floatOutput(ctx, out);
    if (m == 0 || n == 0) return;
    if (state.weights) {
        state.weights->apply(x, m, k, y, n, bias, false, ctx.scratchMemory());
    } else {
        const float* weight = ctx.floatData(kWeight);
        if (bias)
            for (std::int64_t r = 0; r < m; ++r)
                std::memcpy(y + r * n, bias, sizeof(float) * static_cast<std::size_t>(n));
        compute::sgemm(false, true, m, n, k, 1.0f, x, k, weight, k, bias ? 1.0f : 0.0f, y, n);
    }
    commitFloatOutput(y, out);
}

// ---- matmul

constexpr int kY = 1, kTransposeX = 2, kTransposeY = 3;

struct MatmulGeometry {
    Shape batch;           // broadcast batch shape
    Shape xBatch, yBatch;  // operand batch shapes
    std::int64_t m = 0, k = 0, n = 0;
    bool xVector = false, yVector = false;
};

MatmulGeometry geometry(const OpContext& ctx) {
    const Tensor& x = ctx.input(kX);
    const Tensor& y = ctx.input(kY);
    if (x.shape.rank < 1 || y.shape.rank < 1) ctx.fail("matmul operands must have rank 1 or more");
    const bool tx = ctx.boolScalar(kTransposeX, false);
    const bool ty = ctx.boolScalar(kTransposeY, false);
    MatmulGeometry g;
    g.xVector = x.shape.rank == 1;
    g.yVector = y.shape.rank == 1;
    Shape xs = x.shape, ys = y.shape;
    if (g.xVector) xs = Shape::of(std::vector<std::int64_t>{1, x.shape.dims[0]});
    if (g.yVector) ys = Shape::of(std::vector<std::int64_t>{y.shape.dims[0], 1});
    std::int64_t xm = xs.dims[xs.rank - 2], xk = xs.dims[xs.rank - 1];
    if (tx && !g.xVector) std::swap(xm, xk);
    std::int64_t yk = ys.dims[ys.rank - 2], yn = ys.dims[ys.rank - 1];
    if (ty && !g.yVector) std::swap(yk, yn);
    if (xk != yk) ctx.fail("inner dimensions differ: x " + x.shape.text() + ", y " + y.shape.text());
    g.m = xm;
    g.k = xk;
    g.n = yn;
    g.xBatch.rank = xs.rank - 2;
    for (int i = 0; i < g.xBatch.rank; ++i) g.xBatch.dims[i] = xs.dims[i];
    g.yBatch.rank = ys.rank - 2;
    for (int i = 0; i < g.yBatch.rank; ++i) g.yBatch.dims[i] = ys.dims[i];
    g.batch = broadcastShapes(ctx, g.xBatch, g.yBatch);
    return g;
}

// A constant 2-D right-hand side is a weight matrix: prepared once like linear's.
struct MatmulState : NodeState {
    std::vector<float> converted;
    std::unique_ptr<compute::LinearWeights> weights;
};

std::unique_ptr<NodeState> prepareMatmul(OpContext& ctx) {
    auto state = std::make_unique<MatmulState>();
    if (!ctx.isConstant(kY)) return state;
    const Tensor& y = ctx.input(kY);
    if (y.shape.rank != 2 || !isFloatType(y.dataType) || y.dataType == DataType::fp64) return state;
    state->weights = prepareWeights(y, !ctx.boolScalar(kTransposeY, false), state->converted);
    return state;
}

void inferMatmul(OpContext& ctx) {
    requireTypes(ctx, kX, {DataType::fp16, DataType::fp32, DataType::int32});
    requireTypes(ctx, kY, {DataType::fp16, DataType::fp32, DataType::int32});
    const MatmulGeometry g = geometry(ctx);
    Shape out = g.batch;
    if (!g.xVector) out.push(g.m);
    if (!g.yVector) out.push(g.n);
    const Tensor& x = ctx.input(kX);
    const Tensor& y = ctx.input(kY);
    DataType type = x.dataType;
    if (x.dataType != y.dataType) type = declaredOr(ctx, 0, ctx.isConstant(kX) ? y.dataType : x.dataType);
    ctx.setOutput(0, type, out);
}

// Batched products are cut into items, each one product of whole rows of one batch by a block of
// columns (or of a block of rows by all columns), about three per core so that a core slowed by other
// work has its share taken by the others. Each item runs on one core; blocks stay at least this wide
// (or tall) so the kernels keep their full vector width.
constexpr std::int64_t kMinBlockColumns = 64, kMinBlockRows = 16;
// Items below this many multiply-adds are not worth splitting further.
constexpr std::int64_t kMinItemProduct = 1 << 19;

void runMatmul(OpContext& ctx) {
    const MatmulGeometry g = geometry(ctx);
    const bool tx = ctx.boolScalar(kTransposeX, false) && !g.xVector;
    const bool ty = ctx.boolScalar(kTransposeY, false) && !g.yVector;
    Tensor& out = ctx.output();
    const float* x = ctx.floatData(kX);
    float* o = floatOutput(ctx, out);
    const std::int64_t batches = g.batch.count();
    if (batches == 0 || g.m == 0 || g.n == 0) return;
    const std::int64_t xMatrix = g.m * g.k, yMatrix = g.k * g.n, oMatrix = g.m * g.n;
    if (g.k == 0) {
        std::fill(o, o + batches * oMatrix, 0.0f);
        commitFloatOutput(o, out);
        return;
    }
    const MatmulState* state = ctx.state<MatmulState>();
    if (state && state->weights && !tx) {
        state->weights->apply(x, batches * g.m, g.k, o, g.n, nullptr, false, ctx.scratchMemory());
        commitFloatOutput(o, out);
        return;
    }
    const float* y = ctx.floatData(kY);
    const std::int64_t lda = tx ? g.m : g.k, ldb = ty ? g.k : g.n;
    // One shared right-hand matrix and untransposed rows on the left: a single product over all rows.
    if (g.yBatch.count() == 1 && !tx) {
        compute::sgemm(false, ty, batches * g.m, g.n, g.k, 1.0f, x, lda, y, ldb, 0.0f, o, g.n);
        commitFloatOutput(o, out);
        return;
    }
    std::int64_t xStrides[kMaxRank], yStrides[kMaxRank];
    broadcastStrides(g.xBatch, g.batch, xStrides);
    broadcastStrides(g.yBatch, g.batch, yStrides);
    const Shape batch = g.batch;
    // Pieces per product: enough items to keep every core busy, none smaller than the minimums.
    const std::int64_t product = g.m * g.n * g.k;
    const std::int64_t wanted = (3 * compute::maxThreads() + batches - 1) / batches;
    const bool byColumns = g.n >= g.m || g.m < 2 * kMinBlockRows;
    const std::int64_t side = byColumns ? g.n : g.m;
    const std::int64_t minimum = byColumns ? kMinBlockColumns : kMinBlockRows;
    std::int64_t pieces = std::min({wanted, std::max<std::int64_t>(1, side / minimum),
                                    std::max<std::int64_t>(1, product / kMinItemProduct)});
    pieces = std::max<std::int64_t>(pieces, 1);
    // Blocks of whole cache lines (16 floats) when cut by columns.
    const std::int64_t unit = byColumns ? 16 : 1;
    const std::int64_t length = ((side + pieces - 1) / pieces + unit - 1) / unit * unit;
    pieces = (side + length - 1) / length;
    auto item = [&](std::int64_t index) {
        const std::int64_t b = index / pieces, piece = index % pieces;
        std::int64_t xi = 0, yi = 0, rest = b;
        for (int d = batch.rank - 1; d >= 0; --d) {
            const std::int64_t c = rest % batch.dims[d];
            rest /= batch.dims[d];
            xi += c * xStrides[d];
            yi += c * yStrides[d];
        }
        const float* xb = x + xi * xMatrix;
        const float* yb = y + yi * yMatrix;
        float* ob = o + b * oMatrix;
        const std::int64_t begin = piece * length, end = std::min(side, begin + length);
        if (byColumns) {
            // Columns [begin, end) of op(y): rows of y when transposed, else columns.
            compute::sgemm(tx, ty, g.m, end - begin, g.k, 1.0f, xb, lda, ty ? yb + begin * ldb : yb + begin, ldb, 0.0f,
                           ob + begin, g.n);
        } else {
            // Rows [begin, end) of op(x): columns of x when transposed, else rows.
            compute::sgemm(tx, ty, end - begin, g.n, g.k, 1.0f, tx ? xb + begin : xb + begin * lda, lda, yb, ldb, 0.0f,
                           ob + begin * g.n, g.n);
        }
    };
    const std::int64_t items = batches * pieces;
    if (items <= compute::ThreadPool::kMaxChunks) {
        compute::parallelItems(items, batches * product, [&](std::int64_t index, std::int64_t, int) { item(index); });
    } else {
        compute::parallelFor(items, 1, batches * product, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t index = begin; index < end; ++index) item(index);
        });
    }
    commitFloatOutput(o, out);
}

}  // namespace

void registerLinearOps(OpRegistry& r) {
    r.add({"linear", {{"x", true}, {"weight", true}, {"bias"}}, prepareLinear, inferLinear, runLinear});
    r.add({"matmul",
           {{"x", true}, {"y", true}, {"transpose_x", false, false, true}, {"transpose_y", false, false, true}},
           prepareMatmul,
           inferMatmul,
           runMatmul});
}

}  // namespace coreml::exec::ops

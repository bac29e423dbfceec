// Matrix products: linear (x · Wᵀ + b) and matmul (NumPy semantics with batch broadcasting).
//
// Products run in single precision through CBLAS (OpenBLAS); half operands are widened first, and
// constant weights are widened once when the model loads.

#include <cblas.h>

#include <cstring>
#include <vector>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

constexpr int kX = 0, kWeight = 1, kBias = 2;

// Constant operands kept in fp32.
struct LinearState : NodeState {
    std::vector<float> weight;  // [out, in], empty when the weight is not a constant
    std::vector<float> bias;    // [out], empty without bias
    const float* weightData = nullptr;
};

std::vector<float> toFloat(const Tensor& t) {
    std::vector<float> values(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, DataType::fp32, values.data(), values.size());
    return values;
}

std::unique_ptr<NodeState> prepareLinear(OpContext& ctx) {
    auto state = std::make_unique<LinearState>();
    if (ctx.isConstant(kWeight)) {
        const Tensor& w = ctx.input(kWeight);
        if (w.shape.rank != 2) ctx.fail("the weight must have rank 2, got " + w.shape.text());
        if (!mil::isRuntimeType(w.dataType) || w.dataType == DataType::boolean)
            ctx.fail("the weight has the unsupported element type " + std::string(mil::dataTypeName(w.dataType)));
        if (w.dataType == DataType::fp32) state->weightData = w.as<const float>();
        else {
            state->weight = toFloat(w);
            state->weightData = state->weight.data();
        }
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
    const auto n = static_cast<int>(w.shape.dims[0]);
    const auto k = static_cast<int>(w.shape.dims[1]);
    const auto m = static_cast<int>(k == 0 ? 0 : ctx.input(kX).count() / k);
    const float* x = ctx.floatData(kX);
    const float* weight = state.weightData ? state.weightData : ctx.floatData(kWeight);
    const float* bias = nullptr;
    if (!state.bias.empty()) bias = state.bias.data();
    else if (ctx.has(kBias)) bias = ctx.floatData(kBias);
    float* y = floatOutput(ctx, out);
    if (m == 0 || n == 0) return;
    if (k == 0) {
        for (int r = 0; r < m; ++r)
            for (int c = 0; c < n; ++c) y[static_cast<std::size_t>(r) * n + c] = bias ? bias[c] : 0.0f;
    } else {
        float beta = 0.0f;
        if (bias) {
            for (int r = 0; r < m; ++r) std::memcpy(y + static_cast<std::size_t>(r) * n, bias, sizeof(float) * n);
            beta = 1.0f;
        }
        if (m == 1) cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, weight, k, x, 1, beta, y, 1);
        else cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, x, k, weight, k, beta, y, n);
    }
    commitFloatOutput(y, out);
}

// ---- matmul

constexpr int kY = 1, kTransposeX = 2, kTransposeY = 3;

struct MatmulGeometry {
    Shape batch;            // broadcast batch shape
    Shape xBatch, yBatch;   // operand batch shapes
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

void runMatmul(OpContext& ctx) {
    const MatmulGeometry g = geometry(ctx);
    const bool tx = ctx.boolScalar(kTransposeX, false) && !g.xVector;
    const bool ty = ctx.boolScalar(kTransposeY, false) && !g.yVector;
    Tensor& out = ctx.output();
    const float* x = ctx.floatData(kX);
    const float* y = ctx.floatData(kY);
    float* o = floatOutput(ctx, out);
    const std::int64_t batches = g.batch.count();
    if (batches == 0 || g.m == 0 || g.n == 0) return;
    const std::int64_t xMatrix = g.m * g.k, yMatrix = g.k * g.n, oMatrix = g.m * g.n;
    if (g.k == 0) {
        std::fill(o, o + batches * oMatrix, 0.0f);
        commitFloatOutput(o, out);
        return;
    }
    const auto m = static_cast<int>(g.m), n = static_cast<int>(g.n), k = static_cast<int>(g.k);
    const int lda = tx ? m : k, ldb = ty ? k : n;
    const CBLAS_TRANSPOSE ta = tx ? CblasTrans : CblasNoTrans, tb = ty ? CblasTrans : CblasNoTrans;
    // One shared right-hand matrix and untransposed rows on the left: a single product over all rows.
    if (g.yBatch.count() == 1 && !tx) {
        cblas_sgemm(CblasRowMajor, ta, tb, static_cast<int>(batches * g.m), n, k, 1.0f, x, lda, y, ldb, 0.0f, o, n);
        commitFloatOutput(o, out);
        return;
    }
    std::int64_t xStrides[kMaxRank], yStrides[kMaxRank];
    broadcastStrides(g.xBatch, g.batch, xStrides);
    broadcastStrides(g.yBatch, g.batch, yStrides);
    std::int64_t counter[kMaxRank] = {};
    for (std::int64_t b = 0; b < batches; ++b) {
        std::int64_t xi = 0, yi = 0;
        for (int d = 0; d < g.batch.rank; ++d) {
            xi += counter[d] * xStrides[d];
            yi += counter[d] * yStrides[d];
        }
        cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, 1.0f, x + xi * xMatrix, lda, y + yi * yMatrix, ldb, 0.0f,
                    o + b * oMatrix, n);
        for (int d = g.batch.rank - 1; d >= 0; --d) {
            if (++counter[d] < g.batch.dims[d]) break;
            counter[d] = 0;
        }
    }
    commitFloatOutput(o, out);
}

}  // namespace

void registerLinearOps(OpRegistry& r) {
    r.add({"linear", {{"x", true}, {"weight", true}, {"bias"}}, prepareLinear, inferLinear, runLinear});
    r.add({"matmul",
           {{"x", true}, {"y", true}, {"transpose_x", false, false, true}, {"transpose_y", false, false, true}},
           nullptr, inferMatmul, runMatmul});
}

}  // namespace coreml::exec::ops

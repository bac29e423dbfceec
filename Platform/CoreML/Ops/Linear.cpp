// Matrix products: linear (x · Wᵀ + b) and matmul (NumPy semantics with batch broadcasting).
//
// Products run in single precision. Constant weights are prepared once when the model loads
// (compute::LinearWeights: few-row products on our cache-resident kernels in the weights' stored fp32
// or fp16 precision, many-row products on oneDNN with the weights re-laid out once); other
// products go through compute::sgemm. Half operands are widened first.

#include <cstring>
#include <utility>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Executor/Fusion.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

constexpr int kX = 0, kWeight = 1, kBias = 2;

// Weights read in place (not converted) may hand their memory to the prepared weights.
bool adoptWeights(compute::LinearWeights* weights, const std::vector<float>& converted, const void* data,
                  std::shared_ptr<void>& memory) {
    if (!weights || !converted.empty() || weights->source() != data) return false;
    weights->adoptSource(std::move(memory));
    return true;
}

// Constant operands, prepared once.
struct LinearState : NodeState {
    std::vector<float> converted;                     // weights of other element types, widened to fp32
    std::unique_ptr<compute::LinearWeights> weights;  // null when the weight is not a constant
    std::vector<float> bias;                          // [out], empty without a constant bias

    bool adoptConstant(const void* data, std::shared_ptr<void>& memory) override {
        return adoptWeights(weights.get(), converted, data, memory);
    }
    void prepareShapes(OpContext& ctx) const override {
        const std::int64_t k = weights ? weights->columns() : 0;
        if (k > 0)
            weights->prepareManyRows(ctx.input(kX).shape.count() / k, !bias.empty() || ctx.has(kBias), false,
                                     ctx.scratchMemory());
    }
};

std::vector<float> toFloat(const Tensor& t) {
    std::vector<float> values(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, DataType::fp32, values.data(), values.size());
    return values;
}

// fp16 rows in and out: the product reads and writes them as they are, rounding as the fp16 result
// would be rounded (see compute::LinearEpilogue::halfOutput).
bool halfRows(const Tensor& x, const Tensor& out) {
    return x.dataType == DataType::fp16 && out.dataType == DataType::fp16;
}
compute::LinearEpilogue halfEpilogue() {
    compute::LinearEpilogue epilogue;
    epilogue.roundSteps = true;
    epilogue.halfOutput = true;
    return epilogue;
}

// Prepares a constant [n, k] weight (`transposed`: stored as [k, n]).
std::unique_ptr<compute::LinearWeights> prepareWeights(const OpContext& ctx, const Tensor& w, bool transposed,
                                                       std::vector<float>& converted) {
    const std::int64_t n = transposed ? w.shape.dims[1] : w.shape.dims[0];
    const std::int64_t k = transposed ? w.shape.dims[0] : w.shape.dims[1];
    const bool bf16 = compute::bf16Products(halfCompute(ctx));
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
        state->weights = prepareWeights(ctx, w, false, state->converted);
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
    const float* bias = nullptr;
    if (!state.bias.empty())
        bias = state.bias.data();
    else if (ctx.has(kBias))
        bias = ctx.floatData(kBias);
    if (m == 0 || n == 0) return;
    if (state.weights && halfRows(ctx.input(kX), out)) {
        state.weights->apply(ctx.input(kX).as<const std::uint16_t>(), m, k, out.data, n, bias, halfEpilogue(),
                             ctx.scratchMemory());
        return;
    }
    const float* x = ctx.floatData(kX);
    float* y = floatOutput(ctx, out);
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

// ---- fused product chains (Executor/Fusion.hpp)
//
// x (rows: [..., k]; or channels-first: [N, k, positions...]) times constant weights [n, k] (a linear
// layer's, or a pointwise convolution's [n, k, 1, ...]), plus the bias, then the folded activation,
// scale and residual addition, written in rows ([..., n]) or channels-first ([N, n, positions...]).

constexpr int kFusedResidual = 3, kFusedScale = 4, kFusedHeads = 5;

struct FusedLinearState : LinearState {
    compute::LinearEpilogue epilogue;  // activation and scale; the residual is bound per run
    bool convolution = false;          // the main operation is a pointwise convolution
    bool channelsIn = false;           // x is channels-first (a convolution not fed by a transpose)
    bool channelsOut = false;          // the result is channels-first (no transpose folded after it)
    std::vector<std::int64_t> heads;   // [B, T, H, D] of a folded split into attention heads

    bool adoptConstant(const void* data, std::shared_ptr<void>& memory) override {
        // Channels-first products read the weights as stored on every call.
        return !(channelsIn && channelsOut) && LinearState::adoptConstant(data, memory);
    }
    void prepareShapes(OpContext& ctx) const override;
    std::size_t scratchBytes(OpContext& ctx) const override;
};

std::unique_ptr<NodeState> prepareFusedLinear(OpContext& ctx) {
    auto state = std::make_unique<FusedLinearState>();
    const Node& node = ctx.node();
    state->convolution = node.operation->type == "conv";
    state->channelsIn = state->convolution && node.fusedBefore.empty();
    state->channelsOut = state->convolution;
    state->epilogue.activation = foldedActivation(node);
    for (const mil::Operation* op : node.fusedAfter)
        if (op->type == "transpose") state->channelsOut = false;
    if (ctx.has(kFusedHeads)) state->heads = ctx.ints(kFusedHeads);
    if (ctx.has(kFusedScale)) {
        state->epilogue.scaled = true;
        state->epilogue.scale = static_cast<float>(ctx.floatScalar(kFusedScale, 1.0));
    }
    Tensor w = ctx.input(kWeight);
    if (state->convolution) w.shape = Shape::of(std::vector<std::int64_t>{w.shape.dims[0], w.shape.dims[1]});
    state->weights = prepareWeights(ctx, w, false, state->converted);
    if (ctx.has(kBias) && ctx.isConstant(kBias)) {
        const Tensor& b = ctx.input(kBias);
        if (b.shape.rank != 1 || b.shape.dims[0] != w.shape.dims[0])
            ctx.fail("the bias " + b.shape.text() + " does not match the weight " + ctx.input(kWeight).shape.text());
        state->bias = toFloat(b);
    }
    return state;
}

// Output shape of the product part (before the residual).
Shape fusedShape(const OpContext& ctx, const FusedLinearState& state) {
    const Tensor& x = ctx.input(kX);
    const std::int64_t n = state.weights->rows(), k = state.weights->columns();
    Shape out = x.shape;
    if (!state.convolution) {
        if (x.shape.rank < 1 || x.shape.dims[x.shape.rank - 1] != k)
            ctx.fail("x " + x.shape.text() + " does not match the weight " + ctx.input(kWeight).shape.text());
        out.dims[out.rank - 1] = n;
        if (!state.heads.empty()) {
            const auto& h = state.heads;  // [B, T, H, D], H·D = n
            if (h[0] * h[1] != out.count() / std::max<std::int64_t>(n, 1))
                ctx.fail("the product " + out.text() + " cannot be reshaped to [" + std::to_string(h[0]) + ", " +
                         std::to_string(h[1]) + ", " + std::to_string(h[2]) + ", " + std::to_string(h[3]) + "]");
            return Shape::of(std::vector<std::int64_t>{h[0], h[2], h[1], h[3]});
        }
        return out;
    }
    if (state.channelsIn) {
        if (x.shape.rank < 3 || x.shape.dims[1] != k)
            ctx.fail("x " + x.shape.text() + " does not match the weight " + ctx.input(kWeight).shape.text());
        if (state.channelsOut) {
            out.dims[1] = n;
        } else {  // a transpose of the rank-3 result folded after the convolution
            out.dims[1] = x.shape.dims[2];
            out.dims[2] = n;
        }
        return out;
    }
    // Rows in: x is [N, positions, k], the transpose of the convolution's input.
    if (x.shape.rank != 3 || x.shape.dims[2] != k)
        ctx.fail("x " + x.shape.text() + " does not match the weight " + ctx.input(kWeight).shape.text());
    if (state.channelsOut) {
        out.dims[1] = n;
        out.dims[2] = x.shape.dims[1];
    } else {
        out.dims[2] = n;
    }
    return out;
}

// The positions of a convolution's product, per batch item.
std::int64_t productPositions(const FusedLinearState& state, const Shape& product) {
    return product.count() / std::max<std::int64_t>(product.dims[0] * state.weights->rows(), 1);
}

// Whether a convolution's product runs with the weights on the left (many positions, channels first
// in and out), as the unfused convolution takes it: then the rows are not the weights' many-row route.
bool weightsOnTheLeft(const FusedLinearState& state, const Shape& product) {
    return state.convolution && state.channelsIn && state.channelsOut &&
           state.weights->preferChannelsFirst(productPositions(state, product));
}

// Whether such a product's input and output are half values, which it widens block by block.
bool halfOnTheLeft(OpContext& ctx, const FusedLinearState& state, const Shape& product) {
    return weightsOnTheLeft(state, product) && ctx.input(kX).dataType == DataType::fp16 &&
           ctx.output().dataType == DataType::fp16;
}

void FusedLinearState::prepareShapes(OpContext& ctx) const {
    // The rows runFusedLinear hands the weights.
    const Shape product = fusedShape(ctx, *this);
    const std::int64_t n = weights->rows();
    if (n <= 0 || product.count() == 0 || weightsOnTheLeft(*this, product)) return;
    const std::int64_t m = convolution ? productPositions(*this, product) : product.count() / n;
    weights->prepareManyRows(m, !bias.empty() || ctx.has(kBias), false, ctx.scratchMemory());
}

// Whether an fp16 chain reads and writes its fp16 tensors as they are: an fp16 result whose residual
// (if any) is added in blocks, with the weights on the right. Otherwise the product runs in single
// precision, as the unfused operations do.
bool halfRoute(OpContext& ctx, const FusedLinearState& state, const Shape& product) {
    const Tensor* residual = ctx.has(kFusedResidual) ? &ctx.input(kFusedResidual) : nullptr;
    return ctx.output().dataType == DataType::fp16 && !weightsOnTheLeft(state, product) &&
           (!residual || (residual->shape == product && residual->dataType == DataType::fp16));
}

// What a convolution's product over its positions takes of the scratch memory: the input widened to
// fp32 (on the single-precision route), its positions as rows (fp16 ones on the half route), and the
// product's staging of its result (tens of MB at an encoder's front, where the positions are many).
// With the weights on the left, half values take their workers' blocks (and a residual widened).
// Products of rows take little.
std::size_t FusedLinearState::scratchBytes(OpContext& ctx) const {
    if (!convolution || !ctx.shapeKnown(kX)) return 0;
    const Shape product = fusedShape(ctx, *this);
    const std::int64_t n = weights->rows(), k = weights->columns();
    if (n <= 0 || product.count() == 0) return 0;
    const std::int64_t positions = productPositions(*this, product);
    if (weightsOnTheLeft(*this, product)) {
        if (!halfOnTheLeft(ctx, *this, product)) return 0;
        const std::size_t residual =
            ctx.has(kFusedResidual) && ctx.shapeKnown(kFusedResidual)
                ? compute::Scratch::bytesTaken(static_cast<std::size_t>(ctx.input(kFusedResidual).count()) *
                                               sizeof(float))
                : 0;
        return weights->halfChannelsFirstScratchBytes(positions) + residual;
    }
    const auto aligned = [](std::int64_t count, std::size_t size) {
        return compute::Scratch::bytesTaken(static_cast<std::size_t>(count) * size);
    };
    const Tensor& x = ctx.input(kX);
    const bool half = halfRoute(ctx, *this, product);
    std::size_t bytes = aligned(positions * n, sizeof(float));
    if (!half && x.dataType != DataType::fp32) bytes += aligned(x.count(), sizeof(float));
    if (channelsIn) bytes += aligned(positions * k, half ? sizeof(std::uint16_t) : sizeof(float));
    return bytes;
}

void inferFusedLinear(OpContext& ctx) {
    requireTypes(ctx, kX, {DataType::fp32, DataType::fp16});
    const auto& state = *ctx.state<FusedLinearState>();
    const Shape out = fusedShape(ctx, state);
    if (ctx.has(kBias) && state.bias.empty()) {
        const Tensor& b = ctx.input(kBias);
        if (b.shape.rank != 1 || b.shape.dims[0] != state.weights->rows())
            ctx.fail("the bias " + b.shape.text() + " does not match the weight " + ctx.input(kWeight).shape.text());
    }
    // The chain's values all have x's type (the fusion pass folds no conversions).
    ctx.setOutput(0, ctx.input(kX).dataType,
                  ctx.has(kFusedResidual) ? broadcastShapes(ctx, ctx.input(kFusedResidual).shape, out) : out);
}

// runFusedLinear for an fp16 result, written in place: the residual is fp16 and of the product's shape.
void runHalfFusedLinear(OpContext& ctx, const FusedLinearState& state, const Shape& product, const float* bias,
                        compute::LinearEpilogue epilogue, const Tensor* residual) {
    Tensor& out = ctx.output();
    const Tensor& xTensor = ctx.input(kX);
    const std::int64_t n = state.weights->rows(), k = state.weights->columns();
    auto* y = out.as<std::uint16_t>();
    const auto* residualData = residual ? residual->as<const std::uint16_t>() : nullptr;
    epilogue.halfOutput = true;
    compute::Scratch& scratch = ctx.scratchMemory();
    // x as rows: fp16 as they are (channels-first ones transposed as fp16), else in single precision.
    auto applyRows = [&](const std::uint16_t* fp16Rows, std::int64_t rows, const float* floatRows, std::uint16_t* to,
                         std::int64_t ld) {
        if (floatRows)
            state.weights->apply(floatRows, rows, k, to, ld, bias, epilogue, scratch);
        else
            state.weights->apply(fp16Rows, rows, k, to, ld, bias, epilogue, scratch);
    };
    const bool halfX = xTensor.dataType == DataType::fp16;
    const auto* xHalf = halfX ? xTensor.as<const std::uint16_t>() : nullptr;
    if (!state.convolution) {
        epilogue.halfResidual = residualData;
        epilogue.residualStride = n;
        if (!state.heads.empty()) {
            epilogue.headRows = state.heads[1];
            epilogue.headLength = state.heads[3];
        }
        applyRows(xHalf, product.count() / n, halfX ? nullptr : ctx.floatData(kX), y, n);
        return;
    }
    const std::int64_t batch = product.dims[0];
    const std::int64_t positions = productPositions(state, product);
    // Channels-first fp16 goes into rows still in fp16: the product reads those as it reads any fp16
    // rows (widening is exact, so the values are those of a single-precision transpose), at half the
    // traffic and without a pass widening the whole tensor first.
    const float* x = halfX ? nullptr : ctx.floatData(kX);
    const auto count = static_cast<std::size_t>(positions * k);
    float* rows = state.channelsIn && !halfX ? ctx.scratchArray<float>(count) : nullptr;
    std::uint16_t* halfRows = state.channelsIn && halfX ? ctx.scratchArray<std::uint16_t>(count) : nullptr;
    epilogue.transposed = state.channelsOut;
    const std::int64_t ld = state.channelsOut ? positions : n;
    for (std::int64_t b = 0; b < batch; ++b) {
        const float* xb = x ? x + b * positions * k : nullptr;
        const std::uint16_t* hb = xHalf ? xHalf + b * positions * k : nullptr;
        if (state.channelsIn && halfX) {
            compute::transposeHalf(hb, k, positions, halfRows);
            hb = halfRows;
        } else if (state.channelsIn) {
            compute::transpose(xb, k, positions, rows);
            xb = rows;
        }
        epilogue.halfResidual = residualData ? residualData + b * positions * n : nullptr;
        epilogue.residualStride = ld;
        applyRows(hb, positions, xb, y + b * positions * n, ld);
    }
}

void runFusedLinear(OpContext& ctx) {
    const auto& state = *ctx.state<FusedLinearState>();
    Tensor& out = ctx.output();
    const Shape product = fusedShape(ctx, state);
    const std::int64_t n = state.weights->rows(), k = state.weights->columns();
    if (out.count() == 0) return;
    // Half chains run in single precision, each step rounded where its operation would store it.
    const float* bias = !state.bias.empty() ? state.bias.data() : ctx.has(kBias) ? ctx.floatData(kBias) : nullptr;
    compute::LinearEpilogue epilogue = state.epilogue;
    epilogue.roundSteps = out.dataType == DataType::fp16;
    // A residual of the product's own shape is added block by block; one that broadcasts (rare) is
    // added afterwards.
    const Tensor* residual = ctx.has(kFusedResidual) ? &ctx.input(kFusedResidual) : nullptr;
    const bool residualInBlocks = residual && residual->shape == product;
    // A channels-first input goes to the half route transposed into fp16 rows. A product with the
    // weights on the left (below) keeps its single-precision route, as the unfused convolution takes it.
    if (halfRoute(ctx, state, product)) {
        runHalfFusedLinear(ctx, state, product, bias, epilogue, residual);
        return;
    }
    const bool onTheLeft = weightsOnTheLeft(state, product);
    if (halfOnTheLeft(ctx, state, product) && (!residual || residualInBlocks)) {
        // Half in and out: the product widens its input block by block (the residual, if any, once).
        const float* residualData = residual ? ctx.floatData(kFusedResidual) : nullptr;
        const std::int64_t positions = productPositions(state, product);
        for (std::int64_t b = 0; b < product.dims[0]; ++b) {
            epilogue.residual = residualData ? residualData + b * positions * n : nullptr;
            state.weights->applyChannelsFirst(ctx.input(kX).as<const std::uint16_t>() + b * positions * k, positions,
                                              out.as<std::uint16_t>() + b * positions * n, bias, epilogue,
                                              ctx.scratchMemory());
        }
        return;
    }
    const float* x = ctx.floatData(kX);
    float* y = floatOutput(ctx, out);
    float* target = y;
    if (residual && !residualInBlocks) target = ctx.scratchArray<float>(static_cast<std::size_t>(product.count()));
    const float* residualData = residualInBlocks ? ctx.floatData(kFusedResidual) : nullptr;
    if (!state.convolution) {
        const std::int64_t m = product.count() / n;
        epilogue.residual = residualData;
        epilogue.residualStride = n;
        if (!state.heads.empty()) {
            epilogue.headRows = state.heads[1];
            epilogue.headLength = state.heads[3];
        }
        state.weights->apply(x, m, k, target, n, bias, epilogue, ctx.scratchMemory());
    } else {
        const std::int64_t batch = product.dims[0];
        const std::int64_t positions = productPositions(state, product);
        if (onTheLeft) {
            // Many positions: one product with the weights on the left, as the unfused convolution does.
            // A half result is narrowed channel by channel as the epilogue finishes it.
            std::uint16_t* half = target == y && out.dataType == DataType::fp16 ? out.as<std::uint16_t>() : nullptr;
            for (std::int64_t b = 0; b < batch; ++b) {
                epilogue.residual = residualData ? residualData + b * positions * n : nullptr;
                state.weights->applyChannelsFirst(x + b * positions * k, positions, target + b * positions * n, bias,
                                                  epilogue, half ? half + b * positions * n : nullptr);
            }
            if (half) return;
        } else {
            float* rows = state.channelsIn ? ctx.scratchArray<float>(static_cast<std::size_t>(positions * k)) : nullptr;
            epilogue.transposed = state.channelsOut;
            const std::int64_t ld = state.channelsOut ? positions : n;
            for (std::int64_t b = 0; b < batch; ++b) {
                const float* xb = x + b * positions * k;
                if (state.channelsIn) {
                    compute::transpose(xb, k, positions, rows);
                    xb = rows;
                }
                epilogue.residual = residualData ? residualData + b * positions * n : nullptr;
                epilogue.residualStride = ld;
                state.weights->apply(xb, positions, k, target + b * positions * n, ld, bias, epilogue,
                                     ctx.scratchMemory());
            }
        }
    }
    if (residual && !residualInBlocks) {
        const float* r = ctx.floatData(kFusedResidual);
        if (epilogue.roundSteps) roundToHalfPrecision(target, target, static_cast<std::size_t>(product.count()));
        broadcastBinary(r, residual->shape, target, product, y, out.shape, [](float a, float b) { return a + b; });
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

    bool adoptConstant(const void* data, std::shared_ptr<void>& memory) override {
        return adoptWeights(weights.get(), converted, data, memory);
    }
    void prepareShapes(OpContext& ctx) const override {
        if (!weights) return;
        // The rows runMatmul hands the weights.
        const MatmulGeometry g = geometry(ctx);
        if (ctx.boolScalar(kTransposeX, false) && !g.xVector) return;
        if (g.k > 0 && g.n > 0) weights->prepareManyRows(g.batch.count() * g.m, false, false, ctx.scratchMemory());
    }
};

std::unique_ptr<NodeState> prepareMatmul(OpContext& ctx) {
    auto state = std::make_unique<MatmulState>();
    if (!ctx.isConstant(kY)) return state;
    const Tensor& y = ctx.input(kY);
    if (y.shape.rank != 2 || !isFloatType(y.dataType) || y.dataType == DataType::fp64) return state;
    state->weights = prepareWeights(ctx, y, !ctx.boolScalar(kTransposeY, false), state->converted);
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

// The matrices of x and of y that batch matrix b of the product reads (counted in matrices), under
// broadcasting: `xStrides` and `yStrides` hold each operand's matrix stride for every batch axis.
std::pair<std::int64_t, std::int64_t> batchMatrices(const Shape& batch, const std::int64_t* xStrides,
                                                    const std::int64_t* yStrides, std::int64_t b) {
    std::int64_t xi = 0, yi = 0, rest = b;
    for (int d = batch.rank - 1; d >= 0; --d) {
        const std::int64_t c = rest % batch.dims[d];
        rest /= batch.dims[d];
        xi += c * xStrides[d];
        yi += c * yStrides[d];
    }
    return {xi, yi};
}

// How a batched product is cut into items (see runMatmul).
struct MatmulItems {
    bool byColumns = false;
    std::int64_t pieces = 1, length = 0, side = 0;
};

MatmulItems matmulItems(const MatmulGeometry& g, std::int64_t batches) {
    MatmulItems items;
    // Pieces per product: enough items to keep every core busy, none smaller than the minimums.
    const std::int64_t product = g.m * g.n * g.k;
    const std::int64_t wanted = (3 * compute::maxThreads() + batches - 1) / batches;
    items.byColumns = g.n >= g.m || g.m < 2 * kMinBlockRows;
    items.side = items.byColumns ? g.n : g.m;
    const std::int64_t minimum = items.byColumns ? kMinBlockColumns : kMinBlockRows;
    std::int64_t pieces = std::min({wanted, std::max<std::int64_t>(1, items.side / minimum),
                                    std::max<std::int64_t>(1, product / kMinItemProduct)});
    pieces = std::max<std::int64_t>(pieces, 1);
    // Blocks of whole cache lines (16 floats) when cut by columns.
    const std::int64_t unit = items.byColumns ? 16 : 1;
    items.length = ((items.side + pieces - 1) / pieces + unit - 1) / unit * unit;
    items.pieces = (items.side + items.length - 1) / items.length;
    return items;
}

// `rows` rows of `columns` elements of t (fp16 or fp32) from element `offset`, rows `ld` apart, as
// floats: in place when t is fp32 (ldOut = ld), else widened into `buffer` (ldOut = columns).
const float* floatBlock(const Tensor& t, std::int64_t offset, std::int64_t rows, std::int64_t columns, std::int64_t ld,
                        float* buffer, std::int64_t& ldOut) {
    if (t.dataType == DataType::fp32) {
        ldOut = ld;
        return t.as<const float>() + offset;
    }
    const auto* half = t.as<const std::uint16_t>() + offset;
    for (std::int64_t r = 0; r < rows; ++r)
        convertHalfToFloat(half + r * ld, buffer + r * columns, static_cast<std::size_t>(columns));
    ldOut = columns;
    return buffer;
}

// A batched product with a half result (and half operands) whose items each widen the operands they
// read and narrow their block of results, in a buffer of their worker's: no passes over the whole
// operands and result before and after the product, each a job of its own. The items and their
// products are runMatmul's, so the values are the same. False where that takes more memory than
// widening everything once (few batches and wide items), or the product is not cut into items.
bool runHalfMatmulItems(OpContext& ctx, const MatmulGeometry& g, bool tx, bool ty) {
    const Tensor& xt = ctx.input(kX);
    const Tensor& yt = ctx.input(kY);
    Tensor& out = ctx.output();
    const auto floatType = [](DataType t) { return t == DataType::fp16 || t == DataType::fp32; };
    if (out.dataType != DataType::fp16 || !floatType(xt.dataType) || !floatType(yt.dataType)) return false;
    if (g.yBatch.count() == 1 && !tx) return false;
    const std::int64_t batches = g.batch.count();
    const MatmulItems items = matmulItems(g, batches);
    const std::int64_t xMatrix = g.m * g.k, yMatrix = g.k * g.n, oMatrix = g.m * g.n;
    const std::int64_t len = items.length;
    const bool halfX = xt.dataType == DataType::fp16, halfY = yt.dataType == DataType::fp16;
    // Per worker: x (all of it, or its rows of the item), y (its columns of the item, or all of it),
    // and the item's block of results.
    const std::int64_t xFloats = halfX ? (items.byColumns ? xMatrix : len * g.k) : 0;
    const std::int64_t yFloats = halfY ? (items.byColumns ? len * g.k : yMatrix) : 0;
    const std::int64_t oFloats = items.byColumns ? g.m * len : len * g.n;
    // Each part of a worker's buffer starts on a cache line.
    const auto lines = [](std::int64_t floats) { return (floats + 15) / 16 * 16; };
    const std::int64_t perWorker = lines(xFloats) + lines(yFloats) + lines(oFloats);
    const std::int64_t workers = compute::maxThreads();
    const std::int64_t whole = (halfX ? xt.count() : 0) + (halfY ? yt.count() : 0) + out.count();
    if (perWorker * workers > whole) return false;
    float* buffers = ctx.scratchArray<float>(static_cast<std::size_t>(perWorker * workers));
    std::int64_t xStrides[kMaxRank], yStrides[kMaxRank];
    broadcastStrides(g.xBatch, g.batch, xStrides);
    broadcastStrides(g.yBatch, g.batch, yStrides);
    const Shape batch = g.batch;
    const std::int64_t lda = tx ? g.m : g.k, ldb = ty ? g.k : g.n;
    auto* o = out.as<std::uint16_t>();
    const std::int64_t pieces = items.pieces;
    compute::parallelTasks(
        batches * pieces, batches * g.m * g.n * g.k, [&](std::int64_t index, std::int64_t, int worker) {
            float* xw = buffers + perWorker * worker;
            float* yw = xw + lines(xFloats);
            float* ow = yw + lines(yFloats);
            const std::int64_t b = index / pieces, piece = index % pieces;
            const auto matrices = batchMatrices(batch, xStrides, yStrides, b);
            const std::int64_t xi = matrices.first, yi = matrices.second;
            const std::int64_t begin = piece * len, end = std::min(items.side, begin + len), width = end - begin;
            std::int64_t ldx = 0, ldy = 0;
            if (items.byColumns) {
                // Columns [begin, end) of op(y): rows of y when transposed, else columns.
                const float* xb = floatBlock(xt, xi * xMatrix, tx ? g.k : g.m, lda, lda, xw, ldx);
                const float* yb = ty ? floatBlock(yt, yi * yMatrix + begin * ldb, width, g.k, ldb, yw, ldy)
                                     : floatBlock(yt, yi * yMatrix + begin, g.k, width, ldb, yw, ldy);
                compute::sgemm(tx, ty, g.m, width, g.k, 1.0f, xb, ldx, yb, ldy, 0.0f, ow, width);
                for (std::int64_t r = 0; r < g.m; ++r)
                    convertFloatToHalf(ow + r * width, o + b * oMatrix + r * g.n + begin,
                                       static_cast<std::size_t>(width));
            } else {
                // Rows [begin, end) of op(x): columns of x when transposed, else rows.
                const float* xb = tx ? floatBlock(xt, xi * xMatrix + begin, g.k, width, lda, xw, ldx)
                                     : floatBlock(xt, xi * xMatrix + begin * lda, width, g.k, lda, xw, ldx);
                const float* yb = floatBlock(yt, yi * yMatrix, ty ? g.n : g.k, ldb, ldb, yw, ldy);
                compute::sgemm(tx, ty, width, g.n, g.k, 1.0f, xb, ldx, yb, ldy, 0.0f, ow, g.n);
                convertFloatToHalf(ow, o + b * oMatrix + begin * g.n, static_cast<std::size_t>(width * g.n));
            }
        });
    return true;
}

void runMatmul(OpContext& ctx) {
    const MatmulGeometry g = geometry(ctx);
    const bool tx = ctx.boolScalar(kTransposeX, false) && !g.xVector;
    const bool ty = ctx.boolScalar(kTransposeY, false) && !g.yVector;
    Tensor& out = ctx.output();
    const std::int64_t batches = g.batch.count();
    if (batches == 0 || g.m == 0 || g.n == 0) return;
    const MatmulState* state = ctx.state<MatmulState>();
    if (state && state->weights && !tx && g.k > 0 && halfRows(ctx.input(kX), out)) {
        state->weights->apply(ctx.input(kX).as<const std::uint16_t>(), batches * g.m, g.k, out.data, g.n, nullptr,
                              halfEpilogue(), ctx.scratchMemory());
        return;
    }
    if (g.k > 0 && runHalfMatmulItems(ctx, g, tx, ty)) return;
    const float* x = ctx.floatData(kX);
    float* o = floatOutput(ctx, out);
    const std::int64_t xMatrix = g.m * g.k, yMatrix = g.k * g.n, oMatrix = g.m * g.n;
    if (g.k == 0) {
        std::fill(o, o + batches * oMatrix, 0.0f);
        commitFloatOutput(o, out);
        return;
    }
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
    const std::int64_t product = g.m * g.n * g.k;
    const MatmulItems items = matmulItems(g, batches);
    const bool byColumns = items.byColumns;
    const std::int64_t side = items.side, length = items.length, pieces = items.pieces;
    auto item = [&](std::int64_t index) {
        const std::int64_t b = index / pieces, piece = index % pieces;
        const auto matrices = batchMatrices(batch, xStrides, yStrides, b);
        const std::int64_t xi = matrices.first, yi = matrices.second;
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
    compute::parallelTasks(batches * pieces, batches * product,
                           [&](std::int64_t index, std::int64_t, int) { item(index); });
    commitFloatOutput(o, out);
}

}  // namespace

const OpKernel& fusedLinearKernel() {
    static const OpKernel kernel{"fused_linear",
                                 {required("x"), required("weight"), {"bias"}, {"residual"}, {"scale"}, {"shape"}},
                                 prepareFusedLinear,
                                 inferFusedLinear,
                                 runFusedLinear};
    return kernel;
}

void registerLinearOps(OpRegistry& r) {
    r.add({"linear", {required("x"), required("weight"), {"bias"}}, prepareLinear, inferLinear, runLinear});
    r.add({"matmul",
           {required("x"), required("y"), constant("transpose_x"), constant("transpose_y")},
           prepareMatmul,
           inferMatmul,
           runMatmul});
}

}  // namespace coreml::exec::ops

// Normalisation. layer_norm: mean and population variance over a set of axes (jointly), then scale
// and shift by gamma and beta laid out along those axes. batch_norm: fixed per-channel statistics.
// instance_norm: statistics per sample and channel over the spatial axes. l2_norm: over the last three
// axes. local_response_norm: across neighbouring channels. Computed in single precision.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Input slots of layer_norm, in the order its inputs are registered at the bottom of the file: x,
// axes, gamma, beta, epsilon.
enum { kX, kAxes, kGamma, kBeta, kEpsilon };

// Per-node state built once by prepareLayerNorm: gamma and beta widened to fp32. An empty vector
// means the parameter was absent or had no elements, and runLayerNorm then falls back to reading
// the input directly.
struct LayerNormState : NodeState {
    std::vector<float> gamma, beta;
    float epsilon = 1e-5f;
};

// Resolves the normalised axes, passing each listed axis through ctx.axis against the rank.
// Without an axes input, every dimension is normalised jointly; for rank 3 that gives {0, 1, 2}.
// Listed order is kept because gamma and beta are laid out in that order, and a repeated axis
// fails.
std::vector<int> normAxes(const OpContext& ctx, int rank) {
    std::vector<int> axes;
    if (ctx.has(kAxes)) {
        for (auto a : ctx.ints(kAxes)) axes.push_back(ctx.axis(a, rank, kAxes));
    } else {
        axes.resize(static_cast<std::size_t>(rank));
        std::iota(axes.begin(), axes.end(), 0);
    }
    for (std::size_t i = 0; i < axes.size(); ++i)
        for (std::size_t j = i + 1; j < axes.size(); ++j)
            if (axes[i] == axes[j]) ctx.fail("axes repeat");
    return axes;
}

// Runs before inference, so gamma and beta are converted to fp32 only once rather than on every
// run. Epsilon defaults to 1e-5 when absent.
std::unique_ptr<NodeState> prepareLayerNorm(OpContext& ctx) {
    auto state = std::make_unique<LayerNormState>();
    state->epsilon = static_cast<float>(ctx.floatScalar(kEpsilon, 1e-5));
    // One loop body serves both parameters: each pair holds an input slot and the vector to fill.
    for (auto [param, into] : {std::pair{kGamma, &state->gamma}, std::pair{kBeta, &state->beta}}) {
        if (!ctx.has(param)) continue;
        const Tensor& t = ctx.input(param);
        into->resize(static_cast<std::size_t>(t.count()));
        runtime::convertElements(t.dataType, t.data, DataType::fp32, into->data(), into->size());
    }
    return state;
}

// Gamma and beta pass if their shape equals x's sizes along the axes in listed order, or if only
// their element count equals the normalised size. For x [2,3,4] with axes {1,2} (12 values),
// shapes [3,4], [12] and even [4,3] are all accepted.
void inferLayerNorm(OpContext& ctx) {
    requireTypes(ctx, kX, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(kX);
    const auto axes = normAxes(ctx, x.shape.rank);
    std::int64_t normalized = 1;
    for (int a : axes) normalized *= x.shape.dims[a];
    for (int param : {kGamma, kBeta}) {
        if (!ctx.has(param)) continue;
        const Tensor& t = ctx.input(param);
        bool matches = t.shape.rank == static_cast<int>(axes.size());
        // When the ranks differ, matches is already false, so dims are never indexed past gamma's
        // rank.
        for (std::size_t i = 0; matches && i < axes.size(); ++i) matches = t.shape.dims[i] == x.shape.dims[axes[i]];
        if (!matches && t.count() != normalized)
            ctx.fail(std::string(ctx.paramName(param)) + " " + t.shape.text() +
                     " does not match the normalised axes of " + x.shape.text());
    }
    ctx.setOutput(0, x.dataType, x.shape);
}

// Rows up to this long are normalised a row at a time in half programs (each worker holds two rows).
constexpr std::int64_t kHalfRowLimit = std::int64_t{1} << 16;

// Lays the data out as rows, one row per combination of kept indices, with the normalised axes
// innermost. This lets normalizeRow work on each contiguous row of `length` values, permuting into
// scratch first when the axes are not already trailing.
void runLayerNorm(OpContext& ctx) {
    const LayerNormState& state = *ctx.state<LayerNormState>();
    const Tensor& x = ctx.input(kX);
    Tensor& out = ctx.output();
    const auto axes = normAxes(ctx, x.shape.rank);
    const int rank = x.shape.rank;
    // Order the dimensions as (kept..., normalised...) so each group is one contiguous row.
    bool isAxis[kMaxRank] = {};
    // Kept axes go first in their original order, then the normalised axes in listed order. For x
    // [2,3,4], axes {1,2} gives order {0,1,2}, which is the identity. Axes {0} gives {1,2,0} and
    // axes {2,1} gives {0,2,1}; neither is the identity.
    for (int a : axes) isAxis[a] = true;
    int order[kMaxRank];
    int k = 0;
    for (int i = 0; i < rank; ++i)
        if (!isAxis[i]) order[k++] = i;
    for (int a : axes) order[k++] = a;
    bool identity = true;
    for (int i = 0; i < rank; ++i) identity = identity && order[i] == i;

    std::int64_t length = 1;
    for (int a : axes) length *= x.shape.dims[a];
    // A zero-sized normalised extent gives zero rows instead of dividing by zero.
    const std::int64_t rows = length == 0 ? 0 : x.count() / length;
    const float* gamma = state.gamma.empty() ? nullptr : state.gamma.data();
    const float* beta = state.beta.empty() ? nullptr : state.beta.data();
    // Falls back to the raw input when prepare left the vector empty.
    if (!gamma && ctx.has(kGamma)) gamma = ctx.floatData(kGamma);
    if (!beta && ctx.has(kBeta)) beta = ctx.floatData(kBeta);
    // Fast path only when no permutation is needed and both ends are fp16. The length cap bounds
    // the per-worker scratch, which is 2 * length floats.
    if (identity && x.dataType == DataType::fp16 && out.dataType == DataType::fp16 && length <= kHalfRowLimit) {
        // Half rows are widened and narrowed one at a time on the worker that normalises them: no pass
        // over the whole tensor through a single-precision copy, and the same values.
        float* buffers = ctx.scratchArray<float>(static_cast<std::size_t>(2 * length * compute::maxThreads()));
        const auto* source = x.as<const std::uint16_t>();
        auto* target = out.as<std::uint16_t>();
        const auto n = static_cast<std::size_t>(length);
        // The worker index picks a private pair of rows out of buffers. The buffers were sized for
        // compute::maxThreads() workers, so every worker index must stay below that count.
        compute::parallelForWorkers(rows, 1, rows * length * 4, [&](std::int64_t first, std::int64_t last, int worker) {
            float* rowIn = buffers + 2 * length * worker;
            float* rowOut = rowIn + length;
            for (std::int64_t r = first; r < last; ++r) {
                convertHalfToFloat(source + r * length, rowIn, n);
                compute::normalizeRow(rowIn, rowOut, length, state.epsilon, gamma, beta);
                convertFloatToHalf(rowOut, target + r * length, n);
            }
        });
        return;
    }
    // General path: x is read as fp32 from here on, whatever its stored type.
    const float* in = ctx.floatData(kX);
    std::int64_t strides[kMaxRank], permutedStrides[kMaxRank], permutedDims[kMaxRank], dense[kMaxRank];
    contiguousStrides(x.shape, strides);
    // Strides of x listed in permuted order. For x [2,3,4] (strides {12,4,1}) with order {1,2,0},
    // this gives dims {3,4,2} and strides {4,1,12}.
    for (int i = 0; i < rank; ++i) {
        permutedDims[i] = x.shape.dims[order[i]];
        permutedStrides[i] = strides[order[i]];
    }
    const float* rowsIn = in;
    float* rowsOut = nullptr;
    // Permutes x into a dense scratch copy with dense strides, {8,2,1} in the example above. The
    // result goes to a second scratch array, because the output must be permuted back afterwards.
    if (!identity) {
        float* permuted = ctx.scratchArray<float>(static_cast<std::size_t>(x.count()));
        Shape p;
        p.rank = rank;
        for (int i = 0; i < rank; ++i) p.dims[i] = permutedDims[i];
        contiguousStrides(p, dense);
        runtime::copyStrided(DataType::fp32, in, permutedStrides, DataType::fp32, permuted, dense, permutedDims,
                             static_cast<std::size_t>(rank));
        rowsIn = permuted;
        rowsOut = ctx.scratchArray<float>(static_cast<std::size_t>(x.count()));
    } else {
        // With no permutation, rows are written straight into the output's fp32 buffer.
        rowsOut = floatOutput(ctx, out);
    }
    compute::parallelFor(rows, 1, rows * length * 4, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t r = first; r < last; ++r)
            compute::normalizeRow(rowsIn + r * length, rowsOut + r * length, length, state.epsilon, gamma, beta);
    });
    if (identity) {
        // Hands the fp32 results to the output tensor; the output's own type decides any
        // conversion.
        commitFloatOutput(rowsOut, out);
        return;
    }
    // Back to the input's dimension order.
    std::int64_t back[kMaxRank];
    // Recomputes the dense strides of the permuted layout. Those strides are then scattered back
    // to original dimension positions. In the example, dense {8,2,1} with order {1,2,0} gives back
    // {1,8,2}, so walking x's dims in original order reads the right element of rowsOut.
    Shape p;
    p.rank = rank;
    for (int i = 0; i < rank; ++i) p.dims[i] = permutedDims[i];
    contiguousStrides(p, dense);
    for (int i = 0; i < rank; ++i) back[order[i]] = dense[i];
    // The copy converts from fp32 to the output's data type while it writes with x's contiguous
    // strides.
    runtime::copyStrided(DataType::fp32, rowsOut, back, out.dataType, out.data, strides, x.shape.dims,
                         static_cast<std::size_t>(rank));
}

// Per-channel parameters (channel axis 1) as floats: `count` values, or `fallback` when absent.
std::vector<float> channelValues(OpContext& ctx, int param, std::int64_t channels, float fallback) {
    // Starts with `channels` copies of the fallback, so an absent parameter returns a complete
    // vector.
    std::vector<float> values(static_cast<std::size_t>(channels), fallback);
    if (!ctx.has(param)) return values;
    const Tensor& t = ctx.input(param);
    // The count must equal the channel count exactly, which makes the copy of `channels` floats
    // below stay in bounds.
    if (t.count() != channels)
        ctx.fail(std::string(ctx.paramName(param)) + " has " + std::to_string(t.count()) + " values for " +
                 std::to_string(channels) + " channels");
    const float* data = ctx.floatData(param);
    std::copy(data, data + channels, values.begin());
    return values;
}

// Checks input 0's type and that its rank is at least minRank, so axis 1 can be read as channels.
// batch_norm and local_response_norm ask for rank 2; instance_norm asks for rank 3 so at least one
// spatial axis exists.
void requireChannels(OpContext& ctx, int minRank) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(0);
    if (x.shape.rank < minRank)
        ctx.fail("x must have at least " + std::to_string(minRank) + " dimensions [N, C, ...], got " + x.shape.text());
}

// Applies y = x * scale[c] + shift[c] per channel (axis 1).
void applyChannelAffine(OpContext& ctx, const std::vector<float>& scale, const std::vector<float>& shift) {
    // Assumes a contiguous [N, C, ...] layout: inner is the product of every dimension after axis
    // 1. For [2,3,4,5], inner is 20, and batch 1, channel 2 starts at (1*3+2)*20 = 100. A zero N
    // or C gives inner 0 instead of dividing by zero.
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const std::int64_t n = x.shape.dims[0], c = x.shape.dims[1];
    const std::int64_t inner = c == 0 || n == 0 ? 0 : x.count() / (n * c);
    const float* in = ctx.floatData(0);
    float* o = floatOutput(ctx, out);
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch) {
            const float* src = in + (b * c + ch) * inner;
            float* dst = o + (b * c + ch) * inner;
            const float sc = scale[static_cast<std::size_t>(ch)], sh = shift[static_cast<std::size_t>(ch)];
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = src[i] * sc + sh;
        }
    commitFloatOutput(o, out);
}

// ---- batch_norm(x, mean, variance, gamma?, beta?, epsilon?)
enum { kBnX, kBnMean, kBnVariance, kBnGamma, kBnBeta, kBnEpsilon };

// Every present per-channel parameter must have exactly dims[1] values.
void inferBatchNorm(OpContext& ctx) {
    requireChannels(ctx, 2);
    const Tensor& x = ctx.input(kBnX);
    for (int param : {kBnMean, kBnVariance, kBnGamma, kBnBeta})
        if (ctx.has(param) && ctx.input(param).count() != x.shape.dims[1])
            ctx.fail(std::string(ctx.paramName(param)) + " has " + std::to_string(ctx.input(param).count()) +
                     " values for " + std::to_string(x.shape.dims[1]) + " channels");
    ctx.setOutput(0, x.dataType, x.shape);
}

// The vectors stay empty unless prepareBatchNorm could fold them. runBatchNorm then folds on every
// call.
struct BatchNormState : NodeState {
    std::vector<float> scale, shift;  // folded when every parameter is a constant
};

// Declared ahead of its definition because prepareBatchNorm and runBatchNorm both call it.
void foldBatchNorm(OpContext& ctx, std::int64_t c, std::vector<float>& scale, std::vector<float>& shift);

std::unique_ptr<NodeState> prepareBatchNorm(OpContext& ctx) {
    auto state = std::make_unique<BatchNormState>();
    // x's shape is not used here, so the channel count is taken from mean's length.
    const std::int64_t channels = ctx.input(kBnMean).count();
    // Folding at prepare time is possible only if every present parameter, epsilon included, is
    // constant. Otherwise the state is returned empty.
    for (int param : {kBnMean, kBnVariance, kBnGamma, kBnBeta, kBnEpsilon})
        if (ctx.has(param) && !ctx.isConstant(param)) return state;
    // Mismatched lengths are reported against the input's channels once its shape is known.
    for (int param : {kBnVariance, kBnGamma, kBnBeta})
        if (ctx.has(param) && ctx.input(param).count() != channels) return state;
    foldBatchNorm(ctx, channels, state->scale, state->shift);
    return state;
}

void runBatchNorm(OpContext& ctx) {
    const auto& state = *ctx.state<BatchNormState>();
    const std::int64_t c = ctx.input(kBnX).shape.dims[1];
    // Folded values are used only when their length matches x's channels. Any other case is folded
    // anew, where channelValues reports a length mismatch.
    if (static_cast<std::int64_t>(state.scale.size()) == c) {
        applyChannelAffine(ctx, state.scale, state.shift);
        return;
    }
    std::vector<float> scale, shift;
    foldBatchNorm(ctx, c, scale, shift);
    applyChannelAffine(ctx, scale, shift);
}

// Rewrites (x - mean) * gamma / sqrt(variance + epsilon) + beta as x * scale + shift. Ignoring
// epsilon, gamma 2, variance 4, mean 3 and beta 1 give scale 1 and shift -2, so x = 5 maps to 3.
void foldBatchNorm(OpContext& ctx, std::int64_t c, std::vector<float>& scale, std::vector<float>& shift) {
    const auto mean = channelValues(ctx, kBnMean, c, 0.0f);
    const auto variance = channelValues(ctx, kBnVariance, c, 1.0f);
    const auto gamma = channelValues(ctx, kBnGamma, c, 1.0f);
    const auto beta = channelValues(ctx, kBnBeta, c, 0.0f);
    const auto epsilon = static_cast<float>(ctx.floatScalar(kBnEpsilon, 1e-5));
    scale.resize(static_cast<std::size_t>(c));
    shift.resize(static_cast<std::size_t>(c));
    for (std::size_t i = 0; i < scale.size(); ++i) {
        scale[i] = gamma[i] / std::sqrt(variance[i] + epsilon);
        shift[i] = beta[i] - mean[i] * scale[i];
    }
}

// ---- instance_norm(x, gamma?, beta?, epsilon?)
enum { kInX, kInGamma, kInBeta, kInEpsilon };

void inferInstanceNorm(OpContext& ctx) {
    requireChannels(ctx, 3);
    const Tensor& x = ctx.input(kInX);
    for (int param : {kInGamma, kInBeta})
        if (ctx.has(param) && ctx.input(param).count() != x.shape.dims[1])
            ctx.fail(std::string(ctx.paramName(param)) + " has " + std::to_string(ctx.input(param).count()) +
                     " values for " + std::to_string(x.shape.dims[1]) + " channels");
    ctx.setOutput(0, x.dataType, x.shape);
}

// Each (sample, channel) pair gets its own mean and population variance over the inner spatial
// elements. These are computed in two passes over the data, and the same gamma/sqrt fold as
// batch_norm is then applied around that mean.
void runInstanceNorm(OpContext& ctx) {
    const Tensor& x = ctx.input(kInX);
    Tensor& out = ctx.output();
    const std::int64_t n = x.shape.dims[0], c = x.shape.dims[1];
    const std::int64_t inner = c == 0 || n == 0 ? 0 : x.count() / (n * c);
    const auto gamma = channelValues(ctx, kInGamma, c, 1.0f);
    const auto beta = channelValues(ctx, kInBeta, c, 0.0f);
    const auto epsilon = static_cast<float>(ctx.floatScalar(kInEpsilon, 1e-5));
    const float* in = ctx.floatData(kInX);
    float* o = floatOutput(ctx, out);
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch) {
            const float* src = in + (b * c + ch) * inner;
            float* dst = o + (b * c + ch) * inner;
            float mean = 0;
            for (std::int64_t i = 0; i < inner; ++i) mean += src[i];
            mean /= static_cast<float>(inner);
            float variance = 0;
            for (std::int64_t i = 0; i < inner; ++i) variance += (src[i] - mean) * (src[i] - mean);
            variance /= static_cast<float>(inner);
            const float scale = gamma[static_cast<std::size_t>(ch)] / std::sqrt(variance + epsilon);
            const float shift = beta[static_cast<std::size_t>(ch)];
            for (std::int64_t i = 0; i < inner; ++i) dst[i] = (src[i] - mean) * scale + shift;
        }
    commitFloatOutput(o, out);
}

// ---- l2_norm(x, epsilon?): over the last three axes (fewer when x has fewer)
void inferL2Norm(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(0);
    // Rank 0 is rejected, so runL2Norm always has at least one axis to reduce over.
    if (x.shape.rank < 1) ctx.fail("x must have at least one dimension");
    ctx.setOutput(0, x.dataType, x.shape);
}

void runL2Norm(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    // Reduces jointly over up to the last three axes. For [2,3,4,5], inner is 60 and outer is 2.
    // For [4,5], both axes are used, with inner 20 and outer 1.
    const int axes = std::min(3, x.shape.rank);
    std::int64_t inner = 1;
    for (int i = x.shape.rank - axes; i < x.shape.rank; ++i) inner *= x.shape.dims[i];
    const std::int64_t outer = inner == 0 ? 0 : x.count() / inner;
    // Epsilon sits in slot 1, defaults to 1e-6, and is added to the sum of squares inside the
    // square root. An all-zero slice therefore gives a finite scale and outputs zeros.
    const auto epsilon = static_cast<float>(ctx.floatScalar(1, 1e-6));
    const float* in = ctx.floatData(0);
    float* o = floatOutput(ctx, out);
    for (std::int64_t b = 0; b < outer; ++b) {
        const float* src = in + b * inner;
        float* dst = o + b * inner;
        float sum = 0;
        for (std::int64_t i = 0; i < inner; ++i) sum += src[i] * src[i];
        const float scale = 1.0f / std::sqrt(sum + epsilon);
        for (std::int64_t i = 0; i < inner; ++i) dst[i] = src[i] * scale;
    }
    commitFloatOutput(o, out);
}

// ---- local_response_norm(x, size, alpha?, beta?, k?): the window of `size` channels around c spans
// size / 2 channels before and (size - 1) / 2 after.
enum { kLrnX, kLrnSize, kLrnAlpha, kLrnBeta, kLrnK };

void inferLrn(OpContext& ctx) {
    requireChannels(ctx, 2);
    if (ctx.intScalar(kLrnSize, 1) < 1) ctx.fail("size must be positive");
    ctx.setOutput(0, ctx.input(0).dataType, ctx.input(0).shape);
}

// Each output divides x by (k + alpha / size * sum of squares over the channel window) raised to
// beta. Every element re-sums its window, so the cost grows with n * c * inner * size.
void runLrn(OpContext& ctx) {
    const Tensor& x = ctx.input(kLrnX);
    Tensor& out = ctx.output();
    const std::int64_t size = ctx.intScalar(kLrnSize, 1);
    const auto alpha = static_cast<float>(ctx.floatScalar(kLrnAlpha, 1e-4));
    const auto beta = static_cast<float>(ctx.floatScalar(kLrnBeta, 0.75));
    const auto k = static_cast<float>(ctx.floatScalar(kLrnK, 1.0));
    const std::int64_t n = x.shape.dims[0], c = x.shape.dims[1];
    const std::int64_t inner = c == 0 || n == 0 ? 0 : x.count() / (n * c);
    const float* in = ctx.floatData(kLrnX);
    float* o = floatOutput(ctx, out);
    // The divisor is the full `size` even where the window is clipped at the first or last
    // channels.
    const float scale = alpha / static_cast<float>(size);
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch) {
            // For size 5 and c = 8, channel 0 sums channels 0..2. For size 4, channel 3 sums
            // channels 1..4, since the window has two channels before and one after.
            const std::int64_t first = std::max<std::int64_t>(0, ch - size / 2);
            const std::int64_t last = std::min<std::int64_t>(c - 1, ch + (size - 1) / 2);
            for (std::int64_t i = 0; i < inner; ++i) {
                float sum = 0;
                for (std::int64_t j = first; j <= last; ++j) {
                    const float v = in[(b * c + j) * inner + i];
                    sum += v * v;
                }
                o[(b * c + ch) * inner + i] = in[(b * c + ch) * inner + i] / std::pow(k + scale * sum, beta);
            }
        }
    commitFloatOutput(o, out);
}

}  // namespace

// Each entry gives the op name and its inputs in slot order, which must match that op's enum,
// followed by the prepare, infer and run functions. Only batch_norm and layer_norm have a prepare
// step; the others pass nullptr.
void registerNormalizationOps(OpRegistry& r) {
    r.add({"batch_norm",
           {required("x"), required("mean"), required("variance"), {"gamma"}, {"beta"}, constant("epsilon")},
           prepareBatchNorm,
           inferBatchNorm,
           runBatchNorm});
    r.add({"instance_norm",
           {required("x"), {"gamma"}, {"beta"}, constant("epsilon")},
           nullptr,
           inferInstanceNorm,
           runInstanceNorm});
    r.add({"l2_norm", {required("x"), constant("epsilon")}, nullptr, inferL2Norm, runL2Norm});
    r.add({"local_response_norm",
           {required("x"), requiredConstant("size"), constant("alpha"), constant("beta"), constant("k")},
           nullptr,
           inferLrn,
           runLrn});
    r.add({"layer_norm",
           {required("x"), constant("axes"), constant("gamma"), constant("beta"), constant("epsilon")},
           prepareLayerNorm,
           inferLayerNorm,
           runLayerNorm});
}

}  // namespace coreml::exec::ops

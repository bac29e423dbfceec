// Activations and softmax. Float inputs are computed in single precision and rounded to the output
// type once. Parameters (alpha, beta, mode) are constants read when the model loads.

#include <cmath>
#include <cstring>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Executor/Fusion.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Each kind selects one instantiation of prepareAct, apply, activate and runAct, so the
// per-element choice is made at compile time.
enum class Act {
    relu,
    relu6,
    sigmoid,
    silu,
    softplus,
    softsign,
    gelu,
    leakyRelu,
    elu,
    sigmoidHard,
    linear,
    scaledTanh,
    thresholdedRelu,
    clampedRelu
};

enum class GeluMode { exact, tanh, sigmoid };

// Per-node parameters, filled once by prepareAct and read by every run. Their meaning depends on
// the kind: alpha is the threshold of thresholded_relu, and for clamped_relu alpha is the negative
// slope and beta the upper bound.
struct ActState : NodeState {
    float alpha = 0, beta = 0;
    GeluMode mode = GeluMode::exact;
};

// Split on the sign so that exp only ever sees a non-positive argument and returns at most 1, and
// neither branch overflows.
inline float sigmoid(float x) {
    if (x >= 0) return 1.0f / (1.0f + std::exp(-x));
    const float e = std::exp(x);
    return e / (1.0f + e);
}

template <Act K>
float apply(float x, const ActState& p) {
    // Scalar formula for one element in single precision, used wherever activate has no vectorised
    // routine.
    if constexpr (K == Act::relu)
        return x > 0 ? x : 0.0f;
    else if constexpr (K == Act::relu6)
        return std::fmin(std::fmax(x, 0.0f), 6.0f);
    else if constexpr (K == Act::sigmoid)
        return sigmoid(x);
    else if constexpr (K == Act::silu)
        return x * sigmoid(x);
    else if constexpr (K == Act::softplus)
        return std::fmax(x, 0.0f) + std::log1p(std::exp(-std::fabs(x)));
    else if constexpr (K == Act::softsign)
        return x / (1.0f + std::fabs(x));
    else if constexpr (K == Act::gelu) {
        switch (p.mode) {
            case GeluMode::exact:
                return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f));
            case GeluMode::tanh:
                return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
            case GeluMode::sigmoid:
                return x * sigmoid(1.702f * x);
        }
        // Only reached for a mode outside the three enumerators; it keeps every path returning a
        // value.
        return x;
    } else if constexpr (K == Act::leakyRelu)
        return x >= 0 ? x : p.alpha * x;
    else if constexpr (K == Act::elu)
        return x > 0 ? x : p.alpha * (std::exp(x) - 1.0f);
    else if constexpr (K == Act::sigmoidHard)
        return std::fmin(std::fmax(p.alpha * x + p.beta, 0.0f), 1.0f);
    else if constexpr (K == Act::linear)
        return p.alpha * x + p.beta;
    else if constexpr (K == Act::scaledTanh)
        return p.alpha * std::tanh(p.beta * x);
    else if constexpr (K == Act::thresholdedRelu)
        return x >= p.alpha ? x : 0.0f;
    else
        return x >= 0 ? std::fmin(p.beta, x) : std::fmin(p.beta, p.alpha * x);  // clamped_relu
}

// Reads the constant parameters by input index while the model loads and falls back to the
// defaults when they are absent. An unknown gelu mode fails the load rather than a later run.
template <Act K>
std::unique_ptr<NodeState> prepareAct(OpContext& ctx) {
    auto state = std::make_unique<ActState>();
    if constexpr (K == Act::gelu) {
        const std::string mode = ctx.string(1, "EXACT");
        if (mode == "EXACT")
            state->mode = GeluMode::exact;
        else if (mode == "TANH_APPROXIMATION")
            state->mode = GeluMode::tanh;
        else if (mode == "SIGMOID_APPROXIMATION")
            state->mode = GeluMode::sigmoid;
        else
            ctx.fail("unknown gelu mode '" + mode + "'");
    } else if constexpr (K == Act::leakyRelu) {
        state->alpha = static_cast<float>(ctx.floatScalar(1, 0.01));
    } else if constexpr (K == Act::elu || K == Act::thresholdedRelu) {
        // Both elu and thresholded_relu default alpha to 1.
        state->alpha = static_cast<float>(ctx.floatScalar(1, K == Act::elu ? 1.0 : 1.0));
    } else if constexpr (K == Act::sigmoidHard) {
        state->alpha = static_cast<float>(ctx.floatScalar(1, 0.2));
        state->beta = static_cast<float>(ctx.floatScalar(2, 0.5));
    } else if constexpr (K == Act::linear || K == Act::scaledTanh || K == Act::clampedRelu) {
        state->alpha = static_cast<float>(ctx.floatScalar(1, 1.0));
        // linear_activation defaults to the identity (alpha 1, beta 0). scaled_tanh and
        // clamped_relu default beta to 1.
        state->beta = static_cast<float>(ctx.floatScalar(2, K == Act::linear ? 0.0 : 1.0));
    }
    return state;
}

// Elementwise, so the output keeps the input's type and shape; only fp16 and fp32 are accepted.
void inferFloatUnary(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    ctx.setOutput(0, ctx.input(0).dataType, ctx.input(0).shape);
}

// o[i] = act(in[i]) for i < n.
template <Act K>
void activate(const float* in, float* o, std::int64_t n, const ActState& p) {
    // in and o may be the same buffer, as runAct's half path passes it. Every routine writes
    // element i from element i alone, so this works.
    if constexpr (K == Act::sigmoid)
        compute::vectorSigmoid(in, o, n);
    else if constexpr (K == Act::silu)
        compute::vectorSilu(in, o, n);
    else if constexpr (K == Act::relu)
        compute::vectorClamp(in, o, n, 0.0f, INFINITY);
    else if constexpr (K == Act::relu6)
        compute::vectorClamp(in, o, n, 0.0f, 6.0f);
    else
        for (std::int64_t i = 0; i < n; ++i) o[i] = apply<K>(in[i], p);
}

template <Act K>
void runAct(OpContext& ctx) {
    const ActState& p = *ctx.state<ActState>();
    Tensor& out = ctx.output();
    const Tensor& x = ctx.input(0);
    const std::int64_t n = out.count();
    // Large tensors on all cores; sigmoid and SiLU on the vectorised exponential.
    constexpr std::int64_t kCostPerElement = K == Act::relu || K == Act::relu6 || K == Act::linear ? 1 : 16;
    // Half in and out bypasses floatData and floatOutput, so no whole-tensor float copy is made.
    if (x.dataType == DataType::fp16 && out.dataType == DataType::fp16) {
        // Half in and out: each range widens, computes and narrows its values a cache-sized piece at a
        // time (every element's result is independent of its neighbours).
        const auto* from = x.as<const std::uint16_t>();
        auto* to = out.as<std::uint16_t>();
        compute::parallelFor(n, 1024, n * kCostPerElement, [&](std::int64_t begin, std::int64_t end) {
            constexpr std::int64_t kPiece = 512;
            // 512 floats (2 KiB) on each worker's stack, reused piece after piece.
            float values[kPiece];
            for (std::int64_t i = begin; i < end; i += kPiece) {
                // The last piece of a range is shorter. A range of 1300 elements runs pieces of
                // 512, 512 and 276.
                const std::int64_t count = std::min(kPiece, end - i);
                convertHalfToFloat(from + i, values, static_cast<std::size_t>(count));
                activate<K>(values, values, count, p);
                convertFloatToHalf(values, to + i, static_cast<std::size_t>(count));
            }
        });
        return;
    }
    // Every other type combination works on float views of input and output. commitFloatOutput
    // runs only after parallelFor has returned, once all ranges are written.
    const float* in = ctx.floatData(0);
    float* o = floatOutput(ctx, out);
    compute::parallelFor(n, 1024, n * kCostPerElement, [&](std::int64_t begin, std::int64_t end) {
        activate<K>(in + begin, o + begin, end - begin, p);
    });
    commitFloatOutput(o, out);
}

// Registers one kind with its prepare, infer and run stages. The parameter list defaults to the
// single input x.
template <Act K>
void add(OpRegistry& r, std::string_view name, std::vector<ParamSpec> params = {required("x")}) {
    r.add({name, std::move(params), prepareAct<K>, inferFloatUnary, runAct<K>});
}

// softmax(x, axis): e^(x - max) / sum along the axis.
void runSoftmax(OpContext& ctx) {
    Tensor& out = ctx.output();
    const Shape& shape = out.shape;
    // A scalar is treated as one row of length 1, so its softmax is exp(0) / 1 = 1.
    const int axis = shape.rank == 0 ? 0 : ctx.axis(ctx.intScalar(1, -1), shape.rank, 1);
    const float* in = ctx.floatData(0);
    float* o = floatOutput(ctx, out);
    // Views the tensor as [outer, length, inner]. For shape [2, 3, 4] and axis 1, outer is 2,
    // length 3 and inner 4, and element k of row (a, b) sits at a*12 + k*4 + b.
    std::int64_t outer = 1, inner = 1;
    const std::int64_t length = shape.rank == 0 ? 1 : shape.dims[axis];
    for (int i = 0; i < axis; ++i) outer *= shape.dims[i];
    for (int i = axis + 1; i < shape.rank; ++i) inner *= shape.dims[i];
    // Attention scores are thousands of rows, spread over the cores. Rows of a half-precision result
    // take the vectorised exponential (about 1 ulp, far below the rounding to fp16); single-precision
    // results keep the library's exponential, and so their exact values.
    if (inner == 1 && out.dataType == DataType::fp16) {
        compute::parallelFor(outer, 1, outer * length * 16, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t a = begin; a < end; ++a) {
                // Copies the row only when output and input are different buffers, since
                // softmaxRow overwrites its argument.
                if (o != in)
                    std::memcpy(o + a * length, in + a * length, sizeof(float) * static_cast<std::size_t>(length));
                compute::softmaxRow(o + a * length, length);
            }
        });
        commitFloatOutput(o, out);
        return;
    }
    compute::parallelFor(outer, 1, outer * length * inner * 16, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t a = begin; a < end; ++a) {
            for (std::int64_t b = 0; b < inner; ++b) {
                const float* x = in + a * length * inner + b;
                float* y = o + a * length * inner + b;
                // Subtracting the row maximum keeps every exponential at most 1, so the sum cannot
                // overflow.
                float maximum = -INFINITY;
                for (std::int64_t k = 0; k < length; ++k) maximum = std::fmax(maximum, x[k * inner]);
                float sum = 0;
                for (std::int64_t k = 0; k < length; ++k) {
                    const float e = std::exp(x[k * inner] - maximum);
                    y[k * inner] = e;
                    sum += e;
                }
                // One reciprocal per row, then multiplications instead of a division per element.
                const float scale = 1.0f / sum;
                for (std::int64_t k = 0; k < length; ++k) y[k * inner] *= scale;
            }
        }
    });
    commitFloatOutput(o, out);
}

void inferSoftmax(OpContext& ctx) {
    inferFloatUnary(ctx);
    // Validates the axis at inference, so an out-of-range axis fails there rather than at run
    // time.
    if (ctx.input(0).shape.rank > 0) ctx.axis(ctx.intScalar(1, -1), ctx.input(0).shape.rank, 1);
}

// prelu(x, alpha[C]) and softplus_parametric(x, alpha[C], beta[C]): parameters per channel (axis 1).
enum class ChannelAct { prelu, softplusParametric };

// Each parameter holds either one value for all channels or one per channel of dims[1]. For x of
// shape [1, 3, 8, 8], alpha may have 1 or 3 values.
template <ChannelAct K>
void inferChannelAct(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(0);
    if (x.shape.rank < 2) ctx.fail("x must have a channel axis (rank 2 or more), got " + x.shape.text());
    // prelu checks input 1 only; softplus_parametric checks inputs 1 and 2.
    const int last = K == ChannelAct::prelu ? 1 : 2;
    for (int param = 1; param <= last; ++param) {
        const Tensor& p = ctx.input(param);
        if (p.count() != x.shape.dims[1] && p.count() != 1)
            ctx.fail(std::string(ctx.paramName(param)) + " has " + std::to_string(p.count()) + " values for " +
                     std::to_string(x.shape.dims[1]) + " channels");
    }
    ctx.setOutput(0, x.dataType, x.shape);
}

template <ChannelAct K>
void runChannelAct(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const std::int64_t n = x.shape.dims[0], c = x.shape.dims[1];
    // Elements per (batch, channel) pair. For [2, 3, 4, 5] this is 120 / 6 = 20; the guard avoids
    // dividing by zero when n or c is 0.
    const std::int64_t inner = n == 0 || c == 0 ? 0 : x.count() / (n * c);
    const float* in = ctx.floatData(0);
    const float* alpha = ctx.floatData(1);
    const bool alphaScalar = ctx.input(1).count() == 1;
    const float* beta = K == ChannelAct::softplusParametric ? ctx.floatData(2) : nullptr;
    const bool betaScalar = K == ChannelAct::softplusParametric && ctx.input(2).count() == 1;
    float* o = floatOutput(ctx, out);
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t ch = 0; ch < c; ++ch) {
            // A one-value parameter applies to every channel.
            const float a = alpha[alphaScalar ? 0 : ch];
            const float* src = in + (b * c + ch) * inner;
            float* dst = o + (b * c + ch) * inner;
            if constexpr (K == ChannelAct::prelu) {
                for (std::int64_t i = 0; i < inner; ++i) dst[i] = src[i] > 0 ? src[i] : a * src[i];
            } else {
                const float bt = beta[betaScalar ? 0 : ch];
                for (std::int64_t i = 0; i < inner; ++i) {
                    const float v = bt * src[i];
                    // The same overflow-free softplus, applied to beta*x and scaled by alpha.
                    dst[i] = a * (std::fmax(v, 0.0f) + std::log1p(std::exp(-std::fabs(v))));
                }
            }
        }
    commitFloatOutput(o, out);
}

// ---- gated unit: split(x) into halves a, b along an axis -> mul(a, sigmoid(b)), folded by fusion
// into one node with the split's parameters. Each step computed and rounded as its operation would:
// the gate stored in the element type, then the product of the two widened values.
void inferGatedUnit(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(0);
    if (x.shape.rank == 0) ctx.fail("gated unit of a scalar");
    const int axis = ctx.axis(ctx.intScalar(1, 0), x.shape.rank, 1);
    if (x.shape.dims[axis] % 2 != 0)
        ctx.fail("cannot halve an axis of " + std::to_string(x.shape.dims[axis]) + " for a gated unit");
    Shape shape = x.shape;
    shape.dims[axis] /= 2;
    ctx.setOutput(0, x.dataType, shape);
}

// GateFirst decides which factor is on the left of the product: the gate or the value half.
template <bool GateFirst>
void runGatedUnit(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const int axis = ctx.axis(ctx.intScalar(1, 0), x.shape.rank, 1);
    std::int64_t outer = 1;
    for (int d = 0; d < axis; ++d) outer *= x.shape.dims[d];
    // Each of the `outer` rows of x holds a then b, `half` values each; the output holds the products.
    const std::int64_t total = out.count(), half = outer > 0 ? total / outer : 0;
    // An empty output has nothing to write, and returning here also keeps i / half from dividing
    // by zero.
    if (total == 0) return;
    const bool narrow = x.dataType == DataType::fp16;
    // For fp16 the gate comes from a table indexed by half bits, so it is already rounded to half,
    // as a separate sigmoid would store it, before being widened for the product.
    const std::uint16_t* table = narrow ? compute::halfActivationTable(compute::RowActivation::sigmoid) : nullptr;
    compute::parallelFor(total, 1024, total * (narrow ? 4 : 16), [&](std::int64_t begin, std::int64_t end) {
        constexpr std::int64_t kPiece = 512;
        float values[kPiece], gates[kPiece];
        std::uint16_t gateBits[kPiece];
        for (std::int64_t i = begin; i < end;) {
            const std::int64_t row = i / half, within = i % half;
            // Bounded by the piece size, the range end and the row end, so one piece never spans
            // two rows whose a and b halves lie apart.
            const std::int64_t count = std::min({kPiece, end - i, half - within});
            const auto size = static_cast<std::size_t>(count);
            const std::int64_t a = row * 2 * half + within, b = a + half;
            if (narrow) {
                const auto* from = x.as<const std::uint16_t>();
                compute::lookUpHalf(table, from + b, gateBits, count);
                convertHalfToFloat(gateBits, gates, size);
                convertHalfToFloat(from + a, values, size);
            } else {
                // Single precision: the products go straight to the output, in vectors.
                const auto* from = x.as<const float>();
                compute::vectorSigmoid(from + b, gates, count);
                float* to = out.as<float>() + i;
                if (GateFirst)
                    compute::arithRow(compute::RowArith::mul, gates, false, from + a, false, to, count);
                else
                    compute::arithRow(compute::RowArith::mul, from + a, false, gates, false, to, count);
                // The float path has already written its products, so it advances and skips the
                // half narrowing below.
                i += count;
                continue;
            }
            for (std::int64_t k = 0; k < count; ++k)
                values[k] = GateFirst ? gates[k] * values[k] : values[k] * gates[k];
            // Each product is narrowed to half once.
            convertFloatToHalf(values, out.as<std::uint16_t>() + i, size);
            i += count;
        }
    });
}

}  // namespace

// Two static kernels share one parameter list that mirrors the split's inputs. Neither has a
// prepare stage, so axis is read at each inference and run.
const OpKernel& gatedUnitKernel(bool gateFirst) {
    static const std::vector<ParamSpec> params = {required("x"), requiredConstant("axis"), constant("num_splits"),
                                                  constant("split_sizes")};
    static const OpKernel valueFirst{"gated_unit", params, nullptr, inferGatedUnit, runGatedUnit<false>};
    static const OpKernel gateFirstKernel{"gated_unit", params, nullptr, inferGatedUnit, runGatedUnit<true>};
    return gateFirst ? gateFirstKernel : valueFirst;
}

void registerActivationOps(OpRegistry& r) {
    // prelu and softplus_parametric take per-channel tensors, not load-time constants, so they
    // register without a prepare stage.
    r.add({"prelu",
           {required("x"), required("alpha")},
           nullptr,
           inferChannelAct<ChannelAct::prelu>,
           runChannelAct<ChannelAct::prelu>});
    r.add({"softplus_parametric",
           {required("x"), required("alpha"), required("beta")},
           nullptr,
           inferChannelAct<ChannelAct::softplusParametric>,
           runChannelAct<ChannelAct::softplusParametric>});
    add<Act::relu>(r, "relu");
    add<Act::relu6>(r, "relu6");
    add<Act::sigmoid>(r, "sigmoid");
    add<Act::silu>(r, "silu");
    add<Act::softplus>(r, "softplus");
    add<Act::softsign>(r, "softsign");
    add<Act::gelu>(r, "gelu", {required("x"), constant("mode")});
    add<Act::leakyRelu>(r, "leaky_relu", {required("x"), constant("alpha")});
    add<Act::elu>(r, "elu", {required("x"), constant("alpha")});
    add<Act::sigmoidHard>(r, "sigmoid_hard", {required("x"), constant("alpha"), constant("beta")});
    add<Act::linear>(r, "linear_activation", {required("x"), constant("alpha"), constant("beta")});
    add<Act::scaledTanh>(r, "scaled_tanh", {required("x"), constant("alpha"), constant("beta")});
    add<Act::thresholdedRelu>(r, "thresholded_relu", {required("x"), constant("alpha")});
    add<Act::clampedRelu>(r, "clamped_relu", {required("x"), constant("alpha"), constant("beta")});
    // Softmax reads its axis at inference and run time rather than in a prepare stage.
    r.add({"softmax", {required("x"), constant("axis")}, nullptr, inferSoftmax, runSoftmax});
}

}  // namespace coreml::exec::ops

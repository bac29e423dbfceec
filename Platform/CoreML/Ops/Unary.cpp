// Element-wise unary math. Float inputs (fp16 or fp32) are computed in single precision and rounded
// to the output type once; abs, sign, square and threshold also take int32.

#include <cfenv>
#include <cmath>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Each kind is a template argument, so apply, prepareUnary, inferUnary and runUnary are compiled
// separately for every registered op, and the per-element formula is chosen at compile time.
enum class Unary {
    abs,
    sign,
    square,
    exp,
    exp2,
    sqrt,
    rsqrt,
    log,
    inverse,
    sin,
    cos,
    tan,
    asin,
    acos,
    atan,
    sinh,
    cosh,
    tanh,
    atanh,
    erf,
    floor,
    ceil,
    round,
    clip,
    threshold
};

struct UnaryState : NodeState {
    // For rsqrt, log and inverse, alpha is the epsilon added to x; for clip and threshold it is
    // the lower bound; beta is used only as clip's upper bound.
    float alpha = 0, beta = 0;
};

template <Unary K>
float apply(float x, const UnaryState& p) {
    // NaN input: sign returns the NaN itself; clip returns alpha because fmax drops the NaN, so
    // with alpha 0 and beta 6 both NaN and -3 give 0 while 7 gives 6; threshold returns alpha
    // because NaN > alpha is false.
    if constexpr (K == Unary::abs)
        return std::fabs(x);
    else if constexpr (K == Unary::sign)
        return x > 0 ? 1.0f : (x < 0 ? -1.0f : (std::isnan(x) ? x : 0.0f));
    else if constexpr (K == Unary::square)
        return x * x;
    else if constexpr (K == Unary::exp)
        return std::exp(x);
    else if constexpr (K == Unary::exp2)
        return std::exp2(x);
    else if constexpr (K == Unary::sqrt)
        return std::sqrt(x);
    else if constexpr (K == Unary::rsqrt)
        return 1.0f / std::sqrt(x + p.alpha);
    else if constexpr (K == Unary::log)
        return std::log(x + p.alpha);
    else if constexpr (K == Unary::inverse)
        return 1.0f / (x + p.alpha);
    else if constexpr (K == Unary::sin)
        return std::sin(x);
    else if constexpr (K == Unary::cos)
        return std::cos(x);
    else if constexpr (K == Unary::tan)
        return std::tan(x);
    else if constexpr (K == Unary::asin)
        return std::asin(x);
    else if constexpr (K == Unary::acos)
        return std::acos(x);
    else if constexpr (K == Unary::atan)
        return std::atan(x);
    else if constexpr (K == Unary::sinh)
        return std::sinh(x);
    else if constexpr (K == Unary::cosh)
        return std::cosh(x);
    else if constexpr (K == Unary::tanh)
        return std::tanh(x);
    else if constexpr (K == Unary::atanh)
        return std::atanh(x);
    else if constexpr (K == Unary::erf)
        return std::erf(x);
    else if constexpr (K == Unary::floor)
        return std::floor(x);
    else if constexpr (K == Unary::ceil)
        return std::ceil(x);
    else if constexpr (K == Unary::round)
        return std::nearbyint(x);  // ties to even in the default rounding mode
    else if constexpr (K == Unary::clip)
        return std::fmin(std::fmax(x, p.alpha), p.beta);
    else
        return x > p.alpha ? x : p.alpha;  // threshold
}

template <Unary K>
std::int32_t applyInt(std::int32_t x, const UnaryState& p) {
    // Widening to 64 bits keeps -x and x * x exact; the result then wraps modulo 2^32, so
    // abs(-2147483648) stays -2147483648 and square(65536) is 0.
    const std::int64_t v = x;
    if constexpr (K == Unary::abs)
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v < 0 ? -v : v));
    else if constexpr (K == Unary::sign)
        return x > 0 ? 1 : (x < 0 ? -1 : 0);
    else if constexpr (K == Unary::square)
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v * v));
    else {
        // Only threshold reaches this branch. Alpha is truncated toward zero, so with alpha 2.7 an
        // input of 1 gives 2 and an input of 3 gives 3.
        const auto alpha = static_cast<std::int64_t>(p.alpha);
        return static_cast<std::int32_t>(v > alpha ? v : alpha);
    }
}

// Decides both which input types inferUnary accepts and whether runUnary has an int32 path.
template <Unary K>
constexpr bool supportsInt = K == Unary::abs || K == Unary::sign || K == Unary::square || K == Unary::threshold;

template <Unary K>
std::unique_ptr<NodeState> prepareUnary(OpContext& ctx) {
    auto state = std::make_unique<UnaryState>();
    // The epsilon defaults apply when the optional constant is not given: 1e-12 for rsqrt, 1e-45
    // for log and 1e-4 for inverse.
    if constexpr (K == Unary::rsqrt)
        state->alpha = static_cast<float>(ctx.floatScalar(1, 1e-12));
    else if constexpr (K == Unary::log)
        state->alpha = static_cast<float>(ctx.floatScalar(1, 1e-45));
    else if constexpr (K == Unary::inverse)
        state->alpha = static_cast<float>(ctx.floatScalar(1, 1e-4));
    else if constexpr (K == Unary::threshold)
        state->alpha = static_cast<float>(ctx.floatScalar(1, 0.0));
    else if constexpr (K == Unary::clip) {
        state->alpha = static_cast<float>(ctx.floatScalar(1, 0.0));
        state->beta = static_cast<float>(ctx.floatScalar(2, 0.0));
        // Below opset 17 any pair is accepted; with alpha 1 and beta 0 the fmin/fmax chain makes
        // every output 0.
        if (ctx.opset() >= 17 && !(state->alpha < state->beta))
            ctx.fail("clip needs alpha < beta, got " + std::to_string(state->alpha) + " and " +
                     std::to_string(state->beta));
    }
    return state;
}

template <Unary K>
void inferUnary(OpContext& ctx) {
    if constexpr (supportsInt<K>)
        requireTypes(ctx, 0, {DataType::fp16, DataType::fp32, DataType::int32});
    else
        requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    // The output keeps the input's element type and shape, so int32 stays int32 and fp16 stays
    // fp16.
    ctx.setOutput(0, ctx.input(0).dataType, ctx.input(0).shape);
}

template <Unary K>
void runUnary(OpContext& ctx) {
    const UnaryState& p = *ctx.state<UnaryState>();
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const std::int64_t n = x.count();
    if constexpr (supportsInt<K>) {
        // Int32 input is computed exactly on one thread and returns before the float buffers are
        // set up.
        if (x.dataType == DataType::int32) {
            const auto* in = x.as<const std::int32_t>();
            auto* o = out.as<std::int32_t>();
            for (std::int64_t i = 0; i < n; ++i) o[i] = applyInt<K>(in[i], p);
            return;
        }
    }
    const float* in = ctx.floatData(0);
    // Results go into a float buffer, and commitFloatOutput stores it into `out` only after every
    // range has finished.
    float* o = floatOutput(ctx, out);
    // Large tensors on all cores; exp and tanh on the vectorised functions.
    compute::parallelFor(n, 1024, n * 16, [&](std::int64_t begin, std::int64_t end) {
        // Each range writes only its own slice of `o`, so the ranges need no synchronisation with
        // each other.
        if constexpr (K == Unary::exp)
            compute::vectorExp(in + begin, o + begin, end - begin);
        else if constexpr (K == Unary::tanh)
            compute::vectorTanh(in + begin, o + begin, end - begin);
        else
            for (std::int64_t i = begin; i < end; ++i) o[i] = apply<K>(in[i], p);
    });
    commitFloatOutput(o, out);
}

template <Unary K>
void add(OpRegistry& r, std::string_view name, std::vector<ParamSpec> params = {required("x")}) {
    // prepareUnary runs first and fills the UnaryState that runUnary later reads through
    // ctx.state; inferUnary fixes the output type and shape.
    r.add({name, std::move(params), prepareUnary<K>, inferUnary<K>, runUnary<K>});
}

}  // namespace

void registerUnaryOps(OpRegistry& r) {
    add<Unary::abs>(r, "abs");
    add<Unary::sign>(r, "sign");
    add<Unary::square>(r, "square");
    add<Unary::exp>(r, "exp");
    add<Unary::exp2>(r, "exp2");
    add<Unary::sqrt>(r, "sqrt");
    // Epsilon is an optional constant here, read at prepare time with the defaults above, whereas
    // clip and threshold require their bounds.
    add<Unary::rsqrt>(r, "rsqrt", {required("x"), constant("epsilon")});
    add<Unary::log>(r, "log", {required("x"), constant("epsilon")});
    add<Unary::inverse>(r, "inverse", {required("x"), constant("epsilon")});
    add<Unary::sin>(r, "sin");
    add<Unary::cos>(r, "cos");
    add<Unary::tan>(r, "tan");
    add<Unary::asin>(r, "asin");
    add<Unary::acos>(r, "acos");
    add<Unary::atan>(r, "atan");
    add<Unary::sinh>(r, "sinh");
    add<Unary::cosh>(r, "cosh");
    add<Unary::tanh>(r, "tanh");
    add<Unary::atanh>(r, "atanh");
    add<Unary::erf>(r, "erf");
    add<Unary::floor>(r, "floor");
    add<Unary::ceil>(r, "ceil");
    add<Unary::round>(r, "round");
    add<Unary::clip>(r, "clip", {required("x"), requiredConstant("alpha"), requiredConstant("beta")});
    add<Unary::threshold>(r, "threshold", {required("x"), requiredConstant("alpha")});
}

}  // namespace coreml::exec::ops

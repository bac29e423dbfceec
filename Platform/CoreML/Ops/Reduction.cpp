// Reductions over a set of axes (all axes by default), with or without keeping the reduced dimensions.
// Float data accumulates in single precision; int32 sums and products wrap around, int32 means
// truncate. Arg reductions give the first index of the extreme value along one axis (a NaN counts as
// the extreme, as in NumPy).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

enum class Reduce { sum, mean, max, min, prod, sumSquare, meanSquare, l1Norm, l2Norm, logSum, logSumExp };

struct Axes {
    bool reduced[kMaxRank] = {};
    std::int64_t count = 1;  // elements per output
};

Axes reducedAxes(const OpContext& ctx, const Shape& shape) {
    Axes axes;
    if (ctx.has(1)) {
        for (auto a : ctx.ints(1)) axes.reduced[ctx.axis(a, shape.rank, 1)] = true;
    } else {
        for (int i = 0; i < shape.rank; ++i) axes.reduced[i] = true;
    }
    for (int i = 0; i < shape.rank; ++i)
        if (axes.reduced[i]) axes.count *= shape.dims[i];
    return axes;
}

Shape keptShape(const Shape& shape, const Axes& axes) {
    Shape kept = shape;
    for (int i = 0; i < shape.rank; ++i)
        if (axes.reduced[i]) kept.dims[i] = 1;
    return kept;
}

template <Reduce K>
void inferReduce(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32, DataType::int32});
    if constexpr (K != Reduce::sum && K != Reduce::mean && K != Reduce::max && K != Reduce::min && K != Reduce::prod)
        requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(0);
    const Axes axes = reducedAxes(ctx, x.shape);
    Shape out;
    if (ctx.boolScalar(2, false))
        out = keptShape(x.shape, axes);
    else
        for (int i = 0; i < x.shape.rank; ++i)
            if (!axes.reduced[i]) out.push(x.shape.dims[i]);
    ctx.setOutput(0, x.dataType, out);
}

// Visits every input element with the offset of the output element it reduces into.
template <typename T, typename Visit>
void visit(const T* x, const Shape& shape, const Shape& kept, Visit&& f) {
    const Shape* shapes[2] = {&shape, &kept};
    forEachRun<2>(shape, shapes,
                  [&](const std::int64_t* offsets, std::int64_t, std::int64_t n, const std::int64_t* inner) {
                      const T* px = x + offsets[0];
                      for (std::int64_t i = 0; i < n; ++i) f(px[i * inner[0]], offsets[1] + i * inner[1]);
                  });
}

// One step of the fold of reduction K (the mean, the logs and the root are taken after the fold).
template <Reduce K>
inline float fold(float acc, float v) {
    if constexpr (K == Reduce::sum || K == Reduce::mean || K == Reduce::logSum)
        return acc + v;
    else if constexpr (K == Reduce::max)
        return (v > acc || std::isnan(v)) ? v : acc;
    else if constexpr (K == Reduce::min)
        return (v < acc || std::isnan(v)) ? v : acc;
    else if constexpr (K == Reduce::prod)
        return acc * v;
    else if constexpr (K == Reduce::sumSquare || K == Reduce::meanSquare || K == Reduce::l2Norm)
        return acc + v * v;
    else if constexpr (K == Reduce::l1Norm)
        return acc + std::fabs(v);
    else
        return acc;
}

// Whether every reduced axis lies after every kept one (axes of one element aside), so that each
// output folds one contiguous row of `axes.count` inputs.
bool reducesTrailingRows(const Shape& shape, const Axes& axes) {
    bool reducing = false;
    for (int i = 0; i < shape.rank; ++i) {
        if (shape.dims[i] == 1) continue;
        if (axes.reduced[i])
            reducing = true;
        else if (reducing)
            return false;
    }
    return true;
}

// Folds contiguous rows several at a time: each row is still folded from its first element to its
// last (the same rounding as one row alone), but the rows' chains of dependent additions interleave
// instead of each waiting on the last (a mel energy is 1,500 rows of 160 per window).
template <Reduce K>
void foldRows(const float* in, std::int64_t rows, std::int64_t length, float* o) {
    if constexpr (K == Reduce::sumSquare || K == Reduce::meanSquare) {
        compute::rowSumsOfSquares(in, rows, length, o);
        return;
    }
    constexpr std::int64_t kBlock = 8;
    std::int64_t r = 0;
    for (; r + kBlock <= rows; r += kBlock) {
        float acc[kBlock];
        for (std::int64_t b = 0; b < kBlock; ++b) acc[b] = o[r + b];
        const float* block = in + r * length;
        for (std::int64_t i = 0; i < length; ++i)
            for (std::int64_t b = 0; b < kBlock; ++b) acc[b] = fold<K>(acc[b], block[b * length + i]);
        for (std::int64_t b = 0; b < kBlock; ++b) o[r + b] = acc[b];
    }
    for (; r < rows; ++r) {
        float acc = o[r];
        const float* row = in + r * length;
        for (std::int64_t i = 0; i < length; ++i) acc = fold<K>(acc, row[i]);
        o[r] = acc;
    }
}

template <Reduce K>
void runFloat(OpContext& ctx, const Axes& axes) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const Shape kept = keptShape(x.shape, axes);
    const float* in = ctx.floatData(0);
    float* o = floatOutput(ctx, out);
    const std::int64_t n = out.count();
    float initial = 0.0f;
    if constexpr (K == Reduce::max || K == Reduce::logSumExp)
        initial = -std::numeric_limits<float>::infinity();
    else if constexpr (K == Reduce::min)
        initial = std::numeric_limits<float>::infinity();
    else if constexpr (K == Reduce::prod)
        initial = 1.0f;
    for (std::int64_t i = 0; i < n; ++i) o[i] = initial;
    if constexpr (K == Reduce::logSumExp) {
        float* maximum = ctx.scratchArray<float>(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) maximum[i] = initial;
        visit(in, x.shape, kept, [&](float v, std::int64_t j) { maximum[j] = std::fmax(maximum[j], v); });
        for (std::int64_t i = 0; i < n; ++i) o[i] = 0.0f;
        visit(in, x.shape, kept, [&](float v, std::int64_t j) {
            if (std::isfinite(maximum[j])) o[j] += std::exp(v - maximum[j]);
        });
        for (std::int64_t i = 0; i < n; ++i)
            o[i] = std::isfinite(maximum[i]) ? maximum[i] + std::log(o[i]) : maximum[i];
    } else {
        // One output is one row too (a joint's mean over its hidden values, at every decoding step).
        if (n >= 1 && reducesTrailingRows(x.shape, axes))
            foldRows<K>(in, n, axes.count, o);
        else
            visit(in, x.shape, kept, [&](float v, std::int64_t j) { o[j] = fold<K>(o[j], v); });
        for (std::int64_t i = 0; i < n; ++i) {
            if constexpr (K == Reduce::mean || K == Reduce::meanSquare)
                o[i] = axes.count ? o[i] / static_cast<float>(axes.count) : NAN;
            else if constexpr (K == Reduce::l2Norm)
                o[i] = std::sqrt(o[i]);
            else if constexpr (K == Reduce::logSum)
                o[i] = std::log(o[i]);
        }
    }
    commitFloatOutput(o, out);
}

template <Reduce K>
void runInt(OpContext& ctx, const Axes& axes) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const Shape kept = keptShape(x.shape, axes);
    const auto* in = x.as<const std::int32_t>();
    auto* o = out.as<std::int32_t>();
    const std::int64_t n = out.count();
    std::int32_t initial = 0;
    if constexpr (K == Reduce::max)
        initial = std::numeric_limits<std::int32_t>::min();
    else if constexpr (K == Reduce::min)
        initial = std::numeric_limits<std::int32_t>::max();
    else if constexpr (K == Reduce::prod)
        initial = 1;
    for (std::int64_t i = 0; i < n; ++i) o[i] = initial;
    visit(in, x.shape, kept, [&](std::int32_t v, std::int64_t j) {
        const auto a = static_cast<std::uint32_t>(o[j]), b = static_cast<std::uint32_t>(v);
        if constexpr (K == Reduce::sum || K == Reduce::mean)
            o[j] = static_cast<std::int32_t>(a + b);
        else if constexpr (K == Reduce::max)
            o[j] = std::max(o[j], v);
        else if constexpr (K == Reduce::min)
            o[j] = std::min(o[j], v);
        else if constexpr (K == Reduce::prod)
            o[j] = static_cast<std::int32_t>(a * b);
    });
    if constexpr (K == Reduce::mean)
        for (std::int64_t i = 0; i < n; ++i) o[i] = axes.count ? static_cast<std::int32_t>(o[i] / axes.count) : 0;
}

template <Reduce K>
void runReduce(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const Axes axes = reducedAxes(ctx, x.shape);
    if constexpr (K == Reduce::sum || K == Reduce::mean || K == Reduce::max || K == Reduce::min || K == Reduce::prod) {
        if (x.dataType == DataType::int32) {
            runInt<K>(ctx, axes);
            return;
        }
    }
    runFloat<K>(ctx, axes);
}

template <Reduce K>
void add(OpRegistry& r, std::string_view name) {
    r.add({name, {required("x"), constant("axes"), constant("keep_dims")}, nullptr, inferReduce<K>, runReduce<K>});
}

// ---- reduce_argmax / reduce_argmin(x, axis = -1, keep_dims = false, output_dtype = "int32")
enum { kArgX, kArgAxis, kArgKeepDims, kArgOutputType };

DataType argOutputType(const OpContext& ctx) {
    const std::string name = ctx.string(kArgOutputType, "int32");
    if (name == "int32") return DataType::int32;
    if (name == "uint16") return DataType::uint16;
    ctx.fail("output_dtype must be \"int32\" or \"uint16\", not \"" + name + "\"");
}

void inferArg(OpContext& ctx) {
    requireTypes(ctx, kArgX,
                 {DataType::fp16, DataType::fp32, DataType::int32, DataType::int8, DataType::uint8, DataType::int16,
                  DataType::uint16});
    const Tensor& x = ctx.input(kArgX);
    const DataType type = argOutputType(ctx);
    if (x.shape.rank == 0) {
        ctx.setOutput(0, type, Shape());
        return;
    }
    const int axis = ctx.axis(ctx.intScalar(kArgAxis, -1), x.shape.rank, kArgAxis);
    if (x.shape.dims[axis] == 0) {
        std::int64_t others = 1;
        for (int i = 0; i < x.shape.rank; ++i)
            if (i != axis) others *= x.shape.dims[i];
        if (others > 0) ctx.fail("cannot take the arg extreme of an empty axis");
    }
    if (type == DataType::uint16 && x.shape.dims[axis] > 65536)
        ctx.fail("an axis of " + std::to_string(x.shape.dims[axis]) + " elements has indices beyond uint16");
    Shape out;
    const bool keep = ctx.boolScalar(kArgKeepDims, false);
    for (int i = 0; i < x.shape.rank; ++i) {
        if (i != axis)
            out.push(x.shape.dims[i]);
        else if (keep)
            out.push(1);
    }
    ctx.setOutput(0, type, out);
}

// The arg extreme of each contiguous float row (a decoder's logits: one row of thousands, every step)
// on the vector kernels, half rows widened in registers. The same rule as the general walk: the first
// extreme wins ties, and the first NaN wins outright.
template <bool Max>
void argAlongRows(const Tensor& x, std::int64_t rows, std::int64_t length, std::int32_t* index) {
    const bool half = x.dataType == DataType::fp16;
    for (std::int64_t a = 0; a < rows; ++a)
        index[a] = static_cast<std::int32_t>(
            half ? compute::argExtremeHalf(x.as<const std::uint16_t>() + a * length, length, Max)
                 : compute::argExtreme(x.as<const float>() + a * length, length, Max));
}

template <bool Max>
void runArg(OpContext& ctx) {
    const Tensor& x = ctx.input(kArgX);
    Tensor& out = ctx.output();
    const int axis = x.shape.rank == 0 ? 0 : ctx.axis(ctx.intScalar(kArgAxis, -1), x.shape.rank, kArgAxis);
    std::int64_t outer = 1, inner = 1;
    const std::int64_t length = x.shape.rank == 0 ? 1 : x.shape.dims[axis];
    for (int i = 0; i < axis; ++i) outer *= x.shape.dims[i];
    for (int i = axis + 1; i < x.shape.rank; ++i) inner *= x.shape.dims[i];
    auto* index = ctx.scratchArray<std::int32_t>(static_cast<std::size_t>(outer * inner));
    if (inner == 1 && (x.dataType == DataType::fp32 || x.dataType == DataType::fp16)) {
        argAlongRows<Max>(x, outer, length, index);
        runtime::convertElements(DataType::int32, index, out.dataType, out.data, static_cast<std::size_t>(out.count()));
        return;
    }
    runtime::dispatchType(x.dataType, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* data = x.as<const T>();
        for (std::int64_t a = 0; a < outer; ++a) {
            // Walk the axis for a whole row of `inner` positions at a time, so reads stay contiguous.
            std::int32_t* best = index + a * inner;
            for (std::int64_t b = 0; b < inner; ++b) best[b] = 0;
            for (std::int64_t k = 1; k < length; ++k) {
                const T* row = data + (a * length + k) * inner;
                const T* first = data + a * length * inner;
                for (std::int64_t b = 0; b < inner; ++b) {
                    const auto v = runtime::widen(row[b]);
                    const auto current = runtime::widen(first[best[b] * inner + b]);
                    bool better;
                    if constexpr (runtime::isFloating<T>) {
                        if (std::isnan(current))
                            better = false;
                        else if (std::isnan(v))
                            better = true;
                        else
                            better = Max ? v > current : v < current;
                    } else {
                        better = Max ? v > current : v < current;
                    }
                    if (better) best[b] = static_cast<std::int32_t>(k);
                }
            }
        }
    });
    runtime::convertElements(DataType::int32, index, out.dataType, out.data, static_cast<std::size_t>(out.count()));
}

}  // namespace

// The mean of the squares, for a square-then-mean chain that fusion folded into one node (a mel
// energy): a single-precision square rounds to the same float whether it is stored first or added
// at once (contraction is off), so this gives bit for bit what the two operations give, without
// writing the squares out and reading them back.
const OpKernel& meanOfSquaresKernel() {
    static const OpKernel kernel{"reduce_mean_square",
                                 {required("x"), constant("axes"), constant("keep_dims")},
                                 nullptr,
                                 inferReduce<Reduce::meanSquare>,
                                 runReduce<Reduce::meanSquare>};
    return kernel;
}

void registerReductionOps(OpRegistry& r) {
    const std::vector<ParamSpec> argParams = {required("x"), constant("axis"), constant("keep_dims"),
                                              constant("output_dtype")};
    r.add({"reduce_argmax", argParams, nullptr, inferArg, runArg<true>});
    r.add({"reduce_argmin", argParams, nullptr, inferArg, runArg<false>});
    add<Reduce::sum>(r, "reduce_sum");
    add<Reduce::mean>(r, "reduce_mean");
    add<Reduce::max>(r, "reduce_max");
    add<Reduce::min>(r, "reduce_min");
    add<Reduce::prod>(r, "reduce_prod");
    add<Reduce::sumSquare>(r, "reduce_sum_square");
    add<Reduce::l1Norm>(r, "reduce_l1_norm");
    add<Reduce::l2Norm>(r, "reduce_l2_norm");
    add<Reduce::logSum>(r, "reduce_log_sum");
    add<Reduce::logSumExp>(r, "reduce_log_sum_exp");
}

}  // namespace coreml::exec::ops

// Run-time quantisation: quantize (float to int8/uint8: round half to even, add the zero point,
// saturate) and dequantize (integer to float: scale * (q - zero point)). Scale and zero point are
// scalars or vectors along `axis`.

#include <cmath>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Parameter positions, in the order registerQuantizationOps lists them.
enum { kInput, kScale, kZeroPoint, kAxis, kOutputType };

// Checks scale and zero_point against the input; returns (inner, length) of the axis they run along.
std::pair<std::int64_t, std::int64_t> paramLayout(const OpContext& ctx) {
    const Shape& x = ctx.input(kInput).shape;
    std::int64_t length = 1;
    for (int param : {kScale, kZeroPoint}) {
        if (!ctx.has(param)) continue;
        const Tensor& p = ctx.input(param);
        if (p.shape.rank > 1) ctx.fail(std::string(ctx.paramName(param)) + " must be a scalar or a vector");
        // A vector of one value counts as a scalar. length is set by the last longer vector, and
        // the checks below make both vectors agree with the axis.
        if (p.shape.rank == 1 && p.count() != 1) length = p.count();
    }
    // When both are scalars, every element uses index 0 and the axis is never read.
    if (length == 1) return {1, 1};
    if (!ctx.has(kAxis)) ctx.fail("vector scale or zero_point needs an axis");
    const int axis = ctx.axis(ctx.intScalar(kAxis, 0), x.rank, kAxis);
    for (int param : {kScale, kZeroPoint})
        if (ctx.has(param) && ctx.input(param).count() != 1 && ctx.input(param).count() != x.dims[axis])
            ctx.fail(std::string(ctx.paramName(param)) + " has " + std::to_string(ctx.input(param).count()) +
                     " values for an axis of " + std::to_string(x.dims[axis]));
    if (x.dims[axis] != length) ctx.fail("the parameters do not match axis " + std::to_string(axis));
    // inner is the product of the dimensions after the axis, so element i's index along the axis
    // is i / inner % length. For x [2, 3, 4] and axis 1, inner is 4, and element 13 has index 13 /
    // 4 % 3 = 0.
    std::int64_t inner = 1;
    for (int i = axis + 1; i < x.rank; ++i) inner *= x.dims[i];
    return {inner, length};
}

DataType quantizedType(const OpContext& ctx) {
    const std::string name = ctx.string(kOutputType, "");
    if (name == "int8") return DataType::int8;
    if (name == "uint8") return DataType::uint8;
    ctx.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + name + "\"");
}

// ---- quantize(input, scale, zero_point?, axis?, output_dtype)
void inferQuantize(OpContext& ctx) {
    requireTypes(ctx, kInput, {DataType::fp16, DataType::fp32});
    // Called only for its checks; runQuantize recomputes the layout.
    paramLayout(ctx);
    ctx.setOutput(0, quantizedType(ctx), ctx.input(kInput).shape);
}

void runQuantize(OpContext& ctx) {
    const Tensor& x = ctx.input(kInput);
    Tensor& out = ctx.output();
    const auto [inner, length] = paramLayout(ctx);
    const float* in = ctx.floatData(kInput);
    const float* scale = ctx.floatData(kScale);
    const float* zero = ctx.has(kZeroPoint) ? ctx.floatData(kZeroPoint) : nullptr;
    const bool scalarScale = ctx.input(kScale).count() == 1;
    const bool scalarZero = !zero || ctx.input(kZeroPoint).count() == 1;
    // The saturation bounds of the output type are held as doubles, so clamping happens before the
    // narrowing cast.
    const double low = out.dataType == DataType::int8 ? -128 : 0, high = out.dataType == DataType::int8 ? 127 : 255;
    auto* o8 = static_cast<std::uint8_t*>(out.data);
    for (std::int64_t i = 0; i < x.count(); ++i) {
        const std::int64_t c = i / inner % length;
        const double s = scale[scalarScale ? 0 : c];
        const double z = zero ? zero[scalarZero ? 0 : c] : 0.0;
        // nearbyint follows the current rounding mode, which rounds half to even by default. With
        // x 5, scale 2 and zero point 10, 2.5 rounds to 2 and q is 12.
        double q = std::nearbyint(static_cast<double>(in[i]) / s) + z;
        // std::clamp lets NaN through, so a NaN quotient, such as 0 / 0, is set to the zero point
        // first.
        if (std::isnan(q)) q = z;
        q = std::clamp(q, low, high);
        // Both output types share one byte buffer; int8 writes go through a reinterpreted pointer.
        if (out.dataType == DataType::int8)
            reinterpret_cast<std::int8_t*>(o8)[i] = static_cast<std::int8_t>(q);
        else
            o8[i] = static_cast<std::uint8_t>(q);
    }
}

// ---- dequantize(input, scale, zero_point?, axis?)
void inferDequantize(OpContext& ctx) {
    requireTypes(ctx, kInput, {DataType::int8, DataType::uint8, DataType::int32, DataType::int16, DataType::uint16});
    requireTypes(ctx, kScale, {DataType::fp16, DataType::fp32});
    paramLayout(ctx);
    // The output takes the scale's float type, fp16 or fp32.
    ctx.setOutput(0, ctx.input(kScale).dataType, ctx.input(kInput).shape);
}

void runDequantize(OpContext& ctx) {
    const Tensor& x = ctx.input(kInput);
    Tensor& out = ctx.output();
    const auto [inner, length] = paramLayout(ctx);
    const float* in = ctx.floatData(kInput);
    const float* scale = ctx.floatData(kScale);
    const float* zero = ctx.has(kZeroPoint) ? ctx.floatData(kZeroPoint) : nullptr;
    const bool scalarScale = ctx.input(kScale).count() == 1;
    const bool scalarZero = !zero || ctx.input(kZeroPoint).count() == 1;
    float* o = floatOutput(ctx, out);
    for (std::int64_t i = 0; i < x.count(); ++i) {
        const std::int64_t c = i / inner % length;
        // With q 12, zero point 10 and scale 2, the result is 2·(12 − 10) = 4.
        o[i] = scale[scalarScale ? 0 : c] * (in[i] - (zero ? zero[scalarZero ? 0 : c] : 0.0f));
    }
    commitFloatOutput(o, out);
}

}  // namespace

void registerQuantizationOps(OpRegistry& r) {
    r.add({"quantize",
           {required("input"), required("scale"), {"zero_point"}, constant("axis"), requiredConstant("output_dtype")},
           nullptr,
           inferQuantize,
           runQuantize});
    r.add({"dequantize",
           {required("input"), required("scale"), {"zero_point"}, constant("axis")},
           nullptr,
           inferDequantize,
           runDequantize});
}

}  // namespace coreml::exec::ops

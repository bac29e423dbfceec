// Resampling of the last two axes (H, W): upsample_nearest_neighbor, upsample_bilinear,
// resize_nearest_neighbor, resize_bilinear, and resize (the last one or two axes). Each output
// coordinate maps to a source coordinate by the op's sampling rule, clamped to the input; bilinear
// output interpolates between the two neighbouring source positions per axis. Single precision.

#include <cmath>
#include <limits>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// The ways an output index maps to a source coordinate; resize_bilinear and resize pick one by
// their sampling_mode string, and upsample_bilinear picks one from align_corners and
// half_pixel_centers.
enum class Sampling { alignCorners, strictAlignCorners, halfPixel, asymmetric, defaultMode, offsetCorners };

// Source coordinate of output index i.
double sourceCoordinate(Sampling mode, std::int64_t i, std::int64_t in, std::int64_t out) {
    // Works in double, so ratios such as 3 / 7 are not rounded to float before the position is
    // taken.
    const double x = static_cast<double>(i), a = static_cast<double>(in), b = static_cast<double>(out);
    double s = 0;
    switch (mode) {
        case Sampling::strictAlignCorners:
            // Corners meet corners: in 4, out 7 gives step 3 / 6, so output 3 reads source 1.5;
            // one output reads source 0.
            s = out > 1 ? x * (a - 1) / (b - 1) : 0.0;
            break;
        case Sampling::alignCorners:
            // Same as the strict mode, except that a single output reads the middle of the input
            // (in 4 gives 1.5).
            s = out > 1 ? x * (a - 1) / (b - 1) : (a - 1) / 2;
            break;
        case Sampling::halfPixel:
            // Pixel centres line up: in 4, out 8 gives output 3 at 3.5 * 0.5 - 0.5 = 1.25, and
            // output 0 at -0.25, which the clamp below lifts to 0.
            s = (x + 0.5) * a / b - 0.5;
            break;
        case Sampling::asymmetric:
            s = x * a / b;
            break;
        case Sampling::defaultMode:
            // The step is (a - a / b) / (b - 1): in 4, out 8 gives 3.5 / 7 = 0.5, so output 7
            // lands on 3.5 and is clamped to 3.
            s = out > 1 ? x * (a - a / b) / (b - 1) : 0.0;
            break;
        case Sampling::offsetCorners: {
            // Each output covers delta source units and samples its middle: in 5, out 2 gives
            // delta 2 and positions 1 and 3.
            const double delta = std::max(1.0, a - 1) / b;
            s = delta / 2 + x * delta;
            break;
        }
    }
    // Every mode ends inside [0, in - 1]; the max keeps the upper bound from falling below the
    // lower one when an axis is empty.
    return std::clamp(s, 0.0, std::max(0.0, a - 1));
}

// Per output index along one axis: the two source indices to blend and the blend weight; nearest
// maps set low equal to high with weight 0.
struct AxisMap {
    std::vector<std::int64_t> low, high;
    std::vector<float> weight;  // of `high`
};

// Bilinear map: s = 1.25 gives low 1, high 2, weight 0.25; at the last source position high is
// clamped back onto low, so nothing past the axis is read.
AxisMap linearMap(Sampling mode, std::int64_t in, std::int64_t out) {
    AxisMap m;
    for (std::int64_t i = 0; i < out; ++i) {
        const double s = sourceCoordinate(mode, i, in, out);
        const auto low = static_cast<std::int64_t>(std::floor(s));
        m.low.push_back(std::min(low, in - 1));
        m.high.push_back(std::min(low + 1, in - 1));
        m.weight.push_back(static_cast<float>(s - static_cast<double>(low)));
    }
    return m;
}

// Nearest map: with a positive scale, output i reads floor(i / scale) (scale 2, i 5 gives 2); with
// scale 0 it uses the size ratio (in 3, out 7, i 6 gives floor(18 / 7) = 2).
AxisMap nearestMap(std::int64_t in, std::int64_t out, double scale) {
    AxisMap m;
    for (std::int64_t i = 0; i < out; ++i) {
        const double s = scale > 0
                             ? std::floor(static_cast<double>(i) / scale)
                             : std::floor(static_cast<double>(i) * static_cast<double>(in) / static_cast<double>(out));
        // The clamp matters for fractional scales, where floor(i / scale) can reach the input
        // size.
        const auto index = std::min(static_cast<std::int64_t>(s), in - 1);
        m.low.push_back(index);
        m.high.push_back(index);
        m.weight.push_back(0.0f);
    }
    return m;
}

// Applies the two axis maps to every [H, W] plane of x (or every row for one resized axis).
void resamplePlanes(OpContext& ctx, const AxisMap& rows, const AxisMap& cols, std::int64_t inH, std::int64_t inW) {
    // x must be float or half (requireImage); planes are contiguous blocks of inH * inW values,
    // because the resampled axes are the last ones.
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const float* in = ctx.floatData(0);
    float* o = floatOutput(ctx, out);
    const auto outH = static_cast<std::int64_t>(rows.low.size()), outW = static_cast<std::int64_t>(cols.low.size());
    // An empty source axis has nothing to sample, so only an empty result is allowed.
    if ((inH == 0 || inW == 0) && out.count() > 0) ctx.fail("cannot resample an empty axis to a non-empty one");
    // With an empty plane, no planes are walked; this also avoids dividing by zero.
    const std::int64_t planes = inH * inW == 0 ? 0 : x.count() / (inH * inW);
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* src = in + p * inH * inW;
        float* dst = o + p * outH * outW;
        for (std::int64_t i = 0; i < outH; ++i) {
            const float* r0 = src + rows.low[static_cast<std::size_t>(i)] * inW;
            const float* r1 = src + rows.high[static_cast<std::size_t>(i)] * inW;
            const float wy = rows.weight[static_cast<std::size_t>(i)];
            for (std::int64_t j = 0; j < outW; ++j) {
                const auto c0 = cols.low[static_cast<std::size_t>(j)], c1 = cols.high[static_cast<std::size_t>(j)];
                const float wx = cols.weight[static_cast<std::size_t>(j)];
                // Blends along the row first, then between the two rows: with wx 0.25 and wy 0.5
                // the result is the mean of two horizontal quarter-way points.
                const float top = r0[c0] + (r0[c1] - r0[c0]) * wx;
                const float bottom = r1[c0] + (r1[c1] - r1[c0]) * wx;
                dst[i * outW + j] = top + (bottom - top) * wy;
            }
        }
    }
    commitFloatOutput(o, out);
}

void requireImage(const OpContext& ctx, int minRank) {
    requireTypes(ctx, 0, {DataType::fp16, DataType::fp32});
    // Upsample and resize_* need rank 3 or more, so that the two image axes have something before
    // them; resize needs only the one axis it may resize.
    if (ctx.input(0).shape.rank < minRank)
        ctx.fail("x must have at least " + std::to_string(minRank) + " dimensions, got " + ctx.input(0).shape.text());
}

// Output shapes from scale factors or run-time sizes are checked before anything is allocated.
void checkResult(const OpContext& ctx, const Shape& out) {
    // The product of the dimensions is checked before each multiply, so it cannot overflow; a zero
    // dimension makes every later step pass.
    std::int64_t count = 1;
    for (int i = 0; i < out.rank; ++i) {
        if (out.dims[i] > 0 && count > kMaxElements / out.dims[i])
            ctx.fail("the result " + out.text() + " is too large");
        count *= out.dims[i];
    }
}

std::int64_t scaledSize(const OpContext& ctx, std::int64_t size, double scale) {
    // The negated test also rejects NaN, which fails every comparison.
    if (!(scale > 0) || !std::isfinite(scale)) ctx.fail("scale factors must be positive");
    // Sizes round down: 3 rows at scale 1.5 give 4.
    const double result = std::floor(static_cast<double>(size) * scale);
    if (result > static_cast<double>(std::int64_t{1} << 31)) ctx.fail("the result is too large");
    return static_cast<std::int64_t>(result);
}

// ---- upsample_nearest_neighbor(x, scale_factor_height = 1, scale_factor_width = 1)
// ---- upsample_bilinear(x, scale_factor_height = 1, scale_factor_width = 1, align_corners = true,
//                        half_pixel_centers = !align_corners)
enum { kUx, kUScaleH, kUScaleW, kUAlign, kUHalfPixel };

void inferUpsample(OpContext& ctx) {
    // Scales only the last two axes; every other dimension is copied.
    requireImage(ctx, 3);
    const Tensor& x = ctx.input(kUx);
    Shape out = x.shape;
    out.dims[out.rank - 2] = scaledSize(ctx, x.shape.dims[out.rank - 2], ctx.floatScalar(kUScaleH, 1));
    out.dims[out.rank - 1] = scaledSize(ctx, x.shape.dims[out.rank - 1], ctx.floatScalar(kUScaleW, 1));
    checkResult(ctx, out);
    ctx.setOutput(0, x.dataType, out);
}

void runUpsampleNearest(OpContext& ctx) {
    const Shape& in = ctx.input(kUx).shape;
    const Shape& out = ctx.output().shape;
    const std::int64_t h = in.dims[in.rank - 2], w = in.dims[in.rank - 1];
    // Passes the scale factors themselves, so indices follow i / scale rather than the ratio of
    // the rounded sizes.
    resamplePlanes(ctx, nearestMap(h, out.dims[out.rank - 2], ctx.floatScalar(kUScaleH, 1)),
                   nearestMap(w, out.dims[out.rank - 1], ctx.floatScalar(kUScaleW, 1)), h, w);
}

void runUpsampleBilinear(OpContext& ctx) {
    const Shape& in = ctx.input(kUx).shape;
    const Shape& out = ctx.output().shape;
    // align_corners defaults to true, which selects the strict mode (a single output reads source
    // 0, not the middle).
    const bool align = ctx.boolScalar(kUAlign, true);
    Sampling mode = Sampling::strictAlignCorners;
    if (!align) {
        // Before opset 16, half-pixel centres are used whenever corners are not aligned; from 16
        // on, half_pixel_centers chooses between them and the asymmetric mode.
        const bool halfPixel = ctx.opset() < 16 ? true : ctx.boolScalar(kUHalfPixel, true);
        mode = halfPixel ? Sampling::halfPixel : Sampling::asymmetric;
    }
    const std::int64_t h = in.dims[in.rank - 2], w = in.dims[in.rank - 1];
    resamplePlanes(ctx, linearMap(mode, h, out.dims[out.rank - 2]), linearMap(mode, w, out.dims[out.rank - 1]), h, w);
}

// ---- resize_nearest_neighbor(x, target_size_height = 1, target_size_width = 1)
// ---- resize_bilinear(x, target_size_height = 1, target_size_width = 1, sampling_mode = "DEFAULT")
enum { kRx, kRHeight, kRWidth, kRMode };

// UNALIGN_CORNERS means the half-pixel rule; any other unlisted string is rejected through
// ctx.fail.
Sampling samplingMode(const OpContext& ctx, int param) {
    const std::string mode = ctx.string(param, "DEFAULT");
    if (mode == "DEFAULT") return Sampling::defaultMode;
    if (mode == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (mode == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (mode == "OFFSET_CORNERS") return Sampling::offsetCorners;
    if (mode == "UNALIGN_CORNERS") return Sampling::halfPixel;
    ctx.fail("unknown sampling_mode '" + mode + "'");
}

void inferResizeTo(OpContext& ctx) {
    requireImage(ctx, 3);
    const Tensor& x = ctx.input(kRx);
    const std::int64_t h = ctx.intScalar(kRHeight, 1), w = ctx.intScalar(kRWidth, 1);
    // Each size is bounded by 2^31, as scaledSize bounds the scaled ones.
    if (h <= 0 || w <= 0 || h > (std::int64_t{1} << 31) || w > (std::int64_t{1} << 31))
        ctx.fail("the target size must be positive");
    // Checked here only so that a bad mode fails at inference instead of at run time; the result
    // is discarded.
    if (ctx.operation().type == "resize_bilinear") samplingMode(ctx, kRMode);
    Shape out = x.shape;
    out.dims[out.rank - 2] = h;
    out.dims[out.rank - 1] = w;
    checkResult(ctx, out);
    ctx.setOutput(0, x.dataType, out);
}

void runResizeNearest(OpContext& ctx) {
    const Shape& in = ctx.input(kRx).shape;
    const Shape& out = ctx.output().shape;
    const std::int64_t h = in.dims[in.rank - 2], w = in.dims[in.rank - 1];
    // Scale 0 makes the nearest map use the ratio of the input and output sizes.
    resamplePlanes(ctx, nearestMap(h, out.dims[out.rank - 2], 0), nearestMap(w, out.dims[out.rank - 1], 0), h, w);
}

void runResizeBilinear(OpContext& ctx) {
    const Shape& in = ctx.input(kRx).shape;
    const Shape& out = ctx.output().shape;
    const Sampling mode = samplingMode(ctx, kRMode);
    const std::int64_t h = in.dims[in.rank - 2], w = in.dims[in.rank - 1];
    resamplePlanes(ctx, linearMap(mode, h, out.dims[out.rank - 2]), linearMap(mode, w, out.dims[out.rank - 1]), h, w);
}

// ---- resize(x, shape, resized_dims, interpolation_mode = "LINEAR", sampling_mode = "DEFAULT")
enum { kZx, kZShape, kZDims, kZInterpolation, kZSampling };

int resizedDims(const OpContext& ctx) {
    // Defaults to 2, the last two axes; 1 resizes only the last axis.
    const std::int64_t dims = ctx.intScalar(kZDims, 2);
    if (dims < 1 || dims > 2) ctx.fail("resized_dims must be 1 or 2");
    if (dims > ctx.input(kZx).shape.rank) ctx.fail("x has fewer than resized_dims dimensions");
    return static_cast<int>(dims);
}

bool linearInterpolation(const OpContext& ctx) {
    const std::string mode = ctx.string(kZInterpolation, "LINEAR");
    if (mode == "LINEAR") return true;
    if (mode == "NEAREST_NEIGHBOR") return false;
    ctx.fail("unknown interpolation_mode '" + mode + "'");
}

void inferResize(OpContext& ctx) {
    requireImage(ctx, 1);
    const Tensor& x = ctx.input(kZx);
    const int dims = resizedDims(ctx);
    // Both mode strings are checked here, as inference, and read again in runResize.
    linearInterpolation(ctx);
    samplingMode(ctx, kZSampling);
    const auto shape = ctx.ints(kZShape);
    if (static_cast<int>(shape.size()) < dims) ctx.fail("shape needs at least resized_dims entries");
    Shape out = x.shape;
    for (int j = 0; j < dims; ++j) {
        // The last dims entries of shape go to the last dims axes: shape [1, 0, 64] with dims 2
        // keeps H (a zero target keeps the input size) and sets W to 64.
        const std::int64_t target = shape[shape.size() - static_cast<std::size_t>(dims - j)];
        if (target < 0 || target > (std::int64_t{1} << 31)) ctx.fail("invalid target size " + std::to_string(target));
        if (target > 0) out.dims[x.shape.rank - dims + j] = target;
    }
    checkResult(ctx, out);
    ctx.setOutput(0, x.dataType, out);
}

void runResize(OpContext& ctx) {
    const Shape& in = ctx.input(kZx).shape;
    const Shape& out = ctx.output().shape;
    const int dims = resizedDims(ctx);
    const bool linear = linearInterpolation(ctx);
    const Sampling mode = samplingMode(ctx, kZSampling);
    // With one resized axis, h and oh are 1, so each row of W values is a plane and the row map
    // always reads row 0 with weight 0.
    const std::int64_t h = dims == 2 ? in.dims[in.rank - 2] : 1, w = in.dims[in.rank - 1];
    const std::int64_t oh = dims == 2 ? out.dims[out.rank - 2] : 1, ow = out.dims[out.rank - 1];
    if (linear)
        resamplePlanes(ctx, linearMap(mode, h, oh), linearMap(mode, w, ow), h, w);
    else
        resamplePlanes(ctx, nearestMap(h, oh, 0), nearestMap(w, ow, 0), h, w);
}

}  // namespace

// Each entry lists the parameters by position, matching the index enums above, then the inference
// and run functions.
void registerResampleOps(OpRegistry& r) {
    r.add({"upsample_nearest_neighbor",
           {required("x"), constant("scale_factor_height"), constant("scale_factor_width")},
           nullptr,
           inferUpsample,
           runUpsampleNearest});
    r.add({"upsample_bilinear",
           {required("x"), constant("scale_factor_height"), constant("scale_factor_width"), constant("align_corners"),
            constant("half_pixel_centers")},
           nullptr,
           inferUpsample,
           runUpsampleBilinear});
    r.add({"resize_nearest_neighbor",
           {required("x"), constant("target_size_height"), constant("target_size_width")},
           nullptr,
           inferResizeTo,
           runResizeNearest});
    r.add({"resize_bilinear",
           {required("x"), constant("target_size_height"), constant("target_size_width"), constant("sampling_mode")},
           nullptr,
           inferResizeTo,
           runResizeBilinear});
    // Unlike the other ops, the target sizes come from an input declared with required() rather
    // than constant(), and the entry carries one more flag.
    r.add({"resize",
           {required("x"), required("shape"), requiredConstant("resized_dims"), constant("interpolation_mode"),
            constant("sampling_mode")},
           nullptr,
           inferResize,
           runResize,
           kShapeFromValues});
}

}  // namespace coreml::exec::ops

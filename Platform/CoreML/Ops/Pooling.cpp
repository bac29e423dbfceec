// Pooling over 1 to 3 spatial dimensions: avg_pool, max_pool and l2_pool, with the valid, same,
// same_lower and custom padding types and the ceil rounding mode. Computed in single precision.
//
// Padding never wins a maximum and adds nothing to a sum. The average divides by the whole kernel
// (the padded window, cut at the end of the padding in ceil mode) unless exclude_padding_from_average
// asks for the number of input elements under the window.

#include <cmath>
#include <limits>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

enum class Pool { avg, max, l2 };

// Parameter positions, in the order add registers them; kExclude exists only for avg_pool.
enum { kX, kKernel, kStrides, kPadType, kPad, kCeil, kExclude };

// Inference and run both rebuild this from the same inputs, so the shape set at inference matches
// the loops in runPool.
struct PoolGeometry {
    int spatial = 0;
    // Per spatial dimension, padded to three (leading dimensions of size 1).
    std::int64_t in[3] = {1, 1, 1}, out[3] = {1, 1, 1}, kernel[3] = {1, 1, 1}, stride[3] = {1, 1, 1};
    std::int64_t before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
};

PoolGeometry poolGeometry(const OpContext& ctx, const Shape& x, Pool kind) {
    PoolGeometry g;
    g.spatial = x.rank - 2;
    // l2_pool accepts at most two spatial dimensions; the other two kinds accept three.
    const int maxSpatial = kind == Pool::l2 ? 2 : 3;
    if (g.spatial < 1 || g.spatial > maxSpatial)
        ctx.fail("x must be [N, C, spatial...] with 1 to " + std::to_string(maxSpatial) + " spatial dimensions, got " +
                 x.text());
    const auto s = static_cast<std::size_t>(g.spatial);
    const auto kernel = ctx.ints(kKernel);
    // Strides default to 1 per spatial axis and pad to zeros, two per axis.
    const auto strides = ctx.has(kStrides) ? ctx.ints(kStrides) : std::vector<std::int64_t>(s, 1);
    const auto pad = ctx.has(kPad) ? ctx.ints(kPad) : std::vector<std::int64_t>(2 * s, 0);
    if (kernel.size() != s) ctx.fail("kernel_sizes needs " + std::to_string(s) + " entries");
    if (strides.size() != s) ctx.fail("strides needs " + std::to_string(s) + " entries");
    const std::string padType = ctx.string(kPadType, "valid");
    const bool ceil = ctx.boolScalar(kCeil, false);
    // Spatial axes are right-aligned into the three slots. With one spatial axis it lands in slot
    // 2, and slots 0 and 1 keep size 1, kernel 1, stride 1 and no padding, so runPool's three
    // nested loops serve every rank.
    const int offset = 3 - g.spatial;
    for (std::size_t i = 0; i < s; ++i) {
        const int d = offset + static_cast<int>(i);
        const std::int64_t length = x.dims[2 + i];
        const std::int64_t k = kernel[i], stride = strides[i];
        if (k <= 0) ctx.fail("kernel size " + std::to_string(k) + " on spatial axis " + std::to_string(i));
        if (stride <= 0) ctx.fail("stride " + std::to_string(stride) + " on spatial axis " + std::to_string(i));
        std::int64_t before = 0, after = 0;
        if (padType == "custom") {
            if (pad.size() != 2 * s) ctx.fail("pad needs " + std::to_string(2 * s) + " entries");
            before = pad[2 * i];
            after = pad[2 * i + 1];
            if (before < 0 || after < 0) ctx.fail("negative padding");
        } else if (padType == "same" || padType == "same_lower") {
            // Total padding makes the output ceil(length / stride). For example, length 5, stride
            // 2 and kernel 3 give (3 − 1)·2 + 3 − 5 = 2, so 1 before and 1 after. An odd total
            // puts the extra element after for same and before for same_lower.
            const std::int64_t total =
                std::max<std::int64_t>(0, ((length + stride - 1) / stride - 1) * stride + k - length);
            before = padType == "same" ? total / 2 : (total + 1) / 2;
            after = total - before;
        } else if (padType != "valid") {
            ctx.fail("unknown pad_type '" + padType + "'");
        }
        // Number of positions the window can move over; a negative value means the kernel is
        // longer than the padded axis.
        const std::int64_t span = length + before + after - k;
        std::int64_t out;
        if (span < 0) {
            out = 0;
        } else if (ceil && (padType == "valid" || padType == "custom")) {
            // Ceil mode rounds up the window count. Length 6, kernel 3, stride 2 and no padding
            // give span 3, so out is 3 where floor mode gives 2; the last window starts at 4.
            out = (span + stride - 1) / stride + 1;
            // The last window must start inside the input or the leading padding.
            if (before + after > 0 && (out - 1) * stride >= length + before) --out;
        } else {
            out = span / stride + 1;
        }
        // An empty axis gives an empty output dimension rather than failing.
        if (out <= 0 && length > 0)
            ctx.fail("a kernel of " + std::to_string(k) + " does not fit spatial axis " + std::to_string(i) +
                     " of size " + std::to_string(length) + " with its padding");
        g.in[d] = length;
        g.out[d] = std::max<std::int64_t>(out, 0);
        g.kernel[d] = k;
        g.stride[d] = stride;
        g.before[d] = before;
        g.after[d] = after;
    }
    return g;
}

template <Pool K>
void inferPool(OpContext& ctx) {
    requireTypes(ctx, kX, {DataType::fp16, DataType::fp32});
    const Tensor& x = ctx.input(kX);
    const PoolGeometry g = poolGeometry(ctx, x.shape, K);
    Shape out = x.shape;
    // Only the spatial dimensions change; N and C carry over.
    for (int i = 0; i < g.spatial; ++i) out.dims[2 + i] = g.out[3 - g.spatial + i];
    ctx.setOutput(0, x.dataType, out);
}

template <Pool K>
void runPool(OpContext& ctx) {
    const Tensor& x = ctx.input(kX);
    Tensor& out = ctx.output();
    const PoolGeometry g = poolGeometry(ctx, x.shape, K);
    const bool exclude = K == Pool::avg && ctx.boolScalar(kExclude, false);
    const float* in = ctx.floatData(kX);
    float* o = floatOutput(ctx, out);
    // Each (batch, channel) pair is an independent, contiguous plane of in[0]·in[1]·in[2] values.
    const std::int64_t planes = x.shape.dims[0] * x.shape.dims[1];
    const std::int64_t inPlane = g.in[0] * g.in[1] * g.in[2];
    const std::int64_t outPlane = g.out[0] * g.out[1] * g.out[2];
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* src = in + p * inPlane;
        float* dst = o + p * outPlane;
        for (std::int64_t od = 0; od < g.out[0]; ++od) {
            // [d0, d1) is the window in input coordinates: it may start in the leading padding and
            // is cut at the end of the trailing padding. [da, db) is its part inside the input,
            // the only part read; the same holds for h and w below.
            const std::int64_t d0 = od * g.stride[0] - g.before[0];
            const std::int64_t d1 = std::min(d0 + g.kernel[0], g.in[0] + g.after[0]);
            const std::int64_t da = std::max<std::int64_t>(d0, 0), db = std::min(d1, g.in[0]);
            for (std::int64_t oh = 0; oh < g.out[1]; ++oh) {
                const std::int64_t h0 = oh * g.stride[1] - g.before[1];
                const std::int64_t h1 = std::min(h0 + g.kernel[1], g.in[1] + g.after[1]);
                const std::int64_t ha = std::max<std::int64_t>(h0, 0), hb = std::min(h1, g.in[1]);
                for (std::int64_t ow = 0; ow < g.out[2]; ++ow) {
                    const std::int64_t w0 = ow * g.stride[2] - g.before[2];
                    const std::int64_t w1 = std::min(w0 + g.kernel[2], g.in[2] + g.after[2]);
                    const std::int64_t wa = std::max<std::int64_t>(w0, 0), wb = std::min(w1, g.in[2]);
                    // A window that holds no input element is left at -inf for max and 0 for the
                    // other two kinds.
                    float acc = K == Pool::max ? -std::numeric_limits<float>::infinity() : 0.0f;
                    for (std::int64_t d = da; d < db; ++d)
                        for (std::int64_t h = ha; h < hb; ++h) {
                            const float* row = src + (d * g.in[1] + h) * g.in[2];
                            for (std::int64_t w = wa; w < wb; ++w) {
                                const float v = row[w];
                                // A NaN replaces the running maximum, and no later value can
                                // displace it, since every comparison with NaN is false; any NaN
                                // in the window becomes the result.
                                if constexpr (K == Pool::max)
                                    acc = (v > acc || std::isnan(v)) ? v : acc;
                                else if constexpr (K == Pool::avg)
                                    acc += v;
                                else
                                    acc += v * v;
                            }
                        }
                    if constexpr (K == Pool::avg) {
                        // For length 5, kernel 3, stride 2 and same padding of 1 and 1, the first
                        // window covers -1..1, so the full divisor is 3 and the exclusive one is
                        // 2.
                        const std::int64_t divisor =
                            exclude ? (db - da) * (hb - ha) * (wb - wa) : (d1 - d0) * (h1 - h0) * (w1 - w0);
                        // The divisor is zero only when the counted window is empty; that output
                        // is then 0.
                        acc = divisor > 0 ? acc / static_cast<float>(divisor) : 0.0f;
                    } else if constexpr (K == Pool::l2) {
                        acc = std::sqrt(acc);
                    }
                    dst[(od * g.out[1] + oh) * g.out[2] + ow] = acc;
                }
            }
        }
    }
    // Called once, after every plane is written, to pair with floatOutput above.
    commitFloatOutput(o, out);
}

template <Pool K>
void add(OpRegistry& r, std::string_view name) {
    std::vector<ParamSpec> params = {required("x"),       requiredConstant("kernel_sizes"),
                                     constant("strides"), constant("pad_type"),
                                     constant("pad"),     constant("ceil_mode")};
    // exclude_padding_from_average is appended only for avg_pool, which is why runPool reads
    // kExclude only when K is avg.
    if (K == Pool::avg) params.push_back(constant("exclude_padding_from_average"));
    r.add({name, std::move(params), nullptr, inferPool<K>, runPool<K>});
}

}  // namespace

void registerPoolingOps(OpRegistry& r) {
    add<Pool::avg>(r, "avg_pool");
    add<Pool::max>(r, "max_pool");
    add<Pool::l2>(r, "l2_pool");
}

}  // namespace coreml::exec::ops

// Convolution and transposed convolution over 1 to 3 spatial dimensions (PyTorch layouts:
// x [N, C_in, *D], weight [C_out, C_in/groups, *K] for conv and [C_in, C_out/groups, *K] for
// conv_transpose), with strides, dilations, groups and the valid / same / same_lower / custom
// padding types.
//
// Computed in single precision. Pointwise convolutions are one matrix product per group; those whose
// groups read one input channel each (depthwise ones, first layers over a single channel) run a direct
// kernel, output rows spread over the cores; everything else lays the receptive fields out as columns
// (im2col) and multiplies them by the weights.
// Transposed convolutions multiply first and scatter-add the columns into the output (col2im).
// Constant weights are widened to fp32 once when the model loads.

#include <algorithm>
#include <cstring>
#include <string>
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

// A folded activation over one run of results; with a half output the convolution's own result is
// rounded first, as storing it would round it.
void activateRow(float* y, std::int64_t n, compute::RowActivation activation, bool half) {
    if (half) roundToHalfPrecision(y, y, static_cast<std::size_t>(n));
    compute::epilogueRow(y, y, n, activation, nullptr, nullptr);
}

enum { kX, kWeight, kBias, kStrides, kPadType, kPad, kDilations, kGroups, kOutputShape };

// Geometry with the spatial dimensions right-aligned in three slots (leading slots have size 1).
struct ConvGeometry {
    int spatial = 0;
    std::int64_t batch = 0, cin = 0, cout = 0, groups = 1;
    std::int64_t in[3] = {1, 1, 1}, kernel[3] = {1, 1, 1}, stride[3] = {1, 1, 1}, dilation[3] = {1, 1, 1};
    std::int64_t padBefore[3] = {0, 0, 0}, padAfter[3] = {0, 0, 0}, out[3] = {1, 1, 1};
    // conv_transpose: the output starts this far into the uncropped result (negative: zeros first).
    std::int64_t cropStart[3] = {0, 0, 0};

    std::int64_t inCount() const { return in[0] * in[1] * in[2]; }
    std::int64_t outCount() const { return out[0] * out[1] * out[2]; }
    std::int64_t kernelCount() const { return kernel[0] * kernel[1] * kernel[2]; }
    // A unit kernel with unit strides and no padding: one product over the positions.
    bool pointwise() const {
        bool unit = kernelCount() == 1;
        for (int i = 0; i < 3; ++i) unit = unit && stride[i] == 1 && padBefore[i] == 0 && padAfter[i] == 0;
        return unit;
    }
};

std::vector<std::int64_t> perDimension(const OpContext& ctx, int param, int spatial, std::int64_t fallback) {
    if (!ctx.has(param)) return std::vector<std::int64_t>(static_cast<std::size_t>(spatial), fallback);
    auto values = ctx.ints(param);
    if (static_cast<int>(values.size()) != spatial)
        ctx.fail("'" + std::string(ctx.paramName(param)) + "' needs " + std::to_string(spatial) + " values, got " +
                 std::to_string(values.size()));
    return values;
}

ConvGeometry convGeometry(const OpContext& ctx, bool transpose) {
    const Tensor& x = ctx.input(kX);
    const Tensor& w = ctx.input(kWeight);
    ConvGeometry g;
    if (x.shape.rank < 3 || x.shape.rank > 5) ctx.fail("x must have rank 3 to 5, got " + x.shape.text());
    if (w.shape.rank != x.shape.rank)
        ctx.fail("the weight " + w.shape.text() + " must have the rank of x " + x.shape.text());
    g.spatial = x.shape.rank - 2;
    const int base = 3 - g.spatial;
    g.batch = x.shape.dims[0];
    g.cin = x.shape.dims[1];
    g.groups = ctx.intScalar(kGroups, 1);
    if (g.groups < 1) ctx.fail("groups must be positive, got " + std::to_string(g.groups));
    if (g.cin % g.groups != 0)
        ctx.fail("the " + std::to_string(g.cin) + " input channels do not divide into " + std::to_string(g.groups) +
                 " groups");
    if (transpose) {
        if (w.shape.dims[0] != g.cin)
            ctx.fail("the weight " + w.shape.text() + " does not match the " + std::to_string(g.cin) +
                     " input channels");
        g.cout = w.shape.dims[1] * g.groups;
    } else {
        if (w.shape.dims[1] * g.groups != g.cin)
            ctx.fail("the weight " + w.shape.text() + " does not match " + std::to_string(g.cin) +
                     " input channels in " + std::to_string(g.groups) + " groups");
        g.cout = w.shape.dims[0];
        if (g.cout % g.groups != 0)
            ctx.fail("the " + std::to_string(g.cout) + " output channels do not divide into " +
                     std::to_string(g.groups) + " groups");
    }
    const auto strides = perDimension(ctx, kStrides, g.spatial, 1);
    const auto dilations = perDimension(ctx, kDilations, g.spatial, 1);
    const std::string padType = ctx.string(kPadType, "valid");
    std::vector<std::int64_t> pad(static_cast<std::size_t>(2 * g.spatial), 0);
    if (ctx.has(kPad)) {
        pad = ctx.ints(kPad);
        if (static_cast<int>(pad.size()) != 2 * g.spatial)
            ctx.fail("'pad' needs " + std::to_string(2 * g.spatial) + " values, got " + std::to_string(pad.size()));
    }
    if (padType != "valid" && padType != "same" && padType != "same_lower" && padType != "custom")
        ctx.fail("unknown pad_type '" + padType + "'");
    std::vector<std::int64_t> outputShape;
    if (transpose && ctx.has(kOutputShape)) {
        outputShape = ctx.ints(kOutputShape);
        if (static_cast<int>(outputShape.size()) == x.shape.rank)
            outputShape.erase(outputShape.begin(), outputShape.begin() + 2);
        if (static_cast<int>(outputShape.size()) != g.spatial)
            ctx.fail("'output_shape' must give the " + std::to_string(g.spatial) +
                     " spatial sizes or the full output shape");
    }
    for (int i = 0; i < g.spatial; ++i) {
        const int slot = base + i;
        const std::int64_t d = x.shape.dims[2 + i], k = w.shape.dims[2 + i];
        const std::int64_t s = strides[static_cast<std::size_t>(i)], dil = dilations[static_cast<std::size_t>(i)];
        if (s < 1) ctx.fail("strides must be positive");
        if (dil < 1) ctx.fail("dilations must be positive");
        if (k < 1) ctx.fail("the kernel " + w.shape.text() + " has an empty dimension");
        const auto at = static_cast<std::size_t>(i);
        const std::int64_t pb = pad[2 * at], pa = pad[2 * at + 1];
        if (padType == "custom" && (pb < 0 || pa < 0)) ctx.fail("padding must not be negative");
        g.in[slot] = d;
        g.kernel[slot] = k;
        g.stride[slot] = s;
        g.dilation[slot] = dil;
        const std::int64_t effective = (k - 1) * dil + 1;
        if (!transpose) {
            std::int64_t before = 0, after = 0;
            if (padType == "custom") {
                before = pb;
                after = pa;
            } else if (padType == "same" || padType == "same_lower") {
                const std::int64_t total = std::max<std::int64_t>(0, ((d + s - 1) / s - 1) * s + effective - d);
                before = padType == "same" ? total / 2 : (total + 1) / 2;
                after = total - before;
            }
            g.padBefore[slot] = before;
            g.padAfter[slot] = after;
            const std::int64_t span = d + before + after - effective;
            if (span < 0)
                ctx.fail("the kernel (extent " + std::to_string(effective) + ") is larger than the padded input (" +
                         std::to_string(d + before + after) + ")");
            g.out[slot] = span / s + 1;
        } else {
            const std::int64_t full = (d - 1) * s + effective;
            std::int64_t start = 0, length = full;
            if (padType == "custom") {
                start = pb;
                length = full - pb - pa;
            } else if (padType == "same" || padType == "same_lower") {
                length = d * s;
                const std::int64_t total = full - length;
                start = padType == "same" ? (total >= 0 ? total / 2 : -((-total + 1) / 2))
                                          : (total >= 0 ? (total + 1) / 2 : -((-total) / 2));
            }
            if (!outputShape.empty()) length = outputShape[static_cast<std::size_t>(i)];
            if (length < 0) ctx.fail("the padding crops more than the whole output");
            g.cropStart[slot] = start;
            g.out[slot] = length;
        }
    }
    if (ctx.has(kBias)) {
        const Tensor& b = ctx.input(kBias);
        if (b.count() != g.cout)
            ctx.fail("the bias " + b.shape.text() + " does not match " + std::to_string(g.cout) + " output channels");
    }
    return g;
}

Shape outputShape(const ConvGeometry& g) {
    Shape out;
    out.push(g.batch);
    out.push(g.cout);
    for (int i = 3 - g.spatial; i < 3; ++i) out.push(g.out[i]);
    return out;
}

struct ConvState : NodeState {
    std::vector<float> weight, bias;  // widened constants (empty: use the tensor / none)
    // Pointwise convolutions with constant weights are linear layers over the positions: weights laid
    // out once for the large-product library (see compute::LinearWeights).
    std::unique_ptr<compute::LinearWeights> pointwise;
    // An activation the load-time fusion folded into this convolution (Executor/Fusion.hpp).
    compute::RowActivation activation = compute::RowActivation::none;

    std::size_t scratchBytes(OpContext& ctx) const override;

    // Whether a pointwise product runs with the weights on the left (many positions), and, of those,
    // whether its input and output are half values, which it widens block by block.
    bool weightsOnTheLeft(const ConvGeometry& g) const {
        return g.pointwise() && pointwise && g.groups == 1 && pointwise->preferChannelsFirst(g.inCount());
    }
    bool halfOnTheLeft(OpContext& ctx, const ConvGeometry& g) const {
        return weightsOnTheLeft(g) && ctx.input(kX).dataType == DataType::fp16 &&
               ctx.output().dataType == DataType::fp16;
    }
};

std::unique_ptr<NodeState> prepareConv(OpContext& ctx) {
    auto state = std::make_unique<ConvState>();
    state->activation = foldedActivation(ctx.node());
    bool unitKernel = false;
    if (ctx.isConstant(kWeight) && ctx.intScalar(kGroups, 1) == 1 && ctx.operation().type == "conv") {
        const Tensor& w = ctx.input(kWeight);
        unitKernel = w.shape.rank >= 3;
        for (int i = 2; i < w.shape.rank; ++i) unitKernel = unitKernel && w.shape.dims[i] == 1;
    }
    for (auto [param, into] : {std::pair{kWeight, &state->weight}, std::pair{kBias, &state->bias}}) {
        if (!ctx.has(param) || !ctx.isConstant(param)) continue;
        const Tensor& t = ctx.input(param);
        if (!isFloatType(t.dataType)) ctx.fail("'" + std::string(ctx.paramName(param)) + "' must be fp16 or fp32");
        if (t.dataType == DataType::fp32 && param == kWeight) continue;  // used in place
        // Half weights of a pointwise convolution stay half: the product reads them as stored (a
        // widened copy would stay resident beside the laid-out one, at four times their size).
        if (param == kWeight && unitKernel) continue;
        into->resize(static_cast<std::size_t>(t.count()));
        runtime::convertElements(t.dataType, t.data, DataType::fp32, into->data(), into->size());
    }
    if (unitKernel) {
        const Tensor& w = ctx.input(kWeight);
        const bool half = w.dataType == DataType::fp16;
        state->pointwise = std::make_unique<compute::LinearWeights>(
            w.data, half ? compute::LinearWeights::Storage::fp16 : compute::LinearWeights::Storage::fp32,
            w.shape.dims[0], w.shape.dims[1], w.shape.dims[1], compute::bf16Products(halfCompute(ctx)));
    }
    return state;
}

template <bool Transpose>
void inferConv(OpContext& ctx) {
    requireTypes(ctx, kX, {DataType::fp16, DataType::fp32});
    requireTypes(ctx, kWeight, {DataType::fp16, DataType::fp32});
    const ConvGeometry g = convGeometry(ctx, Transpose);
    ctx.setOutput(0, ctx.input(kX).dataType, outputShape(g));
}

const float* weightData(OpContext& ctx, const ConvState& state) {
    if (!state.weight.empty()) return state.weight.data();
    return ctx.floatData(kWeight);
}

const float* biasData(OpContext& ctx, const ConvState& state) {
    if (!state.bias.empty()) return state.bias.data();
    return ctx.has(kBias) ? ctx.floatData(kBias) : nullptr;
}

// What runConv takes of the scratch memory at most: the input, bias and output widened to fp32 where
// they are not (but for a pointwise product of half values with the weights on the left, which
// widens them block by block), and then on the general path the weights where not widened at load
// and the receptive fields as columns, on the path of pointwise products the positions as rows and
// the product's staging of its result (the convolutions of an encoder's front: tens of MB). The
// direct path (one input channel per group) takes little, and reports none.
std::size_t ConvState::scratchBytes(OpContext& ctx) const {
    if (ctx.operation().type != "conv" || !ctx.shapeKnown(kX) || !ctx.shapeKnown(kWeight)) return 0;
    const ConvGeometry g = convGeometry(ctx, false);
    const Tensor& out = ctx.output();
    if (out.count() == 0 || g.groups <= 0) return 0;
    const std::int64_t kc = g.kernelCount(), cg = g.cin / g.groups;
    const bool pointwise = g.pointwise();
    if (cg == 1 && !pointwise) return 0;
    const auto floats = [](std::int64_t count) {
        return compute::Scratch::bytesTaken(static_cast<std::size_t>(count) * sizeof(float));
    };
    const auto widened = [&](const Tensor& t) {
        return t.dataType == DataType::fp32 ? std::size_t{0} : floats(t.count());
    };
    std::size_t bytes = bias.empty() && ctx.has(kBias) && ctx.shapeKnown(kBias) ? widened(ctx.input(kBias)) : 0;
    if (halfOnTheLeft(ctx, g)) return bytes + this->pointwise->halfChannelsFirstScratchBytes(g.inCount());
    bytes += widened(ctx.input(kX)) + widened(out);
    if (pointwise && this->pointwise && g.groups == 1) {
        if (!weightsOnTheLeft(g)) bytes += floats(g.cin * g.inCount()) + floats(out.count());
        return bytes;
    }
    if (weight.empty()) bytes += widened(ctx.input(kWeight));
    if (!pointwise) bytes += floats(cg * kc * g.outCount());
    return bytes;
}

// Receptive fields of one group as columns: col[(c, kd, kh, kw), p] for p over the output positions.
void im2col(const ConvGeometry& g, const float* x, std::int64_t channels, float* col) {
    const std::int64_t kc = g.kernelCount(), positions = g.outCount(), plane = g.inCount();
    compute::parallelFor(channels * kc, 1, channels * kc * positions, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t c = r / kc, kIndex = r % kc;
            const std::int64_t kd = kIndex / (g.kernel[1] * g.kernel[2]);
            const std::int64_t kh = (kIndex / g.kernel[2]) % g.kernel[1];
            const std::int64_t kw = kIndex % g.kernel[2];
            const float* xc = x + c * plane;
            float* row = col + r * positions;
            for (std::int64_t od = 0; od < g.out[0]; ++od) {
                const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.padBefore[0];
                for (std::int64_t oh = 0; oh < g.out[1]; ++oh) {
                    float* dst = row + (od * g.out[1] + oh) * g.out[2];
                    const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.padBefore[1];
                    if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) {
                        std::fill(dst, dst + g.out[2], 0.0f);
                        continue;
                    }
                    const float* src = xc + (id * g.in[1] + ih) * g.in[2];
                    const std::int64_t s = g.stride[2], off = kw * g.dilation[2] - g.padBefore[2];
                    // Output columns whose input column lies inside the row.
                    std::int64_t lo = off >= 0 ? 0 : (-off + s - 1) / s;
                    std::int64_t hi = g.in[2] - off <= 0 ? 0 : (g.in[2] - off + s - 1) / s;
                    lo = std::min(lo, g.out[2]);
                    hi = std::clamp(hi, lo, g.out[2]);
                    std::fill(dst, dst + lo, 0.0f);
                    if (s == 1)
                        std::memcpy(dst + lo, src + lo + off, sizeof(float) * static_cast<std::size_t>(hi - lo));
                    else
                        for (std::int64_t ow = lo; ow < hi; ++ow) dst[ow] = src[ow * s + off];
                    std::fill(dst + hi, dst + g.out[2], 0.0f);
                }
            }
        }
    });
}

// Convolutions whose groups each read one input channel: depthwise ones, and first layers over a
// single channel. The input rows a block of output rows reads are copied once, zero-padded and split
// into their stride phases, so that every tap is a contiguous run of inputs; each output channel of
// the group then sums its taps along an output row in registers, adding the bias first and the taps in
// kernel order.
class SingleChannelConv {
public:
    SingleChannelConv(const ConvGeometry& g, std::int64_t blockRows, std::int64_t channelBlocks)
        : g_(g),
          blockRows_(blockRows),
          channelBlocks_(std::clamp<std::int64_t>(channelBlocks, 1, std::max<std::int64_t>(1, g.cout / g.groups))) {
        const std::int64_t s = g.stride[2];
        phaseLength_ = (g.padBefore[2] + g.in[2] + g.padAfter[2] + s - 1) / s;
        rowFloats_ = s * phaseLength_;
        // Phase entries whose padded column j·s + p falls inside the row: the same for every row.
        const std::int64_t before = g.padBefore[2], width = g.in[2];
        for (std::int64_t p = 0; p < s; ++p) {
            const std::int64_t lo = std::min(phaseLength_, before > p ? (before - p + s - 1) / s : 0);
            phases_.push_back({lo, std::clamp((before + width - p + s - 1) / s, lo, phaseLength_)});
        }
        // Input rows (per kernel depth) a block of output rows reads.
        blockInputRows_ = std::min(g.in[1], (blockRows - 1) * g.stride[1] + (g.kernel[1] - 1) * g.dilation[1] + 1);
        for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd)
            for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh)
                for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                    // Padded column ow·s + kw·dilation = (ow + q)·s + p.
                    const std::int64_t t = kw * g.dilation[2], p = t % s, q = t / s;
                    taps_.push_back({kd, kh, p * phaseLength_ + q});
                }
    }

    std::int64_t blocksPerPlane() const { return (g_.out[1] + blockRows_ - 1) / blockRows_; }
    std::int64_t items() const { return rowItems() * channelBlocks_; }
    // Items of (group, od, block of output rows), each reading its own input rows.
    std::int64_t rowItems() const { return g_.groups * g_.out[0] * blocksPerPlane(); }
    // Whether output channels are cut into blocks: then the input rows of every row item are split
    // once beforehand (splitInput) into rows shared by the items' channel blocks, rather than by each
    // worker taking one of them.
    bool sharedRows() const { return channelBlocks_ > 1; }

    // One worker's temporaries, made beforehand.
    struct Workspace {
        float* rows;           // rowFloats()
        float* weights;        // kernelCount(): per tap
        std::int64_t* kernel;  // tapSlots(): per output row and tap, the tap's index in the kernel
        const float** taps;    // tapSlots(): per output row and tap, its first input
        std::int64_t* counts;  // blockRows(): taps per output row
        float* row;            // halfRowFloats(), with a half output only: output rows to be narrowed
        std::int64_t* tapsOf;  // the (depth, block of rows) whose taps and counts are made, else -1
    };
    // The convolution's data: single precision, or half read and written a row at a time (a half
    // tensor is never widened whole: the first layers over a spectrogram have tens of millions of
    // values, and a pass over them all costs more than the convolution).
    struct Data {
        const float* x = nullptr;
        const std::uint16_t* xHalf = nullptr;
        float* y = nullptr;
        std::uint16_t* yHalf = nullptr;
        float* rows = nullptr;  // with sharedRows(): rowFloats() per row item, split beforehand
    };
    // A half output's rows are narrowed a few at a time (together about 2 KB of floats): one row at a
    // time, a first layer's 64-wide rows spent a third of its time in the calls.
    std::int64_t halfRowsAtOnce() const {
        return std::clamp<std::int64_t>(512 / std::max<std::int64_t>(g_.out[2], 1), 1,
                                        std::max<std::int64_t>(blockRows_, 1));
    }
    std::int64_t halfRowFloats() const { return g_.out[2] * halfRowsAtOnce(); }
    std::int64_t rowFloats() const { return g_.kernel[0] * blockInputRows_ * rowFloats_; }
    std::int64_t blockRows() const { return blockRows_; }
    std::int64_t tapSlots() const { return blockRows_ * g_.kernelCount(); }

    // Splits the input rows row item `item` reads into `rows` (rowFloats()); half input is widened as
    // it is split.
    void splitInput(const Data& data, std::int64_t item, float* rows) const {
        const ConvGeometry& g = g_;
        const Span span = spanOf(item);
        const std::int64_t plane = span.group * g.inCount();
        for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
            const std::int64_t id = span.od * g.stride[0] + kd * g.dilation[0] - g.padBefore[0];
            if (id < 0 || id >= g.in[0]) continue;
            for (std::int64_t ih = span.ihFirst; ih < span.ihEnd; ++ih) {
                const std::int64_t first = plane + (id * g.in[1] + ih) * g.in[2];
                if (data.xHalf)
                    splitRow(data.xHalf + first, rowsOf(rows, kd, ih - span.ihFirst));
                else
                    splitRow(data.x + first, rowsOf(rows, kd, ih - span.ihFirst));
            }
        }
    }

    // Item = (group, od, block of output rows, block of the group's output channels). Each channel's
    // rows are summed the same way whichever block holds it.
    void run(const Data& data, const float* w, const float* bias, std::int64_t item, const Workspace& ws,
             compute::RowActivation activation, bool half) const {
        const ConvGeometry& g = g_;
        const std::int64_t channelBlock = item % channelBlocks_;
        item /= channelBlocks_;
        const Span span = spanOf(item);
        const std::int64_t group = span.group, od = span.od, ohFirst = span.ohFirst, ohEnd = span.ohEnd;
        float* rows = ws.rows;
        if (sharedRows())
            rows = data.rows + item * rowFloats();
        else
            splitInput(data, item, rows);
        // Each row's taps, then each output channel's rows (a contiguous run of its plane). The taps
        // point into this worker's split rows, so the same block of the next group (the next plane of
        // a depthwise convolution) has the same ones; shared rows differ for every row item.
        const std::int64_t cog = g.cout / g.groups, kc = g.kernelCount(), outW = g.out[2];
        const std::int64_t tapsKey = sharedRows() ? item : item % (g.out[0] * blocksPerPlane());
        if (*ws.tapsOf != tapsKey) makeTaps(od, ohFirst, ohEnd, span.ihFirst, rows, ws);
        *ws.tapsOf = tapsKey;
        const std::int64_t cFirst = cog * channelBlock / channelBlocks_,
                           cEnd = cog * (channelBlock + 1) / channelBlocks_;
        for (std::int64_t c = cFirst; c < cEnd; ++c) {
            const std::int64_t co = group * cog + c;
            const float* wc = w + co * kc;
            const float b = bias ? bias[co] : 0.0f;
            const std::int64_t yc = co * g.outCount() + od * g.out[1] * outW;
            // Half output rows are made in single precision and finished a few at a time while they are
            // in cache (a channel's rows are one run of its plane): rounded, activated and narrowed, as
            // storing the whole output step by step would.
            const std::int64_t atOnce = data.yHalf ? halfRowsAtOnce() : 1;
            for (std::int64_t oh = ohFirst; oh < ohEnd; oh += atOnce) {
                const std::int64_t ohLast = std::min(ohEnd, oh + atOnce);
                for (std::int64_t r = oh; r < ohLast; ++r) {
                    const std::int64_t count = ws.counts[r - ohFirst];
                    // A row inside the input has every tap, in kernel order: the channel's weights as they are.
                    const float* rowWeights = wc;
                    if (count != kc) {
                        const std::int64_t* kernel = ws.kernel + (r - ohFirst) * kc;
                        for (std::int64_t k = 0; k < count; ++k) ws.weights[k] = wc[kernel[k]];
                        rowWeights = ws.weights;
                    }
                    float* row = data.yHalf ? ws.row + (r - oh) * outW : data.y + yc + r * outW;
                    compute::tapSum(outW, count, ws.taps + (r - ohFirst) * kc, rowWeights, b, row);
                    if (!data.yHalf && activation != compute::RowActivation::none)
                        activateRow(row, outW, activation, half);
                }
                if (data.yHalf)
                    compute::epilogueRowToHalf(ws.row, data.yHalf + yc + oh * outW, (ohLast - oh) * outW, activation,
                                               nullptr, nullptr);
            }
        }
    }

private:
    struct Tap {
        std::int64_t kd, kh, offset;  // offset: of its first input in a split row
    };

    // A row item's group, depth, output rows [ohFirst, ohEnd) and the input rows [ihFirst, ihEnd) of
    // each kernel depth in range that those read.
    struct Span {
        std::int64_t group, od, ohFirst, ohEnd, ihFirst, ihEnd;
    };
    Span spanOf(std::int64_t item) const {
        const ConvGeometry& g = g_;
        const std::int64_t blocks = blocksPerPlane();
        Span span{};
        span.group = item / (g.out[0] * blocks);
        span.od = (item / blocks) % g.out[0];
        span.ohFirst = (item % blocks) * blockRows_;
        span.ohEnd = std::min(g.out[1], span.ohFirst + blockRows_);
        span.ihFirst = std::max<std::int64_t>(0, span.ohFirst * g.stride[1] - g.padBefore[1]);
        span.ihEnd =
            std::min(g.in[1], (span.ohEnd - 1) * g.stride[1] + (g.kernel[1] - 1) * g.dilation[1] - g.padBefore[1] + 1);
        return span;
    }

    // Per output row of [ohFirst, ohEnd) at depth od: the taps that fall inside the input, their first
    // inputs in the split rows (of input rows from ihFirst) and their places in the kernel.
    void makeTaps(std::int64_t od, std::int64_t ohFirst, std::int64_t ohEnd, std::int64_t ihFirst, float* rows,
                  const Workspace& ws) const {
        const ConvGeometry& g = g_;
        const std::int64_t kc = g.kernelCount();
        for (std::int64_t oh = ohFirst; oh < ohEnd; ++oh) {
            const float** taps = ws.taps + (oh - ohFirst) * kc;
            std::int64_t* kernel = ws.kernel + (oh - ohFirst) * kc;
            std::int64_t count = 0;
            for (std::size_t k = 0; k < taps_.size(); ++k) {
                const Tap& tap = taps_[k];
                const std::int64_t id = od * g.stride[0] + tap.kd * g.dilation[0] - g.padBefore[0];
                const std::int64_t ih = oh * g.stride[1] + tap.kh * g.dilation[1] - g.padBefore[1];
                if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) continue;
                taps[count] = rowsOf(rows, tap.kd, ih - ihFirst) + tap.offset;
                kernel[count] = static_cast<std::int64_t>(k);
                ++count;
            }
            ws.counts[oh - ohFirst] = count;
        }
    }

    float* rowsOf(float* rows, std::int64_t kd, std::int64_t row) const {
        return rows + (kd * blockInputRows_ + row) * rowFloats_;
    }

    // phases[p·L + j] = padded[j·s + p], the row padded with zeros on both sides.
    // Half values are widened as they are copied. Widened first into a row of their own, each phase's
    // reads of that row (one value off the stores that had just filled it) waited for those stores:
    // the 256-channel depthwise stride-2 convolution over an encoder's subsampled spectrogram took
    // 3.4-3.5 ms on eight cores of a Zen 5, against 1.4-1.5 ms widened as split (2.1-2.2 ms in
    // single precision).
    template <typename T>
    void splitRow(const T* src, float* phases) const {
        const std::int64_t s = g_.stride[2], before = g_.padBefore[2], length = phaseLength_;
        for (std::int64_t p = 0; p < s; ++p) {
            float* dst = phases + p * length;
            const auto [lo, hi] = phases_[static_cast<std::size_t>(p)];
            // Pads: the columns the padding adds before and after the row (a column or two).
            for (std::int64_t j = 0; j < lo; ++j) dst[j] = 0.0f;
            if constexpr (std::is_same_v<T, float>)
                compute::stridedCopy(src + lo * s + p - before, s, hi - lo, dst + lo);
            else
                compute::stridedHalfToFloat(src + lo * s + p - before, s, hi - lo, dst + lo);
            for (std::int64_t j = hi; j < length; ++j) dst[j] = 0.0f;
        }
    }

    struct Phase {
        std::int64_t lo, hi;  // the entries [lo, hi) of the phase come from the row, the others are pads
    };

    const ConvGeometry& g_;
    std::int64_t blockRows_ = 1, channelBlocks_ = 1, phaseLength_ = 0, rowFloats_ = 0, blockInputRows_ = 0;
    std::vector<Tap> taps_;
    std::vector<Phase> phases_;
};

// The folded activation over a whole output, on all cores.
void applyActivation(compute::RowActivation activation, float* y, std::int64_t count, bool half) {
    if (activation == compute::RowActivation::none) return;
    compute::parallelFor(count, 4096, count * 16, [&](std::int64_t begin, std::int64_t end) {
        activateRow(y + begin, end - begin, activation, half);
    });
}

// Convolutions whose groups each read one input channel, on all cores: blocks of output rows, enough
// blocks to share out, each as tall as that allows (input rows that neighbouring output rows share are
// split once). Half data is read and written as it is stored, a row at a time.
void runSingleChannelConv(OpContext& ctx, const ConvGeometry& g, const float* w, const float* bias,
                          compute::RowActivation activation) {
    const Tensor& input = ctx.input(kX);
    Tensor& out = ctx.output();
    const bool halfIn = input.dataType == DataType::fp16, half = out.dataType == DataType::fp16;
    const std::int64_t kc = g.kernelCount();
    const std::int64_t planes = g.groups * g.out[0];
    const std::int64_t wanted = 4 * static_cast<std::int64_t>(compute::maxThreads());
    const std::int64_t blocks = std::min(g.out[1], (wanted + planes - 1) / planes);
    // Too few planes and rows to share out (a first layer over one channel of sound: one plane of
    // one row): the group's output channels are cut into blocks as well.
    const std::int64_t channelBlocks = (wanted + planes * blocks - 1) / (planes * blocks);
    const SingleChannelConv conv(g, (g.out[1] + blocks - 1) / blocks, channelBlocks);
    const std::int64_t floats = conv.rowFloats(), slots = conv.tapSlots(), block = conv.blockRows();
    const std::int64_t rowFloats = half ? conv.halfRowFloats() : 0;
    const auto workers = static_cast<std::size_t>(compute::maxThreads());
    float* rows = ctx.scratchArray<float>(static_cast<std::size_t>(floats) * workers);
    float* weights = ctx.scratchArray<float>(static_cast<std::size_t>(kc) * workers);
    auto* kernel = ctx.scratchArray<std::int64_t>(static_cast<std::size_t>(slots) * workers);
    const float** taps = ctx.scratchArray<const float*>(static_cast<std::size_t>(slots) * workers);
    auto* counts = ctx.scratchArray<std::int64_t>(static_cast<std::size_t>(block) * workers);
    float* row = rowFloats ? ctx.scratchArray<float>(static_cast<std::size_t>(rowFloats) * workers) : nullptr;
    auto* tapsOf = ctx.scratchArray<std::int64_t>(workers);
    float* shared =
        conv.sharedRows() ? ctx.scratchArray<float>(static_cast<std::size_t>(floats * conv.rowItems())) : nullptr;
    SingleChannelConv::Data data;
    if (halfIn)
        data.xHalf = input.as<const std::uint16_t>();
    else
        data.x = ctx.floatData(kX);
    if (half)
        data.yHalf = out.as<std::uint16_t>();
    else
        data.y = floatOutput(ctx, out);
    for (std::int64_t n = 0; n < g.batch; ++n) {
        SingleChannelConv::Data sample = data;
        const std::int64_t inSample = n * g.cin * g.inCount(), outSample = n * g.cout * g.outCount();
        if (sample.x) sample.x += inSample;
        if (sample.xHalf) sample.xHalf += inSample;
        if (sample.y) sample.y += outSample;
        if (sample.yHalf) sample.yHalf += outSample;
        std::fill(tapsOf, tapsOf + workers, -1);
        if (shared) {
            // A few row items at most (else the channels would not be cut): split here, on one thread.
            sample.rows = shared;
            for (std::int64_t item = 0; item < conv.rowItems(); ++item)
                conv.splitInput(sample, item, shared + item * floats);
        }
        compute::parallelForWorkers(
            conv.items(), 1, g.cout * g.outCount() * kc, [&](std::int64_t begin, std::int64_t end, int worker) {
                const SingleChannelConv::Workspace ws{rows + worker * floats,  weights + worker * kc,
                                                      kernel + worker * slots, taps + worker * slots,
                                                      counts + worker * block, row ? row + worker * rowFloats : nullptr,
                                                      tapsOf + worker};
                for (std::int64_t item = begin; item < end; ++item)
                    conv.run(sample, w, bias, item, ws, activation, half);
            });
    }
    if (!half) commitFloatOutput(data.y, out);
}

void runConv(OpContext& ctx) {
    const ConvState& state = *ctx.state<ConvState>();
    const ConvGeometry g = convGeometry(ctx, false);
    Tensor& out = ctx.output();
    const std::int64_t inPlane = g.inCount(), outPlane = g.outCount(), kc = g.kernelCount();
    const std::int64_t cg = g.cin / g.groups, cog = g.cout / g.groups;
    if (out.count() == 0) return;
    const bool pointwise = g.pointwise();
    // One input channel per group: a direct kernel (with nine taps or so per output, a matrix product
    // would spend its time laying out the columns).
    if (cg == 1 && !pointwise)
        return runSingleChannelConv(ctx, g, weightData(ctx, state), biasData(ctx, state), state.activation);
    const float* bias = biasData(ctx, state);
    // A half output: the convolution's result is rounded before a folded activation reads it.
    const bool half = out.dataType == DataType::fp16;
    if (state.halfOnTheLeft(ctx, g)) {
        compute::LinearEpilogue steps;
        steps.activation = state.activation;
        steps.roundSteps = true;
        for (std::int64_t n = 0; n < g.batch; ++n)
            state.pointwise->applyChannelsFirst(ctx.input(kX).as<const std::uint16_t>() + n * g.cin * inPlane, inPlane,
                                                out.as<std::uint16_t>() + n * g.cout * outPlane, bias, steps,
                                                ctx.scratchMemory());
        return;
    }
    const float* x = ctx.floatData(kX);
    float* y = floatOutput(ctx, out);
    if (state.weightsOnTheLeft(g)) {
        for (std::int64_t n = 0; n < g.batch; ++n)
            state.pointwise->applyChannelsFirst(x + n * g.cin * inPlane, inPlane, y + n * g.cout * outPlane, bias,
                                                compute::LinearEpilogue{});
        for (std::int64_t n = 0; n < g.batch; ++n)
            applyActivation(state.activation, y + n * g.cout * outPlane, g.cout * outPlane, half);
        commitFloatOutput(y, out);
        return;
    }
    if (pointwise && state.pointwise && g.groups == 1) {
        // Yᵀ[p, co] = Xᵀ[p, ci]·Wᵀ: positions as rows of a linear layer, each block of the result
        // written back channels-first while it is in cache.
        float* xt = ctx.scratchArray<float>(static_cast<std::size_t>(g.cin * inPlane));
        compute::LinearEpilogue channelsFirst;
        channelsFirst.transposed = true;
        for (std::int64_t n = 0; n < g.batch; ++n) {
            compute::transpose(x + n * g.cin * inPlane, g.cin, inPlane, xt);
            state.pointwise->apply(xt, inPlane, g.cin, y + n * g.cout * outPlane, outPlane, bias, channelsFirst,
                                   ctx.scratchMemory());
            applyActivation(state.activation, y + n * g.cout * outPlane, g.cout * outPlane, half);
        }
        commitFloatOutput(y, out);
        return;
    }
    // Only the general path reads the weights as floats (half weights of a strided pointwise
    // convolution are widened here, per call).
    const float* w = weightData(ctx, state);
    float* col = !pointwise ? ctx.scratchArray<float>(static_cast<std::size_t>(cg * kc * outPlane)) : nullptr;
    for (std::int64_t n = 0; n < g.batch; ++n) {
        const float* xn = x + n * g.cin * inPlane;
        float* yn = y + n * g.cout * outPlane;
        compute::fillChannels(yn, bias, g.cout, outPlane);
        for (std::int64_t grp = 0; grp < g.groups; ++grp) {
            const float* xg = xn + grp * cg * inPlane;
            const float* wg = w + grp * cog * cg * kc;
            float* yg = yn + grp * cog * outPlane;
            const float* b = xg;
            if (!pointwise) {
                im2col(g, xg, cg, col);
                b = col;
            }
            compute::sgemm(false, false, cog, outPlane, cg * kc, 1.0f, wg, cg * kc, b, outPlane, 1.0f, yg, outPlane);
        }
        applyActivation(state.activation, yn, g.cout * outPlane, half);
    }
    commitFloatOutput(y, out);
}

void runConvTranspose(OpContext& ctx) {
    const ConvState& state = *ctx.state<ConvState>();
    const ConvGeometry g = convGeometry(ctx, true);
    Tensor& out = ctx.output();
    const float* x = ctx.floatData(kX);
    const float* w = weightData(ctx, state);
    const float* bias = biasData(ctx, state);
    float* y = floatOutput(ctx, out);
    if (out.count() == 0) return;
    const std::int64_t inPlane = g.inCount(), outPlane = g.outCount(), kc = g.kernelCount();
    const std::int64_t cg = g.cin / g.groups, cog = g.cout / g.groups;
    float* col = ctx.scratchArray<float>(static_cast<std::size_t>(cog * kc * inPlane));
    for (std::int64_t n = 0; n < g.batch; ++n) {
        const float* xn = x + n * g.cin * inPlane;
        float* yn = y + n * g.cout * outPlane;
        compute::fillChannels(yn, bias, g.cout, outPlane);
        if (inPlane == 0) continue;
        for (std::int64_t grp = 0; grp < g.groups; ++grp) {
            // col[(co, k), p] = Σ_ci w[g·Cg + ci, co, k] · x[g·Cg + ci, p]
            const float* wg = w + grp * cg * cog * kc;
            compute::sgemm(true, false, cog * kc, inPlane, cg, 1.0f, wg, cog * kc, xn + grp * cg * inPlane, inPlane,
                           0.0f, col, inPlane);
            float* yg = yn + grp * cog * outPlane;
            // Scatter-add, output channels spread over the cores (each owns its planes).
            compute::parallelFor(cog, 1, cog * kc * inPlane, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t co = begin; co < end; ++co) {
                    float* plane = yg + co * outPlane;
                    for (std::int64_t k = 0; k < kc; ++k) {
                        const std::int64_t kd = k / (g.kernel[1] * g.kernel[2]);
                        const std::int64_t kh = (k / g.kernel[2]) % g.kernel[1];
                        const std::int64_t kw = k % g.kernel[2];
                        const float* src = col + (co * kc + k) * inPlane;
                        for (std::int64_t id = 0; id < g.in[0]; ++id) {
                            const std::int64_t od = id * g.stride[0] + kd * g.dilation[0] - g.cropStart[0];
                            if (od < 0 || od >= g.out[0]) continue;
                            for (std::int64_t ih = 0; ih < g.in[1]; ++ih) {
                                const std::int64_t oh = ih * g.stride[1] + kh * g.dilation[1] - g.cropStart[1];
                                if (oh < 0 || oh >= g.out[1]) continue;
                                const float* srow = src + (id * g.in[1] + ih) * g.in[2];
                                float* drow = plane + (od * g.out[1] + oh) * g.out[2];
                                const std::int64_t off = kw * g.dilation[2] - g.cropStart[2];
                                for (std::int64_t iw = 0; iw < g.in[2]; ++iw) {
                                    const std::int64_t ow = iw * g.stride[2] + off;
                                    if (ow >= 0 && ow < g.out[2]) drow[ow] += srow[iw];
                                }
                            }
                        }
                    }
                }
            });
        }
    }
    commitFloatOutput(y, out);
}

}  // namespace

void registerConvolutionOps(OpRegistry& r) {
    r.add({"conv",
           {required("x"),
            required("weight"),
            {"bias"},
            constant("strides"),
            constant("pad_type"),
            constant("pad"),
            constant("dilations"),
            constant("groups")},
           prepareConv,
           inferConv<false>,
           runConv});
    r.add({"conv_transpose",
           {required("x"),
            required("weight"),
            {"bias"},
            constant("strides"),
            constant("pad_type"),
            constant("pad"),
            constant("dilations"),
            constant("groups"),
            constant("output_shape")},
           prepareConv,
           inferConv<true>,
           runConvTranspose});
}

}  // namespace coreml::exec::ops

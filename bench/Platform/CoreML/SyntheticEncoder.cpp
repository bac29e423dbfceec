/*
 * Builds a Conformer-style encoder as a compiled bundle from an EncoderConfig. The network is a
 * front end of three stride-2 convolutions and a projection, followed by one block per layer: a
 * half-step feed-forward, relative-position attention, a convolution module, a second half-step
 * feed-forward and a layer norm. WeightSource draws every weight from a seeded xorshift, so equal
 * configuration and seed give equal bundles. Builder holds the writer, its function and a counter
 * for naming scalars; subsample must run before the layers because it creates the position table
 * each attention projects. encodedFrames, parameterCount and multiplyAdds restate the same network
 * arithmetically, and bundleName encodes the configuration.
 */
#include "bench/Platform/CoreML/SyntheticEncoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/Compute/Half.hpp"

namespace coreml::bench {

namespace {

using mil::DataType;
using Var = BundleWriter::Var;
using Args = BundleWriter::Args;

// Output length of a kernel-3, stride-2, pad-1 convolution, floor((d + 2 − 3) / 2) + 1. Applied
// three times: 1500 → 750 → 375 → 188 frames, and 128 → 64 → 32 → 16 mel bins.
std::int64_t strided(std::int64_t d) {
    return (d - 1) / 2 + 1;
}  // k3, s2, pad 1

// Uniform random fp16 weights in [-scale, scale] (xorshift: the generator must be fast for 0.6 B values).
class WeightSource {
public:
    explicit WeightSource(std::uint32_t seed) : state_(seed * 2654435761u + 1u) {}

    // fp16 or fp32 values, rounded through fp16 either way.
    mil::Value tensor(std::vector<std::int64_t> shape, double scale, double offset = 0,
                      DataType type = DataType::fp16) {
        mil::Value value;
        std::int64_t count = 1;
        for (auto d : shape) count *= d;
        value.type = mil::ValueType::makeTensor(type, std::move(shape));
        const std::size_t size = type == DataType::fp16 ? 2 : 4;
        value.bytes.resize(static_cast<std::size_t>(count) * size);
        // Each value takes three xorshift steps. The state divided by 2^32 lies in [0, 1), so u
        // lies in [−1, 1); for example, state 2^31 gives u = 0 and the value equals offset.
        for (std::int64_t i = 0; i < count; ++i) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            const double u = static_cast<double>(state_) / 4294967296.0 * 2.0 - 1.0;
            // Rounding through fp16 even for fp32 output means an fp16 and an fp32 bundle built
            // from the same seed hold numerically equal weights.
            const std::uint16_t h = floatToHalf(static_cast<float>(offset + u * scale));
            if (size == 2) {
                std::memcpy(value.bytes.data() + i * 2, &h, 2);
            } else {
                const float f = halfToFloat(h);
                std::memcpy(value.bytes.data() + i * 4, &f, 4);
            }
        }
        return value;
    }

private:
    std::uint32_t state_;
};

class Builder {
public:
    // f_ binds to writer_'s function in the initializer list, which is valid because writer_ is
    // declared before f_ and so is constructed first. c_ is a reference, so the config must
    // outlive the builder.
    Builder(const EncoderConfig& c, std::uint32_t seed) : c_(c), weights_(seed), f_(writer_.function()) {
        writer_.setSpecificationVersion(9);
    }

    void build(const std::filesystem::path& bundle) {
        const DataType act = c_.halfActivations ? DataType::fp16 : DataType::fp32;
        // A converted recogniser computing in half precision keeps a single-precision interface: its
        // converter casts the input down and the output back up.
        const bool castInterface = c_.recogniserInterface && c_.halfActivations;
        // The input is [1, melBins, frames] and is named "mel" for the recogniser interface,
        // "audio_signal" otherwise.
        Var x = f_.input(c_.recogniserInterface ? "mel" : "audio_signal", castInterface ? DataType::fp32 : act,
                         {1, c_.melBins, c_.frames});
        if (castInterface) x = op("cast", {{"dtype", BundleWriter::string("fp16")}, {"x", x}}, "mel_half");
        std::optional<Var> melLength;
        if (c_.recogniserInterface) melLength = f_.input("mel_length", DataType::int32, {1});
        // After subsampling, x is [1, T', hidden]; the final transpose makes it [1, hidden, T'].
        x = subsample(x);
        for (std::int64_t l = 0; l < c_.layers; ++l) x = conformerLayer(x, "l" + std::to_string(l));
        x = op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1})}, {"x", x}},
               castInterface ? "encoder_half" : "encoder");
        if (castInterface) x = op("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", x}}, "encoder");
        f_.output(x);
        // encoder_length = ceil(mel_length / 8), matching the three halvings: 1500 / 8 = 187.5
        // gives 188, the same as encodedFrames. It is declared after the encoder output, so the
        // outputs come in that order.
        if (melLength) {
            auto length = op("cast", {{"dtype", BundleWriter::string("fp32")}, {"x", *melLength}}, "length_f");
            length = op("real_div", {{"x", length}, {"y", BundleWriter::scalar(DataType::fp32, 8.0)}}, "length_d");
            length = op("ceil", {{"x", length}}, "length_c");
            f_.output(op("cast", {{"dtype", BundleWriter::string("int32")}, {"x", length}}, "encoder_length"));
        }
        writer_.setUserMetadata("synthetic", "conformer encoder benchmark");
        writer_.writeCompiled(bundle);
    }

private:
    Var op(const std::string& type, const Args& args, const std::string& name) { return f_.op(type, args, name); }
    // Gives each scalar constant a distinct name, since scalar() creates a new constant on every
    // call.
    std::string n(const std::string& base) { return base + "_" + std::to_string(counter_++); }
    // Draws uniform weights in ±1/sqrt(fanIn); for example, fanIn 1024 gives ±0.03125. fp32 and
    // fp16 store them directly. Any other setting quantizes them to int8, one symmetric scale per
    // first-dimension channel with zero point 0, and emits a dequantize op that yields fp16 of the
    // original shape. shape is copied, not moved, into tensor() because the int8 path uses it
    // again.
    Var weight(const std::string& name, std::vector<std::int64_t> shape, std::int64_t fanIn) {
        const double scale = 1.0 / std::sqrt(static_cast<double>(fanIn));
        if (c_.weights == EncoderConfig::Weights::fp32)
            return f_.constant(name, weights_.tensor(std::move(shape), scale, 0, DataType::fp32));
        mil::Value value = weights_.tensor(shape, scale);
        if (c_.weights == EncoderConfig::Weights::fp16) return f_.constant(name, std::move(value));
        // int8 with a symmetric scale per output channel (the first dimension).
        const std::int64_t channels = shape[0], per = value.bytes.size() / 2 / static_cast<std::size_t>(channels);
        mil::Value quantized;
        quantized.type = mil::ValueType::makeTensor(DataType::int8, shape);
        quantized.bytes.resize(value.bytes.size() / 2);
        std::vector<double> scales(static_cast<std::size_t>(channels));
        for (std::int64_t c = 0; c < channels; ++c) {
            float largest = 0;
            for (std::int64_t i = 0; i < per; ++i) {
                std::uint16_t h;
                std::memcpy(&h, value.bytes.data() + (c * per + i) * 2, 2);
                largest = std::max(largest, std::fabs(halfToFloat(h)));
            }
            // An all-zero channel gets step 1, which avoids a division by zero. The step is
            // rounded through fp16 so that the divisor used here equals the fp16 scale stored in
            // the bundle.
            const float step = halfToFloat(floatToHalf(largest > 0 ? largest / 127.0f : 1.0f));
            scales[static_cast<std::size_t>(c)] = step;
            for (std::int64_t i = 0; i < per; ++i) {
                std::uint16_t h;
                std::memcpy(&h, value.bytes.data() + (c * per + i) * 2, 2);
                // Values are divided by the step, clamped to ±127 and rounded half away from zero;
                // the channel's largest magnitude maps to ±127.
                const long q = std::lround(std::clamp(halfToFloat(h) / step, -127.0f, 127.0f));
                quantized.bytes[static_cast<std::size_t>(c * per + i)] =
                    static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
            }
        }
        return f_.op("constexpr_affine_dequantize",
                     {{"axis", BundleWriter::scalar(DataType::int32, 0)},
                      {"quantized_data", f_.constant(name + "_q", std::move(quantized))},
                      {"scale", f_.constant(name + "_scale", BundleWriter::tensor(DataType::fp16, {channels}, scales))},
                      {"zero_point", BundleWriter::scalar(DataType::int8, 0)}},
                     name, DataType::fp16, shape);
    }
    // Constants that meet activations (norm scales, attention biases) have the activations' type.
    DataType act() const { return c_.halfActivations ? DataType::fp16 : DataType::fp32; }
    // Draws from the same generator, so every constant created shifts all the weights drawn after
    // it.
    Var constant(const std::string& name, std::vector<std::int64_t> shape, double scale, double offset) {
        return f_.constant(name, weights_.tensor(std::move(shape), scale, offset, act()));
    }
    // Biases are drawn in fp16 within ±0.02 whatever the weight setting.
    Var bias(const std::string& name, std::int64_t size) { return f_.constant(name, weights_.tensor({size}, 0.02, 0)); }

    Var linear(const Var& x, std::int64_t in, std::int64_t out, const std::string& name, bool bias = true) {
        Args args{{"weight", weight(name + "_w", {out, in}, in)}, {"x", x}};
        if (bias) args.push_back({"bias", this->bias(name + "_b", out)});
        return op("linear", args, name);
    }

    // The weight is [cout, cin/groups, kernel...], and fanIn is cin/groups times the kernel's
    // product; a 3×3 depthwise with groups = ch gives [ch, 1, 3, 3] and fanIn 9. pad holds two
    // entries per spatial axis, and dilations are all 1.
    Var conv(const Var& x, std::int64_t cin, std::int64_t cout, std::vector<std::int64_t> kernel, std::int64_t groups,
             std::vector<std::int32_t> strides, std::vector<std::int32_t> pad, const std::string& name) {
        std::vector<std::int64_t> shape{cout, cin / groups};
        std::int64_t fanIn = cin / groups;
        for (auto k : kernel) {
            shape.push_back(k);
            fanIn *= k;
        }
        const std::vector<std::int32_t> ones(kernel.size(), 1);
        return op("conv",
                  {{"bias", bias(name + "_b", cout)},
                   {"dilations", BundleWriter::int32s(ones)},
                   {"groups", BundleWriter::scalar(DataType::int32, static_cast<double>(groups))},
                   {"pad", BundleWriter::int32s(pad)},
                   {"pad_type", BundleWriter::string("custom")},
                   {"strides", BundleWriter::int32s(strides)},
                   {"weight", weight(name + "_w", shape, fanIn)},
                   {"x", x}},
                  name);
    }

    Var layerNorm(const Var& x, const std::string& name) {
        // Normalizes over the last axis, of size hidden. Gamma lies around 1 (±0.1) and beta near
        // 0, both in the activation type.
        return op("layer_norm",
                  {{"axes", BundleWriter::int32s({-1})},
                   {"beta", constant(name + "_beta", {c_.hidden}, 0.02, 0)},
                   {"epsilon", BundleWriter::scalar(DataType::fp32, 1e-5)},
                   {"gamma", constant(name + "_gamma", {c_.hidden}, 0.1, 1.0)},
                   {"x", x}},
                  name);
    }

    Var scalar(double v) { return f_.constant(n("s"), BundleWriter::scalar(act(), v)); }

    // Runs a full 3×3 stride-2 convolution from 1 to ch channels, then twice a depthwise 3×3
    // stride-2 followed by a pointwise 1×1, each stage ending in ReLU. With 128 mel bins F' = 16,
    // so the flattened width is 16·ch before the projection to hidden.
    Var subsample(const Var& audio) {
        const std::int64_t ch = c_.subsamplingChannels;
        // [1, F, T] -> [1, 1, T, F]
        Var x = op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1})}, {"x", audio}}, "sub_t");
        x = op("expand_dims", {{"axes", BundleWriter::int32s({1})}, {"x", x}}, "sub_in");
        x = conv(x, 1, ch, {3, 3}, 1, {2, 2}, {1, 1, 1, 1}, "sub_conv0");
        x = op("relu", {{"x", x}}, "sub_relu0");
        for (int i = 1; i <= 2; ++i) {
            const std::string s = std::to_string(i);
            x = conv(x, ch, ch, {3, 3}, ch, {2, 2}, {1, 1, 1, 1}, "sub_dw" + s);
            x = conv(x, ch, ch, {1, 1}, 1, {1, 1}, {0, 0, 0, 0}, "sub_pw" + s);
            x = op("relu", {{"x", x}}, "sub_relu" + s);
        }
        const std::int64_t t = encodedFrames(c_);
        const std::int64_t f = strided(strided(strided(c_.melBins)));
        // [1, C, T', F'] -> [1, T', C, F'] -> [1, T', C·F']
        x = op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1, 3})}, {"x", x}}, "sub_tc");
        x = op("reshape",
               {{"shape", BundleWriter::int32s({1, static_cast<std::int32_t>(t), static_cast<std::int32_t>(ch * f)})},
                {"x", x}},
               "sub_flat");
        x = linear(x, ch * f, c_.hidden, "sub_out");
        // Relative positions T'-1 .. -(T'-1), projected per layer.
        positions_ = constant("pos_emb", {1, 2 * t - 1, c_.hidden}, 1.0, 0);
        return x;
    }

    // A pre-norm block that widens to feedForward, applies SiLU and narrows back; its output is
    // halved before the residual add, so the layer's two such blocks together make one full step.
    Var feedForward(const Var& x, const std::string& name) {
        Var y = layerNorm(x, name + "_norm");
        y = linear(y, c_.hidden, c_.feedForward, name + "_up");
        y = op("silu", {{"x", y}}, name + "_act");
        y = linear(y, c_.feedForward, c_.hidden, name + "_down");
        y = op("mul", {{"x", y}, {"y", scalar(0.5)}}, name + "_half");
        return op("add", {{"x", x}, {"y", y}}, name + "_res");
    }

    // Turns [1, length, hidden] into [1, heads, length, hidden/heads]. hidden must divide by
    // heads, or the reshape's element count will not match.
    Var heads(const Var& x, std::int64_t length, const std::string& name) {
        const auto h = static_cast<std::int32_t>(c_.heads), dk = static_cast<std::int32_t>(c_.hidden / c_.heads);
        Var y =
            op("reshape", {{"shape", BundleWriter::int32s({1, static_cast<std::int32_t>(length), h, dk})}, {"x", x}},
               name + "_split");
        return op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1, 3})}, {"x", y}}, name + "_heads");
    }

    // Relative-position attention: the content scores use q plus bias u, the position scores use q
    // plus bias v against the projected position table. The positions are aligned, scaled by
    // 1/sqrt(dk) like the content scores that scaled_dot_product_attention scales itself, and
    // added to them as attn_mask. The heads are then merged to [1, T, hidden], projected and added
    // to the residual.
    Var attention(const Var& x, const std::string& name) {
        const std::int64_t t = encodedFrames(c_), dk = c_.hidden / c_.heads;
        const auto ti = static_cast<std::int32_t>(t), hi = static_cast<std::int32_t>(c_.heads);
        Var y = layerNorm(x, name + "_norm");
        Var q = heads(linear(y, c_.hidden, c_.hidden, name + "_q"), t, name + "_q");
        Var k = heads(linear(y, c_.hidden, c_.hidden, name + "_k"), t, name + "_k");
        Var v = heads(linear(y, c_.hidden, c_.hidden, name + "_v"), t, name + "_v");
        Var p = heads(linear(positions_, c_.hidden, c_.hidden, name + "_pos", false), 2 * t - 1, name + "_p");
        Var qu = op("add", {{"x", q}, {"y", constant(name + "_bias_u", {c_.heads, 1, dk}, 0.02, 0)}}, name + "_qu");
        Var qv = op("add", {{"x", q}, {"y", constant(name + "_bias_v", {c_.heads, 1, dk}, 0.02, 0)}}, name + "_qv");
        // Position scores [1, H, T, 2T-1], shifted so that column j of row i holds relative position i - j.
        Var bd = op("matmul",
                    {{"transpose_x", BundleWriter::boolean(false)},
                     {"transpose_y", BundleWriter::boolean(true)},
                     {"x", qv},
                     {"y", p}},
                    name + "_bd");
        Var zeros = f_.constant(name + "_zeros",
                                BundleWriter::tensor(act(), {1, c_.heads, t, 1},
                                                     std::vector<double>(static_cast<std::size_t>(c_.heads * t), 0.0)));
        // The relative shift: [1, H, T, 2T−1] padded with a zero column becomes [1, H, T, 2T] and
        // is read as [1, H, 2T, T]. Dropping the first row leaves (2T−1)·T values, read again as
        // [1, H, T, 2T−1]. The first T columns are then kept, giving [1, H, T, T].
        bd = op("concat",
                {{"axis", BundleWriter::scalar(DataType::int32, -1)},
                 {"interleave", BundleWriter::boolean(false)},
                 {"values", std::vector<Var>{zeros, bd}}},
                name + "_bd_pad");
        bd = op("reshape", {{"shape", BundleWriter::int32s({1, hi, 2 * ti, ti})}, {"x", bd}}, name + "_bd_r1");
        bd = op("slice_by_index",
                {{"begin", BundleWriter::int32s({0, 0, 1, 0})},
                 {"end", BundleWriter::int32s({1, hi, 2 * ti, ti})},
                 {"x", bd}},
                name + "_bd_drop");
        bd = op("reshape", {{"shape", BundleWriter::int32s({1, hi, ti, 2 * ti - 1})}, {"x", bd}}, name + "_bd_r2");
        bd = op(
            "slice_by_index",
            {{"begin", BundleWriter::int32s({0, 0, 0, 0})}, {"end", BundleWriter::int32s({1, hi, ti, ti})}, {"x", bd}},
            name + "_bd_shift");
        bd = op("mul", {{"x", bd}, {"y", scalar(1.0 / std::sqrt(static_cast<double>(dk)))}}, name + "_bd_scaled");
        Var ctx = op("scaled_dot_product_attention", {{"attn_mask", bd}, {"key", k}, {"query", qu}, {"value", v}},
                     name + "_sdpa");
        ctx = op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1, 3})}, {"x", ctx}}, name + "_merge");
        ctx =
            op("reshape", {{"shape", BundleWriter::int32s({1, ti, static_cast<std::int32_t>(c_.hidden)})}, {"x", ctx}},
               name + "_ctx");
        Var out = linear(ctx, c_.hidden, c_.hidden, name + "_out");
        return op("add", {{"x", x}, {"y", out}}, name + "_res");
    }

    // pad = (k−1)/2 keeps the length for odd k; for example, k = 31 gives pad 15. Channels-first
    // [1, d, T] is widened to 2d, gated by GLU (first half × sigmoid of the second), passed
    // through a depthwise k-tap convolution, SiLU and a pointwise convolution, then transposed
    // back for the residual.
    Var convModule(const Var& x, const std::string& name) {
        const std::int64_t d = c_.hidden, k = c_.convKernel;
        const auto pad = static_cast<std::int32_t>((k - 1) / 2);
        Var y = layerNorm(x, name + "_norm");
        y = op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1})}, {"x", y}}, name + "_nct");
        y = conv(y, d, 2 * d, {1}, 1, {1}, {0, 0}, name + "_pw1");
        auto halves = f_.opMulti("split",
                                 {{"axis", BundleWriter::scalar(DataType::int32, 1)},
                                  {"num_splits", BundleWriter::scalar(DataType::int32, 2)},
                                  {"x", y}},
                                 {name + "_glu_a", name + "_glu_b"});
        Var gate = op("sigmoid", {{"x", halves[1]}}, name + "_glu_gate");
        y = op("mul", {{"x", halves[0]}, {"y", gate}}, name + "_glu");
        y = conv(y, d, d, {k}, d, {1}, {pad, pad}, name + "_dw");
        y = op("silu", {{"x", y}}, name + "_act");
        y = conv(y, d, d, {1}, 1, {1}, {0, 0}, name + "_pw2");
        y = op("transpose", {{"perm", BundleWriter::int32s({0, 2, 1})}, {"x", y}}, name + "_ntc");
        return op("add", {{"x", x}, {"y", y}}, name + "_res");
    }

    Var conformerLayer(const Var& x, const std::string& name) {
        Var y = feedForward(x, name + "_ff1");
        y = attention(y, name + "_att");
        y = convModule(y, name + "_conv");
        y = feedForward(y, name + "_ff2");
        return layerNorm(y, name + "_out_norm");
    }

    const EncoderConfig& c_;
    WeightSource weights_;
    BundleWriter writer_;
    BundleWriter::Function& f_;
    Var positions_;
    int counter_ = 0;
};

}  // namespace

// Example: 1500 frames give 188 encoded frames.
std::int64_t encodedFrames(const EncoderConfig& c) {
    return strided(strided(strided(c.frames)));
}

// Counts weights and biases term by term with the builder: front-end convolutions and projection;
// two feed-forward blocks with their norms; q, k, v and out with biases, the bias-free position
// projection, biases u and v, and the attention norm; the convolution module and its norm; and 2d
// for each layer's final norm. The position table itself is not counted.
std::int64_t parameterCount(const EncoderConfig& c) {
    const std::int64_t ch = c.subsamplingChannels, f = strided(strided(strided(c.melBins))), d = c.hidden;
    std::int64_t front = ch * 9 + ch + 2 * (ch * 9 + ch + ch * ch + ch) + ch * f * d + d;
    std::int64_t ff = 2 * (d * c.feedForward + c.feedForward + c.feedForward * d + d) + 4 * d;
    std::int64_t att = 4 * (d * d + d) + d * d + 2 * d + 2 * d;
    std::int64_t conv = d * 2 * d + 2 * d + d * c.convKernel + d + d * d + d + 2 * d;
    return front + c.layers * (ff + att + conv + 2 * d);
}

// Multiply-adds per window, using each stage's own output size (t1·f1 after the first convolution,
// and so on). Norms, activations, biases and the softmax are not counted. Position scores use p =
// 2t − 1 columns before the shift; for t = 188, p = 375.
double multiplyAdds(const EncoderConfig& c) {
    const double t1 = static_cast<double>(strided(c.frames)), f1 = static_cast<double>(strided(c.melBins));
    const double t2 = static_cast<double>(strided(strided(c.frames))),
                 f2 = static_cast<double>(strided(strided(c.melBins)));
    const double t = static_cast<double>(encodedFrames(c)),
                 f3 = static_cast<double>(strided(strided(strided(c.melBins))));
    const double ch = static_cast<double>(c.subsamplingChannels), d = static_cast<double>(c.hidden);
    const double ffn = static_cast<double>(c.feedForward), h = static_cast<double>(c.heads), dk = d / h;
    double front = t1 * f1 * ch * 9;                // first convolution
    front += t2 * f2 * ch * 9 + t2 * f2 * ch * ch;  // depthwise + pointwise
    front += t * f3 * ch * 9 + t * f3 * ch * ch;
    front += t * ch * f3 * d;  // projection
    const double p = 2 * t - 1;
    double layer = 2 * (2 * t * d * ffn);  // two feed-forward blocks
    // q, k, v, out. The position projection multiplies constants only: it is folded when the model
    // loads (by our executor and by onnxruntime alike) and costs no window anything.
    layer += 4 * t * d * d;
    layer += h * t * p * dk;      // position scores
    layer += h * t * t * dk * 2;  // content scores and the weighted sum
    layer += t * d * 2 * d + t * d * static_cast<double>(c.convKernel) + t * d * d;  // convolution module
    return front + static_cast<double>(c.layers) * layer;
}

// Any value other than fp32 and int8 is named fp16.
const char* weightsName(EncoderConfig::Weights weights) {
    switch (weights) {
        case EncoderConfig::Weights::fp32:
            return "fp32";
        case EncoderConfig::Weights::int8:
            return "int8";
        default:
            return "fp16";
    }
}

// For 24 layers, 1500 frames, fp32 activations and fp32 weights this gives
// "Encoder-L24-F1500-fp32-wfp32.mlmodelc". Two configurations that differ only in fields not named
// here get the same name.
std::string bundleName(const EncoderConfig& c) {
    return "Encoder-L" + std::to_string(c.layers) + "-F" + std::to_string(c.frames) +
           (c.halfActivations ? "-fp16" : "-fp32") + "-w" + weightsName(c.weights) + ".mlmodelc";
}

void writeSyntheticEncoder(const EncoderConfig& config, const std::filesystem::path& bundle, std::uint32_t seed) {
    // The temporary Builder lives until the end of the full expression, so it is still alive while
    // build writes the bundle.
    Builder(config, seed).build(bundle);
}

}  // namespace coreml::bench

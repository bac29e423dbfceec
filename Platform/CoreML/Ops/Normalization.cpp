// layer_norm: mean and population variance over a set of axes (jointly), then scale and shift by
// gamma and beta laid out along those axes. Computed in single precision.

#include <cmath>
#include <numeric>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

enum { kX, kAxes, kGamma, kBeta, kEpsilon };

struct LayerNormState : NodeState {
    std::vector<float> gamma, beta;
    float epsilon = 1e-5f;
};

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

std::unique_ptr<NodeState> prepareLayerNorm(OpContext& ctx) {
    auto state = std::make_unique<LayerNormState>();
    state->epsilon = static_cast<float>(ctx.floatScalar(kEpsilon, 1e-5));
    for (auto [param, into] : {std::pair{kGamma, &state->gamma}, std::pair{kBeta, &state->beta}}) {
        if (!ctx.has(param)) continue;
        const Tensor& t = ctx.input(param);
        into->resize(static_cast<std::size_t>(t.count()));
        runtime::convertElements(t.dataType, t.data, DataType::fp32, into->data(), into->size());
    }
    return state;
}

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
        for (std::size_t i = 0; matches && i < axes.size(); ++i) matches = t.shape.dims[i] == x.shape.dims[axes[i]];
        if (!matches && t.count() != normalized)
            ctx.fail(std::string(ctx.paramName(param)) + " " + t.shape.text() + " does not match the normalised axes of " +
                     x.shape.text());
    }
    ctx.setOutput(0, x.dataType, x.shape);
}

void runLayerNorm(OpContext& ctx) {
    const LayerNormState& state = *ctx.state<LayerNormState>();
    const Tensor& x = ctx.input(kX);
    Tensor& out = ctx.output();
    const auto axes = normAxes(ctx, x.shape.rank);
    const int rank = x.shape.rank;
    // Order the dimensions as (kept..., normalised...) so each group is one contiguous row.
    bool isAxis[kMaxRank] = {};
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
    const std::int64_t rows = length == 0 ? 0 : x.count() / length;
    const float* in = ctx.floatData(kX);
    std::int64_t strides[kMaxRank], permutedStrides[kMaxRank], permutedDims[kMaxRank], dense[kMaxRank];
    contiguousStrides(x.shape, strides);
    for (int i = 0; i < rank; ++i) {
        permutedDims[i] = x.shape.dims[order[i]];
        permutedStrides[i] = strides[order[i]];
    }
    const float* rowsIn = in;
    float* rowsOut = nullptr;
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
        rowsOut = floatOutput(ctx, out);
    }
    const float* gamma = state.gamma.empty() ? nullptr : state.gamma.data();
    const float* beta = state.beta.empty() ? nullptr : state.beta.data();
    if (!gamma && ctx.has(kGamma)) gamma = ctx.floatData(kGamma);
    if (!beta && ctx.has(kBeta)) beta = ctx.floatData(kBeta);
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* row = rowsIn + r * length;
        float* y = rowsOut + r * length;
        float mean = 0;
        for (std::int64_t i = 0; i < length; ++i) mean += row[i];
        mean /= static_cast<float>(length);
        float variance = 0;
        for (std::int64_t i = 0; i < length; ++i) {
            const float d = row[i] - mean;
            variance += d * d;
        }
        variance /= static_cast<float>(length);
        const float scale = 1.0f / std::sqrt(variance + state.epsilon);
        for (std::int64_t i = 0; i < length; ++i) {
            float v = (row[i] - mean) * scale;
            if (gamma) v *= gamma[i];
            if (beta) v += beta[i];
            y[i] = v;
        }
    }
    if (identity) {
        commitFloatOutput(rowsOut, out);
        return;
    }
    // Back to the input's dimension order.
    std::int64_t back[kMaxRank];
    Shape p;
    p.rank = rank;
    for (int i = 0; i < rank; ++i) p.dims[i] = permutedDims[i];
    contiguousStrides(p, dense);
    for (int i = 0; i < rank; ++i) back[order[i]] = dense[i];
    runtime::copyStrided(DataType::fp32, rowsOut, back, out.dataType, out.data, strides, x.shape.dims,
                         static_cast<std::size_t>(rank));
}

}  // namespace

void registerNormalizationOps(OpRegistry& r) {
    r.add({"layer_norm",
           {{"x", true}, {"axes", false, false, true}, {"gamma", false, false, true}, {"beta", false, false, true},
            {"epsilon", false, false, true}},
           prepareLayerNorm, inferLayerNorm, runLayerNorm});
}

}  // namespace coreml::exec::ops

// Recurrent layers: lstm (gate rows i, f, o, z; peepholes; cell clipping; forward, reverse and
// bidirectional), gru (rows r, o, z; reset before or after the recurrent product) and rnn, over
// sequence-major inputs x [S, B, I].
//
// Computed in single precision. The weights are prepared once: with few rows per step (a decoder
// stepping one frame at a time) the input and recurrent products of a step are one pass over the
// concatenated [W_ih | W_hh] rows, on the few-row kernels, each core keeping its rows in cache; with
// many rows the input products of all steps are one large product first. Gate nonlinearities use
// the vectorised sigmoid and tanh.
//
// On AVX2 and AVX-512 an lstm's few-row step is one job: the weights are laid out at load as panels
// (Compute/FewRowPanels.hpp) with the four gates of each block of 16 units side by side, cut into one
// fixed slice of unit blocks per thread; each thread computes its units' gates and goes straight on
// to their cell and hidden values while the gates are in its cache. A thread done with its slice
// takes over unit blocks from the end of a late thread's. Layers stacked one on another, joined into
// one node at load (Executor/Fusion.hpp), step together in one job with a phase per layer: a decoder's
// step hands work to the other cores once, not once per layer.

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/FewRowPanels.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Executor/Fusion.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

using compute::LinearWeights;

enum class Act { sigmoid, tanh, relu, linear, hardSigmoid };

Act parseActivation(const OpContext& ctx, int param, Act fallback) {
    if (!ctx.has(param)) return fallback;
    const std::string name = ctx.string(param, "");
    if (name == "sigmoid") return Act::sigmoid;
    // scaled_tanh with its default parameters is tanh.
    if (name == "tanh" || name == "scaled_tanh") return Act::tanh;
    if (name == "relu") return Act::relu;
    if (name == "linear") return Act::linear;
    if (name == "hard_sigmoid") return Act::hardSigmoid;
    ctx.fail("unknown activation '" + name + "' for '" + std::string(ctx.paramName(param)) + "'");
}

void activate(Act act, float* v, std::int64_t n) {
    switch (act) {
        case Act::sigmoid:
            compute::vectorSigmoid(v, v, n);
            break;
        case Act::tanh:
            compute::vectorTanh(v, v, n);
            break;
        case Act::relu:
            for (std::int64_t i = 0; i < n; ++i) v[i] = v[i] > 0 ? v[i] : 0.0f;
            break;
        case Act::linear:
            break;
        case Act::hardSigmoid:
            for (std::int64_t i = 0; i < n; ++i) v[i] = std::fmin(std::fmax(0.2f * v[i] + 0.5f, 0.0f), 1.0f);
            break;
    }
}

std::vector<float> floats(const Tensor& t) {
    std::vector<float> v(static_cast<std::size_t>(t.count()));
    runtime::convertElements(t.dataType, t.data, DataType::fp32, v.data(), v.size());
    return v;
}

// Weights of one direction: [W_ih | W_hh] as rows of I + H elements, kept in fp16 when both are fp16
// (exact, and half the memory traffic of a step), else fp32.
struct Weights {
    std::int64_t gates = 0, input = 0, hidden = 0;
    // The rows and their products are made again on first use after an lstm dropped them (ensureRows).
    mutable std::vector<std::uint16_t> half;
    mutable std::vector<float> full;
    mutable std::unique_ptr<LinearWeights> both, ih, hh;  // [x h]·[W_ih W_hh]ᵀ, x·W_ihᵀ, h·W_hhᵀ
    mutable std::unique_ptr<LinearWeights> hhRows[3];     // gru: R_r, R_o, R_z separately
    mutable std::once_flag rowsOnce;
    // lstm on AVX2 and AVX-512: [W_ih W_hh] as panels, block b of 16 units as panels 4b..4b+3 (gates i, f, o, z).
    std::unique_ptr<compute::FewRowPanels> gatePanels;

    void prepare(const OpContext& ctx, int wih, int whh, std::int64_t gateCount, std::int64_t hiddenSize) {
        const Tensor& a = ctx.input(wih);
        const Tensor& b = ctx.input(whh);
        if (!isFloatType(a.dataType) || !isFloatType(b.dataType)) ctx.fail("recurrent weights must be fp16 or fp32");
        if (a.shape.rank != 2 || b.shape.rank != 2 || a.shape.dims[0] != gateCount * hiddenSize ||
            b.shape.dims[0] != gateCount * hiddenSize || b.shape.dims[1] != hiddenSize)
            ctx.fail("weights " + a.shape.text() + " and " + b.shape.text() + " do not fit " +
                     std::to_string(gateCount) + " gates of hidden size " + std::to_string(hiddenSize));
        gates = gateCount * hiddenSize;
        input = a.shape.dims[1];
        hidden = hiddenSize;
        if (gateCount != 4 || !compute::FewRowPanels::available()) {
            layRows(a, b, gateCount);
            return;
        }
        // Steps of few rows read only the panels, made straight from the two matrices (widened to fp32
        // only where their types differ); the rows are laid out should a batch of more rows come
        // (ensureRows), and the weight file's pages go back to the system.
        const bool halfStorage = a.dataType == DataType::fp16 && b.dataType == DataType::fp16;
        const bool direct = halfStorage || (a.dataType == DataType::fp32 && b.dataType == DataType::fp32);
        std::vector<float> fa, fb;
        if (!direct) {
            fa = floats(a);
            fb = floats(b);
        }
        const std::int64_t h = hidden;
        gatePanels = std::make_unique<compute::FewRowPanels>(
            std::vector<compute::FewRowPanels::Columns>{{direct ? a.data : fa.data(), input, input},
                                                        {direct ? b.data : fb.data(), hidden, hidden}},
            halfStorage, 4 * ((h + 15) / 16),
            [h](std::int64_t panel, int lane) {
                const std::int64_t unit = panel / 4 * 16 + lane;
                return unit < h ? panel % 4 * h + unit : -1;
            },
            compute::maxThreads(), 4);
        compute::releaseMappedPages(a.data, static_cast<std::size_t>(a.byteSize()));
        compute::releaseMappedPages(b.data, static_cast<std::size_t>(b.byteSize()));
    }

    // The row layout of an lstm that dropped it at load, for a step of more rows than the panels take.
    void ensureRows(const OpContext& ctx, int wih, int whh) const {
        if (!gatePanels) return;
        std::call_once(rowsOnce, [&] { layRows(ctx.input(wih), ctx.input(whh), 4); });
    }

    // [W_ih | W_hh] as rows, and the products over them.
    void layRows(const Tensor& a, const Tensor& b, std::int64_t gateCount) const {
        const std::int64_t width = input + hidden;
        const bool halfStorage = a.dataType == DataType::fp16 && b.dataType == DataType::fp16;
        const void* data = nullptr;
        if (halfStorage) {
            half.resize(static_cast<std::size_t>(gates * width));
            for (std::int64_t r = 0; r < gates; ++r) {
                std::memcpy(half.data() + r * width, a.as<std::uint16_t>() + r * input,
                            2 * static_cast<std::size_t>(input));
                std::memcpy(half.data() + r * width + input, b.as<std::uint16_t>() + r * hidden,
                            2 * static_cast<std::size_t>(hidden));
            }
            data = half.data();
        } else {
            const auto fa = floats(a), fb = floats(b);
            full.resize(static_cast<std::size_t>(gates * width));
            for (std::int64_t r = 0; r < gates; ++r) {
                std::memcpy(full.data() + r * width, fa.data() + r * input,
                            sizeof(float) * static_cast<std::size_t>(input));
                std::memcpy(full.data() + r * width + input, fb.data() + r * hidden,
                            sizeof(float) * static_cast<std::size_t>(hidden));
            }
            data = full.data();
        }
        const auto storage = halfStorage ? LinearWeights::Storage::fp16 : LinearWeights::Storage::fp32;
        const std::size_t element = halfStorage ? 2 : 4;
        const auto* bytes = static_cast<const unsigned char*>(data);
        both = std::make_unique<LinearWeights>(data, storage, gates, width, width);
        ih = std::make_unique<LinearWeights>(data, storage, gates, input, width);
        hh = std::make_unique<LinearWeights>(bytes + input * element, storage, gates, hidden, width);
        if (gateCount == 3)
            for (int g = 0; g < 3; ++g)
                hhRows[g] = std::make_unique<LinearWeights>(bytes + (g * hidden * width + input) * element, storage,
                                                            hidden, hidden, width);
    }
};

std::vector<float> optionalVector(const OpContext& ctx, int param, std::int64_t size) {
    if (!ctx.has(param)) return {};
    const Tensor& t = ctx.input(param);
    if (t.count() != size)
        ctx.fail("'" + std::string(ctx.paramName(param)) + "' " + t.shape.text() + " must hold " +
                 std::to_string(size) + " values");
    return floats(t);
}

struct Sequence {
    std::int64_t steps, batch, input;
};

Sequence sequenceOf(const OpContext& ctx, std::int64_t input) {
    const Tensor& x = ctx.input(0);
    if (x.shape.rank != 3) ctx.fail("x must be [sequence, batch, input], got " + x.shape.text());
    if (x.shape.dims[2] != input)
        ctx.fail("x " + x.shape.text() + " does not match the input size " + std::to_string(input));
    return {x.shape.dims[0], x.shape.dims[1], x.shape.dims[2]};
}

// An initial state [B, width] (or [1, B, width]) as floats; zeros when absent.
const float* initialState(OpContext& ctx, int param, std::int64_t batch, std::int64_t width) {
    if (!ctx.has(param)) {
        float* zeros = ctx.scratchArray<float>(static_cast<std::size_t>(batch * width));
        std::fill(zeros, zeros + batch * width, 0.0f);
        return zeros;
    }
    return ctx.floatData(param);
}

void checkInitialState(const OpContext& ctx, int param, std::int64_t batch, std::int64_t width) {
    if (!ctx.has(param)) return;
    const Tensor& t = ctx.input(param);
    const bool ok = (t.shape.rank == 2 && t.shape.dims[0] == batch && t.shape.dims[1] == width) ||
                    (t.shape.rank == 3 && t.shape.dims[0] == 1 && t.shape.dims[1] == batch && t.shape.dims[2] == width);
    if (!ok)
        ctx.fail("'" + std::string(ctx.paramName(param)) + "' " + t.shape.text() + " must be [" +
                 std::to_string(batch) + ", " + std::to_string(width) + "]");
}

void requireFloatInputs(const OpContext& ctx, std::initializer_list<int> params) {
    for (int p : params)
        if (ctx.has(p)) requireTypes(ctx, p, {DataType::fp16, DataType::fp32});
}

// ---- lstm

enum LstmParam {
    lX,
    lInitialH,
    lInitialC,
    lWeightIh,
    lWeightHh,
    lBias,
    lPeephole,
    lWeightIhBack,
    lWeightHhBack,
    lBiasBack,
    lPeepholeBack,
    lDirection,
    lOutputSequence,
    lRecurrentActivation,
    lCellActivation,
    lActivation,
    lClip
};

struct LstmState : NodeState {
    std::int64_t hidden = 0;
    int directions = 1;
    bool reverse = false, outputSequence = false;
    Act recurrent = Act::sigmoid, cell = Act::tanh, output = Act::tanh;
    std::optional<float> clip;
    Weights weights[2];
    std::vector<float> bias[2], peephole[2];
    std::vector<float> panelBias[2];  // the bias in gate-panel order (zeros past the last unit)
};

// Cell and hidden values of `units` units from their gates' pre-activations; c is updated in place.
// `peep` points at the units' peephole weights (each gate's H apart); i and f go through the
// activation together where they lie side by side.
void lstmUnits(const LstmState& state, float* gi, float* gf, float* go, float* gz, float* c, float* h,
               const float* peep, std::int64_t units) {
    const std::int64_t H = state.hidden;
    if (peep)
        for (std::int64_t j = 0; j < units; ++j) {
            gi[j] += peep[j] * c[j];
            gf[j] += peep[H + j] * c[j];
        }
    if (gf == gi + units) {
        activate(state.recurrent, gi, 2 * units);
    } else {
        activate(state.recurrent, gi, units);
        activate(state.recurrent, gf, units);
    }
    activate(state.cell, gz, units);
    for (std::int64_t j = 0; j < units; ++j) {
        float cj = gf[j] * c[j] + gi[j] * gz[j];
        if (state.clip) cj = std::fmin(std::fmax(cj, -*state.clip), *state.clip);
        c[j] = cj;
    }
    if (peep)
        for (std::int64_t j = 0; j < units; ++j) go[j] += peep[2 * H + j] * c[j];
    activate(state.recurrent, go, units);
    std::memcpy(h, c, sizeof(float) * static_cast<std::size_t>(units));
    activate(state.output, h, units);
    for (std::int64_t j = 0; j < units; ++j) h[j] *= go[j];
}

// One few-row lstm step on the gate panels, task by task (FewRowPanels::taskBegin): for B <= 8 rows,
// xh = [x_t h] (rows I + H apart) gives the gates, c is updated in place and the new hidden values go
// to `h` (rows ldh apart; each task touches only its own units, and the product reads h from xh).
// `gates` holds B rows of every panel's 16 lanes.
struct PanelStep {
    const LstmState* state;
    int dir;
    const float* xh;
    std::int64_t B;
    float* gates;
    float* c;
    float* h;
    std::int64_t ldh;
    // The hidden values are read back from an fp16 tensor (the next layer's input): rounded as it keeps them.
    bool roundHalf;
    bool backwards;

    const compute::FewRowPanels& panels() const { return *state->weights[dir].gatePanels; }
    std::int64_t cost() const { return B * 4 * state->hidden * panels().depth(); }

    void task(std::int64_t t) const {
        const compute::FewRowPanels& p = panels();
        const std::int64_t H = state->hidden, ldg = p.panels() * 16;
        const float* bias = state->panelBias[dir].empty() ? nullptr : state->panelBias[dir].data();
        const float* peep = state->peephole[dir].empty() ? nullptr : state->peephole[dir].data();
        const std::int64_t p0 = p.taskBegin(t), p1 = p.taskBegin(t + 1);
        p.compute(p0, p1, xh, B, p.depth(), gates + p0 * 16, ldg, bias ? bias + p0 * 16 : nullptr, false, 16,
                  backwards);
        for (std::int64_t block = p0 / 4; block < p1 / 4; ++block) {
            const std::int64_t u0 = block * 16, units = std::min<std::int64_t>(16, H - u0);
            for (std::int64_t b = 0; b < B; ++b) {
                float* gi = gates + b * ldg + block * 64;
                float* gf = gi + 16;
                float* go = gi + 32;
                float* gz = gi + 48;
                float* hb = h + b * ldh + u0;
                lstmUnits(*state, gi, gf, go, gz, c + b * H + u0, hb, peep ? peep + u0 : nullptr, units);
                if (roundHalf) roundToHalfPrecision(hb, hb, static_cast<std::size_t>(units));
            }
        }
    }
};

// One few-row step of one layer as one job.
void lstmPanelStep(const LstmState& state, int dir, const float* xh, std::int64_t B, float* gates, float* c, float* h) {
    const bool backwards = compute::nextPassBackwards(&state);
    const PanelStep step{&state, dir, xh, B, gates, c, h, state.hidden, false, backwards};
    compute::parallelFixedTasks(step.panels().slices(), step.panels().firstTasks(), backwards, step.cost(),
                                [&](std::int64_t task, std::int64_t, int) { step.task(task); });
}

// The bias of 4 gates of H units in gate-panel order.
std::vector<float> panelOrder(const std::vector<float>& bias, std::int64_t H) {
    if (bias.empty()) return {};
    const std::int64_t blocks = (H + 15) / 16;
    std::vector<float> ordered(static_cast<std::size_t>(blocks * 64), 0.0f);
    for (std::int64_t block = 0; block < blocks; ++block)
        for (std::int64_t g = 0; g < 4; ++g)
            for (std::int64_t l = 0; l < 16 && block * 16 + l < H; ++l)
                ordered[static_cast<std::size_t>(block * 64 + g * 16 + l)] =
                    bias[static_cast<std::size_t>(g * H + block * 16 + l)];
    return ordered;
}

std::unique_ptr<NodeState> prepareLstm(OpContext& ctx) {
    auto state = std::make_unique<LstmState>();
    const Tensor& whh = ctx.input(lWeightHh);
    if (whh.shape.rank != 2 || whh.shape.dims[0] % 4 != 0)
        ctx.fail("weight_hh " + whh.shape.text() + " must be [4·H, H]");
    state->hidden = whh.shape.dims[0] / 4;
    const std::string direction = ctx.string(lDirection, "forward");
    if (direction == "bidirectional")
        state->directions = 2;
    else if (direction == "reverse")
        state->reverse = true;
    else if (direction != "forward")
        ctx.fail("unknown direction '" + direction + "'");
    state->outputSequence = ctx.boolScalar(lOutputSequence, false);
    state->recurrent = parseActivation(ctx, lRecurrentActivation, Act::sigmoid);
    state->cell = parseActivation(ctx, lCellActivation, Act::tanh);
    state->output = parseActivation(ctx, lActivation, Act::tanh);
    if (ctx.has(lClip)) {
        const double clip = ctx.floatScalar(lClip, 0);
        if (!(clip > 0)) ctx.fail("clip must be positive");
        state->clip = static_cast<float>(clip);
    }
    const std::int64_t h = state->hidden;
    state->weights[0].prepare(ctx, lWeightIh, lWeightHh, 4, h);
    state->bias[0] = optionalVector(ctx, lBias, 4 * h);
    state->peephole[0] = optionalVector(ctx, lPeephole, 3 * h);
    if (state->directions == 2) {
        if (!ctx.has(lWeightIhBack) || !ctx.has(lWeightHhBack))
            ctx.fail("a bidirectional lstm needs weight_ih_back and weight_hh_back");
        state->weights[1].prepare(ctx, lWeightIhBack, lWeightHhBack, 4, h);
        if (state->weights[1].input != state->weights[0].input)
            ctx.fail("the backward weights take another input size");
        state->bias[1] = optionalVector(ctx, lBiasBack, 4 * h);
        state->peephole[1] = optionalVector(ctx, lPeepholeBack, 3 * h);
    }
    for (int dir = 0; dir < state->directions; ++dir) state->panelBias[dir] = panelOrder(state->bias[dir], h);
    return state;
}

void inferLstm(OpContext& ctx) {
    requireFloatInputs(ctx, {lX, lInitialH, lInitialC});
    const LstmState& state = *ctx.state<LstmState>();
    const Sequence seq = sequenceOf(ctx, state.weights[0].input);
    const std::int64_t width = state.directions * state.hidden;
    checkInitialState(ctx, lInitialH, seq.batch, width);
    checkInitialState(ctx, lInitialC, seq.batch, width);
    const DataType type = ctx.input(lX).dataType;
    ctx.setOutput(0, type,
                  Shape::of(std::vector<std::int64_t>{state.outputSequence ? seq.steps : 1, seq.batch, width}));
    for (std::size_t i = 1; i < ctx.outputCount(); ++i)
        ctx.setOutput(i, type, Shape::of(std::vector<std::int64_t>{seq.batch, width}));
}

void runLstm(OpContext& ctx) {
    const LstmState& state = *ctx.state<LstmState>();
    const Sequence seq = sequenceOf(ctx, state.weights[0].input);
    const std::int64_t H = state.hidden, B = seq.batch, S = seq.steps, I = seq.input, G = 4 * H;
    const std::int64_t width = state.directions * H;
    const float* x = ctx.floatData(lX);
    const float* h0 = initialState(ctx, lInitialH, B, width);
    const float* c0 = initialState(ctx, lInitialC, B, width);
    Tensor& yTensor = ctx.output(0);
    float* y = floatOutput(ctx, yTensor);
    float* hOut = ctx.outputCount() > 1 ? floatOutput(ctx, ctx.output(1)) : nullptr;
    float* cOut = ctx.outputCount() > 2 ? floatOutput(ctx, ctx.output(2)) : nullptr;
    float* h = ctx.scratchArray<float>(static_cast<std::size_t>(B * H));
    float* c = ctx.scratchArray<float>(static_cast<std::size_t>(B * H));
    const bool fewRows = B <= LinearWeights::kFewRows;
    // Few rows: [x_t h] per batch row, one pass over [W_ih W_hh]. Many: all input products at once.
    float* xh = fewRows ? ctx.scratchArray<float>(static_cast<std::size_t>(B * (I + H))) : nullptr;
    float* gates =
        ctx.scratchArray<float>(static_cast<std::size_t>((fewRows ? 1 : std::max<std::int64_t>(S, 1)) * B * G));
    const bool panels = fewRows && state.weights[0].gatePanels != nullptr;
    float* panelGates = panels ? ctx.scratchArray<float>(static_cast<std::size_t>(
                                     B * state.weights[0].gatePanels->panels() * compute::FewRowPanels::kLanes))
                               : nullptr;
    auto& scratch = ctx.scratchMemory();

    for (int dir = 0; dir < state.directions; ++dir) {
        const Weights& w = state.weights[dir];
        if (!panels) w.ensureRows(ctx, dir == 0 ? lWeightIh : lWeightIhBack, dir == 0 ? lWeightHh : lWeightHhBack);
        const float* bias = state.bias[dir].empty() ? nullptr : state.bias[dir].data();
        const float* peep = state.peephole[dir].empty() ? nullptr : state.peephole[dir].data();
        const bool backward = dir == 1 || state.reverse;
        for (std::int64_t b = 0; b < B; ++b) {
            std::memcpy(h + b * H, h0 + b * width + dir * H, sizeof(float) * static_cast<std::size_t>(H));
            std::memcpy(c + b * H, c0 + b * width + dir * H, sizeof(float) * static_cast<std::size_t>(H));
        }
        if (!fewRows && S > 0) w.ih->apply(x, S * B, I, gates, G, bias, false, scratch);
        for (std::int64_t k = 0; k < S; ++k) {
            const std::int64_t t = backward ? S - 1 - k : k;
            float* g = gates;
            if (fewRows) {
                for (std::int64_t b = 0; b < B; ++b) {
                    std::memcpy(xh + b * (I + H), x + (t * B + b) * I, sizeof(float) * static_cast<std::size_t>(I));
                    std::memcpy(xh + b * (I + H) + I, h + b * H, sizeof(float) * static_cast<std::size_t>(H));
                }
                if (panels) {
                    lstmPanelStep(state, dir, xh, B, panelGates, c, h);
                    if (state.outputSequence) {
                        const std::int64_t index = state.directions == 2 ? t : k;
                        for (std::int64_t b = 0; b < B; ++b)
                            std::memcpy(y + (index * B + b) * width + dir * H, h + b * H,
                                        sizeof(float) * static_cast<std::size_t>(H));
                    }
                    continue;
                }
                w.both->apply(xh, B, I + H, g, G, bias, false, scratch);
            } else {
                g = gates + t * B * G;
                w.hh->apply(h, B, H, g, G, nullptr, true, scratch);
            }
            for (std::int64_t b = 0; b < B; ++b) {
                float* gi = g + b * G;
                float* gf = gi + H;
                float* go = gi + 2 * H;
                float* gz = gi + 3 * H;
                float* hb = h + b * H;
                lstmUnits(state, gi, gf, go, gz, c + b * H, hb, peep, H);
                if (state.outputSequence) {
                    // Bidirectional outputs line up with the input steps; a reverse layer's with its own order.
                    const std::int64_t index = state.directions == 2 ? t : k;
                    std::memcpy(y + (index * B + b) * width + dir * H, hb, sizeof(float) * static_cast<std::size_t>(H));
                }
            }
        }
        for (std::int64_t b = 0; b < B; ++b) {
            if (!state.outputSequence)
                std::memcpy(y + b * width + dir * H, h + b * H, sizeof(float) * static_cast<std::size_t>(H));
            if (hOut) std::memcpy(hOut + b * width + dir * H, h + b * H, sizeof(float) * static_cast<std::size_t>(H));
            if (cOut) std::memcpy(cOut + b * width + dir * H, c + b * H, sizeof(float) * static_cast<std::size_t>(H));
        }
    }
    commitFloatOutput(y, yTensor);
    if (hOut) commitFloatOutput(hOut, ctx.output(1));
    if (cOut) commitFloatOutput(cOut, ctx.output(2));
}

// ---- stacked lstm layers (Fusion.hpp): layer l + 1's x is layer l's y

// Each layer's prepared state; the node's own state only hands on what the executor offers it.
struct LstmStackState : NodeState {
    std::vector<NodeState*> layers;

    bool adoptConstant(const void* data, std::shared_ptr<void>& memory) override {
        for (NodeState* layer : layers)
            if (layer && layer->adoptConstant(data, memory)) return true;
        return false;
    }
    void prepareShapes(OpContext& ctx) const override {
        for (std::size_t l = 0; l < layers.size(); ++l)
            if (layers[l]) {
                OpContext layer = ctx.part(l);
                layers[l]->prepareShapes(layer);
            }
    }
};

std::unique_ptr<NodeState> prepareLstmStack(OpContext& ctx) {
    const auto& layers = ctx.node().parts;
    if (layers.empty() || layers.size() > static_cast<std::size_t>(compute::kMaxTaskPhases))
        ctx.fail("a stack of " + std::to_string(layers.size()) + " lstm layers");
    auto state = std::make_unique<LstmStackState>();
    for (const Node& layer : layers) state->layers.push_back(layer.state.get());
    return state;
}

void inferLstmStack(OpContext& ctx) {
    for (std::size_t l = 0; l < ctx.node().parts.size(); ++l) {
        OpContext layer = ctx.part(l);
        inferLstm(layer);
    }
}

// `rows` rows of `width` values of a float tensor (fp16 or fp32), widened to fp32 straight into rows
// `stride` apart. A decoder step's operands: a staged copy of each in between would be as many more
// cache lines to fetch again, the step's weights having pushed them out since the last call.
void widenRows(const Tensor& t, std::int64_t rows, std::int64_t width, float* to, std::int64_t stride) {
    const auto* from = static_cast<const unsigned char*>(t.data);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * mil::byteSize(t.dataType);
    for (std::int64_t r = 0; r < rows; ++r)
        runtime::convertElements(t.dataType, from + static_cast<std::size_t>(r) * rowBytes, DataType::fp32,
                                 to + r * stride, static_cast<std::size_t>(width));
}

// The reverse, into an output tensor of `rows` rows of `width` values (rounded as the tensor keeps
// them), from rows `stride` apart.
void narrowRows(const float* from, std::int64_t stride, std::int64_t rows, std::int64_t width, Tensor& out) {
    auto* to = static_cast<unsigned char*>(out.data);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * mil::byteSize(out.dataType);
    for (std::int64_t r = 0; r < rows; ++r)
        runtime::convertElements(DataType::fp32, from + r * stride, out.dataType,
                                 to + static_cast<std::size_t>(r) * rowBytes, static_cast<std::size_t>(width));
}

// A few-row step of every layer in one job of one phase per layer (compute::parallelFixedTaskPhases):
// layer l's tasks write their hidden values straight into layer l + 1's [x h] rows, rounded as the
// layer's y keeps them, and the next layer starts once all of them are there. The same sums, in the
// same order, as the layers run one by one, so the same bits.
bool stepLstmStack(OpContext* const* layers, std::size_t count) {
    const LstmState& first = *layers[0]->state<LstmState>();
    const Sequence seq = sequenceOf(*layers[0], first.weights[0].input);
    const std::int64_t B = seq.batch;
    if (seq.steps != 1 || B < 1 || B > compute::FewRowPanels::kMaxRows) return false;
    for (std::size_t l = 0; l < count; ++l) {
        const LstmState& state = *layers[l]->state<LstmState>();
        if (state.directions != 1 || state.clip || !state.peephole[0].empty() || !state.weights[0].gatePanels ||
            state.weights[0].gatePanels->slices() != first.weights[0].gatePanels->slices())
            return false;
    }

    struct Layer {
        const LstmState* state;
        std::int64_t I, H;
        float *xh, *c, *h, *gates;
        std::int64_t ldh;
    };
    std::array<Layer, compute::kMaxTaskPhases> at{};
    for (std::size_t l = 0; l < count; ++l) {
        OpContext& ctx = *layers[l];
        const LstmState& state = *ctx.state<LstmState>();
        Layer& L = at[l];
        L.state = &state;
        L.H = state.hidden;
        L.I = sequenceOf(ctx, state.weights[0].input).input;
        L.xh = ctx.scratchArray<float>(static_cast<std::size_t>(B * (L.I + L.H)));
        L.c = ctx.scratchArray<float>(static_cast<std::size_t>(B * L.H));
        L.gates = ctx.scratchArray<float>(
            static_cast<std::size_t>(B * state.weights[0].gatePanels->panels() * compute::FewRowPanels::kLanes));
        // Later layers' x comes from the layer before; absent states are zeros.
        if (l == 0) widenRows(ctx.input(lX), B, L.I, L.xh, L.I + L.H);
        if (ctx.has(lInitialH))
            widenRows(ctx.input(lInitialH), B, L.H, L.xh + L.I, L.I + L.H);
        else
            for (std::int64_t b = 0; b < B; ++b) std::fill_n(L.xh + b * (L.I + L.H) + L.I, L.H, 0.0f);
        if (ctx.has(lInitialC))
            widenRows(ctx.input(lInitialC), B, L.H, L.c, L.H);
        else
            std::fill_n(L.c, B * L.H, 0.0f);
    }
    for (std::size_t l = 0; l < count; ++l) {
        Layer& L = at[l];
        if (l + 1 < count) {
            L.h = at[l + 1].xh;
            L.ldh = at[l + 1].I + at[l + 1].H;
        } else {
            L.h = layers[l]->scratchArray<float>(static_cast<std::size_t>(B * L.H));
            L.ldh = L.H;
        }
    }

    const bool backwards = compute::nextPassBackwards(&first);
    std::array<PanelStep, compute::kMaxTaskPhases> steps{};
    std::array<const std::int64_t*, compute::kMaxTaskPhases> firstTasks{};
    std::array<std::int64_t, compute::kMaxTaskPhases + 1> base{};
    std::int64_t cost = 0;
    for (std::size_t l = 0; l < count; ++l) {
        const Layer& L = at[l];
        if (l > 0) (void)compute::nextPassBackwards(L.state);
        const bool roundHalf = l + 1 < count && layers[l]->output(0).dataType == DataType::fp16;
        steps[l] = PanelStep{L.state, 0, L.xh, B, L.gates, L.c, L.h, L.ldh, roundHalf, backwards};
        firstTasks[l] = steps[l].panels().firstTasks();
        base[l + 1] = base[l] + firstTasks[l][steps[l].panels().slices()];
        cost += steps[l].cost();
    }
    compute::parallelFixedTaskPhases(first.weights[0].gatePanels->slices(), std::span(firstTasks.data(), count),
                                     backwards, cost, [&](std::int64_t task, std::int64_t, int) {
                                         std::size_t l = 0;
                                         while (task >= base[l + 1]) ++l;
                                         steps[l].task(task - base[l]);
                                     });

    for (std::size_t l = 0; l < count; ++l) {
        OpContext& ctx = *layers[l];
        const Layer& L = at[l];
        narrowRows(L.h, L.ldh, B, L.H, ctx.output(0));
        if (ctx.outputCount() > 1) narrowRows(L.h, L.ldh, B, L.H, ctx.output(1));
        if (ctx.outputCount() > 2) narrowRows(L.c, L.H, B, L.H, ctx.output(2));
    }
    return true;
}

void runLstmStack(OpContext& ctx) {
    const std::size_t count = ctx.node().parts.size();
    if (count == 0 || count > static_cast<std::size_t>(compute::kMaxTaskPhases)) ctx.fail("not a stack of lstm layers");
    std::array<std::optional<OpContext>, compute::kMaxTaskPhases> made;
    std::array<OpContext*, compute::kMaxTaskPhases> layers{};
    for (std::size_t l = 0; l < count; ++l) layers[l] = &made[l].emplace(ctx.part(l));
    if (stepLstmStack(layers.data(), count)) return;
    // Several steps, many rows, layers without gate panels: one layer after the other.
    for (std::size_t l = 0; l < count; ++l) runLstm(*layers[l]);
}

// ---- gru and rnn

enum GruParam {
    gX,
    gInitialH,
    gWeightIh,
    gWeightHh,
    gBias,
    gDirection,
    gOutputSequence,
    gRecurrentActivation,
    gActivation,
    gResetAfter,
    gInputBias
};

struct GruState : NodeState {
    std::int64_t hidden = 0;
    int gatesPerStep = 3;  // 3: gru, 1: rnn
    bool reverse = false, outputSequence = false, resetAfter = false;
    Act recurrent = Act::sigmoid, output = Act::tanh;
    Weights weights;
    std::vector<float> bias, inputBias;
};

template <int Gates>
std::unique_ptr<NodeState> prepareGru(OpContext& ctx) {
    auto state = std::make_unique<GruState>();
    state->gatesPerStep = Gates;
    const Tensor& whh = ctx.input(gWeightHh);
    if (whh.shape.rank != 2 || whh.shape.dims[0] % Gates != 0)
        ctx.fail("weight_hh " + whh.shape.text() + " must be [" + std::to_string(Gates) + "·H, H]");
    state->hidden = whh.shape.dims[0] / Gates;
    const std::string direction = ctx.string(gDirection, "forward");
    if (direction == "reverse")
        state->reverse = true;
    else if (direction != "forward")
        ctx.fail("unsupported direction '" + direction + "'");
    state->outputSequence = ctx.boolScalar(gOutputSequence, false);
    if constexpr (Gates == 3) {
        state->recurrent = parseActivation(ctx, gRecurrentActivation, Act::sigmoid);
        state->output = parseActivation(ctx, gActivation, Act::tanh);
        state->resetAfter = ctx.boolScalar(gResetAfter, false);
        state->inputBias = optionalVector(ctx, gInputBias, 3 * state->hidden);
    } else {
        state->output = parseActivation(ctx, 7, Act::tanh);  // rnn: activation
    }
    state->weights.prepare(ctx, gWeightIh, gWeightHh, Gates, state->hidden);
    state->bias = optionalVector(ctx, gBias, Gates * state->hidden);
    return state;
}

void inferGru(OpContext& ctx) {
    requireFloatInputs(ctx, {gX, gInitialH});
    const GruState& state = *ctx.state<GruState>();
    const Sequence seq = sequenceOf(ctx, state.weights.input);
    checkInitialState(ctx, gInitialH, seq.batch, state.hidden);
    const DataType type = ctx.input(gX).dataType;
    ctx.setOutput(0, type,
                  Shape::of(std::vector<std::int64_t>{state.outputSequence ? seq.steps : 1, seq.batch, state.hidden}));
    if (ctx.outputCount() > 1) ctx.setOutput(1, type, Shape::of(std::vector<std::int64_t>{seq.batch, state.hidden}));
}

void runGru(OpContext& ctx) {
    const GruState& state = *ctx.state<GruState>();
    const Weights& w = state.weights;
    const Sequence seq = sequenceOf(ctx, w.input);
    const std::int64_t H = state.hidden, B = seq.batch, S = seq.steps, I = seq.input;
    const std::int64_t G = state.gatesPerStep * H;
    const float* x = ctx.floatData(gX);
    const float* h0 = initialState(ctx, gInitialH, B, H);
    Tensor& yTensor = ctx.output(0);
    float* y = floatOutput(ctx, yTensor);
    float* hOut = ctx.outputCount() > 1 ? floatOutput(ctx, ctx.output(1)) : nullptr;
    float* h = ctx.scratchArray<float>(static_cast<std::size_t>(B * H));
    std::memcpy(h, h0, sizeof(float) * static_cast<std::size_t>(B * H));
    auto& scratch = ctx.scratchMemory();
    const float* bias = state.bias.empty() ? nullptr : state.bias.data();
    const float* inputBias = state.inputBias.empty() ? nullptr : state.inputBias.data();
    // Input products of all steps (with the input-side bias).
    float* xw = ctx.scratchArray<float>(static_cast<std::size_t>(std::max<std::int64_t>(S, 1) * B * G));
    if (S > 0) w.ih->apply(x, S * B, I, xw, G, inputBias, false, scratch);
    float* hw = ctx.scratchArray<float>(static_cast<std::size_t>(B * G));
    float* rh = ctx.scratchArray<float>(static_cast<std::size_t>(B * H));
    for (std::int64_t k = 0; k < S; ++k) {
        const std::int64_t t = state.reverse ? S - 1 - k : k;
        float* xt = xw + t * B * G;
        if (state.gatesPerStep == 1) {
            w.hh->apply(h, B, H, hw, G, bias, false, scratch);
            for (std::int64_t i = 0; i < B * H; ++i) h[i] = xt[i] + hw[i];
            activate(state.output, h, B * H);
        } else {
            // r and z from h; o from r ⊙ h (reset before) or r ⊙ (R_o·h + b_o) (reset after).
            const float *br = bias, *bo = bias ? bias + H : nullptr, *bz = bias ? bias + 2 * H : nullptr;
            w.hhRows[0]->apply(h, B, H, hw, G, br, false, scratch);
            w.hhRows[2]->apply(h, B, H, hw + 2 * H, G, bz, false, scratch);
            for (std::int64_t b = 0; b < B; ++b) {
                float* r = hw + b * G;
                float* z = r + 2 * H;
                const float* xr = xt + b * G;
                for (std::int64_t j = 0; j < H; ++j) {
                    r[j] += xr[j];
                    z[j] += xr[2 * H + j];
                }
                activate(state.recurrent, r, H);
                activate(state.recurrent, z, H);
            }
            if (state.resetAfter) {
                w.hhRows[1]->apply(h, B, H, hw + H, G, bo, false, scratch);
                for (std::int64_t b = 0; b < B; ++b)
                    for (std::int64_t j = 0; j < H; ++j) hw[b * G + H + j] *= hw[b * G + j];
            } else {
                for (std::int64_t b = 0; b < B; ++b)
                    for (std::int64_t j = 0; j < H; ++j) rh[b * H + j] = hw[b * G + j] * h[b * H + j];
                w.hhRows[1]->apply(rh, B, H, hw + H, G, bo, false, scratch);
            }
            for (std::int64_t b = 0; b < B; ++b) {
                float* o = hw + b * G + H;
                const float* z = hw + b * G + 2 * H;
                const float* xo = xt + b * G + H;
                for (std::int64_t j = 0; j < H; ++j) o[j] += xo[j];
                activate(state.output, o, H);
                float* hb = h + b * H;
                for (std::int64_t j = 0; j < H; ++j) hb[j] = (1.0f - z[j]) * o[j] + z[j] * hb[j];
            }
        }
        if (state.outputSequence) std::memcpy(y + k * B * H, h, sizeof(float) * static_cast<std::size_t>(B * H));
    }
    if (!state.outputSequence) std::memcpy(y, h, sizeof(float) * static_cast<std::size_t>(B * H));
    if (hOut) std::memcpy(hOut, h, sizeof(float) * static_cast<std::size_t>(B * H));
    commitFloatOutput(y, yTensor);
    if (hOut) commitFloatOutput(hOut, ctx.output(1));
}

}  // namespace

const OpKernel& lstmStackKernel() {
    static const OpKernel kernel = [] {
        OpKernel k{"lstm_stack", {requiredTuple("(layers' inputs)")}, prepareLstmStack, inferLstmStack, runLstmStack};
        k.maxOutputs = -1;
        return k;
    }();
    return kernel;
}

void registerRecurrentOps(OpRegistry& r) {
    OpKernel lstm{"lstm",
                  {required("x"),
                   {"initial_h"},
                   {"initial_c"},
                   requiredConstant("weight_ih"),
                   requiredConstant("weight_hh"),
                   constant("bias"),
                   constant("peephole"),
                   constant("weight_ih_back"),
                   constant("weight_hh_back"),
                   constant("bias_back"),
                   constant("peephole_back"),
                   constant("direction"),
                   constant("output_sequence"),
                   constant("recurrent_activation"),
                   constant("cell_activation"),
                   constant("activation"),
                   constant("clip")},
                  prepareLstm,
                  inferLstm,
                  runLstm};
    lstm.maxOutputs = 3;
    r.add(std::move(lstm));
    OpKernel gru{"gru",
                 {required("x"),
                  {"initial_h"},
                  requiredConstant("weight_ih"),
                  requiredConstant("weight_hh"),
                  constant("bias"),
                  constant("direction"),
                  constant("output_sequence"),
                  constant("recurrent_activation"),
                  constant("activation"),
                  constant("reset_after"),
                  constant("input_bias")},
                 prepareGru<3>,
                 inferGru,
                 runGru};
    gru.maxOutputs = 2;
    r.add(std::move(gru));
    // rnn shares gru's parameter positions up to output_sequence; its activation sits at index 7.
    OpKernel rnn{"rnn",
                 {required("x"),
                  {"initial_h"},
                  requiredConstant("weight_ih"),
                  requiredConstant("weight_hh"),
                  constant("bias"),
                  constant("direction"),
                  constant("output_sequence"),
                  constant("activation")},
                 prepareGru<1>,
                 inferGru,
                 runGru};
    rnn.maxOutputs = 2;
    r.add(std::move(rnn));
}

}  // namespace coreml::exec::ops

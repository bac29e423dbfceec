// Matrix-product throughput for the shapes of the synthetic encoder (one 15-second window: 188 frames
// of hidden size 1024), through each way the executor can run them, and the FMA peak probe:
//   * Prepared  — compute::LinearWeights, the executor's path for constant weights: fp32 on our own
//                 panel kernel where the processor has AVX-512 and the executor runs on one thread
//                 (SONARIC_COREML_PANELS=1 or 0 forces it on or off), otherwise oneDNN; bf16 on oneDNN, the weights
//                 laid out once;
//   * Panels    — compute::panelProduct alone, on the weights laid out in its panels (HalfPanels: the
//                 same weights in half precision; HalfPanelsHalfRows: on half activations as well), the
//                 rows copied interleaved (last argument 0) or read where they are (1);
//   * Split     — compute::sgemm (oneDNN on the calling thread per block of the executor's pool);
//   * oneDNN    — dnnl_sgemm with oneDNN's own OpenMP threads;
//   * oneDNN prepacked — one oneDNN matmul primitive with the weights laid out once in its preferred
//                 layout, on oneDNN's own threads (what the Prepared path should reach);
//   * OpenBLAS  — cblas_sgemm with OpenBLAS's own threads (as OPENBLAS_CORETYPE leaves its kernels);
//   * ProductEpilogue — what finishing a product costs after its kernel: activation, residual and store.
// Counters: GFLOP/s, and the FMA peak measured when the program starts. The CPU column is the
// process's processor time (all threads) per iteration: on a shared machine a worker that waits or
// spins shows there, where the wall time mostly shows what else ran.

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <dnnl.h>
#include <dnnl.hpp>

#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/PanelProduct.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "bench/Platform/CoreML/FmaProbe.hpp"

namespace {

using namespace coreml;

double peakGflops() {
    static const double peak = bench::measureFmaPeak(1.0).gflops;
    return peak;
}

struct Operands {
    std::vector<float> a, w, c;
    Operands(std::int64_t m, std::int64_t n, std::int64_t k)
        : a(static_cast<std::size_t>(m * k)), w(static_cast<std::size_t>(n * k)), c(static_cast<std::size_t>(m * n)) {
        std::mt19937 random(1);
        std::uniform_real_distribution<float> uniform(-1, 1);
        for (auto& v : a) v = uniform(random);
        for (auto& v : w) v = uniform(random);
    }
};

void report(benchmark::State& state, std::int64_t m, std::int64_t n, std::int64_t k) {
    const double flops = 2.0 * static_cast<double>(m * n * k);
    state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak"] = peakGflops();
    state.SetLabel(std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
}

// x[m×k]·Wᵀ with W [n×k], the layout of linear layers.
void BM_Prepared(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const bool bf16 = state.range(3) != 0;
    if (bf16 && !compute::hasBfloat16()) {
        state.SkipWithError("no bf16 instructions");
        return;
    }
    Operands o(m, n, k);
    compute::LinearWeights weights(o.w.data(), compute::LinearWeights::Storage::fp32, n, k, k, bf16);
    compute::Scratch scratch;
    for (auto _ : state) {
        weights.apply(o.a.data(), m, k, o.c.data(), n, nullptr, false, scratch);
        scratch.reset();
    }
    report(state, m, n, k);
}

// The same with the weights of 48 layers in turn (768 MB at 4096x1024), more than the caches hold:
// a real encoder streams each layer's weights from memory once per window. With a fourth argument
// of 1 the weights are stored in half precision (as an fp16 program's are, without bf16 operands).
void BM_PreparedCold(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    const bool half = state.range(3) != 0;
    constexpr int kLayers = 48;
    Operands o(m, n, k);
    std::vector<std::vector<float>> copies;
    std::vector<std::vector<std::uint16_t>> halfCopies;
    if (half) {
        std::vector<std::uint16_t> narrowed(o.w.size());
        convertFloatToHalf(o.w.data(), narrowed.data(), o.w.size());
        halfCopies.assign(kLayers, narrowed);
    } else {
        copies.assign(kLayers, o.w);
    }
    std::vector<std::unique_ptr<compute::LinearWeights>> weights;
    for (int layer = 0; layer < kLayers; ++layer)
        weights.push_back(std::make_unique<compute::LinearWeights>(
            half ? static_cast<const void*>(halfCopies[static_cast<std::size_t>(layer)].data())
                 : copies[static_cast<std::size_t>(layer)].data(),
            half ? compute::LinearWeights::Storage::fp16 : compute::LinearWeights::Storage::fp32, n, k, k));
    compute::Scratch scratch;
    for (auto& w : weights) {  // lays out every copy before timing
        w->apply(o.a.data(), m, k, o.c.data(), n, nullptr, false, scratch);
        scratch.reset();
    }
    std::size_t next = 0;
    for (auto _ : state) {
        weights[next]->apply(o.a.data(), m, k, o.c.data(), n, nullptr, false, scratch);
        scratch.reset();
        next = (next + 1) % weights.size();
    }
    report(state, m, n, k);
}

// compute::panelProduct on the weights laid out in its panels, as stored (float) or in half precision
// (std::uint16_t: the panels an fp16 program's products use without bf16 instructions), on rows of
// activations in single precision or (X std::uint16_t) half, copied interleaved (fourth argument 0) or
// read where they are (1; see compute::PanelRows).
template <typename W, typename X = float>
void panelsOf(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    if (!compute::panelKernelAvailable()) {
        state.SkipWithError("no AVX-512 or AVX2");
        return;
    }
    compute::setPanelRows(state.range(3) != 0 ? compute::PanelRows::asStored : compute::PanelRows::interleaved);
    Operands o(m, n, k);
    std::vector<X> rows(o.a.size());
    if constexpr (std::is_same_v<X, float>)
        rows = o.a;
    else
        convertFloatToHalf(o.a.data(), rows.data(), o.a.size());
    compute::AlignedMemory panels = compute::allocateAligned(compute::panelFloats(n, k) * sizeof(W));
    auto* laidOut = reinterpret_cast<W*>(panels.get());
    const std::int64_t panelCount = (n + compute::kPanelColumns - 1) / compute::kPanelColumns;
    if constexpr (std::is_same_v<W, float>) {
        compute::layOutPanels(o.w.data(), n, k, k, 0, panelCount, laidOut);
    } else {
        std::vector<std::uint16_t> half(o.w.size());
        convertFloatToHalf(o.w.data(), half.data(), o.w.size());
        compute::layOutHalfPanels(half.data(), n, k, k, 0, panelCount, laidOut);
    }
    compute::Scratch scratch;
    for (auto _ : state) {
        compute::panelProduct(static_cast<const W*>(laidOut), n, k, rows.data(), m, k, o.c.data(), n, nullptr, false,
                              nullptr, scratch);
        scratch.reset();
    }
    compute::setPanelRows(std::nullopt);
    report(state, m, n, k);
}

void BM_Panels(benchmark::State& state) {
    panelsOf<float>(state);
}

// The same on the weights in half precision: against BM_Panels, what widening the weights costs with
// them in the caches.
void BM_HalfPanels(benchmark::State& state) {
    panelsOf<std::uint16_t>(state);
}

// Half weights on half rows: an fp16 program's products without bf16 operands.
void BM_HalfPanelsHalfRows(benchmark::State& state) {
    panelsOf<std::uint16_t, std::uint16_t>(state);
}

void BM_Split(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    Operands o(m, n, k);
    for (auto _ : state)
        compute::sgemmWith(compute::GemmLibrary::onednn, false, true, m, n, k, 1.0f, o.a.data(), k, o.w.data(), k, 0.0f,
                           o.c.data(), n);
    report(state, m, n, k);
}

void BM_OneDnnOwnThreads(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    Operands o(m, n, k);
    for (auto _ : state) dnnl_sgemm('N', 'T', m, n, k, 1.0f, o.a.data(), k, o.w.data(), k, 0.0f, o.c.data(), n);
    report(state, m, n, k);
}

void BM_OneDnnPrepacked(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    Operands o(m, n, k);
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const dnnl::memory::desc src({m, k}, dt::f32, tag::ab), dst({m, n}, dt::f32, tag::ab);
    const dnnl::memory::desc plain({k, n}, dt::f32, dnnl::memory::dims{1, k});  // Wᵀ as stored
    const dnnl::memory::desc any({k, n}, dt::f32, tag::any);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, any, dst), engine);
    dnnl::memory weights(pd.weights_desc(), engine), from(plain, engine, o.w.data());
    dnnl::reorder(from, weights).execute(stream, from, weights);
    dnnl::memory a(src, engine, o.a.data()), c(dst, engine, o.c.data());
    const dnnl::matmul product(pd);
    for (auto _ : state) {
        product.execute(stream, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, c}});
        stream.wait();
    }
    report(state, m, n, k);
}

void BM_OpenBlas(benchmark::State& state) {
    const std::int64_t m = state.range(0), n = state.range(1), k = state.range(2);
    Operands o(m, n, k);
    for (auto _ : state)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, o.a.data(), static_cast<int>(k), o.w.data(), static_cast<int>(k), 0.0f,
                    o.c.data(), static_cast<int>(n));
    report(state, m, n, k);
}

// The epilogue of a product as the panel drivers finish it: a block of one panel's 48 columns over 188
// rows, its activation (first argument: 0 none, 1 SiLU) and residual (second) applied, and stored into
// a 188x4096 result, panel after panel: fp32 (third argument 0), or fp16 (1) with each step rounded to
// half precision, as an fp16 program's chain. Counter: values finished per second.
void BM_ProductEpilogue(benchmark::State& state) {
    constexpr std::int64_t kRows = 188, kColumns = 4096;
    const std::int64_t panels = kColumns / compute::kPanelColumns;
    const bool half = state.range(2) != 0;
    std::vector<float> block(static_cast<std::size_t>(kRows * compute::kPanelColumns));
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-8, 8);
    for (float& v : block) v = uniform(random);
    std::vector<float> residual(static_cast<std::size_t>(kRows * kColumns)), y(residual.size());
    for (float& v : residual) v = uniform(random);
    std::vector<std::uint16_t> halfResidual(residual.size()), halfY(residual.size());
    convertFloatToHalf(residual.data(), halfResidual.data(), residual.size());
    compute::LinearEpilogue epilogue;
    epilogue.halfOutput = half;
    epilogue.activation = state.range(0) != 0 ? compute::RowActivation::silu : compute::RowActivation::none;
    if (state.range(1) != 0) {
        if (half)
            epilogue.halfResidual = halfResidual.data();
        else
            epilogue.residual = residual.data();
        epilogue.residualStride = kColumns;
    }
    void* out = half ? static_cast<void*>(halfY.data()) : static_cast<void*>(y.data());
    std::int64_t panel = 0;
    for (auto _ : state) {
        // Row-major results leave the block as it was.
        compute::finishLinearBlock(block.data(), compute::kPanelColumns, kRows, compute::kPanelColumns, 0,
                                   panel * compute::kPanelColumns, out, kColumns, epilogue);
        panel = (panel + 1) % panels;
    }
    state.counters["Gvalues/s"] = benchmark::Counter(static_cast<double>(kRows * compute::kPanelColumns) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// Encoder shapes: feed-forward up and down, attention projections, position projection, the
// subsampling projection; then decoder steps (one row).
void shapes(benchmark::internal::Benchmark* b) {
    for (auto s : std::vector<std::vector<std::int64_t>>{{188, 4096, 1024},
                                                         {188, 1024, 4096},
                                                         {188, 1024, 1024},
                                                         {375, 1024, 1024},
                                                         {188, 2048, 1024},
                                                         {188, 1024, 4096 * 1},
                                                         {1, 2560, 1280},
                                                         {1, 640, 1024},
                                                         {1, 1030, 640}})
        b->Args(s);
}

// The panel benchmarks' shapes, each with the rows interleaved (0) and as stored (1): the encoder's,
// then weights that stay in a core's caches (one chunk of steps; a second-level cache's worth), for the
// kernel's own speed: fp32 against half panels there shows what widening the weights costs alone.
void panelShapes(benchmark::internal::Benchmark* b) {
    for (std::int64_t rows : {0, 1})
        for (auto s : std::vector<std::vector<std::int64_t>>{{188, 4096, 1024},
                                                             {188, 1024, 4096},
                                                             {188, 1024, 1024},
                                                             {375, 1024, 1024},
                                                             {188, 2048, 1024},
                                                             {188, 384, 128},
                                                             {188, 384, 1024}})
            b->Args({s[0], s[1], s[2], rows});
}

void preparedShapes(benchmark::internal::Benchmark* b) {
    for (std::int64_t bf16 : {0, 1})
        for (auto s : std::vector<std::vector<std::int64_t>>{
                 {188, 4096, 1024}, {188, 1024, 4096}, {188, 1024, 1024}, {375, 1024, 1024}, {188, 2048, 1024}})
            b->Args({s[0], s[1], s[2], bf16});
    for (auto s : std::vector<std::vector<std::int64_t>>{{1, 2560, 1280}, {1, 640, 1024}, {1, 1030, 640}})
        b->Args({s[0], s[1], s[2], 0});
}

void BM_FmaPeak(benchmark::State& state) {
    double gflops = 0;
    for (auto _ : state) gflops = bench::measureFmaPeak(0.25).gflops;
    state.counters["GFLOP/s"] = gflops;
    state.counters["threads"] = compute::maxThreads();
}

BENCHMARK(BM_FmaPeak)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ProductEpilogue)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prepared)->Apply(preparedShapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_PreparedCold)
    ->ArgsProduct({{188}, {4096}, {1024}, {0, 1}})
    ->ArgsProduct({{188}, {1024}, {4096, 1024}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Panels)->Apply(panelShapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HalfPanels)->Apply(panelShapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HalfPanelsHalfRows)
    ->Apply(panelShapes)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Split)->Apply(shapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_OneDnnOwnThreads)->Apply(shapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_OneDnnPrepacked)->Apply(shapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_OpenBlas)->Apply(shapes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

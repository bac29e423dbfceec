#include "Platform/CoreML/Compute/PanelProduct.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/Intrinsics.hpp"
#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::compute {

namespace {

constexpr int kBlockRows = 8;
constexpr std::int64_t kVectors = kPanelColumns / 16;
// Steps of one chunk: a panel's chunk of weights (24 KB) stays in the first-level cache while it meets
// every block of rows (4 KB each, streamed from the second-level cache).
constexpr std::int64_t kChunkSteps = 128;
// Panels of one group: the group's next chunk of weights (192 KB) is brought into the second-level
// cache while the current one is used.
constexpr std::int64_t kGroupPanels = 8;
// Panels of one group on several threads. A share of whole panels over all the rows went in one task
// of up to kGroupPanels panels, so that a product of a few such panels per thread (the encoder's
// 188×2048×1024 one, five and a third per thread) left each thread one task, which no other thread
// could take over when its own was slow to run; cutting those by rows instead has each task widen
// and read its half weights again. Single panels are tasks enough to take over, at no cost in reading
// where the activations stay in a thread's second-level cache from one panel to the next
// (kRowsFromMemoryBytes): each panel's chunk of weights meets every block of rows whatever the group.
// Larger activations keep the larger groups, which read each chunk of them from farther once per group.
// On a busy machine (load 20-36, four interleaved pairs on eight threads) that product took 154-163 ms
// of processor time per encoder window on half panels in groups of two against 171-190 ms in groups
// of up to eight; single panels halve the last tasks of the products with more panels (188×4096×1024
// and 188×2048×1024, whose rows are not cut), which the threads then finish closer together: the fp16
// encoder's window without bf16 operands took 376-741 ms against 405-869 ms in groups of two, less in
// each of eight interleaved pairs (load 4-15).
constexpr std::int64_t kSharedGroupPanels = 1;
// Blocks of rows of one task on several threads (64 rows). A thread the machine is slow to run, or
// that has lost its core, leaves the others its tasks still unstarted: with each share one task per
// group of panels over all the rows, the product waited for such a thread's whole share. On a busy
// machine (load 7-20 on eight cores) the encoder's 188×1024×4096 product on half panels took 1.7-1.9
// ms cut so against 2.1-2.6 ms, its 188×1024×1024 one 0.40-0.46 against 0.52-0.78 ms. Each task
// reads its panels' weights again, which cost less than that.
constexpr std::int64_t kTaskRowBlocks = 8;
// A task's interleaved activations beyond this many bytes (a second-level cache) do not stay there from
// one group of panels to the next: each chunk of them is asked for while the chunk before is used.
// Below it, asking for them only crowds the cache. On one thread the encoder's 188×1024×4096 products
// (3 MB of activations) took about 3% less time against its 188×4096×1024 ones (0.75 MB, not asked
// for) in the same runs (ten interleaved pairs on a busy machine); asking for the smaller ones as well
// took those about 2% longer against its 188×1024×1024 ones.
constexpr std::int64_t kRowsFromMemoryBytes = std::int64_t{1} << 20;
constexpr std::int64_t kPanelsUncut = 4;
// Tasks of at least this many blocks of rows read half weights widened once per chunk (widenedCall)
// where the processor's conversions take the multiply-adds' own ports (three per 24 of them; see
// halfWidening); fewer widen them in every call.
constexpr std::int64_t kWidenedRowBlocks = 2;
// The last calls on a panel's chunk of half weights ask for the chunk the next widening call reads,
// into the first-level cache. The widening calls waited for their weights: on eight threads they took
// 15% of the kernels' time for a twelfth of the calls or less. Asked for earlier, the activations
// streaming through the cache evict them again first.
constexpr std::int64_t kNearCalls = 2;

// One call of the kernel: where its block of results goes and what happens on the way.
struct TileJob {
    float* c = nullptr;
    std::int64_t ldc = 0;
    bool load = false;                    // add the values already there (an earlier chunk's, or y's own)
    const float* bias = nullptr;          // the panel's bias, on the last chunk
    unsigned short masks[kVectors] = {};  // the panel's columns that exist, per vector
    const char* prefetch = nullptr;       // lines of the next chunk's weights to ask for
    std::int64_t prefetchLines = 0;
    const char* prefetchRows = nullptr;  // lines of the next chunk's activations to ask for
    std::int64_t prefetchRowLines = 0;
    float* widened = nullptr;    // where a widening kernel leaves the chunk's weights as floats
    const char* near = nullptr;  // lines of the weights the next call widens, to ask for into the first-level cache
    std::int64_t nearLines = 0;
    std::int64_t ldx = 0;  // rows read where they are stored (PanelRows::asStored): the distance between them
};

// Where a kernel reads its rows of activations: interleaved (step j of row r at xp[j·R + r], floats), or
// where they are stored (row r at x + r·ldx), floats or half values.
enum class Rows { interleaved, stored, storedHalf };

template <typename W>
using Kernel = void (*)(std::int64_t, const void*, const W*, const TileJob&);

#if defined(__x86_64__)

#define PANEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c")))

// One vector of a panel's step: 16 weights as stored, or 16 half weights widened as they are loaded
// (exact, so the sums are those of the same weights in single precision).
template <typename W>
PANEL_TARGET __attribute__((always_inline)) inline __m512 loadWeights(const W* wp) {
    if constexpr (std::is_same_v<W, std::uint16_t>)
        return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(wp)));
    else
        return _mm512_load_ps(wp);
}

// Sixteen steps of one row of activations as floats: as stored, or half values widened (exactly); the
// first `count` steps of them, the others zero, where the row ends sooner.
template <typename X>
PANEL_TARGET __attribute__((always_inline)) inline __m512 loadSteps(const X* x, int count = 16) {
    const auto mask = static_cast<__mmask16>(count >= 16 ? 0xFFFFu : (1u << count) - 1u);
    if constexpr (std::is_same_v<X, std::uint16_t>)
        return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, x));
    else
        return _mm512_maskz_loadu_ps(mask, x);
}

// How a kernel call meets its panel's chunk of weights: as the panels hold them (half ones widened in
// registers), widening half ones and leaving them as floats for the calls after it (TileJob::widened),
// or as those floats, asking for the weights of the next widening call as well (TileJob::near).
enum class Pass { plain, widening, widened };

// With `Widen`, the step's weights are also stored as floats at `to`, for the calls that follow on the
// same chunk to read as they are. Step j's activation of row r: xp[r] (interleaved), rows[r][j]
// (stored floats), or widened[r·16 + j % 16] (stored half values, sixteen steps widened at a time).
template <int R, int V, typename W, bool Widen, Rows X, typename XT>
PANEL_TARGET __attribute__((always_inline)) inline void panelStep(__m512 (&acc)[R][V], const float* xp, const W* wp,
                                                                  float* to, const XT* const (&rows)[R], std::int64_t j,
                                                                  const float* widened) {
    __m512 w[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
        w[v] = loadWeights(wp + v * 16);
        if constexpr (Widen) _mm512_store_ps(to + v * 16, w[v]);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        __m512 b;
        if constexpr (X == Rows::interleaved)
            b = _mm512_set1_ps(xp[r]);
        else if constexpr (X == Rows::stored)
            b = _mm512_set1_ps(rows[r][j]);
        else
            b = _mm512_set1_ps(widened[r * 16 + (j & 15)]);
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(w[v], b, acc[r][v]);
    }
}

// Steps [j, j + 16) of the R stored half rows (or as many as there are before `steps`) widened into
// `widened`, 16 floats per row.
template <int R>
PANEL_TARGET __attribute__((always_inline)) inline void widenSteps(const std::uint16_t* const (&rows)[R],
                                                                   std::int64_t j, std::int64_t steps, float* widened) {
    const int count = steps - j >= 16 ? 16 : static_cast<int>(steps - j);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) _mm512_store_ps(widened + r * 16, loadSteps(rows[r] + j, count));
}

// R rows of activations (at x: interleaved, or the first of R rows job.ldx apart, see Rows) times the
// first V vectors of one panel, over `steps`: a last panel of 16 or 32 columns (1024 is 21 panels and
// 16 columns) skips the products of its zero columns (the last panel of a 1024-column product then
// costs a third of a whole one).
template <int R, int V, typename W, Pass P, Rows X>
PANEL_TARGET __attribute__((noinline)) void panelKernel(std::int64_t steps, const void* x, const W* wp,
                                                        const TileJob& job) {
    using XT = std::conditional_t<X == Rows::storedHalf, std::uint16_t, float>;
    const float* xp = static_cast<const float*>(x);
    const XT* rows[R] = {};
    alignas(64) float widened[X == Rows::storedHalf ? R * 16 : 1];
    if constexpr (X != Rows::interleaved)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) rows[r] = static_cast<const XT*>(x) + r * job.ldx;
    __m512 acc[R][V];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) acc[r][v] = _mm512_setzero_ps();
    if (job.load)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v)
                _mm_prefetch(reinterpret_cast<const char*>(job.c + r * job.ldc + v * 16), _MM_HINT_T0);
    const char* prefetch = job.prefetch;
    std::int64_t lines = job.prefetchLines;
    const char* prefetchRows = job.prefetchRows;
    std::int64_t rowLines = job.prefetchRowLines;
    float* to = job.widened;
    const char* near = job.near;
    std::int64_t nearLines = job.nearLines;
    std::int64_t j = 0;
    for (; j + 8 <= steps; j += 8) {
        if (lines > 0) {
            _mm_prefetch(prefetch, _MM_HINT_T1);
            prefetch += 64;
            --lines;
        }
        if (rowLines > 0) {
            _mm_prefetch(prefetchRows, _MM_HINT_T1);
            prefetchRows += 64;
            --rowLines;
        }
        if constexpr (P == Pass::widened)
            for (int i = 0; i < 8 && nearLines > 0; ++i, --nearLines, near += 64) _mm_prefetch(near, _MM_HINT_T0);
        if constexpr (X == Rows::interleaved) {
            // The activations stream from the second-level cache: ask for those of 16 steps ahead.
            const char* ahead = reinterpret_cast<const char*>(xp + std::int64_t{16} * R);
#pragma GCC unroll 4
            for (std::int64_t line = 0; line < (8 * R * 4 + 63) / 64; ++line) {
                _mm_prefetch(ahead + line * 64, _MM_HINT_T0);
            }
        } else {
            // Each row's line two lines ahead, once per line.
            if ((j & (64 / sizeof(XT) - 1)) == 0)
#pragma GCC unroll 8
                for (int r = 0; r < R; ++r)
                    _mm_prefetch(reinterpret_cast<const char*>(rows[r] + j + 2 * 64 / sizeof(XT)), _MM_HINT_T0);
            if constexpr (X == Rows::storedHalf)
                if ((j & 15) == 0) widenSteps(rows, j, steps, widened);
        }
        // Not unrolled: GCC then keeps every accumulator in its register, where unrolled copies of
        // the step shuffle them between registers.
#pragma GCC unroll 1
        for (int s = 0; s < 8; ++s) {
            panelStep<R, V, W, P == Pass::widening, X, XT>(acc, xp, wp, to, rows, j + s, widened);
            xp += R;
            wp += kPanelColumns;
            if constexpr (P == Pass::widening) to += kPanelColumns;
        }
    }
#pragma GCC unroll 1
    for (; j < steps; ++j) {
        if constexpr (X == Rows::storedHalf)
            if ((j & 15) == 0) widenSteps(rows, j, steps, widened);
        panelStep<R, V, W, P == Pass::widening, X, XT>(acc, xp, wp, to, rows, j, widened);
        xp += R;
        wp += kPanelColumns;
        if constexpr (P == Pass::widening) to += kPanelColumns;
    }
    // The job's fields are read before the stores, which the compiler cannot tell apart from them.
    float* const c = job.c;
    const std::int64_t ldc = job.ldc;
    const bool load = job.load;
    const float* const bias = job.bias;
    const __mmask16 masks[kVectors] = {job.masks[0], job.masks[1], job.masks[2]};
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) {
            const __mmask16 mask = masks[v];
            float* to = c + r * ldc + v * 16;
            __m512 value = acc[r][v];
            if (load) value = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, to), value);
            if (bias) value = _mm512_add_ps(value, _mm512_maskz_loadu_ps(mask, bias + v * 16));
            _mm512_mask_storeu_ps(to, mask, value);
        }
}

// Sixteen steps of eight rows (r[i]: row i) stored interleaved: step j of row i at out[j·8 + i].
PANEL_TARGET __attribute__((always_inline)) inline void storeInterleaved(const __m512 (&r)[8], float* out) {
    __m512 t[8], u[8];
    // Unrolled, so that the rows stay in registers: as loops, GCC kept them on the stack, each vector
    // stored and read back at every stage.
#pragma GCC unroll 4
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // u[a] (a < 4) holds step 4L + a of rows 0-3 in its 128-bit lane L; u[a + 4] rows 4-7.
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        u[h] = _mm512_shuffle_ps(t[h], t[h + 2], 0x44);
        u[h + 1] = _mm512_shuffle_ps(t[h], t[h + 2], 0xEE);
        u[h + 2] = _mm512_shuffle_ps(t[h + 1], t[h + 3], 0x44);
        u[h + 3] = _mm512_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
    }
#pragma GCC unroll 2
    for (int a = 0; a < 4; a += 2) {
        const __m512 low0 = _mm512_shuffle_f32x4(u[a], u[a + 4], 0x44);
        const __m512 low1 = _mm512_shuffle_f32x4(u[a + 1], u[a + 5], 0x44);
        const __m512 high0 = _mm512_shuffle_f32x4(u[a], u[a + 4], 0xEE);
        const __m512 high1 = _mm512_shuffle_f32x4(u[a + 1], u[a + 5], 0xEE);
        float* to = out + a * 8;
        _mm512_storeu_ps(to, _mm512_shuffle_f32x4(low0, low1, 0x88));         // steps a, a + 1
        _mm512_storeu_ps(to + 32, _mm512_shuffle_f32x4(low0, low1, 0xDD));    // 4 + a, 5 + a
        _mm512_storeu_ps(to + 64, _mm512_shuffle_f32x4(high0, high1, 0x88));  // 8 + a, 9 + a
        _mm512_storeu_ps(to + 96, _mm512_shuffle_f32x4(high0, high1, 0xDD));  // 12 + a, 13 + a
    }
}

// out[j·8 + r] = x[r·ldx + j] for r < 8, j < steps: eight rows interleaved, 16 steps at a time
// transposed in registers (the 8×8 tiles of transposeTile took five times as long). Half rows are
// widened as they are loaded, so that they need no single-precision copy of their own first.
template <typename X>
PANEL_TARGET void interleaveEightRows(const X* x, std::int64_t ldx, std::int64_t steps, float* out) {
    std::int64_t j = 0;
    __m512 r[8];
    for (; j + 16 <= steps; j += 16) {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) r[i] = loadSteps(x + i * ldx + j);
        storeInterleaved(r, out + j * 8);
    }
    if (j == steps) return;
    const auto rest = static_cast<int>(steps - j);
    alignas(64) float tail[16 * 8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) r[i] = loadSteps(x + i * ldx + j, rest);
    storeInterleaved(r, tail);
    std::memcpy(out + j * 8, tail, sizeof(float) * static_cast<std::size_t>(rest * 8));
}

template <int V, typename W, Pass P, Rows X>
constexpr Kernel<W> kRowKernels[kBlockRows] = {
    panelKernel<1, V, W, P, X>, panelKernel<2, V, W, P, X>, panelKernel<3, V, W, P, X>, panelKernel<4, V, W, P, X>,
    panelKernel<5, V, W, P, X>, panelKernel<6, V, W, P, X>, panelKernel<7, V, W, P, X>, panelKernel<8, V, W, P, X>};
// By the vectors of the panel that hold columns, then by rows.
template <typename W, Pass P = Pass::plain, Rows X = Rows::interleaved>
constexpr const Kernel<W>* kKernels[kVectors] = {kRowKernels<1, W, P, X>, kRowKernels<2, W, P, X>,
                                                 kRowKernels<3, W, P, X>};
// The plain kernels on rows of X as stored.
template <typename W, typename X>
constexpr const Kernel<W>* const* kStoredKernels =
    kKernels<W, Pass::plain, std::is_same_v<X, float> ? Rows::stored : Rows::storedHalf>;

#endif

#if defined(__x86_64__)
// ---- AVX2: the same panels, in passes of four rows by 24 columns.
//
// Twelve sums in registers, three vector loads (half weights widened by them, which on AMD's cores
// runs beside the fused multiply-adds), four broadcasts and twelve fused multiply-adds a step. A call
// runs its rows over every step of the product at once, its chunks' sums added up as the AVX-512
// kernel's calls add them (each chunk's from zero, then onto the sum before it, the bias last), so
// that both give the same bits. Run chunk by chunk over all the rows of a task instead, as the
// AVX-512 driver does, the calls were too short for the hardware's prefetching on a Zen 3: an
// AVX2 port of the AVX-512 tile took 1.13-1.21 times oneDNN's time there.

#define PANEL256_TARGET __attribute__((target("avx2,fma,f16c")))

constexpr std::int64_t kRows256 = 4;
constexpr std::int64_t kPassColumns = 24;
constexpr std::int64_t kSpanSteps = 1024;

// Eight weights or steps of a row as floats: as stored, or half values widened (exactly).
template <typename T>
PANEL256_TARGET __attribute__((always_inline)) inline __m256 loadFloats256(const T* from) {
    if constexpr (std::is_same_v<T, std::uint16_t>)
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    else
        return _mm256_loadu_ps(from);
}

// The lanes of vector v below `columns`, as a mask of maskload/maskstore.
PANEL256_TARGET inline __m256i columnMask256(std::int64_t columns, int v) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(std::clamp<std::int64_t>(columns - v * 8, 0, 8))),
                              lanes);
}

// One pass: `rows` (at most four) rows of interleaved activations (xp: step j's four values at j·4)
// times V vectors of a panel's columns (wp: step j at j·kPanelColumns), over all k steps in chunks of
// chunkSteps. The sums go to c (rows ldc apart; its first `columns` columns), added to what is there
// when `load`, with the bias (when given) added after the last chunk.
template <int V, typename W>
PANEL256_TARGET __attribute__((noinline)) void panelPass256(const float* xp, const W* wp, std::int64_t k,
                                                            std::int64_t chunkSteps, std::int64_t rows,
                                                            std::int64_t columns, float* c, std::int64_t ldc, bool load,
                                                            const float* bias) {
    __m256i masks[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) masks[v] = columnMask256(columns, v);
    for (std::int64_t k0 = 0; k0 < k; k0 += chunkSteps) {
        const std::int64_t end = std::min(k, k0 + chunkSteps);
        __m256 acc[kRows256][V];
#pragma GCC unroll 4
        for (int r = 0; r < kRows256; ++r)
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_ps();
        for (std::int64_t j = k0; j < end; ++j) {
            __m256 w[V];
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) {
                w[v] = loadFloats256(wp + v * 8);
                // Held in a register: folded into each row's multiply-add instead, a step took twelve
                // loads of weights where three do.
                asm("" : "+x"(w[v]));
            }
#pragma GCC unroll 4
            for (int r = 0; r < kRows256; ++r) {
                const __m256 b = _mm256_broadcast_ss(xp + r);
#pragma GCC unroll 3
                for (int v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_ps(w[v], b, acc[r][v]);
            }
            xp += kRows256;
            wp += kPanelColumns;
        }
        const bool add = load || k0 > 0, last = end >= k;
#pragma GCC unroll 4
        for (int r = 0; r < kRows256; ++r) {
            if (r >= rows) break;
#pragma GCC unroll 3
            for (int v = 0; v < V; ++v) {
                float* to = c + r * ldc + v * 8;
                __m256 value = acc[r][v];
                // Masked stores are microcoded on AMD's cores (a third of the kernel's time on a Zen 3
                // when every vector took them): only a panel's last, partial vector takes them.
                if (columns >= (v + 1) * 8) {
                    if (add) value = _mm256_add_ps(_mm256_loadu_ps(to), value);
                    if (last && bias) value = _mm256_add_ps(value, _mm256_loadu_ps(bias + v * 8));
                    _mm256_storeu_ps(to, value);
                    continue;
                }
                if (add) value = _mm256_add_ps(_mm256_maskload_ps(to, masks[v]), value);
                if (last && bias) value = _mm256_add_ps(value, _mm256_maskload_ps(bias + v * 8, masks[v]));
                _mm256_maskstore_ps(to, masks[v], value);
            }
        }
    }
}

template <typename W>
using Pass256Kernel = void (*)(const float*, const W*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, float*,
                               std::int64_t, bool, const float*);
// By the vectors of the pass that hold columns.
template <typename W>
constexpr Pass256Kernel<W> kPass256Kernels[3] = {panelPass256<1, W>, panelPass256<2, W>, panelPass256<3, W>};

// out[j·4 + r] = x[r·ldx + j] for j < k: four rows interleaved (of which `rows` exist, the others
// zero), eight steps at a time transposed in registers.
template <typename X>
PANEL256_TARGET void interleaveFourRows(const X* x, std::int64_t ldx, std::int64_t rows, std::int64_t k, float* out) {
    std::int64_t j = 0;
    if (rows == kRows256) {
        for (; j + 8 <= k; j += 8) {
            const __m256 r0 = loadFloats256(x + j), r1 = loadFloats256(x + ldx + j);
            const __m256 r2 = loadFloats256(x + 2 * ldx + j), r3 = loadFloats256(x + 3 * ldx + j);
            const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
            const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
            // u0 holds steps 0 and 4 of the four rows, u1 steps 1 and 5, u2 2 and 6, u3 3 and 7.
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            float* to = out + j * kRows256;
            _mm256_storeu_ps(to, _mm256_permute2f128_ps(u0, u1, 0x20));
            _mm256_storeu_ps(to + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
            _mm256_storeu_ps(to + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
            _mm256_storeu_ps(to + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
        }
    }
    for (; j < k; ++j)
        for (std::int64_t r = 0; r < kRows256; ++r) {
            float value = 0.0f;
            if (r < rows) {
                if constexpr (std::is_same_v<X, std::uint16_t>)
                    value = halfToFloat(x[r * ldx + j]);
                else
                    value = x[r * ldx + j];
            }
            out[j * kRows256 + r] = value;
        }
}

#endif

bool kernelAvailable() noexcept {
#if defined(__x86_64__)
    return vectorLevel() != VectorLevel::scalar;
#else
    return false;
#endif
}

// The setting where the kernel can run: "1" always, "0" never, unset (or anything else) `unset`.
bool enabledFromEnvironment(bool unset) noexcept {
    if (!kernelAvailable()) return false;
    const char* value = std::getenv("SONARIC_COREML_PANELS");
    if (value && std::strcmp(value, "0") == 0) return false;
    if (value && std::strcmp(value, "1") == 0) return true;
    return unset;
}

}  // namespace

bool panelKernelAvailable() noexcept {
    return kernelAvailable();
}

namespace {

// -1 unset, else a HalfWidening; the same for PanelRows.
std::atomic<int> halfWideningSet{-1};
std::atomic<int> panelRowsSet{-1};

bool amdProcessor() noexcept {
#if defined(__x86_64__)
    static const bool amd = __builtin_cpu_is("amd");
    return amd;
#else
    return false;
#endif
}

// The choice `set` holds, else the one for the processor's maker.
template <typename Choice>
Choice chosen(const std::atomic<int>& set, Choice onAmd, Choice elsewhere) noexcept {
    const int value = set.load(std::memory_order_relaxed);
    if (value >= 0) return static_cast<Choice>(value);
    return amdProcessor() ? onAmd : elsewhere;
}

template <typename Choice>
void setChoice(std::atomic<int>& set, std::optional<Choice> choice) noexcept {
    set.store(choice ? static_cast<int>(*choice) : -1, std::memory_order_relaxed);
}

}  // namespace

HalfWidening halfWidening() noexcept {
    return chosen(halfWideningSet, HalfWidening::perCall, HalfWidening::perChunk);
}

void setHalfWidening(std::optional<HalfWidening> widening) noexcept {
    setChoice(halfWideningSet, widening);
}

PanelRows panelRows() noexcept {
    return chosen(panelRowsSet, PanelRows::asStored, PanelRows::interleaved);
}

void setPanelRows(std::optional<PanelRows> rows) noexcept {
    setChoice(panelRowsSet, rows);
}

bool panelProductsEnabled() noexcept {
    // On AVX2 the single-precision panels read twice the bytes of half ones for the same arithmetic,
    // which the second-level cache does not keep up with: 70-82 GFLOP/s on a Zen 3 core against 85-89
    // for oneDNN and 92-95 for half panels. Run chunk by chunk over a group's panels, as the AVX-512
    // driver does, so that a panel's chunk stays in the first-level cache, they gave 85-88: level
    // with oneDNN, not past it.
    static const bool enabled = enabledFromEnvironment(maxThreads() == 1 && vectorLevel() == VectorLevel::avx512);
    return enabled;
}

bool halfPanelProductsEnabled() noexcept {
    static const bool enabled = enabledFromEnvironment(true);
    return enabled;
}

std::size_t panelFloats(std::int64_t n, std::int64_t k) noexcept {
    const std::int64_t panels = (n + kPanelColumns - 1) / kPanelColumns;
    return static_cast<std::size_t>(panels * kPanelColumns * k);
}

namespace {

// Each panel's columns of W transposed into it, a last panel of fewer columns padded with zeros.
template <typename T>
void layOutPanelsOf(const T* w, std::int64_t n, std::int64_t k, std::int64_t rowStride, std::int64_t p0,
                    std::int64_t p1, T* panels) noexcept {
    for (std::int64_t p = p0; p < p1; ++p) {
        T* out = panels + p * kPanelColumns * k;
        const std::int64_t columns = std::min(kPanelColumns, n - p * kPanelColumns);
        if (columns < kPanelColumns) std::memset(out, 0, sizeof(T) * static_cast<std::size_t>(kPanelColumns * k));
        if constexpr (std::is_same_v<T, float>)
            transposeTile(w + p * kPanelColumns * rowStride, rowStride, columns, k, out, kPanelColumns);
        else
            transposeHalfTile(w + p * kPanelColumns * rowStride, rowStride, columns, k, out, kPanelColumns);
    }
}

}  // namespace

void layOutPanels(const float* w, std::int64_t n, std::int64_t k, std::int64_t rowStride, std::int64_t p0,
                  std::int64_t p1, float* panels) noexcept {
    layOutPanelsOf(w, n, k, rowStride, p0, p1, panels);
}

void layOutHalfPanels(const std::uint16_t* w, std::int64_t n, std::int64_t k, std::int64_t rowStride, std::int64_t p0,
                      std::int64_t p1, std::uint16_t* panels) noexcept {
    layOutPanelsOf(w, n, k, rowStride, p0, p1, panels);
}

namespace {

// A share of a product for one thread: panels [p0, p1) by blocks of rows [rp0, rp1).
struct PanelTask {
    std::int64_t p0 = 0, p1 = 0, rp0 = 0, rp1 = 0;
    int thread = 0;
};

// The tasks of `threads` equal shares of the work of panelCount×rowPanels (panel, block of rows)
// pairs, taken panel by panel; each thread's tasks adjacent and in order. A pair of the last panel
// weighs its lastVectors of kVectors vectors (the kernel multiplies no others), the rest kVectors:
// counted as whole panels, the thread that holds the last panel of a 1024-column product finished
// early and the others kept all their pairs. Whole panels of a share go in groups of at most
// kGroupPanels, or kSharedGroupPanels on several threads where the activations (`rowFloats`
// interleaved floats) stay in a core's cache.
std::vector<PanelTask> panelTasks(std::int64_t panelCount, std::int64_t rowPanels, std::int64_t lastVectors,
                                  int threads, std::int64_t rowFloats) {
    std::vector<PanelTask> tasks;
    const bool rowsStay = rowFloats * static_cast<std::int64_t>(sizeof(float)) <= kRowsFromMemoryBytes;
    const std::int64_t groupPanels = threads > 1 && rowsStay ? kSharedGroupPanels : kGroupPanels;
    const std::int64_t units = panelCount * rowPanels;
    const std::int64_t wholeWork = (panelCount - 1) * rowPanels * kVectors;
    const std::int64_t work = wholeWork + rowPanels * lastVectors;
    // The pair at which the share of work from w starts.
    auto unitAt = [&](std::int64_t w) {
        return w <= wholeWork ? (w + kVectors / 2) / kVectors
                              : (panelCount - 1) * rowPanels + (w - wholeWork + lastVectors / 2) / lastVectors;
    };
    // A rectangle of a share as tasks of at most kTaskRowBlocks blocks of rows each, where the shares
    // are of fewer than kPanelsUncut panels. Shares of more have tasks enough in their groups of
    // panels; cutting their rows had each group's weights read again for no gain (188×4096×1024 took
    // as long or up to 5% longer). On one thread, one task: nobody else would take the rest.
    const std::int64_t taskRows = threads > 1 && panelCount < kPanelsUncut * threads ? kTaskRowBlocks : rowPanels;
    auto add = [&](std::int64_t p0, std::int64_t p1, std::int64_t rp0, std::int64_t rp1, int t) {
        const std::int64_t count = (rp1 - rp0 + taskRows - 1) / taskRows;
        for (std::int64_t i = 0; i < count; ++i)
            tasks.push_back({p0, p1, rp0 + (rp1 - rp0) * i / count, rp0 + (rp1 - rp0) * (i + 1) / count, t});
    };
    for (int t = 0; t < threads; ++t) {
        std::int64_t u = unitAt(work * t / threads);
        const std::int64_t end = t + 1 == threads ? units : unitAt(work * (t + 1) / threads);
        while (u < end) {
            const std::int64_t p = u / rowPanels, rp = u % rowPanels;
            if (rp != 0 || end - u < rowPanels) {
                const std::int64_t rpEnd = std::min(rowPanels, rp + (end - u));
                add(p, p + 1, rp, rpEnd, t);
                u += rpEnd - rp;
                continue;
            }
            const std::int64_t whole = (end - u) / rowPanels;
            const std::int64_t groups = (whole + groupPanels - 1) / groupPanels;
            for (std::int64_t g = 0; g < groups; ++g)
                add(p + whole * g / groups, p + whole * (g + 1) / groups, 0, rowPanels, t);
            u += whole * rowPanels;
        }
    }
    return tasks;
}

#if defined(__x86_64__)
// The steps of each chunk of a product k steps deep: k split into equal chunks of at most
// kChunkSteps. Both drivers' kernels add their sums chunk by chunk at these bounds, which the bits
// depend on.
std::int64_t chunkStepsOf(std::int64_t k) {
    const std::int64_t chunks = (k + kChunkSteps - 1) / kChunkSteps;
    return (k + chunks - 1) / chunks;
}

// firstTask[t] for t <= threads: where thread t's tasks start in `tasks` (panelTasks gives each
// thread's tasks adjacent and in order; a thread with none gets an empty range).
void taskStarts(const std::vector<PanelTask>& tasks, int threads, std::int64_t* firstTask) {
    std::fill(firstTask, firstTask + threads + 1, std::int64_t{0});
    for (std::size_t i = 0; i < tasks.size(); ++i) firstTask[tasks[i].thread + 1] = static_cast<std::int64_t>(i) + 1;
    for (int t = 1; t <= threads; ++t) firstTask[t] = std::max(firstTask[t], firstTask[t - 1]);
}

// Block of rows b of x (m×k, rows ldx apart; floats, or half values widened on the way) into the
// chunked layout of the activations at xp.
template <typename X>
void interleaveRowBlock(const X* x, std::int64_t ldx, std::int64_t m, std::int64_t k, std::int64_t chunkSteps,
                        std::int64_t b, float* xp) {
    const std::int64_t r0 = b * kBlockRows, rows = std::min<std::int64_t>(kBlockRows, m - r0);
    for (std::int64_t k0 = 0; k0 < k; k0 += chunkSteps) {
        const std::int64_t steps = std::min(chunkSteps, k - k0);
        float* to = xp + k0 * m + r0 * steps;
        if (rows == kBlockRows) {
            interleaveEightRows(x + r0 * ldx + k0, ldx, steps, to);
        } else if constexpr (std::is_same_v<X, std::uint16_t>) {
            // The last, shorter block: its rows' chunks widened first (a chunk is at most kChunkSteps).
            alignas(64) float widened[kBlockRows * kChunkSteps];
            for (std::int64_t i = 0; i < rows; ++i)
                convertHalfToFloat(x + (r0 + i) * ldx + k0, widened + i * steps, static_cast<std::size_t>(steps));
            transposeTile(widened, steps, rows, steps, to, rows);
        } else {
            transposeTile(x + r0 * ldx + k0, ldx, rows, steps, to, rows);
        }
    }
}

// Whole lines of memory from `first`.
struct LineRun {
    const char* first = nullptr;
    std::int64_t lines = 0;
};

// The lines that hold rows [r0, r1) of the chunk from step k0 of the interleaved activations at xp (m
// rows of k, in chunks of chunkSteps), when a task's `taskRows` rows outgrow the second-level cache
// (kRowsFromMemoryBytes): each group of panels would otherwise meet every chunk of them in the
// third-level cache or memory. None else. The scratch block is whole lines from a line's start, so
// these lie within it.
LineRun chunkRowLines(const float* xp, std::int64_t m, std::int64_t k, std::int64_t chunkSteps, std::int64_t taskRows,
                      std::int64_t k0, std::int64_t r0, std::int64_t r1) {
    const std::int64_t steps = std::min(chunkSteps, k - k0);
    if (taskRows * k * static_cast<std::int64_t>(sizeof(float)) <= kRowsFromMemoryBytes || r1 <= r0 || steps <= 0)
        return {};
    const auto begin = static_cast<std::int64_t>(sizeof(float)) * (k0 * m + r0 * steps);
    const auto end = begin + static_cast<std::int64_t>(sizeof(float)) * (r1 - r0) * steps;
    return {reinterpret_cast<const char*>(xp) + begin / 64 * 64, (end + 63) / 64 - begin / 64};
}

// What the `calls` on a chunk ask for into the second-level cache, a share each: the weights of
// panels [p0, p1) from step k0, and the activations' lines `rows`.
template <typename W>
class ChunkRequests {
public:
    ChunkRequests(const W* panels, std::int64_t k, std::int64_t chunkSteps, std::int64_t k0, std::int64_t p0,
                  std::int64_t p1, std::int64_t calls, LineRun rows)
        : panels_(panels),
          k_(k),
          k0_(k0),
          p0_(p0),
          p1_(p1),
          lines_(std::min(chunkSteps, k - k0) * kPanelColumns * static_cast<std::int64_t>(sizeof(W)) / 64),
          linesPerCall_((lines_ * (p1 - p0) + calls - 1) / calls),
          rows_(rows),
          rowLinesPerCall_((rows.lines + calls - 1) / calls) {}

    // Call `call`'s share, into `job`.
    void share(std::int64_t call, TileJob& job) const {
        const std::int64_t first = call * linesPerCall_;
        const std::int64_t q = p0_ + first / lines_, within = first % lines_;
        job.prefetchLines = q < p1_ ? std::min(linesPerCall_, lines_ - within) : 0;
        job.prefetch = job.prefetchLines
                           ? reinterpret_cast<const char*>(panels_ + (q * k_ + k0_) * kPanelColumns) + within * 64
                           : nullptr;
        const std::int64_t firstRowLine = call * rowLinesPerCall_;
        job.prefetchRowLines = std::clamp<std::int64_t>(rows_.lines - firstRowLine, 0, rowLinesPerCall_);
        job.prefetchRows = job.prefetchRowLines ? rows_.first + firstRowLine * 64 : nullptr;
    }

private:
    const W* panels_;
    std::int64_t k_, k0_, p0_, p1_, lines_, linesPerCall_;
    LineRun rows_;
    std::int64_t rowLinesPerCall_;
};

// The weights the widening call after panel p's on the chunk from step k0 reads (the next panel's
// chunk, or after the group's last panel the next chunk of its first), as lines of half panels.
inline LineRun widenedNext(const std::uint16_t* panels, std::int64_t k, std::int64_t chunkSteps, std::int64_t k0,
                           std::int64_t p, std::int64_t p0, std::int64_t p1) {
    const std::int64_t steps = std::min(chunkSteps, k - k0);
    auto lines = [](std::int64_t stepsThere) {
        return (stepsThere * kPanelColumns * static_cast<std::int64_t>(sizeof(std::uint16_t)) + 63) / 64;
    };
    if (p + 1 < p1) return {reinterpret_cast<const char*>(panels + ((p + 1) * k + k0) * kPanelColumns), lines(steps)};
    if (k0 + steps >= k) return {};
    return {reinterpret_cast<const char*>(panels + (p0 * k + k0 + steps) * kPanelColumns),
            lines(std::min(chunkSteps, k - k0 - steps))};
}
inline LineRun widenedNext(const float*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::int64_t) {
    return {};
}

// Call `call` of `calls` (one per block of rows) on a panel's chunk of half weights: the first widens
// them into `widened` as it goes, the others read them from there as single-precision panels; the last
// kNearCalls of those ask for `near`, the weights the next widening call reads.
PANEL_TARGET inline void widenedCall(std::int64_t vectors, std::int64_t rows, std::int64_t steps, const float* xs,
                                     const std::uint16_t* wp, std::int64_t call, std::int64_t calls, float* widened,
                                     LineRun near, TileJob& job) {
    if (call == 0) {
        job.widened = widened;
        job.nearLines = 0;
        kKernels<std::uint16_t, Pass::widening>[vectors - 1][rows - 1](steps, xs, wp, job);
        return;
    }
    const std::int64_t nearFirst = std::max<std::int64_t>(1, calls - kNearCalls);
    job.nearLines = 0;
    if (call >= nearFirst && near.lines > 0) {
        const std::int64_t per = (near.lines + calls - nearFirst - 1) / (calls - nearFirst);
        const std::int64_t at = (call - nearFirst) * per;
        job.near = near.first + at * 64;
        job.nearLines = std::clamp<std::int64_t>(near.lines - at, 0, per);
    }
    kKernels<float, Pass::widened>[vectors - 1][rows - 1](steps, xs, widened, job);
}
// Single-precision panels are never widened (productOnPanels has no buffer for them).
PANEL_TARGET inline void widenedCall(std::int64_t, std::int64_t, std::int64_t, const float*, const float*, std::int64_t,
                                     std::int64_t, float*, LineRun, TileJob&) {}
#endif

// Where the calls on a task's chunk ask for what comes next, when the chunk ends before step `end`:
// the task's next chunk from there, or after its last chunk the first of the thread's next task (none
// after the last of its share): from step k0, panels [p0, p1), rows [r0, r1).
struct NextChunk {
    std::int64_t k0, p0, p1, r0, r1;
};
NextChunk nextChunk(const std::vector<PanelTask>& tasks, std::size_t index, std::int64_t end, std::int64_t k,
                    std::int64_t m, std::int64_t panelCount) {
    const PanelTask& task = tasks[index];
    if (end < k) return {end, task.p0, task.p1, task.rp0 * kBlockRows, std::min(m, task.rp1 * kBlockRows)};
    const PanelTask* next = index + 1 < tasks.size() ? &tasks[index + 1] : nullptr;
    if (!next || next->thread != task.thread) return {0, panelCount, panelCount, 0, 0};
    return {0, next->p0, next->p1, next->rp0 * kBlockRows, std::min(m, next->rp1 * kBlockRows)};
}

// The job's masks of the columns a panel of `columns` holds, per vector.
void setColumnMasks(std::int64_t columns, TileJob& job) {
    for (std::int64_t v = 0; v < kVectors; ++v) {
        const std::int64_t inVector = std::clamp<std::int64_t>(columns - v * 16, 0, 16);
        job.masks[v] = static_cast<unsigned short>((1u << inVector) - 1u);
    }
}

#if defined(__x86_64__)
// The product on AVX2 (see its kernel, panelPass256). The rows are interleaved by fours in a first
// phase, a block per task; then each task takes its panels by a run of blocks of rows, span by span, both
// passes of a block before the next, so that a panel's span stays in the second-level cache while every
// block meets it. The tasks are the AVX-512 driver's (panelTasks) over blocks of four rows: equal shares
// of the work per thread, cut finer where there are few panels. One task per panel by a fixed number of
// runs of blocks left threads a task more than others: the 188×1024×4096 product (22 panels, 44 tasks
// on eight threads) took 9% longer on fp16 panels than on oneDNN's single-precision slices.
template <typename W, typename X>
void productOnPanels256(const W* panels, std::int64_t n, std::int64_t k, const X* x, std::int64_t m, std::int64_t ldx,
                        void* y, std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                        Scratch& scratch) {
    const std::int64_t rowBlocks = (m + kRows256 - 1) / kRows256;
    const std::int64_t chunkSteps = chunkStepsOf(k);
    // The steps of one span, a whole number of chunks: every block of rows meets a panel's span of
    // weights (about 96 KB of half ones) while it stays in the second-level cache. Over a 4096-step
    // panel at once (384 KB of half weights), the stream of activations pushed it out.
    const std::int64_t spanSteps = chunkSteps * std::max<std::int64_t>(1, kSpanSteps / chunkSteps);
    const std::int64_t panelCount = (n + kPanelColumns - 1) / kPanelColumns;
    const int threads =
        inParallel() ? 1 : static_cast<int>(std::min<std::int64_t>(maxThreads(), panelCount * rowBlocks));
    const std::int64_t lastVectors = (n - (panelCount - 1) * kPanelColumns + 15) / 16;
    const std::vector<PanelTask> tasks = panelTasks(panelCount, rowBlocks, lastVectors, threads, m * k);
    auto* xp =
        static_cast<float*>(scratch.allocate(static_cast<std::size_t>(rowBlocks * kRows256 * k) * sizeof(float)));
    auto* firsts = static_cast<std::int64_t*>(
        scratch.allocate(sizeof(std::int64_t) * static_cast<std::size_t>(2 * (threads + 1))));
    std::int64_t* firstBlock = firsts;
    std::int64_t* firstTask = firsts + threads + 1;
    for (int t = 0; t <= threads; ++t) firstBlock[t] = rowBlocks * t / threads;
    taskStarts(tasks, threads, firstTask);
    std::int64_t tallest = 1;
    for (const PanelTask& task : tasks) tallest = std::max(tallest, task.rp1 - task.rp0);
    const std::int64_t* const phases[2] = {firstBlock, firstTask};
    // With an epilogue a panel's sums build up in a block of its worker's, finished when complete
    // (finished a block of four rows at a time, a channels-first result was written four values a call).
    const std::int64_t blockRows = tallest * kRows256;
    float* blocks = epilogue ? static_cast<float*>(scratch.allocate(
                                   static_cast<std::size_t>(blockRows * kPanelColumns * maxThreads()) * sizeof(float)))
                             : nullptr;
    const auto phased = [&](std::int64_t phasedIndex, std::int64_t, int worker) {
        if (phasedIndex < rowBlocks) {
            const std::int64_t r0 = phasedIndex * kRows256;
            interleaveFourRows(x + r0 * ldx, ldx, std::min(kRows256, m - r0), k, xp + r0 * k);
            return;
        }
        const PanelTask& task = tasks[static_cast<std::size_t>(phasedIndex - rowBlocks)];
        const std::int64_t first = task.rp0 * kRows256, last = std::min(m, task.rp1 * kRows256);
        float* const block = epilogue ? blocks + blockRows * kPanelColumns * worker : nullptr;
        for (std::int64_t p = task.p0; p < task.p1; ++p) {
            const std::int64_t columns = std::min(kPanelColumns, n - p * kPanelColumns);
            const W* wp = panels + p * k * kPanelColumns;
            for (std::int64_t k0 = 0; k0 < k; k0 += spanSteps) {
                const std::int64_t steps = std::min(spanSteps, k - k0);
                const bool load = k0 > 0 || (accumulate && !epilogue), lastSpan = k0 + steps >= k;
                for (std::int64_t b = task.rp0; b < task.rp1; ++b) {
                    const std::int64_t r0 = b * kRows256, rows = std::min(kRows256, m - r0);
                    float* c = epilogue ? block + (r0 - first) * kPanelColumns
                                        : static_cast<float*>(y) + r0 * ldy + p * kPanelColumns;
                    const std::int64_t ldc = epilogue ? kPanelColumns : ldy;
                    for (std::int64_t c0 = 0; c0 < columns; c0 += kPassColumns) {
                        const std::int64_t passColumns = std::min(kPassColumns, columns - c0);
                        kPass256Kernels<W>[(passColumns + 7) / 8 - 1](
                            xp + r0 * k + k0 * kRows256, wp + k0 * kPanelColumns + c0, steps, chunkSteps, rows,
                            passColumns, c + c0, ldc, load, lastSpan && bias ? bias + p * kPanelColumns + c0 : nullptr);
                    }
                }
            }
            if (epilogue && last > first)
                finishLinearBlock(block, kPanelColumns, last - first, columns, first, p * kPanelColumns, y, ldy,
                                  *epilogue);
        }
    };
    parallelFixedTaskPhases(threads, std::span(phases), false, m * n * k, phased, true);
}
#endif

template <typename W, typename X>
void productOnPanels512(const W* panels, std::int64_t n, std::int64_t k, const X* x, std::int64_t m, std::int64_t ldx,
                        void* y, std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                        Scratch& scratch) {
#if defined(__x86_64__)
    // The activations where they are copied (see PanelRows), chunk by chunk of steps, each chunk's rows
    // interleaved by blocks of eight (the last block may be shorter): chunk c (from step k0, `steps`
    // long) at k0·m, its block of rows from r0 at r0·steps within it.
    const std::int64_t rowPanels = (m + kBlockRows - 1) / kBlockRows;
    const std::int64_t chunkSteps = chunkStepsOf(k);

    // Each thread owns an equal share of the product's (panel, block of rows) pairs, panel by panel,
    // where equal groups of whole panels left some threads a task more than others (22 groups on
    // eight threads took three rounds of tasks where 2.75 were due). A share that starts or ends
    // inside a panel takes that panel's blocks of rows alone; its whole panels go in groups (see
    // panelTasks); each of these is cut into tasks of at most kTaskRowBlocks blocks of rows, so
    // that threads that finish early take over what a slow one has not started.
    const std::int64_t panelCount = (n + kPanelColumns - 1) / kPanelColumns;
    const int threads =
        inParallel() ? 1 : static_cast<int>(std::min<std::int64_t>(maxThreads(), panelCount * rowPanels));
    // Rows read where they are stored need no copy, where several threads share the product (see
    // PanelRows); on one, the copy costs no wait, and half rows are widened once rather than once per panel.
    const bool stored = threads > 1 && panelRows() == PanelRows::asStored;
    auto* xp =
        stored ? nullptr : static_cast<float*>(scratch.allocate(static_cast<std::size_t>(m * k) * sizeof(float)));
    const std::int64_t lastVectors = (n - (panelCount - 1) * kPanelColumns + 15) / 16;
    const std::vector<PanelTask> tasks = panelTasks(panelCount, rowPanels, lastVectors, threads, m * k);
    // Where each thread's product tasks start, then where its blocks of rows to interleave start.
    std::int64_t* firstTask = static_cast<std::int64_t*>(
        scratch.allocate(sizeof(std::int64_t) * static_cast<std::size_t>(2 * (threads + 1))));
    std::int64_t* firstBlock = firstTask + threads + 1;
    taskStarts(tasks, threads, firstTask);
    std::int64_t widestGroup = 1;
    for (const PanelTask& task : tasks) widestGroup = std::max(widestGroup, task.p1 - task.p0);
    // With an epilogue the sums build up in a block of each worker's, finished when complete.
    const std::int64_t blockColumns = widestGroup * kPanelColumns;
    const std::int64_t blockRows = rowPanels * kBlockRows;
    float* blocks = nullptr;
    if (epilogue)
        blocks = static_cast<float*>(
            scratch.allocate(static_cast<std::size_t>(blockRows * blockColumns * maxThreads()) * sizeof(float)));
    // Half weights that meet several blocks of rows are widened once per chunk by the first block's call
    // into a buffer of the worker's, read by the others as single-precision panels (see halfWidening);
    // the calls that do so read interleaved rows.
    float* widenedChunks = nullptr;
    if (std::is_same_v<W, std::uint16_t> && halfWidening() == HalfWidening::perChunk && !stored)
        widenedChunks = static_cast<float*>(
            scratch.allocate(static_cast<std::size_t>(kChunkSteps * kPanelColumns * maxThreads()) * sizeof(float)));

    // Interleaved activations are made in a first phase of the same job, a block of rows per task: a
    // job of its own cost a second hand-off to the workers, which on a busy machine took tens of
    // microseconds more than the copying itself. Rows as stored have the products' phase alone.
    for (int t = 0; t <= threads; ++t) firstBlock[t] = rowPanels * t / threads;
    const std::int64_t* const phases[2] = {firstBlock, firstTask};
    const std::int64_t copied = stored ? 0 : rowPanels;
    const auto phased = [&](std::int64_t phasedIndex, std::int64_t, int worker) {
        if (phasedIndex < copied) {
            interleaveRowBlock(x, ldx, m, k, chunkSteps, phasedIndex, xp);
            return;
        }
        const std::int64_t index = phasedIndex - copied;
        const PanelTask& task = tasks[static_cast<std::size_t>(index)];
        const std::int64_t p0 = task.p0, p1 = task.p1, rp0 = task.rp0, rp1 = task.rp1;
        const std::int64_t r0 = rp0 * kBlockRows, r1 = std::min(m, rp1 * kBlockRows);
        const std::int64_t c0 = p0 * kPanelColumns, c1 = std::min(n, p1 * kPanelColumns);
        float* target = epilogue ? blocks + blockRows * blockColumns * worker : static_cast<float*>(y) + r0 * ldy + c0;
        const std::int64_t ldc = epilogue ? blockColumns : ldy;
        TileJob job;
        job.ldc = ldc;
        job.ldx = ldx;  // read by the kernels on rows as stored
        const bool widen = widenedChunks && rp1 - rp0 >= kWidenedRowBlocks;
        float* const widened = widenedChunks ? widenedChunks + kChunkSteps * kPanelColumns * worker : nullptr;
        for (std::int64_t k0 = 0; k0 < k; k0 += chunkSteps) {
            const std::int64_t steps = std::min(chunkSteps, k - k0);
            const bool last = k0 + steps >= k;
            // The weights wanted next, asked for a few lines per call; the rows of the next chunk's
            // activations the same way, where they outgrow the cache.
            const NextChunk next = nextChunk(tasks, static_cast<std::size_t>(index), k0 + steps, k, m, panelCount);
            const ChunkRequests<W> requests(
                panels, k, chunkSteps, next.k0, next.p0, next.p1, (rp1 - rp0) * (p1 - p0),
                stored ? LineRun{} : chunkRowLines(xp, m, k, chunkSteps, r1 - r0, next.k0, next.r0, next.r1));
            job.load = k0 > 0 || accumulate;
            // Each panel's chunk stays in the first-level cache while it meets every block of rows.
            std::int64_t call = 0;
            for (std::int64_t p = p0; p < p1; ++p) {
                job.bias = last && bias ? bias + p * kPanelColumns : nullptr;
                const std::int64_t columns = std::min(kPanelColumns, n - p * kPanelColumns);
                setColumnMasks(columns, job);
                const W* wp = panels + (p * k + k0) * kPanelColumns;
                const std::int64_t vectors = (columns + 15) / 16;
                const Kernel<W>* kernels = (stored ? kStoredKernels<W, X> : kKernels<W>)[vectors - 1];
                const LineRun near = widen ? widenedNext(panels, k, chunkSteps, k0, p, p0, p1) : LineRun{};
                for (std::int64_t rp = rp0; rp < rp1; ++rp, ++call) {
                    const std::int64_t rr = rp * kBlockRows, rows = std::min<std::int64_t>(kBlockRows, m - rr);
                    job.c = target + (rr - r0) * ldc + (p - p0) * kPanelColumns;
                    requests.share(call, job);
                    if (stored) {
                        kernels[rows - 1](steps, x + rr * ldx + k0, wp, job);
                        continue;
                    }
                    const float* xs = xp + k0 * m + rr * steps;
                    if (widen)
                        widenedCall(vectors, rows, steps, xs, wp, rp - rp0, rp1 - rp0, widened, near, job);
                    else
                        kernels[rows - 1](steps, xs, wp, job);
                }
            }
        }
        if (epilogue) finishLinearBlock(target, ldc, r1 - r0, c1 - c0, r0, c0, y, ldy, *epilogue);
    };
    const std::span<const std::int64_t* const> run = stored ? std::span(phases).last(1) : std::span(phases);
    parallelFixedTaskPhases(threads, run, false, m * n * k, phased, true);  // long: waits as parallelTasks does
#else
    (void)panels, (void)n, (void)k, (void)x, (void)m, (void)ldx, (void)y, (void)ldy, (void)bias, (void)accumulate,
        (void)epilogue, (void)scratch;
#endif
}

template <typename W, typename X>
void productOnPanels(const W* panels, std::int64_t n, std::int64_t k, const X* x, std::int64_t m, std::int64_t ldx,
                     void* y, std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                     Scratch& scratch) {
    if (m <= 0 || n <= 0 || k <= 0) return;
#if defined(__x86_64__)
    if (vectorLevel() == VectorLevel::avx2) {
        productOnPanels256(panels, n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
        return;
    }
#endif
    productOnPanels512(panels, n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
}

}  // namespace

void panelProduct(const float* panels, std::int64_t n, std::int64_t k, const float* x, std::int64_t m, std::int64_t ldx,
                  void* y, std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                  Scratch& scratch) {
    productOnPanels(panels, n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
}

void panelProduct(const std::uint16_t* panels, std::int64_t n, std::int64_t k, const float* x, std::int64_t m,
                  std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                  const LinearEpilogue* epilogue, Scratch& scratch) {
    productOnPanels(panels, n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
}

void panelProduct(const float* panels, std::int64_t n, std::int64_t k, const std::uint16_t* x, std::int64_t m,
                  std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                  const LinearEpilogue* epilogue, Scratch& scratch) {
    productOnPanels(panels, n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
}

void panelProduct(const std::uint16_t* panels, std::int64_t n, std::int64_t k, const std::uint16_t* x, std::int64_t m,
                  std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                  const LinearEpilogue* epilogue, Scratch& scratch) {
    productOnPanels(panels, n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
}

}  // namespace coreml::compute

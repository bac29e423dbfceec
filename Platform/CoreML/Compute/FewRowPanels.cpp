#include "Platform/CoreML/Compute/FewRowPanels.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <stdexcept>
#include <type_traits>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
// Vector helpers are only called from functions compiled for the same instruction set; GCC's
// intrinsic headers also trip its uninitialised-value analysis.
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace coreml::compute {

namespace {

#if defined(__x86_64__)

#define PANEL_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c,avx2")))

template <bool Half>
PANEL_TARGET inline __m512 loadPanelRow(const void* w, std::int64_t offset) {
    if constexpr (Half)
        return _mm512_cvtph_ps(
            _mm256_load_si256(reinterpret_cast<const __m256i*>(static_cast<const std::uint16_t*>(w) + offset)));
    else
        return _mm512_load_ps(static_cast<const float*>(w) + offset);
}

// P panels (16·P columns) for R rows of x: P·R·S independent sums, S of them per output over
// interleaved steps of k where P·R alone would leave the multiply-add units waiting on their latency
// (S = 1 for the main shapes; the partial sums are added at the end).
template <bool Half, int P, int R>
PANEL_TARGET void panelBlock(const void* w, std::int64_t k, const float* x, std::int64_t ldx, float* y,
                             std::int64_t ldy, const float* bias, bool accumulate, __mmask16 lastMask) {
    constexpr int S = std::max(1, 8 / (P * R));
    const std::int64_t stride = k * 16;
    __m512 acc[S][P][R];
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p)
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) acc[s][p][r] = _mm512_setzero_ps();
    std::int64_t j = 0;
    for (; j + S <= k; j += S) {
#pragma GCC unroll 8
        for (int s = 0; s < S; ++s) {
            __m512 wv[P];
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) wv[p] = loadPanelRow<Half>(w, p * stride + (j + s) * 16);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m512 xv = _mm512_set1_ps(x[r * ldx + j + s]);
#pragma GCC unroll 8
                for (int p = 0; p < P; ++p) acc[s][p][r] = _mm512_fmadd_ps(wv[p], xv, acc[s][p][r]);
            }
        }
    }
    for (; j < k; ++j) {
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            const __m512 wv = loadPanelRow<Half>(w, p * stride + j * 16);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                acc[0][p][r] = _mm512_fmadd_ps(wv, _mm512_set1_ps(x[r * ldx + j]), acc[0][p][r]);
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
        const __mmask16 mask = p == P - 1 ? lastMask : static_cast<__mmask16>(0xFFFF);
        const __m512 b = bias ? _mm512_maskz_loadu_ps(mask, bias + p * 16) : _mm512_setzero_ps();
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            __m512 v = acc[0][p][r];
#pragma GCC unroll 8
            for (int s = 1; s < S; ++s) v = _mm512_add_ps(v, acc[s][p][r]);
            if (bias) v = _mm512_add_ps(v, b);
            float* to = y + r * ldy + p * 16;
            if (accumulate) v = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, to), v);
            _mm512_mask_storeu_ps(to, mask, v);
        }
    }
}

using Block = void (*)(const void*, std::int64_t, const float*, std::int64_t, float*, std::int64_t, const float*, bool,
                       __mmask16);

// The widest block for R rows (as many independent sums as the registers hold), then halves of it
// for the panels left over.
constexpr int mainPanels(int rows) {
    return rows == 1 ? 8 : rows <= 4 ? 4 : 2;
}

static_assert(FewRowPanels::kTaskPanels % mainPanels(1) == 0 && FewRowPanels::kTaskPanels % mainPanels(4) == 0 &&
              FewRowPanels::kTaskPanels % mainPanels(8) == 0);

// The same blocks on AVX2. A panel's 16 lanes are two vectors of 8, and sixteen registers hold far
// fewer sums than thirty-two, so each block runs as passes over groups of half panels. Every lane's
// sums are those of the AVX-512 block (the same S interleaved sums over k, added in the same order,
// then the bias and the old value): a lane's bits do not depend on the width of the vector it is in,
// so both processors give the same results.
#define HALF_PANEL_TARGET __attribute__((target("avx2,fma,f16c")))

template <bool Half>
HALF_PANEL_TARGET inline __m256 loadHalfPanelRow(const void* w, std::int64_t offset) {
    if constexpr (Half)
        return _mm256_cvtph_ps(
            _mm_load_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(w) + offset)));
    else
        return _mm256_load_ps(static_cast<const float*>(w) + offset);
}

// Lanes of a half panel whose bits are set in `bits` (8 bits) as a mask vector.
HALF_PANEL_TARGET inline __m256i laneMask(unsigned bits) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), lanes), lanes);
}

// Half panels that one pass takes for R rows and S sums each: as many sums as leave registers for the
// weights and x (at most 12), in whole powers of two of the block's half panels.
constexpr int halfPanelsPerPass(int rows, int sums, int halfPanels) {
    int h = 1;
    while (2 * h <= halfPanels && 2 * h * rows * sums <= 12) h *= 2;
    return h;
}

// Half panels [h0, h0 + H) of a block of P panels (half panel h: lanes (h % 2)·8.. of panel h / 2) for
// R rows, S sums per output; the block's last panel writes the lanes of `lastMask` alone.
template <bool Half, int P, int H, int R, int S>
HALF_PANEL_TARGET void halfPanelPass(const void* w, std::int64_t k, int h0, const float* x, std::int64_t ldx, float* y,
                                     std::int64_t ldy, const float* bias, bool accumulate, __mmask16 lastMask) {
    const std::int64_t stride = k * 16;
    std::int64_t offset[H];
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) offset[h] = ((h0 + h) >> 1) * stride + ((h0 + h) & 1) * 8;
    __m256 acc[S][H][R];
#pragma GCC unroll 8
    for (int s = 0; s < S; ++s)
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h)
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) acc[s][h][r] = _mm256_setzero_ps();
    std::int64_t j = 0;
    for (; j + S <= k; j += S) {
#pragma GCC unroll 8
        for (int s = 0; s < S; ++s) {
            __m256 wv[H];
#pragma GCC unroll 8
            for (int h = 0; h < H; ++h) wv[h] = loadHalfPanelRow<Half>(w, offset[h] + (j + s) * 16);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m256 xv = _mm256_broadcast_ss(x + r * ldx + j + s);
#pragma GCC unroll 8
                for (int h = 0; h < H; ++h) acc[s][h][r] = _mm256_fmadd_ps(wv[h], xv, acc[s][h][r]);
            }
        }
    }
    for (; j < k; ++j) {
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
            const __m256 wv = loadHalfPanelRow<Half>(w, offset[h] + j * 16);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
                acc[0][h][r] = _mm256_fmadd_ps(wv, _mm256_broadcast_ss(x + r * ldx + j), acc[0][h][r]);
        }
    }
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        const unsigned panelBits = (h0 + h) / 2 == P - 1 ? static_cast<unsigned>(lastMask) : 0xFFFFu;
        const unsigned bits = (panelBits >> ((h0 + h) % 2 * 8)) & 0xFFu;
        if (bits == 0) continue;
        const std::int64_t column = (h0 + h) * 8;
        const bool whole = bits == 0xFFu;
        const __m256i mask = laneMask(bits);
        const __m256 b = !bias   ? _mm256_setzero_ps()
                         : whole ? _mm256_loadu_ps(bias + column)
                                 : _mm256_maskload_ps(bias + column, mask);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            __m256 v = acc[0][h][r];
#pragma GCC unroll 8
            for (int s = 1; s < S; ++s) v = _mm256_add_ps(v, acc[s][h][r]);
            if (bias) v = _mm256_add_ps(v, b);
            float* to = y + r * ldy + column;
            if (whole) {
                if (accumulate) v = _mm256_add_ps(_mm256_loadu_ps(to), v);
                _mm256_storeu_ps(to, v);
            } else {
                if (accumulate) v = _mm256_add_ps(_mm256_maskload_ps(to, mask), v);
                _mm256_maskstore_ps(to, mask, v);
            }
        }
    }
}

template <bool Half, int P, int R>
HALF_PANEL_TARGET void halfPanelBlock(const void* w, std::int64_t k, const float* x, std::int64_t ldx, float* y,
                                      std::int64_t ldy, const float* bias, bool accumulate, __mmask16 lastMask) {
    constexpr int S = std::max(1, 8 / (P * R));
    constexpr int H = halfPanelsPerPass(R, S, 2 * P);
    for (int h0 = 0; h0 < 2 * P; h0 += H)
        halfPanelPass<Half, P, H, R, S>(w, k, h0, x, ldx, y, ldy, bias, accumulate, lastMask);
}

// The block of P panels on AVX-512 (`Wide`) or on AVX2.
template <bool Wide, bool Half, int P, int R>
constexpr Block blockOf() {
    if constexpr (Wide)
        return panelBlock<Half, P, R>;
    else
        return halfPanelBlock<Half, P, R>;
}

template <bool Wide, bool Half, int R>
struct Blocks {
    static constexpr int kMain = mainPanels(R);
    static Block of(int panels) {
        switch (panels) {
            case 8:
                if constexpr (kMain >= 8) return blockOf<Wide, Half, 8, R>();
                break;
            case 4:
                if constexpr (kMain >= 4) return blockOf<Wide, Half, 4, R>();
                break;
            case 2:
                return blockOf<Wide, Half, 2, R>();
            default:
                break;
        }
        return blockOf<Wide, Half, 1, R>();
    }
};

template <bool Wide, bool Half, int R>
void runRows(const unsigned char* base, std::size_t panelBytes, std::int64_t k, std::int64_t p0, std::int64_t p1,
             const float* x, std::int64_t ldx, float* y, std::int64_t ldy, const float* bias, bool accumulate,
             __mmask16 lastMask, bool backwards) {
    constexpr int kMain = mainPanels(R);
    const std::int64_t count = p1 - p0;
    // Blocks: whole kMain-panel blocks from the start, then the rest in halving sizes.
    auto run = [&](std::int64_t q, int width) {
        const __mmask16 mask = q + width == count ? lastMask : static_cast<__mmask16>(0xFFFF);
        Blocks<Wide, Half, R>::of(width)(base + static_cast<std::size_t>(p0 + q) * panelBytes, k, x, ldx, y + q * 16,
                                         ldy, bias ? bias + q * 16 : nullptr, accumulate, mask);
    };
    const std::int64_t mains = count / kMain;
    std::int64_t rest[4] = {0, 0, 0, 0};
    int restCount = 0;
    std::int64_t q = mains * kMain;
    for (int width = kMain / 2; width >= 1; width /= 2)
        if (count - q >= width) {
            rest[restCount++] = (q << 4) | width;
            q += width;
        }
    if (!backwards) {
        for (std::int64_t b = 0; b < mains; ++b) run(b * kMain, kMain);
        for (int i = 0; i < restCount; ++i) run(rest[i] >> 4, static_cast<int>(rest[i] & 15));
    } else {
        for (int i = restCount - 1; i >= 0; --i) run(rest[i] >> 4, static_cast<int>(rest[i] & 15));
        for (std::int64_t b = mains - 1; b >= 0; --b) run(b * kMain, kMain);
    }
}

using Rows = void (*)(const unsigned char*, std::size_t, std::int64_t, std::int64_t, std::int64_t, const float*,
                      std::int64_t, float*, std::int64_t, const float*, bool, __mmask16, bool);

template <bool Wide, bool Half>
constexpr Rows kRows[FewRowPanels::kMaxRows] = {runRows<Wide, Half, 1>, runRows<Wide, Half, 2>, runRows<Wide, Half, 3>,
                                                runRows<Wide, Half, 4>, runRows<Wide, Half, 5>, runRows<Wide, Half, 6>,
                                                runRows<Wide, Half, 7>, runRows<Wide, Half, 8>};

#endif

}  // namespace

bool FewRowPanels::available() noexcept {
#if defined(__x86_64__)
    return vectorLevel() != VectorLevel::scalar;
#else
    return false;
#endif
}

void FewRowPanels::Free::operator()(void* p) const noexcept {
    std::free(p);
}

namespace {

// Lane `lane` of a panel (stride 16 along k) from row `row` of the parts, or zeros.
template <typename T>
void packLane(const std::vector<FewRowPanels::Columns>& parts, std::int64_t row, T* out, int lane, std::int64_t k) {
    if (row < 0) {
        for (std::int64_t j = 0; j < k; ++j) out[j * FewRowPanels::kLanes + lane] = T{};
        return;
    }
    std::int64_t j0 = 0;
    for (const auto& part : parts) {
        const T* in = static_cast<const T*>(part.data) + row * part.rowStride;
        for (std::int64_t j = 0; j < part.columns; ++j) out[(j0 + j) * FewRowPanels::kLanes + lane] = in[j];
        j0 += part.columns;
    }
}

std::int64_t depthOf(const std::vector<FewRowPanels::Columns>& parts) {
    std::int64_t k = 0;
    for (const auto& part : parts) k += part.columns;
    return k;
}

}  // namespace

FewRowPanels::FewRowPanels(const std::vector<Columns>& parts, bool half, std::int64_t panels,
                           const std::function<std::int64_t(std::int64_t, int)>& source, int slices,
                           std::int64_t quantum)
    : k_(depthOf(parts)), panels_(panels), half_(half) {
    const std::int64_t k = k_;
    if (k <= 0 || panels <= 0 || slices <= 0 || quantum <= 0) throw std::invalid_argument("empty few-row panels");
    const std::size_t element = half ? 2 : 4;
    const std::size_t panelBytes = static_cast<std::size_t>(k) * kLanes * element;
    bytes_ = panelBytes * static_cast<std::size_t>(panels);
    if (bytes_ >= platform::kLargePageBytes) {
        large_ = platform::allocateOnLargePages(bytes_);
        data_ = large_.get();
    } else {
        small_.reset(static_cast<unsigned char*>(std::aligned_alloc(64, (bytes_ + 63) / 64 * 64)));
        if (!small_) throw std::bad_alloc();
        data_ = small_.get();
    }
    // The rows of each panel, looked up once.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(panels * kLanes));
    for (std::int64_t p = 0; p < panels; ++p)
        for (int l = 0; l < kLanes; ++l) rows[static_cast<std::size_t>(p * kLanes + l)] = source(p, l);
    unsigned char* base = data_;
    parallelFor(panels, 1, panels * kLanes * k, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t p = begin; p < end; ++p) {
            unsigned char* panel = base + static_cast<std::size_t>(p) * panelBytes;
            for (int l = 0; l < kLanes; ++l) {
                const std::int64_t row = rows[static_cast<std::size_t>(p * kLanes + l)];
                if (half)
                    packLane(parts, row, reinterpret_cast<std::uint16_t*>(panel), l, k);
                else
                    packLane(parts, row, reinterpret_cast<float*>(panel), l, k);
            }
        }
    });
    // Slices of whole groups, as even as the groups allow; never more slices than groups.
    const std::int64_t groups = (panels + quantum - 1) / quantum;
    const std::int64_t count = std::min<std::int64_t>(slices, groups);
    sliceBegin_.resize(static_cast<std::size_t>(count + 1));
    for (std::int64_t s = 0; s <= count; ++s)
        sliceBegin_[static_cast<std::size_t>(s)] = std::min(panels, groups * s / count * quantum);
    // Tasks of whole groups as well.
    const std::int64_t step = std::lcm(kTaskPanels, quantum);
    for (std::int64_t s = 0; s < count; ++s) {
        sliceTask_.push_back(static_cast<std::int64_t>(taskBegin_.size()));
        for (std::int64_t p = sliceBegin_[static_cast<std::size_t>(s)];
             p < sliceBegin_[static_cast<std::size_t>(s + 1)]; p += step) {
            taskBegin_.push_back(p);
        }
    }
    sliceTask_.push_back(static_cast<std::int64_t>(taskBegin_.size()));
    taskBegin_.push_back(panels);
}

std::unique_ptr<FewRowPanels> FewRowPanels::ofRows(const void* data, bool half, std::int64_t n, std::int64_t k,
                                                   std::int64_t rowStride, int slices) {
    const std::int64_t panels = (n + kLanes - 1) / kLanes;
    return std::make_unique<FewRowPanels>(
        std::vector<Columns>{{data, k, rowStride}}, half, panels,
        [n](std::int64_t p, int l) {
            const std::int64_t row = p * kLanes + l;
            return row < n ? row : -1;
        },
        slices);
}

void FewRowPanels::compute(std::int64_t p0, std::int64_t p1, const float* x, std::int64_t m, std::int64_t ldx,
                           float* out, std::int64_t ldo, const float* bias, bool accumulate, int lastLanes,
                           bool backwards) const {
    if (p1 <= p0 || m <= 0) return;
#if defined(__x86_64__)
    const std::size_t panelBytes = static_cast<std::size_t>(k_) * kLanes * (half_ ? 2 : 4);
    const auto lastMask = static_cast<__mmask16>(lastLanes >= 16 ? 0xFFFFu : (1u << std::max(lastLanes, 0)) - 1u);
    const Rows* runs = vectorLevel() == VectorLevel::avx512 ? (half_ ? kRows<true, true> : kRows<true, false>)
                       : half_                              ? kRows<false, true>
                                                            : kRows<false, false>;
    for (std::int64_t r0 = 0; r0 < m; r0 += kMaxRows) {
        const std::int64_t rows = std::min(kMaxRows, m - r0);
        runs[rows - 1](data_, panelBytes, k_, p0, p1, x + r0 * ldx, ldx, out + r0 * ldo, ldo, bias, accumulate,
                       lastMask, backwards);
    }
#else
    (void)x, (void)ldx, (void)out, (void)ldo, (void)bias, (void)accumulate, (void)lastLanes, (void)backwards;
    throw std::logic_error("few-row panels need AVX2");
#endif
}

}  // namespace coreml::compute

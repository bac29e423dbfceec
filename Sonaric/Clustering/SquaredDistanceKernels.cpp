/*
 * Computes squared distances from up to kMaxQueries query vectors to runs of interleaved blocks,
 * with a portable kernel everywhere and AVX2 and AVX-512 kernels on x86. Each kernel walks blocks
 * blockBegin through blockEnd - 1 and writes block b's kLanes results at column (b - blockBegin) *
 * kLanes of each query's output row. The SIMD kernels group queries and blocks into tiles whose
 * accumulators all advance together over the coordinates. distanceKernel checks processor support
 * at run time, and selectDistanceKernel prefers AVX-512, then AVX2, then portable code.
 */
#include "Sonaric/Clustering/SquaredDistanceKernels.hpp"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Without this flag only the portable kernel is compiled, and the SIMD kinds resolve to null.
#define SONARIC_X86_KERNELS 1
#endif

namespace sonaric::clustering_detail {

namespace {

// Tiles of Q queries by B blocks keep Q * B independent accumulator chains in flight, which is what
// hides the latency of the fused multiply-add while each chain stays strictly sequential.

void portableTile(const double* const* queries, std::size_t queryCount, const double* block, std::size_t dim,
                  double* out, std::size_t outStride) {
    // Handles one block for every query; each acc entry starts at zero and follows one lane's
    // chain.
    for (std::size_t q = 0; q < queryCount; ++q) {
        double acc[kLanes] = {};
        const double* x = queries[q];
        for (std::size_t k = 0; k < dim; ++k) {
            const double xk = x[k];
            const double* column = block + k * kLanes;
            for (std::size_t v = 0; v < kLanes; ++v) {
                const double diff = xk - column[v];
                // std::fma rounds once per step, like the fused vector instructions, so the
                // portable lanes match the SIMD lanes bit for bit.
                acc[v] = std::fma(diff, diff, acc[v]);
            }
        }
        for (std::size_t v = 0; v < kLanes; ++v) out[q * outStride + v] = acc[v];
    }
}

#if SONARIC_X86_KERNELS

// With kLanes = 8, one 512-bit register holds all lanes of a block's coordinate, so a tile keeps Q
// * B register accumulators.
template <int Q, int B>
__attribute__((target("avx512f"))) inline void tileAvx512(const double* const* queries, const double* block,
                                                          std::size_t dim, double* out, std::size_t outStride) {
    const std::size_t blockStride = dim * kLanes;
    __m512d acc[Q][B];
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) acc[q][b] = _mm512_setzero_pd();
    for (std::size_t k = 0; k < dim; ++k) {
        __m512d column[B];
#pragma GCC unroll 16
        // The loads are unaligned, so block storage needs no 64-byte alignment.
        for (int b = 0; b < B; ++b) column[b] = _mm512_loadu_pd(block + b * blockStride + k * kLanes);
#pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            // Broadcasts query coordinate k to all eight lanes so one subtraction serves the whole
            // block.
            const __m512d x = _mm512_set1_pd(queries[q][k]);
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                const __m512d diff = _mm512_sub_pd(x, column[b]);
                acc[q][b] = _mm512_fmadd_pd(diff, diff, acc[q][b]);
            }
        }
    }
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) _mm512_storeu_pd(out + q * outStride + b * kLanes, acc[q][b]);
}

// Full tiles of B blocks first, then the leftover blocks one at a time. For example, blocks 0 to
// 10 with B = 8 give one tile for blocks 0 to 7, then single-block tiles for 8, 9 and 10.
template <int Q, int B>
__attribute__((target("avx512f"))) void loopAvx512(const double* const* queries, const double* blocks,
                                                   std::size_t blockBegin, std::size_t blockEnd, std::size_t dim,
                                                   double* out, std::size_t outStride) {
    const std::size_t blockStride = dim * kLanes;
    std::size_t b = blockBegin;
    for (; b + B <= blockEnd; b += B)
        tileAvx512<Q, B>(queries, blocks + b * blockStride, dim, out + (b - blockBegin) * kLanes, outStride);
    for (; b < blockEnd; ++b)
        tileAvx512<Q, 1>(queries, blocks + b * blockStride, dim, out + (b - blockBegin) * kLanes, outStride);
}

__attribute__((target("avx512f"))) void distancesAvx512(const double* const* queries, std::size_t queryCount,
                                                        const double* blocks, std::size_t blockBegin,
                                                        std::size_t blockEnd, std::size_t dim, double* out,
                                                        std::size_t outStride) {
    // The tile shape follows the query count: 1x8, 2x4, 3x2 and 4x2 give 8, 8, 6 and 8 accumulator
    // registers. A count of 4 takes the default branch.
    switch (queryCount) {
        case 1:
            loopAvx512<1, 8>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
        case 2:
            loopAvx512<2, 4>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
        case 3:
            loopAvx512<3, 2>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
        default:
            loopAvx512<4, 2>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
    }
}

// Each block's eight lanes are split across two 256-bit halves (lanes 0 to 3 and 4 to 7), so a
// tile carries Q * B * 2 chains.
template <int Q, int B>
__attribute__((target("avx2,fma"))) inline void tileAvx2(const double* const* queries, const double* block,
                                                         std::size_t dim, double* out, std::size_t outStride) {
    const std::size_t blockStride = dim * kLanes;
    __m256d acc[Q][B][2];
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) acc[q][b][0] = acc[q][b][1] = _mm256_setzero_pd();
    for (std::size_t k = 0; k < dim; ++k) {
        __m256d column[B][2];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) {
            column[b][0] = _mm256_loadu_pd(block + b * blockStride + k * kLanes);
            // The second half starts four doubles later, at lane 4 of the same coordinate.
            column[b][1] = _mm256_loadu_pd(block + b * blockStride + k * kLanes + 4);
        }
#pragma GCC unroll 16
        for (int q = 0; q < Q; ++q) {
            // Loads and broadcasts queries[q][k] straight from memory into all four lanes.
            const __m256d x = _mm256_broadcast_sd(queries[q] + k);
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                const __m256d d0 = _mm256_sub_pd(x, column[b][0]);
                const __m256d d1 = _mm256_sub_pd(x, column[b][1]);
                acc[q][b][0] = _mm256_fmadd_pd(d0, d0, acc[q][b][0]);
                acc[q][b][1] = _mm256_fmadd_pd(d1, d1, acc[q][b][1]);
            }
        }
    }
#pragma GCC unroll 16
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) {
            _mm256_storeu_pd(out + q * outStride + b * kLanes, acc[q][b][0]);
            _mm256_storeu_pd(out + q * outStride + b * kLanes + 4, acc[q][b][1]);
        }
}

template <int Q, int B>
__attribute__((target("avx2,fma"))) void loopAvx2(const double* const* queries, const double* blocks,
                                                  std::size_t blockBegin, std::size_t blockEnd, std::size_t dim,
                                                  double* out, std::size_t outStride) {
    const std::size_t blockStride = dim * kLanes;
    std::size_t b = blockBegin;
    for (; b + B <= blockEnd; b += B)
        tileAvx2<Q, B>(queries, blocks + b * blockStride, dim, out + (b - blockBegin) * kLanes, outStride);
    for (; b < blockEnd; ++b)
        tileAvx2<Q, 1>(queries, blocks + b * blockStride, dim, out + (b - blockBegin) * kLanes, outStride);
}

__attribute__((target("avx2,fma"))) void distancesAvx2(const double* const* queries, std::size_t queryCount,
                                                       const double* blocks, std::size_t blockBegin,
                                                       std::size_t blockEnd, std::size_t dim, double* out,
                                                       std::size_t outStride) {
    // AVX2 tiles are narrower: 1x4, 2x2, 3x1 and 4x1. Counting both halves, these give 8, 8, 6 and
    // 8 accumulator registers.
    switch (queryCount) {
        case 1:
            loopAvx2<1, 4>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
        case 2:
            loopAvx2<2, 2>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
        case 3:
            loopAvx2<3, 1>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
        default:
            loopAvx2<4, 1>(queries, blocks, blockBegin, blockEnd, dim, out, outStride);
            break;
    }
}

#endif  // SONARIC_X86_KERNELS

}  // namespace

// Goes block by block and never groups blocks into tiles; out advances kLanes columns per block.
void portableDistances(const double* const* queries, std::size_t queryCount, const double* blocks,
                       std::size_t blockBegin, std::size_t blockEnd, std::size_t dim, double* out,
                       std::size_t outStride) {
    const std::size_t blockStride = dim * kLanes;
    for (std::size_t b = blockBegin; b < blockEnd; ++b)
        portableTile(queries, queryCount, blocks + b * blockStride, dim, out + (b - blockBegin) * kLanes, outStride);
}

DistanceKernel distanceKernel(KernelKind kind) noexcept {
    switch (kind) {
        case KernelKind::portable:
            return &portableDistances;
#if SONARIC_X86_KERNELS
        case KernelKind::avx2:
            // Sets up the processor data that __builtin_cpu_supports reads.
            __builtin_cpu_init();
            // Both features are required because the tile uses fused multiply-add on 256-bit
            // registers.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? &distancesAvx2 : nullptr;
        case KernelKind::avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f") ? &distancesAvx512 : nullptr;
#else
        // On other architectures the SIMD kinds are never available.
        case KernelKind::avx2:
        case KernelKind::avx512:
            return nullptr;
#endif
    }
    // Reached only for a value outside the three enumerators.
    return nullptr;
}

// Tries the kinds from widest to narrowest. The portable kernel is the final fallback, so the
// result is never null.
DistanceKernel selectDistanceKernel() noexcept {
    if (DistanceKernel kernel = distanceKernel(KernelKind::avx512)) return kernel;
    if (DistanceKernel kernel = distanceKernel(KernelKind::avx2)) return kernel;
    return &portableDistances;
}

}  // namespace sonaric::clustering_detail

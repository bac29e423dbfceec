#pragma once
// Squared Euclidean distances from a few query vectors to many stored vectors at once.
//
// The stored vectors sit in blocks of `kLanes` vectors, interleaved by coordinate: vector v of a
// block holds coordinate k at block[k * kLanes + v]. Each distance is accumulated exactly as the
// scalar definition says, coordinate by coordinate in index order with one fused multiply-add per
// coordinate, so every lane gives the bits of the scalar loop; the speed comes from running many
// such chains side by side (one per lane and per query), not from reordering any sum.

#include <cstddef>

namespace sonaric::clustering_detail {

inline constexpr std::size_t kLanes = 8;
inline constexpr std::size_t kMaxQueries = 4;

// For q < queryCount (1 ... kMaxQueries) and blocks b in [blockBegin, blockEnd):
//   out[q * outStride + (b - blockBegin) * kLanes + v] = squared distance of queries[q] to
//   vector v of block b, where block b starts at blocks + b * dim * kLanes.
using DistanceKernel = void (*)(const double* const* queries, std::size_t queryCount, const double* blocks,
                                std::size_t blockBegin, std::size_t blockEnd, std::size_t dim, double* out,
                                std::size_t outStride);

enum class KernelKind { portable, avx2, avx512 };

// The kernel of that kind, or null when this processor cannot run it.
DistanceKernel distanceKernel(KernelKind kind) noexcept;

// The fastest kernel this processor runs (AVX-512, AVX2 with FMA, or portable code).
DistanceKernel selectDistanceKernel() noexcept;

// The portable kernel, always available (tests compare the others against it).
void portableDistances(const double* const* queries, std::size_t queryCount, const double* blocks,
                       std::size_t blockBegin, std::size_t blockEnd, std::size_t dim, double* out,
                       std::size_t outStride);

}  // namespace sonaric::clustering_detail

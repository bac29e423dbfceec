#pragma once
// The C++ side of fastcluster_compute_centroid_linkage: the same routine with the distance kernel
// chosen by the caller, so that tests can run every kernel this processor offers.

#include <cstddef>
#include <cstdint>

#include "Sonaric/Clustering/SquaredDistanceKernels.hpp"

namespace sonaric::clustering_detail {

// How many bytes of stored vectors the first pass takes at a time (a share of the L2 cache).
inline constexpr std::size_t kDefaultChunkBytes = std::size_t{1} << 20;

std::uint32_t computeCentroidLinkage(const double* points, std::uint64_t n, std::uint64_t dim, double* linkage,
                                     std::uint64_t capacity, DistanceKernel kernel,
                                     std::size_t chunkBytes = kDefaultChunkBytes) noexcept;

}  // namespace sonaric::clustering_detail

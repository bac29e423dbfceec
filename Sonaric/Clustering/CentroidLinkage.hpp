#pragma once
/* Centroid-linkage agglomerative clustering of points under Euclidean distance.
 *
 * A plain C interface, exported unmangled from libSonaric, so that any language (and dlsym) can
 * reach it. The routine keeps no state between calls, never logs, and reports every failure through
 * its status code; the output buffer is written only on success.
 *
 * points:   n rows of dim doubles, row-major (row i at points[i*dim ... i*dim + dim - 1]).
 * linkage:  receives n - 1 rows of 4 doubles in merge order: the smaller and the larger merged
 *           cluster id, the centroid distance of the merge and the size of the new cluster. The
 *           points are clusters 0 ... n - 1; row r creates cluster n + r. Centroid linkage can
 *           produce inversions (a later row with a smaller distance than an earlier one).
 * capacity: the size of `linkage` counted in doubles; it must be at least 4 * (n - 1). Values past
 *           4 * (n - 1) are never touched.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FASTCLUSTER_STATUS_SUCCESS = 0,
    /* A null pointer, or dim = 0 with at least one point. */
    FASTCLUSTER_STATUS_INVALID_ARGUMENT = 1,
    /* n or dim is 2^31 or more. */
    FASTCLUSTER_STATUS_SIZE_OUT_OF_RANGE = 2,
    /* capacity < 4 * (n - 1). */
    FASTCLUSTER_STATUS_OUTPUT_TOO_SMALL = 3,
    FASTCLUSTER_STATUS_ALLOCATION_FAILED = 4,
    /* A distance evaluated to NaN (a NaN coordinate, or inf - inf), or another standard exception. */
    FASTCLUSTER_STATUS_NUMERIC_ERROR = 5,
    FASTCLUSTER_STATUS_UNKNOWN_ERROR = 255
};

__attribute__((visibility("default"))) uint32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n,
                                                                                     uint64_t dim, double* linkage,
                                                                                     uint64_t capacity);

#ifdef __cplusplus
}
#endif

#include "Sonaric/Clustering/CentroidLinkage.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "Sonaric/Clustering/CentroidLinkageEngine.hpp"

// Stored-data centroid linkage: the points and one centroid per merged cluster are kept instead of a
// distance matrix, and each merge is found through a min-heap of every cluster's distance to its
// nearest lower-numbered neighbour. Those distances are lower bounds that are repaired lazily, only
// when the neighbour they name has been merged away.
//
// The heap's sift rules, the ascending scan order and "strictly smaller replaces" together fix
// which of several equal distances wins; the merge order is part of the result, so they are kept
// exactly. Distances are computed in bulk against a packed copy of the active vectors (see
// SquaredDistanceKernels.hpp), which gives the same bits as computing them one by one; the scans
// then pick the minimum with the ascending-order tie rule.

namespace sonaric::clustering_detail {

namespace {

// Cluster ids run up to 2n - 2, which passes 2^31 - 1 once n exceeds 2^30: 64 bits throughout.
using Id = std::int64_t;

// The failure that ends a call with the numeric-error status.
struct nan_error : std::exception {
    const char* what() const noexcept override { return "distance evaluated to NaN"; }
};

std::size_t checkedProduct(std::size_t a, std::size_t b) {
    if (b != 0 && a > std::numeric_limits<std::size_t>::max() / sizeof(double) / b) throw std::bad_alloc();
    return a * b;
}

std::size_t roundUp(std::size_t value, std::size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// Binary min-heap of cluster ids keyed on the nearest-neighbour distance array.
class NeighbourHeap {
public:
    NeighbourHeap(std::size_t capacity, std::size_t idCount, const double* keys)
        : heap_(capacity), position_(idCount), keys_(keys) {}

    Id top() const noexcept { return heap_[0]; }

    void buildFromRange(Id firstId, Id count) {
        size_ = count;
        for (Id slot = 0; slot < count; ++slot) {
            heap_[static_cast<std::size_t>(slot)] = firstId + slot;
            position_[static_cast<std::size_t>(firstId + slot)] = slot;
        }
        for (Id slot = size_ / 2 - 1; slot >= 0; --slot) siftDown(slot);
    }

    void remove(Id id) noexcept {
        --size_;
        const Id slot = position_[static_cast<std::size_t>(id)];
        if (slot == size_) return;  // it was the last slot: nothing moves
        const Id moved = heap_[static_cast<std::size_t>(size_)];
        heap_[static_cast<std::size_t>(slot)] = moved;
        position_[static_cast<std::size_t>(moved)] = slot;
        if (key(moved) <= key(id))
            siftUp(slot);
        else
            siftDown(slot);
    }

    // `newId` takes the slot of `oldId`; the caller has not yet stored the new key.
    void replace(Id oldId, Id newId, double value, double* keys) noexcept {
        const Id slot = position_[static_cast<std::size_t>(oldId)];
        heap_[static_cast<std::size_t>(slot)] = newId;
        position_[static_cast<std::size_t>(newId)] = slot;
        const bool decreased = value <= key(oldId);
        keys[newId] = value;
        if (decreased)
            siftUp(slot);
        else
            siftDown(slot);
    }

    void raise(Id id, double value, double* keys) noexcept {
        keys[id] = value;
        siftDown(position_[static_cast<std::size_t>(id)]);
    }

private:
    double key(Id id) const noexcept { return keys_[id]; }
    double at(Id slot) const noexcept { return keys_[heap_[static_cast<std::size_t>(slot)]]; }

    void swapSlots(Id a, Id b) noexcept {
        std::swap(heap_[static_cast<std::size_t>(a)], heap_[static_cast<std::size_t>(b)]);
        position_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(a)])] = a;
        position_[static_cast<std::size_t>(heap_[static_cast<std::size_t>(b)])] = b;
    }

    void siftDown(Id slot) noexcept {
        for (;;) {
            const Id left = 2 * slot + 1;
            if (left >= size_) return;
            const Id right = left + 1;
            Id child;
            if (at(left) >= at(slot)) {
                if (right < size_ && at(right) < at(slot))
                    child = right;
                else
                    return;
            } else {
                child = (right < size_ && at(right) < at(left)) ? right : left;
            }
            swapSlots(slot, child);
            slot = child;
        }
    }

    void siftUp(Id slot) noexcept {
        while (slot > 0) {
            const Id parent = (slot - 1) / 2;
            if (!(at(slot) < at(parent))) return;
            swapSlots(slot, parent);
            slot = parent;
        }
    }

    std::vector<Id> heap_;
    std::vector<Id> position_;
    const double* keys_;
    Id size_ = 0;
};

class CentroidLinkage {
public:
    CentroidLinkage(const double* points, std::size_t n, std::size_t dim, DistanceKernel kernel, std::size_t chunkBytes)
        : points_(points),
          n_(n),
          dim_(dim),
          idCount_(2 * n - 1),
          kernel_(kernel),
          chunkBytes_(chunkBytes),
          centroids_(checkedProduct(n - 1, dim)),
          members_(idCount_, 0),
          nnId_(idCount_, 0),
          nnDistance_(idCount_, 0.0),
          active_(idCount_, 0),
          slotOf_(idCount_, -1),
          idOf_(roundUp(n, kLanes), -1),
          blocks_(checkedProduct(roundUp(n, kLanes), dim)),
          scratch_(roundUp(n, kLanes)),
          heap_(n - 1, idCount_, nnDistance_.data()) {
        mergeFirst_.reserve(n - 1);
        mergeSecond_.reserve(n - 1);
        mergeDistance_.reserve(n - 1);
    }

    void run() {
        for (std::size_t i = 0; i < n_; ++i) {
            members_[i] = 1;
            active_[i] = 1;
            storeInSlot(static_cast<Id>(i), points_ + i * dim_);
        }
        initialNeighbours();
        heap_.buildFromRange(1, static_cast<Id>(n_ - 1));

        const Id lastId = static_cast<Id>(idCount_ - 1);
        for (Id k = static_cast<Id>(n_); k <= lastId; ++k) {
            Id t = heap_.top();
            while (!active_[static_cast<std::size_t>(nnId_[static_cast<std::size_t>(t)])]) {
                const auto [neighbour, distance] = nearestBelow(vectorOf(t), t);
                nnId_[static_cast<std::size_t>(t)] = neighbour;
                heap_.raise(t, distance, nnDistance_.data());
                t = heap_.top();
            }
            const Id s = nnId_[static_cast<std::size_t>(t)];
            deactivate(t);
            deactivate(s);
            mergeFirst_.push_back(t);
            mergeSecond_.push_back(s);
            mergeDistance_.push_back(nnDistance_[static_cast<std::size_t>(t)]);
            if (k == lastId) break;

            double* centroid = centroids_.data() + static_cast<std::size_t>(k - static_cast<Id>(n_)) * dim_;
            const double* xt = vectorOf(t);
            const double* xs = vectorOf(s);
            const double mt = static_cast<double>(members_[static_cast<std::size_t>(t)]);
            const double ms = static_cast<double>(members_[static_cast<std::size_t>(s)]);
            const double total = mt + ms;
            for (std::size_t l = 0; l < dim_; ++l) centroid[l] = std::fma(xt[l], mt, xs[l] * ms) / total;
            members_[static_cast<std::size_t>(k)] =
                members_[static_cast<std::size_t>(t)] + members_[static_cast<std::size_t>(s)];

            const auto [neighbour, distance] = nearestBelow(centroid, k);
            nnId_[static_cast<std::size_t>(k)] = neighbour;
            active_[static_cast<std::size_t>(k)] = 1;
            storeInSlot(k, centroid);
            const Id start = lowestActive();
            heap_.remove(std::max(s, start));
            heap_.replace(t, k, distance, nnDistance_.data());
        }
    }

    void write(double* linkage) const {
        for (std::size_t r = 0; r + 1 < n_; ++r) {
            const Id a = std::min(mergeFirst_[r], mergeSecond_[r]);
            const Id b = std::max(mergeFirst_[r], mergeSecond_[r]);
            double* row = linkage + 4 * r;
            row[0] = static_cast<double>(a);
            row[1] = static_cast<double>(b);
            row[2] = std::sqrt(mergeDistance_[r]);
            row[3] = sizeOf(linkage, a) + sizeOf(linkage, b);
        }
    }

private:
    double sizeOf(const double* linkage, Id id) const {
        if (static_cast<std::size_t>(id) < n_) return 1.0;
        return linkage[4 * (static_cast<std::size_t>(id) - n_) + 3];
    }

    const double* vectorOf(Id id) const noexcept {
        const std::size_t index = static_cast<std::size_t>(id);
        return index < n_ ? points_ + index * dim_ : centroids_.data() + (index - n_) * dim_;
    }

    double* laneColumn(std::size_t slot) noexcept {
        return blocks_.data() + (slot / kLanes) * dim_ * kLanes + slot % kLanes;
    }

    void storeInSlot(Id id, const double* vector) noexcept {
        const std::size_t slot = liveCount_++;
        double* column = laneColumn(slot);
        for (std::size_t l = 0; l < dim_; ++l) column[l * kLanes] = vector[l];
        idOf_[slot] = id;
        slotOf_[static_cast<std::size_t>(id)] = static_cast<Id>(slot);
    }

    // The last live slot moves into the freed one, so the live vectors always fill the first slots
    // and a scan reads no dead data.
    void deactivate(Id id) noexcept {
        active_[static_cast<std::size_t>(id)] = 0;
        const std::size_t slot = static_cast<std::size_t>(slotOf_[static_cast<std::size_t>(id)]);
        const std::size_t last = --liveCount_;
        if (slot != last) {
            const double* from = laneColumn(last);
            double* to = laneColumn(slot);
            for (std::size_t l = 0; l < dim_; ++l) to[l * kLanes] = from[l * kLanes];
            idOf_[slot] = idOf_[last];
            slotOf_[static_cast<std::size_t>(idOf_[slot])] = static_cast<Id>(slot);
        }
        idOf_[last] = -1;
        slotOf_[static_cast<std::size_t>(id)] = -1;
    }

    Id lowestActive() noexcept {
        while (!active_[static_cast<std::size_t>(lowestId_)]) ++lowestId_;
        return lowestId_;
    }

    // The active id below `limit` nearest to `query`, the lowest such id among equal distances:
    // what a scan in ascending id order that replaces only on a strictly smaller distance finds.
    std::pair<Id, double> nearestBelow(const double* query, Id limit) {
        const std::size_t endBlock = (liveCount_ + kLanes - 1) / kLanes;
        kernel_(&query, 1, blocks_.data(), 0, endBlock, dim_, scratch_.data(), 0);
        Id best = -1;
        double bestDistance = 0.0;
        for (std::size_t slot = 0; slot < liveCount_; ++slot) {
            const Id id = idOf_[slot];
            if (id >= limit) continue;
            const double d = scratch_[slot];
            if (std::isnan(d)) throw nan_error();
            if (best < 0 || d < bestDistance || (d == bestDistance && id < best)) {
                best = id;
                bestDistance = d;
            }
        }
        return {best, bestDistance};
    }

    // Every point's nearest lower-numbered point. The stored points are taken a cache-sized chunk
    // at a time, in ascending order, against all later points four at a time, so that each point's
    // running minimum still sees its candidates in ascending order.
    void initialNeighbours() {
        std::vector<double> best(n_, std::numeric_limits<double>::infinity());
        std::vector<Id> bestId(n_, 0);
        const std::size_t chunk = std::max(kLanes, chunkBytes_ / (dim_ * sizeof(double)) / kLanes * kLanes);
        const std::size_t stride = chunk + kLanes;
        std::vector<double> tile(checkedProduct(kMaxQueries, stride));
        for (std::size_t chunkBegin = 0; chunkBegin < n_; chunkBegin += chunk) {
            const std::size_t chunkEnd = std::min(n_, chunkBegin + chunk);
            for (std::size_t first = chunkBegin + 1; first < n_; first += kMaxQueries) {
                const std::size_t count = std::min(kMaxQueries, n_ - first);
                const double* queries[kMaxQueries];
                for (std::size_t q = 0; q < count; ++q) queries[q] = points_ + (first + q) * dim_;
                const std::size_t limit = std::min(chunkEnd, first + count - 1);
                kernel_(queries, count, blocks_.data(), chunkBegin / kLanes, (limit + kLanes - 1) / kLanes, dim_,
                        tile.data(), stride);
                for (std::size_t q = 0; q < count; ++q) {
                    const std::size_t i = first + q;
                    const double* row = tile.data() + q * stride;
                    const std::size_t end = std::min(i, chunkEnd);
                    double minimum = best[i];
                    Id argmin = bestId[i];
                    for (std::size_t j = chunkBegin; j < end; ++j) {
                        const double d = row[j - chunkBegin];
                        if (std::isnan(d)) throw nan_error();
                        if (d < minimum) {
                            minimum = d;
                            argmin = static_cast<Id>(j);
                        }
                    }
                    best[i] = minimum;
                    bestId[i] = argmin;
                }
            }
        }
        for (std::size_t i = 1; i < n_; ++i) {
            nnDistance_[i] = best[i];
            nnId_[i] = bestId[i];
        }
    }

    const double* points_;
    std::size_t n_;
    std::size_t dim_;
    std::size_t idCount_;
    DistanceKernel kernel_;
    std::size_t chunkBytes_;

    std::vector<double> centroids_;      // row k - n: the centroid of cluster k >= n
    std::vector<std::int64_t> members_;  // points per cluster id
    std::vector<Id> nnId_;               // nearest lower-numbered neighbour
    std::vector<double> nnDistance_;     // its squared distance (a lower bound until repaired)
    std::vector<std::uint8_t> active_;

    // The active vectors, densely packed in slots of kLanes-interleaved blocks (in no id order).
    std::vector<Id> slotOf_;  // -1 for an inactive id
    std::vector<Id> idOf_;    // -1 past the live slots
    std::vector<double> blocks_;
    std::vector<double> scratch_;
    std::size_t liveCount_ = 0;
    Id lowestId_ = 0;

    NeighbourHeap heap_;
    std::vector<Id> mergeFirst_;
    std::vector<Id> mergeSecond_;
    std::vector<double> mergeDistance_;  // squared until written
};

}  // namespace

std::uint32_t computeCentroidLinkage(const double* points, std::uint64_t n, std::uint64_t dim, double* linkage,
                                     std::uint64_t capacity, DistanceKernel kernel, std::size_t chunkBytes) noexcept {
    if (points == nullptr || linkage == nullptr) return FASTCLUSTER_STATUS_INVALID_ARGUMENT;
    if (n == 0) return FASTCLUSTER_STATUS_SUCCESS;
    if (dim == 0) return FASTCLUSTER_STATUS_INVALID_ARGUMENT;
    constexpr std::uint64_t limit = std::uint64_t{1} << 31;
    if (n >= limit || dim >= limit) return FASTCLUSTER_STATUS_SIZE_OUT_OF_RANGE;
    if (capacity < 4 * (n - 1)) return FASTCLUSTER_STATUS_OUTPUT_TOO_SMALL;
    if (n == 1) return FASTCLUSTER_STATUS_SUCCESS;
    try {
        CentroidLinkage linkageBuilder(points, static_cast<std::size_t>(n), static_cast<std::size_t>(dim), kernel,
                                       chunkBytes);
        linkageBuilder.run();
        linkageBuilder.write(linkage);
        return FASTCLUSTER_STATUS_SUCCESS;
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_STATUS_ALLOCATION_FAILED;
    } catch (const std::exception&) {
        return FASTCLUSTER_STATUS_NUMERIC_ERROR;
    } catch (...) {
        return FASTCLUSTER_STATUS_UNKNOWN_ERROR;
    }
}

}  // namespace sonaric::clustering_detail

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t dim,
                                                         double* linkage, uint64_t capacity) {
    return sonaric::clustering_detail::computeCentroidLinkage(points, n, dim, linkage, capacity,
                                                              sonaric::clustering_detail::selectDistanceKernel());
}

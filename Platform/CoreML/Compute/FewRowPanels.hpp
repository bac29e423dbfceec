#pragma once
// Constant weights of few-row products (a decoder step: y = x·Wᵀ + b for up to kMaxRows rows of x)
// laid out once as panels of 16 output columns, for the AVX2 and AVX-512 kernels.
//
// Panel p holds its 16 columns' weights interleaved along k (weight j of lane l at j·16 + l), in the
// precision they are stored in: fp16 is widened in registers, which is exact (every fp16 value is an
// fp32 value), and halves what each call reads. A row of x then meets a panel's 16 outputs in one or two vectors, with
// no horizontal sums, and each weight vector read serves every row of x.
//
// Each output is a single-precision sum over k by fused multiply-adds, then the bias, then the old
// value. The kernels take a slice's panels in blocks: the widest for the rows of x (8 panels for one
// row, 4 for two to four, 2 for more) from the slice's first panel, then the rest in halving widths.
// A block of P panels for R rows keeps S = max(1, 8 / (P·R)) partial sums per output (step j of k to
// sum j mod S, the steps past the last whole S to the first; added in order at the end), where fewer
// would leave the multiply-add units waiting on their latency. So an output is summed over k in order
// in the widest blocks and for five rows or more, and in up to eight interleaved parts in the narrower
// blocks a slice ends with. Its bits are the same on every call, whichever thread computes its slice,
// in either direction, task by task or whole, on AVX2 and AVX-512 alike. They are not independent of
// the thread count: the slices are cut by the count given when the panels are made (the executor's
// threads), so which outputs fall in a slice's narrower blocks, and so a product's last bits (about
// 1e-6 relative in a decoder's steps), change with it; so they do with the rows computed together.
// One sum in every block would make them independent, at the narrow blocks' speed: at 8 threads on a
// Zen 5 core, the slowest slice of a joint's 640-column projections took a third to three fifths
// longer (BM_FewRowSlices in the decoder benchmarks); cutting the slices on whole blocks of 8 panels
// instead left them uneven (a predictor's lstm slices a sixth longer, those projections a half).
//
// The panels are cut once into fixed slices, one per thread (parallelFixedTasks): slice s is computed
// by thread s on every call, so that its weights stay in that core's second-level cache from one call
// to the next; only the end of a late thread's slice goes to others. Alternate calls walk a slice
// forwards and backwards: where the slices do not fit the caches (fp32 weights of a large decoder),
// the weights read last by one call are the first the next reads, while they are still cached.
//
// Objects are immutable once made and safe to use from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Foundation/MemoryPages.hpp"

namespace coreml::compute {

class FewRowPanels {
public:
    static constexpr std::int64_t kLanes = 16;
    static constexpr std::int64_t kMaxRows = 8;

    // Whether this processor runs the panel kernels (AVX2 or AVX-512); without them callers keep
    // their own kernels.
    static bool available() noexcept;

    // Consecutive columns of the weights: rows of `columns` elements, rowStride apart (fp16 as raw
    // half bits). A weight row is the concatenation of every part's row of the same index, so that
    // the two matrices of an lstm's [W_ih | W_hh] need no joined copy.
    struct Columns {
        const void* data;
        std::int64_t columns, rowStride;
    };

    // `panels` panels from `parts` (all fp16 when `half`, else all fp32): lane l of panel p takes row
    // source(p, l), or zeros where that is negative. The panels are cut into `slices` slices of whole
    // groups of `quantum` panels (a group may stand for the gates of a block of units that one thread
    // must finish together).
    FewRowPanels(const std::vector<Columns>& parts, bool half, std::int64_t panels,
                 const std::function<std::int64_t(std::int64_t panel, int lane)>& source, int slices,
                 std::int64_t quantum = 1);
    // Panels of consecutive rows: lane l of panel p is row 16·p + l of n rows.
    static std::unique_ptr<FewRowPanels> ofRows(const void* data, bool half, std::int64_t n, std::int64_t k,
                                                std::int64_t rowStride, int slices);

    std::int64_t panels() const noexcept { return panels_; }
    std::int64_t depth() const noexcept { return k_; }
    bool half() const noexcept { return half_; }
    int slices() const noexcept { return static_cast<int>(sliceBegin_.size()) - 1; }
    // Panels [sliceBegin(s), sliceBegin(s + 1)) form slice s.
    std::int64_t sliceBegin(int s) const noexcept { return sliceBegin_[static_cast<std::size_t>(s)]; }
    // Slice s is cut into tasks of kTaskPanels panels (whole groups: a multiple of the quantum) from its
    // start (the last takes the rest), so that threads done with their own slice can take over the end
    // of a late one (parallelFixedTasks): tasks [firstTasks()[s], firstTasks()[s + 1]) form slice s,
    // task t is panels [taskBegin(t), taskBegin(t + 1)). kTaskPanels is a whole number of every kernel
    // block, so that a slice computed task by task runs the same kernels over the same panels, with the
    // same sums, as computed whole.
    static constexpr std::int64_t kTaskPanels = 8;
    const std::int64_t* firstTasks() const noexcept { return sliceTask_.data(); }
    std::int64_t taskBegin(std::int64_t t) const noexcept { return taskBegin_[static_cast<std::size_t>(t)]; }
    // Bytes of the laid-out weights.
    std::size_t bytes() const noexcept { return bytes_; }

    // For panels [p0, p1) and m <= kMaxRows rows of x (rows ldx apart):
    //   out[i·ldo + (p − p0)·16 + l] = Σ_j x[i·ldx + j]·W(p, l)[j]  (+ bias[(p − p0)·16 + l])  (+ out)
    // with `out` and `bias` pointing at panel p0's first column. Only the first `lastLanes` lanes of
    // panel p1 − 1 are read from `bias` and written (the rest lie past the product's columns).
    // `backwards` walks the panels from the end.
    void compute(std::int64_t p0, std::int64_t p1, const float* x, std::int64_t m, std::int64_t ldx, float* out,
                 std::int64_t ldo, const float* bias, bool accumulate, int lastLanes, bool backwards) const;

private:
    struct Free {
        void operator()(void* p) const noexcept;
    };
    std::int64_t k_, panels_;
    bool half_;
    std::size_t bytes_ = 0;
    // Layouts of 2 MB and more on 2 MB pages (allocateOnLargePages), smaller ones from the heap.
    platform::PageMemory large_;
    std::unique_ptr<unsigned char, Free> small_;
    unsigned char* data_ = nullptr;
    std::vector<std::int64_t> sliceBegin_, sliceTask_, taskBegin_;
};

}  // namespace coreml::compute

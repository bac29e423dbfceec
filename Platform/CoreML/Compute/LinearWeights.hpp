#pragma once
// A constant weight matrix W (n×k, PyTorch's out×in layout) prepared for y = x·Wᵀ + b.
//
// Products with few rows (a decoder step, an LSTM step) are memory-bound: every weight is read once
// per call. They run on our own kernels in the weights' stored precision (fp32, or fp16 widened in
// registers, which halves the traffic), split into fixed ranges of output columns per thread, so that
// each core's part stays in its cache from one call to the next: on AVX2 and AVX-512 from panels laid
// out on the first such product (FewRowPanels.hpp), each range always on the same thread; elsewhere
// straight from the weights as stored. Products with many rows run on our own panel kernels where
// PanelProduct.hpp says (half weights on AVX2 and AVX-512), else on oneDNN with the weights re-laid
// out once (on first use) for its kernels, or on the chosen general library. oneDNN's are cut into
// tasks of one column slice (its weights small enough to stay in a core's second-level cache) by one
// block of rows, shared out with parallelTasks: each thread works through its own run of consecutive
// tasks, so it reads a slice's weights once, and then helps with the others'.
//
// With `bf16` set, many-row products round their operands to bfloat16 and accumulate in single
// precision (AMX or AVX-512 BF16 kernels where the processor has them); few-row products stay exact.
//
// The weight data is not copied: it must outlive this object. Objects are safe to use from several
// threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::compute {

class Scratch;

// What happens to each product value z = (x·Wᵀ + b) on its way out, while it is still in cache:
//   y = act(z) · scale + residual
// with y (and the residual) in row layout (element (r, c) at r·ld + c) or, with `transposed`, in
// column layout (at c·ld + r: a channels-first tensor). The arithmetic is the same as running the
// activation, the multiplication and the addition as separate operations, so results are identical.
struct LinearEpilogue {
    using Activation = RowActivation;
    Activation activation = Activation::none;
    bool scaled = false;
    float scale = 1.0f;
    const float* residual = nullptr;
    std::int64_t residualStride = 0;  // ld of the residual, in its layout
    bool transposed = false;
    // Attention heads (no residual): with headLength D > 0 and headRows T, the columns are H heads of
    // D and the rows B groups of T, and (r, c) goes to [B, H, T, D] position
    // ((r / T)·H + c / D)·T·D + (r % T)·D + c % D.
    std::int64_t headLength = 0, headRows = 0;
    // A half-precision chain: each step's result is rounded to half precision, as storing it in the
    // separate operation's fp16 output would round it (the last store is the caller's).
    bool roundSteps = false;
    // A half-precision chain written straight into its fp16 result: y holds fp16 values (std::uint16_t)
    // in the epilogue's layout, the residual, when there is one, is `halfResidual` (fp16, in place of
    // `residual`), and each step is rounded as with roundSteps, the last one by the store into y.
    bool halfOutput = false;
    const std::uint16_t* halfResidual = nullptr;

    bool plain() const noexcept {
        return activation == Activation::none && !scaled && residual == nullptr && !transposed && headLength == 0 &&
               !halfOutput;
    }
};

class LinearWeights {
public:
    enum class Storage { fp32, fp16 };

    // `data` holds n rows of k elements, `rowStride` elements apart (fp16 as raw half bits).
    LinearWeights(const void* data, Storage storage, std::int64_t n, std::int64_t k, std::int64_t rowStride,
                  bool bf16 = false);
    ~LinearWeights();
    LinearWeights(const LinearWeights&) = delete;
    LinearWeights& operator=(const LinearWeights&) = delete;

    // Hands this object the memory `data` lives in, when nothing else reads it: once the weights are
    // laid out for the library (the first many-row product) it is freed, and later few-row products
    // run on the laid-out copy instead. Not for weights that channels-first products read.
    void adoptSource(std::shared_ptr<void> memory);
    const void* source() const noexcept { return data_; }

    std::int64_t rows() const noexcept { return n_; }
    std::int64_t columns() const noexcept { return k_; }
    bool bf16() const noexcept { return bf16_; }

    // y[m×n] (rows ldy apart) = x[m×k] (rows ldx apart)·Wᵀ, plus `bias` (n values) when given, plus the
    // previous contents of y when `accumulate`.
    void apply(const float* x, std::int64_t m, std::int64_t ldx, float* y, std::int64_t ldy, const float* bias,
               bool accumulate, Scratch& scratch) const;

    // The same followed by `epilogue` (no `accumulate`); ldy is the stride of y in the epilogue's
    // layout, and y holds floats, or fp16 values with the epilogue's halfOutput.
    void apply(const float* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy, const float* bias,
               const LinearEpilogue& epilogue, Scratch& scratch) const;
    // The same with fp16 rows in (x: m rows of k fp16 values, ldx apart): the results of widening x
    // first. Products on bf16 operands convert the fp16 values to them directly, the other routes
    // widen them into scratch memory.
    void apply(const std::uint16_t* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy, const float* bias,
               const LinearEpilogue& epilogue, Scratch& scratch) const;

    // Channels-first operands with many positions (a pointwise convolution over a large image): y [n × P]
    // = W·x [k × P] + bias as one product with the weights on the left, with no transposes; the epilogue
    // applies per output channel (its `transposed` and strides are ignored: y and the residual are
    // [n × P]). Worth it where preferChannelsFirst(P) says so. With `halfY`, each output channel is
    // then narrowed into halfY (fp16, [n × P]) in the same pass as its epilogue (y is then a staging
    // buffer): the values of narrowing all of y afterwards, without that second pass over it.
    bool preferChannelsFirst(std::int64_t positions) const noexcept;
    void applyChannelsFirst(const float* x, std::int64_t positions, float* y, const float* bias,
                            const LinearEpilogue& epilogue, std::uint16_t* halfY = nullptr) const;
    // The same from fp16 x [k × P] into fp16 y [n × P]: the values of widening x, applyChannelsFirst
    // with a staging buffer, and narrowing (where the products run on oneDNN; OpenBLAS, which cannot
    // run on the cores' own threads, adds in an order of its own). Blocks of positions go to the cores, each widened,
    // multiplied and finished in its worker's buffers, which stay in that core's cache (a few hundred KB each): no pass
    // widening the whole input first, nor a staged single-precision result of the whole.
    void applyChannelsFirst(const std::uint16_t* x, std::int64_t positions, std::uint16_t* y, const float* bias,
                            const LinearEpilogue& epilogue, Scratch& scratch) const;
    // What that takes of the scratch memory for P positions.
    std::size_t halfChannelsFirstScratchBytes(std::int64_t positions) const noexcept;

    // Makes ready now what the first many-row product of m rows (with or without a bias, summed into
    // its result or not) would make on its way: the laid-out weights and the library's primitives for
    // its row blocks. For a load that knows its products' shapes, so that its first prediction runs
    // as the later ones do; errors are the caller's to set aside (the product meets them again).
    void prepareManyRows(std::int64_t m, bool bias, bool accumulate, Scratch& scratch) const;

    // Up to this many rows take the few-row kernels.
    static constexpr std::int64_t kFewRows = 8;
    // Many-row products are split into blocks of at most this many rows (times a slice of columns).
    static constexpr std::int64_t kRowBlock = 64;
    // The most weight bytes one column slice holds (a quarter of a 2 MB second-level cache).
    static constexpr std::int64_t kSliceBytes = 512 * 1024;

private:
    // x, or halfX (fp16) when x is null; y as apply's.
    void run(const float* x, const std::uint16_t* halfX, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy,
             const float* bias, bool accumulate, const LinearEpilogue* epilogue, Scratch& scratch) const;
    // The many-row product on oneDNN's slices (laid out by pack()), as run()'s.
    void runOnSlices(const float* x, const std::uint16_t* halfX, std::int64_t m, std::int64_t ldx, void* y,
                     std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                     Scratch& scratch) const;
    void applyFewRows(const float* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy, const float* bias,
                      bool accumulate, const LinearEpilogue* epilogue, Scratch& scratch) const;
    // Few-row products on AVX2 and AVX-512, on the weights laid out once as panels (FewRowPanels.hpp).
    void applyPanels(const float* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy, const float* bias,
                     bool accumulate, const LinearEpilogue* epilogue, Scratch& scratch) const;
    const float* floatWeights() const;
    // The oneDNN primitives of one row count of many-row products (one per column slice).
    struct Primitives;
    // Row blocks of a many-row product of m rows, and the primitives of one block's row count.
    std::int64_t rowBlockCount(std::int64_t m) const noexcept;
    std::shared_ptr<const Primitives> entryFor(std::int64_t rows, bool bias, bool accumulate) const;
    // Lays the weights out for oneDNN, slice by slice on all cores, or in our kernel's panels (once, on
    // first use), with its temporaries in `scratch`.
    void pack(Scratch& scratch) const;
    // Lets the stored weights go once laid out (an adopted source is freed).
    void releaseSource(std::size_t sourceBytes) const;

    const void* data_;
    Storage storage_;
    std::int64_t n_, k_, rowStride_;
    bool bf16_;
    struct Library;
    std::unique_ptr<Library> library_;
};

// epilogueRow with the epilogue's activation and scale (and `residual`), each step rounded to half
// precision when the epilogue says so.
void epilogueSteps(const float* in, float* out, std::int64_t n, const LinearEpilogue& epilogue,
                   const float* residual) noexcept;

// Applies `epilogue` to a block of product values (rows×cols, rows ldb apart, changed in place) that
// belongs at rows r0.., columns c0.. of the result, and stores it into y (floats, or fp16 values with
// the epilogue's halfOutput) in the epilogue's layout.
void finishLinearBlock(float* block, std::int64_t ldb, std::int64_t rows, std::int64_t cols, std::int64_t r0,
                       std::int64_t c0, void* y, std::int64_t ldy, const LinearEpilogue& epilogue) noexcept;

// The few-row kernel that reads the weights as stored, for processors without AVX2 (which run the
// panels instead) and products without steps (k = 0): rows [n0, n1) of y.
void linearFewRows(const void* w, LinearWeights::Storage storage, std::int64_t rowStride, std::int64_t k,
                   std::int64_t n0, std::int64_t n1, const float* x, std::int64_t m, std::int64_t ldx, float* y,
                   std::int64_t ldy, const float* bias, bool accumulate);

}  // namespace coreml::compute

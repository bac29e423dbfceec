#include "Platform/CoreML/Compute/LinearWeights.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/Compute/FewRowPanels.hpp"
#include "Platform/CoreML/Compute/Gemm.hpp"
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/HalfLayout.hpp"
#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/Compute/OneDnn.hpp"
#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/PanelProduct.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::compute {

namespace {

inline void store(float* y, float sum, const float* bias, std::int64_t o, bool accumulate) {
    if (bias) sum += bias[o];
    y[o] = accumulate ? y[o] + sum : sum;
}

template <bool IsHalf>
void fewRowsScalar(const void* w, std::int64_t rowStride, std::int64_t k, std::int64_t n0, std::int64_t n1,
                   const float* x, std::int64_t m, std::int64_t ldx, float* y, std::int64_t ldy, const float* bias,
                   bool accumulate) {
    for (std::int64_t o = n0; o < n1; ++o) {
        for (std::int64_t i = 0; i < m; ++i) {
            const float* xi = x + i * ldx;
            float sum = 0;
            if constexpr (IsHalf) {
                const auto* row = static_cast<const std::uint16_t*>(w) + o * rowStride;
                for (std::int64_t j = 0; j < k; ++j) sum += halfToFloat(row[j]) * xi[j];
            } else {
                const auto* row = static_cast<const float*>(w) + o * rowStride;
                for (std::int64_t j = 0; j < k; ++j) sum += row[j] * xi[j];
            }
            store(y + i * ldy, sum, bias, o, accumulate);
        }
    }
}

}  // namespace

void linearFewRows(const void* w, LinearWeights::Storage storage, std::int64_t rowStride, std::int64_t k,
                   std::int64_t n0, std::int64_t n1, const float* x, std::int64_t m, std::int64_t ldx, float* y,
                   std::int64_t ldy, const float* bias, bool accumulate) {
    if (storage == LinearWeights::Storage::fp16)
        fewRowsScalar<true>(w, rowStride, k, n0, n1, x, m, ldx, y, ldy, bias, accumulate);
    else
        fewRowsScalar<false>(w, rowStride, k, n0, n1, x, m, ldx, y, ldy, bias, accumulate);
}

void epilogueSteps(const float* in, float* out, std::int64_t n, const LinearEpilogue& epilogue,
                   const float* residual) noexcept {
    const float* scale = epilogue.scaled ? &epilogue.scale : nullptr;
    if (!epilogue.roundSteps && !epilogue.halfOutput) {
        epilogueRow(in, out, n, epilogue.activation, scale, residual);
        return;
    }
    const auto count = static_cast<std::size_t>(n);
    roundToHalfPrecision(in, out, count);
    if (epilogue.activation != LinearEpilogue::Activation::none) {
        epilogueRow(out, out, n, epilogue.activation, nullptr, nullptr);
        roundToHalfPrecision(out, out, count);
    }
    if (scale) {
        epilogueRow(out, out, n, LinearEpilogue::Activation::none, scale, nullptr);
        roundToHalfPrecision(out, out, count);
    }
    if (residual) epilogueRow(out, out, n, LinearEpilogue::Activation::none, nullptr, residual);
}

namespace {

// Calls f(offset in the block, offset in y, length) for the runs of a block's rows that stay within
// one attention head of the [B, H, T, D] result (see LinearEpilogue::headLength).
template <typename F>
void forHeadRuns(std::int64_t ldb, std::int64_t rows, std::int64_t cols, std::int64_t r0, std::int64_t c0,
                 std::int64_t ldy, const LinearEpilogue& epilogue, F f) {
    // ldy is the product's column count here: heads = ldy / D.
    const std::int64_t d = epilogue.headLength, t = epilogue.headRows, heads = ldy / d;
    for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t row = r0 + r, group = row / t, position = row % t;
        for (std::int64_t c = 0; c < cols;) {
            const std::int64_t column = c0 + c, head = column / d, within = column % d;
            const std::int64_t run = std::min(cols - c, d - within);
            f(r * ldb + c, ((group * heads + head) * t + position) * d + within, run);
            c += run;
        }
    }
}

// finishLinearBlock into an fp16 result.
void finishHalfBlock(float* block, std::int64_t ldb, std::int64_t rows, std::int64_t cols, std::int64_t r0,
                     std::int64_t c0, std::uint16_t* y, std::int64_t ldy, const LinearEpilogue& epilogue) noexcept {
    const std::uint16_t* residual = epilogue.halfResidual;
    const std::int64_t ldr = epilogue.residualStride;
    const float* scale = epilogue.scaled ? &epilogue.scale : nullptr;
    if (epilogue.headLength > 0) {
        forHeadRuns(ldb, rows, cols, r0, c0, ldy, epilogue, [&](std::int64_t from, std::int64_t to, std::int64_t run) {
            epilogueRowToHalf(block + from, y + to, run, epilogue.activation, scale, nullptr);
        });
        return;
    }
    if (!epilogue.transposed) {
        for (std::int64_t r = 0; r < rows; ++r)
            epilogueRowToHalf(block + r * ldb, y + (r0 + r) * ldy + c0, cols, epilogue.activation, scale,
                              residual ? residual + (r0 + r) * ldr + c0 : nullptr);
        return;
    }
    // Channels-first: the steps before the residual on the rows, then tiles of the block transposed
    // into a buffer, whose columns get the residual and go out narrowed.
    if (epilogue.activation != LinearEpilogue::Activation::none || epilogue.scaled)
        for (std::int64_t r = 0; r < rows; ++r)
            epilogueSteps(block + r * ldb, block + r * ldb, cols, epilogue, nullptr);
    constexpr std::int64_t kTileRows = 256, kTileColumns = 16;
    float tile[kTileColumns * kTileRows];
    for (std::int64_t i = 0; i < rows; i += kTileRows) {
        const std::int64_t tileRows = std::min(kTileRows, rows - i);
        for (std::int64_t c = 0; c < cols; c += kTileColumns) {
            const std::int64_t tileColumns = std::min(kTileColumns, cols - c);
            transposeTile(block + i * ldb + c, ldb, tileRows, tileColumns, tile, kTileRows);
            for (std::int64_t j = 0; j < tileColumns; ++j) {
                const std::int64_t column = c0 + c + j, row = r0 + i;
                epilogueRowToHalf(tile + j * kTileRows, y + column * ldy + row, tileRows,
                                  LinearEpilogue::Activation::none, nullptr,
                                  residual ? residual + column * ldr + row : nullptr);
            }
        }
    }
}

}  // namespace

void finishLinearBlock(float* block, std::int64_t ldb, std::int64_t rows, std::int64_t cols, std::int64_t r0,
                       std::int64_t c0, void* output, std::int64_t ldy, const LinearEpilogue& epilogue) noexcept {
    if (rows <= 0 || cols <= 0) return;
    if (epilogue.halfOutput) {
        finishHalfBlock(block, ldb, rows, cols, r0, c0, static_cast<std::uint16_t*>(output), ldy, epilogue);
        return;
    }
    auto* y = static_cast<float*>(output);
    const float* residual = epilogue.residual;
    const std::int64_t ldr = epilogue.residualStride;
    if (epilogue.headLength > 0) {
        forHeadRuns(ldb, rows, cols, r0, c0, ldy, epilogue, [&](std::int64_t from, std::int64_t to, std::int64_t run) {
            epilogueSteps(block + from, y + to, run, epilogue, nullptr);
        });
        return;
    }
    if (!epilogue.transposed) {
        for (std::int64_t r = 0; r < rows; ++r)
            epilogueSteps(block + r * ldb, y + (r0 + r) * ldy + c0, cols, epilogue,
                          residual ? residual + (r0 + r) * ldr + c0 : nullptr);
        return;
    }
    if (epilogue.activation != LinearEpilogue::Activation::none || epilogue.scaled || epilogue.roundSteps)
        for (std::int64_t r = 0; r < rows; ++r)
            epilogueSteps(block + r * ldb, block + r * ldb, cols, epilogue, nullptr);
    transposeTile(block, ldb, rows, cols, y + c0 * ldy + r0, ldy);
    if (residual)
        for (std::int64_t c = 0; c < cols; ++c) {
            float* to = y + (c0 + c) * ldy + r0;
            epilogueRow(to, to, rows, LinearEpilogue::Activation::none, nullptr, residual + (c0 + c) * ldr + r0);
        }
}

// ---- many rows

namespace {

// Memory objects of the calling thread, pointed at new data for each use. A task takes what it needs
// first: objects it already took are not handed out again (two arguments may share a descriptor),
// and the cache only shrinks between tasks, so the handles stay valid for the task.
class ThreadMemories {
public:
    ThreadMemories() {
        if (cache().size() > kLimit) cache().clear();
    }
    dnnl_memory_t get(const dnnl::memory::desc& desc, void* data) {
        auto& entries = cache();
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (std::find(taken_, taken_ + count_, e) != taken_ + count_ || entries[e].first != desc) continue;
            entries[e].second.set_data_handle(data);
            return take(e);
        }
        entries.emplace_back(desc, dnnl::memory(desc, oneDnnEngine(), data));
        return take(entries.size() - 1);
    }

private:
    static constexpr std::size_t kLimit = 256;
    static std::vector<std::pair<dnnl::memory::desc, dnnl::memory>>& cache() {
        thread_local std::vector<std::pair<dnnl::memory::desc, dnnl::memory>> entries;
        return entries;
    }
    dnnl_memory_t take(std::size_t e) {
        taken_[count_++] = e;
        return cache()[e].second.get();
    }
    std::size_t taken_[8] = {};
    int count_ = 0;
};

// A oneDNN layout in words, every field that decides where each weight goes; empty for layouts
// other than blocked ones (which products of constant weights do not use).
std::string describeLayout(const dnnl::memory::desc& desc) {
    const dnnl_memory_desc_t& d = desc.data;
    if (d.format_kind != dnnl_blocked || d.ndims < 0 || d.ndims > DNNL_MAX_NDIMS) return {};
    std::string text = "type " + std::to_string(static_cast<int>(d.data_type)) + " offset " + std::to_string(d.offset0);
    auto list = [&](const char* name, const dnnl_dim_t* values, int count) {
        text += std::string(" ") + name;
        for (int i = 0; i < count; ++i) text += " " + std::to_string(values[i]);
    };
    const dnnl_blocking_desc_t& b = d.format_desc.blocking;
    if (b.inner_nblks < 0 || b.inner_nblks > DNNL_MAX_NDIMS) return {};
    list("dims", d.dims, d.ndims);
    list("padded", d.padded_dims, d.ndims);
    list("padded-offsets", d.padded_offsets, d.ndims);
    list("strides", b.strides, d.ndims);
    list("blocks", b.inner_blks, b.inner_nblks);
    list("block-axes", b.inner_idxs, b.inner_nblks);
    text += " extra " + std::to_string(d.extra.flags) + " " + std::to_string(d.extra.compensation_mask) + " " +
            std::to_string(d.extra.scale_adjust) + " bytes " + std::to_string(desc.get_size());
    return text;
}

}  // namespace

struct LinearWeights::Primitives {
    std::int64_t m = 0;  // rows of a block
    bool bias = false, accumulate = false;
    std::vector<dnnl::matmul> primitives;         // per slice
    std::vector<dnnl::memory::desc> scratchpads;  // per slice
    std::size_t scratchpadBytes = 0;              // the largest, rounded up: one per worker
};

// Many-row products run on oneDNN with the weights split by output columns into slices, each
// re-laid out once for oneDNN's kernels; a task is one slice times one block of rows (see run()).
struct LinearWeights::Library {
    // An adopted source (adoptSource): freed once packed, under an exclusive lock, while the paths that
    // read it hold a shared one.
    bool adopted = false;
    std::shared_ptr<void> source;
    std::shared_mutex sourceMutex;
    std::atomic<bool> sourceFreed{false};  // set under the exclusive lock; never cleared
    std::once_flag floatOnce;
    std::vector<float> floatCopy;  // fp32 weights for OpenBLAS (fp16 storage only)

    struct Slice {
        std::int64_t begin = 0, columns = 0;
        // Shared by every slice of its shape (packedDescFor): a descriptor is over 600 bytes, and a
        // large model's matrices have thousands of slices, each a copy made on a loading thread.
        const dnnl::memory::desc* packedDesc = nullptr;
        dnnl::memory packed;  // empty when the slice is kept in half precision
        // The packed layout in half precision, for weights stored in it (the values are exact): half
        // the memory, widened per task into a worker's buffer.
        const std::uint16_t* half = nullptr;
        std::size_t halfCount = 0;
    };
    std::once_flag packOnce;
    // Single-precision weights go to our own kernel, laid out in its panels (PanelProduct.hpp)
    // instead of oneDNN's slices, where panelProductsEnabled() says so; half weights that are not
    // rounded to bf16 to its half panels, where halfPanelProductsEnabled() does.
    bool panelLayout = false;
    std::vector<Slice> slices;
    // Every slice's packed weights, side by side: laid out here, or mapped from the layout cache.
    std::shared_ptr<unsigned char> storage;

    std::mutex mutex;
    std::vector<std::shared_ptr<const Primitives>> entries;

    // Few-row products on AVX2 and AVX-512: the weights laid out as panels on first use (FewRowPanels.hpp),
    // walked in alternating directions by each thread's successive calls.
    std::once_flag panelsOnce;
    std::unique_ptr<FewRowPanels> panels;
    std::atomic<bool> panelsReady{false};
};

LinearWeights::LinearWeights(const void* data, Storage storage, std::int64_t n, std::int64_t k, std::int64_t rowStride,
                             bool bf16)
    : data_(data),
      storage_(storage),
      n_(n),
      k_(k),
      rowStride_(rowStride),
      bf16_(bf16),
      library_(std::make_unique<Library>()) {
    library_->panelLayout =
        !bf16 && k > 0 && (storage == Storage::fp32 ? panelProductsEnabled() : halfPanelProductsEnabled());
}

LinearWeights::~LinearWeights() = default;

void LinearWeights::adoptSource(std::shared_ptr<void> memory) {
    if (!memory || memory.get() != data_ || n_ <= 0 || k_ <= 0) return;
    library_->adopted = true;
    library_->source = std::move(memory);
}

const float* LinearWeights::floatWeights() const {
    if (storage_ == Storage::fp32) return static_cast<const float*>(data_);
    std::call_once(library_->floatOnce, [&] {
        library_->floatCopy.resize(static_cast<std::size_t>(n_ * k_));
        for (std::int64_t o = 0; o < n_; ++o)
            convertHalfToFloat(static_cast<const std::uint16_t*>(data_) + o * rowStride_,
                               library_->floatCopy.data() + o * k_, static_cast<std::size_t>(k_));
    });
    return library_->floatCopy.data();
}

namespace {

// The layout oneDNN prefers for a slice of weights (it does not depend on the row count), made once per
// shape: a large model has hundreds of matrices but a few shapes, and each descriptor costs a
// primitive's creation. Never destroyed nor moved: slices refer to it for their weights' lifetime.
const dnnl::memory::desc& packedDescFor(std::int64_t k, std::int64_t columns, dnnl::memory::data_type weightType) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    static std::mutex mutex;
    static auto& made = *new std::map<std::tuple<std::int64_t, std::int64_t, dt>, dnnl::memory::desc>;
    std::lock_guard guard(mutex);
    const auto key = std::make_tuple(k, columns, weightType);
    if (auto it = made.find(key); it != made.end()) return it->second;
    OneDnnSerial serial;
    const dnnl::memory::desc src({256, k}, weightType, tag::ab);
    const dnnl::memory::desc wei({k, columns}, weightType, tag::any);
    const dnnl::memory::desc dst({256, columns}, dt::f32, tag::ab);
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, wei, dst), oneDnnEngine());
    return made.emplace(key, pd.weights_desc()).first->second;
}

// A product of `rows` rows of `k` values (of `sourceType`) with a slice of `columns` laid-out weights
// (`weights`), with or without a bias and a sum into the result, and the scratch memory it needs.
struct SharedMatmul {
    dnnl::matmul primitive;
    dnnl::memory::desc scratchpad;
};

// A product of `rows` rows of `k` values with a slice of `columns` laid-out weights, as sharedMatmul
// describes it, made now.
SharedMatmul makeMatmul(std::int64_t rows, std::int64_t k, std::int64_t columns, const dnnl::memory::desc& weights,
                        dnnl::memory::data_type sourceType, bool bias, bool accumulate, dnnl::engine& engine) {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    OneDnnSerial serial;
    const dnnl::memory::desc src({rows, k}, sourceType, tag::ab);
    const dnnl::memory::desc dst({rows, columns}, dt::f32, tag::ab);
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (accumulate) {
        dnnl::post_ops ops;
        ops.append_sum(1.0f);
        attr.set_post_ops(ops);
    }
    const dnnl::matmul::desc desc =
        bias ? dnnl::matmul::desc(src, weights, dnnl::memory::desc({1, columns}, dt::f32, tag::ab), dst)
             : dnnl::matmul::desc(src, weights, dst);
    const dnnl::matmul::primitive_desc pd(desc, attr, engine);
    return {dnnl::matmul(pd), pd.scratchpad_desc()};
}

// Made once per shape for the whole process and shared by every matrix of that shape: the layers of
// a large model repeat a few shapes, and each product's creation (for every slice of every matrix,
// one after another on the first prediction's thread while the others wait) cost far more than its
// run. A primitive whose scratch memory the caller provides may run on several threads at once.
// Each is made outside the lock, so that threads preparing products of different shapes make their
// code side by side (a load's preparation threads otherwise queued behind one another's code
// generation, a third of a second in all on a busy machine); a thread that needs a product another
// thread is making waits for that one alone.
SharedMatmul sharedMatmul(std::int64_t rows, std::int64_t k, std::int64_t columns, const dnnl::memory::desc& weights,
                          dnnl::memory::data_type sourceType, bool bias, bool accumulate, dnnl::engine& engine) {
    using dt = dnnl::memory::data_type;
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t, dt, bool, bool>;
    // Inputs of many lengths make many row counts: past this many, products are made for their
    // matrix alone again, as before sharing.
    constexpr std::size_t kLimit = 4096;
    static std::mutex mutex;
    static std::condition_variable finished;
    static std::size_t count = 0;
    // By shape, then by the weights' layout (the same for one shape but for weights laid out elsewhere),
    // and those being made; never destroyed: models may outlive the statics.
    static auto& made = *new std::map<Key, std::vector<std::pair<dnnl::memory::desc, SharedMatmul>>>;
    static auto& making = *new std::vector<std::pair<Key, dnnl::memory::desc>>;
    const Key key = std::make_tuple(rows, k, columns, sourceType, bias, accumulate);
    const auto isThis = [&](const std::pair<Key, dnnl::memory::desc>& m) {
        return m.first == key && m.second == weights;
    };
    std::unique_lock lock(mutex);
    for (;;) {
        if (const auto found = made.find(key); found != made.end())
            for (const auto& [layout, product] : found->second)
                if (layout == weights) return product;
        if (std::none_of(making.begin(), making.end(), isThis)) break;
        finished.wait(lock);
    }
    making.emplace_back(key, weights);
    lock.unlock();
    std::optional<SharedMatmul> product;
    std::exception_ptr failure;
    try {
        product = makeMatmul(rows, k, columns, weights, sourceType, bias, accumulate, engine);
    } catch (...) {
        failure = std::current_exception();  // the next thread that needs it makes it again
    }
    lock.lock();
    std::erase_if(making, isThis);
    if (product && count < kLimit) {
        made[key].emplace_back(weights, *product);
        ++count;
    }
    finished.notify_all();
    if (failure) std::rethrow_exception(failure);
    return *product;
}

// Half weights whose layout takes no arithmetic but a rounding (kept half, or rounded to bf16) are
// gathered in the layout's order instead of going through single precision (HalfLayout.hpp); false
// where that cannot be done, and the slice goes through single precision.
bool gatherHalfSlice(const dnnl::memory::desc& packed, const std::uint16_t* source, std::int64_t rowStride,
                     std::int64_t k, std::int64_t columns, bool keepHalf, bool bf16, std::uint16_t* out) {
    if (keepHalf) return layOutHalfWeights(packed, source, rowStride, k, columns, out);
    return bf16 && layOutHalfWeightsAsBfloat16(packed, source, rowStride, k, columns, out);
}

// The weights laid out in the panel kernel's panels, on all cores (or mapped from the layout cache).
// Half weights stay half in their panels: the kernel widens them as it reads them.
std::shared_ptr<unsigned char> panelsThroughCache(const void* data, bool half, std::int64_t n, std::int64_t k,
                                                  std::int64_t rowStride, std::size_t sourceBytes, Scratch& scratch) {
    const std::int64_t panelCount = (n + kPanelColumns - 1) / kPanelColumns;
    const std::string layout = std::string(half ? "fp16-panels " : "fp32-panels ") + std::to_string(kPanelColumns) +
                               " n " + std::to_string(n) + " k " + std::to_string(k) + " stride " +
                               std::to_string(rowStride);
    const std::size_t elementBytes = half ? sizeof(std::uint16_t) : sizeof(float);
    // Panels [p0, p0 + panels) laid out into their places from `from`, which holds the matrix's rows
    // from row p0·kPanelColumns on, `stride` elements apart (the matrix itself there, or a copy of
    // those rows).
    auto layOutFrom = [&](const void* from, std::int64_t stride, std::int64_t p0, std::int64_t panels,
                          unsigned char* storage) {
        const std::int64_t rows = std::min(n - p0 * kPanelColumns, panels * kPanelColumns);
        unsigned char* into = storage + static_cast<std::size_t>(p0 * kPanelColumns * k) * elementBytes;
        if (half)
            layOutHalfPanels(static_cast<const std::uint16_t*>(from), rows, k, stride, 0, panels,
                             reinterpret_cast<std::uint16_t*>(into));
        else
            layOutPanels(static_cast<const float*>(from), rows, k, stride, 0, panels, reinterpret_cast<float*>(into));
    };
    auto rowsAt = [&](std::int64_t row) {
        return static_cast<const unsigned char*>(data) + static_cast<std::size_t>(row * rowStride) * elementBytes;
    };
    auto layOut = [&](unsigned char* storage) {
        if (!readsThroughFile(data, sourceBytes)) {
            parallelFor(panelCount, 1, n * k * 16, [&](std::int64_t b, std::int64_t e) {
                layOutFrom(rowsAt(b * kPanelColumns), rowStride, b, e - b, storage);
            });
            return;
        }
        // A mapped weight file's rows are read into a buffer of the worker's, a few panels' worth at a
        // time (at least one panel, else about kStagedBytes).
        const std::size_t panelBytes = static_cast<std::size_t>(kPanelColumns * k) * elementBytes;
        const std::int64_t batch = std::max<std::int64_t>(1, static_cast<std::int64_t>(kStagedBytes / panelBytes));
        const std::size_t bufferBytes = (static_cast<std::size_t>(batch) * panelBytes + 63) / 64 * 64;
        auto* staged =
            static_cast<unsigned char*>(scratch.allocate(bufferBytes * static_cast<std::size_t>(maxThreads())));
        parallelForWorkers(panelCount, 1, n * k * 16, [&](std::int64_t b, std::int64_t e, int worker) {
            unsigned char* buffer = staged + bufferBytes * static_cast<std::size_t>(worker);
            for (std::int64_t p = b; p < e; p += batch) {
                const std::int64_t panels = std::min(batch, e - p);
                const std::int64_t rows = std::min(n - p * kPanelColumns, panels * kPanelColumns);
                const void* from = readRowsForLayout(rowsAt(p * kPanelColumns), static_cast<std::size_t>(rows),
                                                     static_cast<std::size_t>(k) * elementBytes,
                                                     static_cast<std::size_t>(rowStride) * elementBytes, buffer);
                layOutFrom(from, from == buffer ? k : rowStride, p, panels, storage);
            }
        });
    };
    return layOutThroughCache(data, sourceBytes, layout,
                              panelFloats(n, k) * (half ? sizeof(std::uint16_t) : sizeof(float)), layOut);
}

// panelProduct on the panels panelsThroughCache laid out, with x (floats or fp16 values).
template <typename X>
void productOnPanels(const unsigned char* panels, bool half, std::int64_t n, std::int64_t k, const X* x, std::int64_t m,
                     std::int64_t ldx, void* y, std::int64_t ldy, const float* bias, bool accumulate,
                     const LinearEpilogue* epilogue, Scratch& scratch) {
    if (half)
        panelProduct(reinterpret_cast<const std::uint16_t*>(panels), n, k, x, m, ldx, y, ldy, bias, accumulate,
                     epilogue, scratch);
    else
        panelProduct(reinterpret_cast<const float*>(panels), n, k, x, m, ldx, y, ldy, bias, accumulate, epilogue,
                     scratch);
}

// The columns [begin, begin + columns) of each slice oneDNN lays a matrix of n columns, k deep, out in.
// A slice's weights must stay in a core's second-level cache while it works through the slice's row
// blocks (else every block reads them from memory again): at most kSliceBytes, but never under 64
// columns, where oneDNN's kernels slow down. Within that, slices are about two per thread and at
// least 128 columns wide; the row blocks make enough tasks to balance the threads.
std::vector<std::pair<std::int64_t, std::int64_t>> sliceBounds(std::int64_t n, std::int64_t k,
                                                               std::int64_t elementBytes) {
    const std::int64_t budgetWidth = std::max<std::int64_t>(
        64, LinearWeights::kSliceBytes / (elementBytes * std::max<std::int64_t>(k, 1)) / 16 * 16);
    const std::int64_t evenWidth = (n / (2 * maxThreads()) + 15) / 16 * 16;
    const std::int64_t width = std::min(budgetWidth, std::max<std::int64_t>(evenWidth, 128));
    // The columns are shared out evenly, in groups of 16, with the odd groups on the last slices,
    // rather than cut at `width` with the rest in a narrow last slice: on processors with tile units the
    // library computes a narrow slice's few-row blocks in another order than its tall ones, so a row's
    // bits would depend on the rows computed with it.
    const std::int64_t count = (n + width - 1) / width, groups = (n + 15) / 16;
    std::vector<std::pair<std::int64_t, std::int64_t>> bounds;
    bounds.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0, begin = 0; i < count && begin < n; ++i) {
        const std::int64_t columns = std::min(16 * (groups / count + (i >= count - groups % count ? 1 : 0)), n - begin);
        bounds.emplace_back(begin, columns);
        begin += columns;
    }
    return bounds;
}

}  // namespace

void LinearWeights::pack(Scratch& scratch) const {
    using dt = dnnl::memory::data_type;
    const dt weightType = bf16_ ? dt::bf16 : dt::f32;
    Library& lib = *library_;
    const auto sourceBytes =
        static_cast<std::size_t>((n_ - 1) * rowStride_ + k_) * (storage_ == Storage::fp16 ? 2u : 4u);
    if (lib.panelLayout) {
        lib.storage = panelsThroughCache(data_, storage_ == Storage::fp16, n_, k_, rowStride_, sourceBytes, scratch);
        releaseSource(sourceBytes);
        return;
    }
    const auto bounds = sliceBounds(n_, k_, bf16_ ? 2 : 4);
    lib.slices.reserve(bounds.size());
    for (const auto& [begin, columns] : bounds) {
        Library::Slice slice;
        slice.begin = begin;
        slice.columns = columns;
        slice.packedDesc = &packedDescFor(k_, slice.columns, weightType);
        lib.slices.push_back(std::move(slice));
    }
    // Half weights stay half once packed (unless the products round to bf16 anyway).
    const bool keepHalf = storage_ == Storage::fp16 && !bf16_;
    // All slices share one block of memory. The layout change reads and writes fp32 (or bf16): half weights are widened
    // first, and laid out in a buffer of each worker's before they are narrowed into place.
    std::vector<std::size_t> offsets;
    std::size_t total = 0, widestPacked = 0;
    for (const auto& slice : lib.slices) {
        const std::size_t bytes = slice.packedDesc->get_size();
        offsets.push_back(total);
        total += ((keepHalf ? bytes / 2 : bytes) + 63) / 64 * 64;
        widestPacked = std::max(widestPacked, (bytes + 63) / 64 * 64);
    }
    std::int64_t widest = 0;
    for (const auto& slice : lib.slices) widest = std::max(widest, slice.columns);
    const auto sourceElementBytes = static_cast<std::size_t>(storage_ == Storage::fp16 ? 2 : 4);
    auto layOut = [&](unsigned char* storage) {
        // Each worker's buffers come from the prediction's scratch memory, which the next matrix's
        // layout reuses: fresh blocks for every matrix cost a page fault and a cleared page per page
        // (and a cleared vector on this thread alone) hundreds of times over on a first start.
        auto* widened = static_cast<float*>(scratch.allocate(
            storage_ == Storage::fp16 ? static_cast<std::size_t>(widest * k_ * maxThreads()) * sizeof(float) : 1));
        auto* laidOut = static_cast<unsigned char*>(
            scratch.allocate(keepHalf ? widestPacked * static_cast<std::size_t>(maxThreads()) : 1));
        // A slice's rows of a mapped weight file are read into a buffer of the worker's first.
        const std::size_t rowsBytes = (static_cast<std::size_t>(widest * k_) * sourceElementBytes + 63) / 64 * 64;
        auto* staged =
            readsThroughFile(data_, sourceBytes)
                ? static_cast<unsigned char*>(scratch.allocate(rowsBytes * static_cast<std::size_t>(maxThreads())))
                : nullptr;
        parallelTasks(
            static_cast<std::int64_t>(lib.slices.size()), n_ * k_ * 16,
            [&](std::int64_t index, std::int64_t, int worker) {
                const Library::Slice& slice = lib.slices[static_cast<std::size_t>(index)];
                unsigned char* place = storage + offsets[static_cast<std::size_t>(index)];
                const void* rows = static_cast<const unsigned char*>(data_) +
                                   static_cast<std::size_t>(slice.begin * rowStride_) * sourceElementBytes;
                std::int64_t stride = rowStride_;
                if (staged) {
                    unsigned char* buffer = staged + rowsBytes * static_cast<std::size_t>(worker);
                    rows = readRowsForLayout(rows, static_cast<std::size_t>(slice.columns),
                                             static_cast<std::size_t>(k_) * sourceElementBytes,
                                             static_cast<std::size_t>(rowStride_) * sourceElementBytes, buffer);
                    if (rows == buffer) stride = k_;
                }
                if (storage_ == Storage::fp16 &&
                    gatherHalfSlice(*slice.packedDesc, static_cast<const std::uint16_t*>(rows), stride, k_,
                                    slice.columns, keepHalf, bf16_, reinterpret_cast<std::uint16_t*>(place)))
                    return;
                OneDnnSerial serial;
                dnnl::stream& stream = oneDnnStream();
                const auto* w = static_cast<const float*>(rows);
                std::int64_t ldw = stride;
                if (storage_ == Storage::fp16) {
                    const auto* source = static_cast<const std::uint16_t*>(rows);
                    float* into = widened + static_cast<std::size_t>(widest * k_ * worker);
                    for (std::int64_t o = 0; o < slice.columns; ++o)
                        convertHalfToFloat(source + o * stride, into + o * k_, static_cast<std::size_t>(k_));
                    w = into;
                    ldw = k_;
                }
                dnnl::memory packed(*slice.packedDesc, oneDnnEngine(),
                                    keepHalf ? laidOut + widestPacked * static_cast<std::size_t>(worker) : place);
                const dnnl::memory::desc plain({k_, slice.columns}, dt::f32, dnnl::memory::dims{1, ldw});
                dnnl::memory from(plain, oneDnnEngine(), const_cast<float*>(w));
                dnnl::reorder(from, packed).execute(stream, from, packed);
                stream.wait();
                if (keepHalf)
                    convertFloatToHalf(static_cast<const float*>(packed.get_data_handle()),
                                       reinterpret_cast<std::uint16_t*>(place),
                                       slice.packedDesc->get_size() / sizeof(float));
            });
    };
    // The bytes depend on the kind of layout and on each slice's place and oneDNN descriptor: all of
    // it goes into the cache's key.
    std::string layout = keepHalf ? "fp16-packed" : bf16_ ? "bf16-packed" : "fp32-packed";
    layout += " n " + std::to_string(n_) + " k " + std::to_string(k_) + " stride " + std::to_string(rowStride_) +
              (storage_ == Storage::fp16 ? " from fp16" : " from fp32");
    for (std::size_t i = 0; i < lib.slices.size(); ++i) {
        const std::string desc = describeLayout(*lib.slices[i].packedDesc);
        if (desc.empty()) {
            layout.clear();
            break;
        }
        layout += "\nslice " + std::to_string(lib.slices[i].begin) + " " + std::to_string(lib.slices[i].columns) +
                  " at " + std::to_string(offsets[i]) + " " + desc;
    }
    lib.storage = layOutThroughCache(data_, sourceBytes, layout, total, layOut);
    for (std::size_t i = 0; i < lib.slices.size(); ++i) {
        Library::Slice& slice = lib.slices[i];
        unsigned char* place = lib.storage.get() + offsets[i];
        if (keepHalf) {
            slice.halfCount = slice.packedDesc->get_size() / sizeof(float);
            slice.half = reinterpret_cast<const std::uint16_t*>(place);
        } else {
            slice.packed = dnnl::memory(*slice.packedDesc, oneDnnEngine(), place);
        }
    }
    releaseSource(sourceBytes);
}

void LinearWeights::releaseSource(std::size_t sourceBytes) const {
    Library& lib = *library_;
    // One call for the whole matrix: each one makes every core running this process drop its cached
    // translations.
    releaseMappedPages(data_, sourceBytes);
    if (lib.adopted) {
        std::unique_lock lock(lib.sourceMutex);
        lib.source.reset();
        lib.sourceFreed = true;
    }
}

namespace {

// m rows of k fp16 values (ldx apart) widened into dense rows in scratch memory, over the cores.
const float* widenRows(const std::uint16_t* x, std::int64_t m, std::int64_t k, std::int64_t ldx, Scratch& scratch) {
    auto* widened = static_cast<float*>(scratch.allocate(static_cast<std::size_t>(m * k) * sizeof(float)));
    parallelFor(m, 1, m * k, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i)
            convertHalfToFloat(x + i * ldx, widened + i * k, static_cast<std::size_t>(k));
    });
    return widened;
}

}  // namespace

void LinearWeights::applyFewRows(const float* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy,
                                 const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                                 Scratch& scratch) const {
    if (k_ > 0 && FewRowPanels::available()) {
        applyPanels(x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
        return;
    }
    const void* w = data_;
    const Storage storage = storage_;
    const std::int64_t rowStride = rowStride_, k = k_;
    // Row ranges in multiples of 16: whole cache lines of output, and the same split every call.
    // One range per thread, the caller's included: a 640-wide LSTM's 13 MB of fp32 weights then take
    // 1.6 MB of each core's 2 MB second-level cache instead of 1.9 MB, which other data kept evicting.
    const std::int64_t threads = std::max(1, maxThreads());
    const std::int64_t grain = std::max<std::int64_t>(16, (n_ / threads + 15) / 16 * 16);
    if (!epilogue) {
        parallelFor(n_, grain, m * n_ * k_, [&](std::int64_t begin, std::int64_t end) {
            linearFewRows(w, storage, rowStride, k, begin, end, x, m, ldx, static_cast<float*>(y), ldy, bias,
                          accumulate);
        });
        return;
    }
    // Each range's products go to a dense block, finished by the same thread while in its cache.
    auto* block = static_cast<float*>(scratch.allocate(static_cast<std::size_t>(m * n_) * sizeof(float)));
    parallelFor(n_, grain, m * n_ * k_, [&](std::int64_t begin, std::int64_t end) {
        linearFewRows(w, storage, rowStride, k, begin, end, x, m, ldx, block, n_, bias, false);
        finishLinearBlock(block + begin, n_, m, end - begin, 0, begin, y, ldy, *epilogue);
    });
}

void LinearWeights::applyPanels(const float* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy,
                                const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                                Scratch& scratch) const {
    Library& lib = *library_;
    std::call_once(lib.panelsOnce, [&] {
        lib.panels = FewRowPanels::ofRows(data_, storage_ == Storage::fp16, n_, k_, rowStride_, maxThreads());
        // Few-row products read only the panels from now on: the weight file's pages can go (they are
        // read back from the file should a many-row product lay the weights out later).
        releaseMappedPages(data_,
                           static_cast<std::size_t>((n_ - 1) * rowStride_ + k_) * (storage_ == Storage::fp16 ? 2 : 4));
        lib.panelsReady.store(true, std::memory_order_release);
    });
    const FewRowPanels& panels = *lib.panels;
    const bool backwards = nextPassBackwards(&lib);
    const int lastLanes = static_cast<int>(n_ - (panels.panels() - 1) * FewRowPanels::kLanes);
    // With an epilogue, each slice's products go to a dense block, finished by the same thread.
    float* block =
        epilogue ? static_cast<float*>(scratch.allocate(static_cast<std::size_t>(m * n_) * sizeof(float))) : nullptr;
    parallelFixedTasks(
        panels.slices(), panels.firstTasks(), backwards, m * n_ * k_, [&](std::int64_t task, std::int64_t, int) {
            const std::int64_t p0 = panels.taskBegin(task), p1 = panels.taskBegin(task + 1);
            const std::int64_t c0 = p0 * FewRowPanels::kLanes;
            const int lanes = p1 == panels.panels() ? lastLanes : static_cast<int>(FewRowPanels::kLanes);
            if (!epilogue) {
                panels.compute(p0, p1, x, m, ldx, static_cast<float*>(y) + c0, ldy, bias ? bias + c0 : nullptr,
                               accumulate, lanes, backwards);
                return;
            }
            panels.compute(p0, p1, x, m, ldx, block + c0, n_, bias ? bias + c0 : nullptr, false, lanes, backwards);
            finishLinearBlock(block + c0, n_, m, std::min(n_, p1 * FewRowPanels::kLanes) - c0, 0, c0, y, ldy,
                              *epilogue);
        });
}

void LinearWeights::apply(const float* x, std::int64_t m, std::int64_t ldx, float* y, std::int64_t ldy,
                          const float* bias, bool accumulate, Scratch& scratch) const {
    run(x, nullptr, m, ldx, y, ldy, bias, accumulate, nullptr, scratch);
}

void LinearWeights::apply(const float* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy,
                          const float* bias, const LinearEpilogue& epilogue, Scratch& scratch) const {
    run(x, nullptr, m, ldx, y, ldy, bias, false, epilogue.plain() ? nullptr : &epilogue, scratch);
}

// The rows go in blocks of at most kRowBlock (four times that with bf16 operands), so that the work is
// split into tasks of a slice's columns for a block of rows; a slice's tasks are consecutive, so
// the thread that owns them reads that slice's weights once. Blocks of the same m differ by at most one row.
// With few slices, smaller blocks (down to 32 rows) give each thread at least four tasks (two with
// bf16 operands), so that the last ones to finish leave the others less time idle.
std::int64_t LinearWeights::rowBlockCount(std::int64_t m) const noexcept {
    const auto sliceCount = std::max<std::int64_t>(static_cast<std::int64_t>(library_->slices.size()), 1);
    // bf16 products run on AMX tiles at several times the single-precision speed, so each task's fixed
    // costs (primitive call, copy out, a slice's weights brought into cache) weigh more: taller row
    // blocks and two tasks per thread (fewer calls, each slice read by fewer tasks) took a quarter less
    // processor time per window than the single-precision split, under the same load. Blocks of up to
    // 256 rows take an encoder window's 188 rows in one: each slice's weights pass through the core's
    // cache once per product rather than once per half block, at half the calls; the real-size road
    // took about 2% less processor time than with blocks of 128 (eight interleaved pairs on a busy
    // machine), with the same bits.
    const std::int64_t rowBlock = bf16_ ? 4 * kRowBlock : kRowBlock;
    const std::int64_t perThread = bf16_ ? 2 : 4;
    return std::max<std::int64_t>(
        1, std::min(std::max((m + rowBlock - 1) / rowBlock, (perThread * maxThreads() + sliceCount - 1) / sliceCount),
                    m / 32));
}

// The primitives for a block's row count, made once per shape.
std::shared_ptr<const LinearWeights::Primitives> LinearWeights::entryFor(std::int64_t rows, bool bias,
                                                                         bool accumulate) const {
    using dt = dnnl::memory::data_type;
    Library& lib = *library_;
    std::lock_guard guard(lib.mutex);
    for (const auto& e : lib.entries)
        if (e->m == rows && e->bias == bias && e->accumulate == accumulate) return e;
    auto made = std::make_shared<Primitives>();
    made->m = rows;
    made->bias = bias;
    made->accumulate = accumulate;
    // A memory descriptor is over 600 bytes: grown one slice at a time, the vectors would copy and
    // leave behind fresh pages of them at every doubling, on every matrix of a model's load.
    made->primitives.reserve(lib.slices.size());
    made->scratchpads.reserve(lib.slices.size());
    for (const auto& slice : lib.slices) {
        const SharedMatmul product = sharedMatmul(rows, k_, slice.columns, *slice.packedDesc,
                                                  bf16_ ? dt::bf16 : dt::f32, bias, accumulate, oneDnnEngine());
        made->primitives.push_back(product.primitive);
        made->scratchpads.push_back(product.scratchpad);
        made->scratchpadBytes = std::max(made->scratchpadBytes, (product.scratchpad.get_size() + 63) / 64 * 64);
    }
    lib.entries.push_back(made);
    return made;
}

void LinearWeights::prepareManyRows(std::int64_t m, bool bias, bool accumulate, Scratch& scratch) const {
    // The path run() takes for m rows, up to the point where the product would run.
    if (m <= kFewRows || n_ <= 0 || k_ <= 0) return;
    if (!bf16_ && gemmLibrary() == GemmLibrary::openblas) return;
    Library& lib = *library_;
    std::call_once(lib.packOnce, [&] { pack(scratch); });
    if (lib.panelLayout) return;
    const std::int64_t rowBlocks = rowBlockCount(m);
    entryFor(m / rowBlocks, bias, accumulate);
    if (m % rowBlocks) entryFor(m / rowBlocks + 1, bias, accumulate);
}

void LinearWeights::apply(const std::uint16_t* x, std::int64_t m, std::int64_t ldx, void* y, std::int64_t ldy,
                          const float* bias, const LinearEpilogue& epilogue, Scratch& scratch) const {
    run(nullptr, x, m, ldx, y, ldy, bias, false, epilogue.plain() ? nullptr : &epilogue, scratch);
}

void LinearWeights::run(const float* x, const std::uint16_t* halfX, std::int64_t m, std::int64_t ldx, void* y,
                        std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                        Scratch& scratch) const {
    if (m <= 0 || n_ <= 0) return;
    // Paths that read the weights as stored keep an adopted source from being freed meanwhile; once
    // it is, everything runs on the laid-out copy. Few-row products on panels laid out before read
    // only the panels, and take the path they would take under the lock without it: every thread
    // predicting on the model took and gave back that lock, one cache line, at every product.
    const bool fewRowShape = k_ == 0 || m <= kFewRows;
    const bool onPanels = fewRowShape && library_->panelsReady.load(std::memory_order_acquire) &&
                          !library_->sourceFreed.load(std::memory_order_acquire);
    std::shared_lock<std::shared_mutex> holding;
    if (library_->adopted && !onPanels) {
        holding = std::shared_lock(library_->sourceMutex);
        if (library_->sourceFreed.load(std::memory_order_relaxed)) holding.unlock();
    }
    const bool stored = onPanels || !library_->adopted || holding.owns_lock();
    const bool fewRows = stored && fewRowShape;
    const bool onBlas = stored && !bf16_ && gemmLibrary() == GemmLibrary::openblas;
    // fp16 rows go straight into bf16 operands, and into the panel kernel, which widens them as it
    // interleaves them; every other route reads them widened.
    const bool halfToPanels = !fewRows && !onBlas && library_->panelLayout;
    if (halfX && (fewRows || !bf16_) && !halfToPanels) {
        x = widenRows(halfX, m, k_, ldx, scratch);
        ldx = k_;
        halfX = nullptr;
    }
    if (fewRows) {
        applyFewRows(x, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
        return;
    }
    if (onBlas) {
        const float* w = floatWeights();
        const std::int64_t ldw = storage_ == Storage::fp32 ? rowStride_ : k_;
        // With an epilogue (never accumulating) the product goes to a dense block first, then the
        // epilogue runs on all cores.
        auto* target = static_cast<float*>(y);
        std::int64_t ldt = ldy;
        if (epilogue) {
            target = static_cast<float*>(scratch.allocate(static_cast<std::size_t>(m * n_) * sizeof(float)));
            ldt = n_;
        }
        if (bias && !accumulate)
            for (std::int64_t i = 0; i < m; ++i)
                std::memcpy(target + i * ldt, bias, sizeof(float) * static_cast<std::size_t>(n_));
        else if (bias)
            for (std::int64_t i = 0; i < m; ++i)
                for (std::int64_t o = 0; o < n_; ++o) target[i * ldt + o] += bias[o];
        sgemm(false, true, m, n_, k_, 1.0f, x, ldx, w, ldw, bias || accumulate ? 1.0f : 0.0f, target, ldt);
        if (epilogue)
            parallelFor(m, 1, m * n_ * 4, [&](std::int64_t begin, std::int64_t end) {
                finishLinearBlock(target + begin * n_, n_, end - begin, n_, begin, 0, y, ldy, *epilogue);
            });
        return;
    }

    Library& lib = *library_;
    if (holding.owns_lock()) holding.unlock();  // packing frees an adopted source
    std::call_once(lib.packOnce, [&] { pack(scratch); });
    if (lib.panelLayout) {
        if (halfX)
            productOnPanels(lib.storage.get(), storage_ == Storage::fp16, n_, k_, halfX, m, ldx, y, ldy, bias,
                            accumulate, epilogue, scratch);
        else
            productOnPanels(lib.storage.get(), storage_ == Storage::fp16, n_, k_, x, m, ldx, y, ldy, bias, accumulate,
                            epilogue, scratch);
        return;
    }
    runOnSlices(x, halfX, m, ldx, y, ldy, bias, accumulate, epilogue, scratch);
}

void LinearWeights::runOnSlices(const float* x, const std::uint16_t* halfX, std::int64_t m, std::int64_t ldx, void* y,
                                std::int64_t ldy, const float* bias, bool accumulate, const LinearEpilogue* epilogue,
                                Scratch& scratch) const {
    using dt = dnnl::memory::data_type;
    using tag = dnnl::memory::format_tag;
    const dt weightType = bf16_ ? dt::bf16 : dt::f32;
    const Library& lib = *library_;
    // Slices kept in half precision are widened back into a buffer of each worker's, once per run of
    // the slice's tasks on that worker.
    std::size_t halfBytes = 0;
    for (const auto& slice : lib.slices)
        if (slice.half) halfBytes = std::max(halfBytes, (slice.halfCount * sizeof(float) + 63) / 64 * 64);
    unsigned char* widenedSlices = nullptr;
    std::int64_t* widenedSlice = nullptr;
    if (halfBytes) {
        widenedSlices =
            static_cast<unsigned char*>(scratch.allocate(halfBytes * static_cast<std::size_t>(maxThreads())));
        widenedSlice =
            static_cast<std::int64_t*>(scratch.allocate(sizeof(std::int64_t) * static_cast<std::size_t>(maxThreads())));
        std::fill(widenedSlice, widenedSlice + maxThreads(), -1);
    }

    // oneDNN's fast kernels want dense operands: rows further apart are packed first, and each slice
    // writes its columns to a dense block that is then copied into place.
    const float* dense = x;
    if (!bf16_ && ldx != k_) {
        auto* packedRows = static_cast<float*>(scratch.allocate(static_cast<std::size_t>(m * k_) * sizeof(float)));
        for (std::int64_t i = 0; i < m; ++i)
            std::memcpy(packedRows + i * k_, x + i * ldx, sizeof(float) * static_cast<std::size_t>(k_));
        dense = packedRows;
    }

    const std::int64_t rowBlocks = rowBlockCount(m);
    const std::int64_t baseRows = m / rowBlocks, longBlocks = m % rowBlocks;
    auto blockStart = [&](std::int64_t b) { return b * baseRows + std::min(b, longBlocks); };
    const std::shared_ptr<const Primitives> entries[2] = {
        entryFor(baseRows, bias != nullptr, accumulate),
        longBlocks ? entryFor(baseRows + 1, bias != nullptr, accumulate) : nullptr};

    void* source = const_cast<float*>(dense);
    if (bf16_) {
        auto* out = static_cast<std::uint16_t*>(scratch.allocate(static_cast<std::size_t>(m * k_) * 2));
        parallelFor(m, 1, m * k_, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) {
                if (halfX)
                    convertHalfToBfloat16(halfX + i * ldx, out + i * k_, k_);
                else
                    convertFloatToBfloat16(x + i * ldx, out + i * k_, k_);
            }
        });
        source = out;
    }
    const std::size_t padBytes =
        std::max(entries[0]->scratchpadBytes, entries[1] ? entries[1]->scratchpadBytes : std::size_t{0});
    auto* scratchpads = static_cast<unsigned char*>(
        scratch.allocate(std::max<std::size_t>(padBytes * static_cast<std::size_t>(maxThreads()), 1)));
    // Each worker's products land in a block of its own, reused task after task, so that they are
    // written to lines already in its cache before going to their place.
    std::int64_t widest = 0;
    for (const auto& slice : lib.slices) widest = std::max(widest, slice.columns);
    const std::int64_t blockFloats = (std::min(m, baseRows + 1) * widest + 15) / 16 * 16;
    auto* blocks =
        static_cast<float*>(scratch.allocate(static_cast<std::size_t>(blockFloats * maxThreads()) * sizeof(float)));
    const auto slices = static_cast<std::int64_t>(lib.slices.size());
    const std::size_t elementBytes = bf16_ ? 2 : 4;
    parallelTasks(slices * rowBlocks, m * n_ * k_, [&](std::int64_t task, std::int64_t, int worker) {
        OneDnnSerial serial;
        dnnl::stream& stream = oneDnnStream();
        const std::int64_t i = task / rowBlocks, b = task % rowBlocks;
        const std::int64_t r0 = blockStart(b), rows = blockStart(b + 1) - r0;
        const Primitives& entry = *entries[rows == baseRows ? 0 : 1];
        const auto& slice = lib.slices[static_cast<std::size_t>(i)];
        const std::int64_t cols = slice.columns;
        float* block = blocks + blockFloats * worker;
        if (accumulate)
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(block + r * cols, static_cast<const float*>(y) + (r0 + r) * ldy + slice.begin,
                            sizeof(float) * static_cast<std::size_t>(cols));
        // The memory objects come from this thread's cache (making them costs more than a small
        // task can afford) and the primitive runs through the C interface with a fixed argument list.
        ThreadMemories memories;
        dnnl_exec_arg_t args[5];
        int count = 0;
        args[count++] = {DNNL_ARG_SRC, memories.get(dnnl::memory::desc({rows, k_}, weightType, tag::ab),
                                                    static_cast<unsigned char*>(source) +
                                                        static_cast<std::size_t>(r0 * k_) * elementBytes)};
        if (!slice.half) {
            args[count++] = {DNNL_ARG_WEIGHTS, slice.packed.get()};
        } else {
            auto* widened = reinterpret_cast<float*>(widenedSlices + halfBytes * static_cast<std::size_t>(worker));
            if (widenedSlice[worker] != i) {
                convertHalfToFloat(slice.half, widened, slice.halfCount);
                widenedSlice[worker] = i;
            }
            args[count++] = {DNNL_ARG_WEIGHTS, memories.get(*slice.packedDesc, widened)};
        }
        args[count++] = {DNNL_ARG_DST, memories.get(dnnl::memory::desc({rows, cols}, dt::f32, tag::ab), block)};
        if (bias)
            args[count++] = {DNNL_ARG_BIAS, memories.get(dnnl::memory::desc({1, cols}, dt::f32, tag::ab),
                                                         const_cast<float*>(bias + slice.begin))};
        const auto& pad = entry.scratchpads[static_cast<std::size_t>(i)];
        if (pad.get_size())
            args[count++] = {DNNL_ARG_SCRATCHPAD,
                             memories.get(pad, scratchpads + padBytes * static_cast<std::size_t>(worker))};
        dnnl::error::wrap_c_api(
            dnnl_primitive_execute(entry.primitives[static_cast<std::size_t>(i)].get(), stream.get(), count, args),
            "could not run a matrix product");
        stream.wait();
        if (epilogue)
            finishLinearBlock(block, cols, rows, cols, r0, slice.begin, y, ldy, *epilogue);
        else
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(static_cast<float*>(y) + (r0 + r) * ldy + slice.begin, block + r * cols,
                            sizeof(float) * static_cast<std::size_t>(cols));
    });
}

bool LinearWeights::preferChannelsFirst(std::int64_t positions) const noexcept {
    // Far more positions than output channels: the transposes the row form needs would move more data
    // than the product reads.
    return !bf16_ && k_ > 0 && positions >= 2048 && positions >= 4 * n_;
}

void LinearWeights::applyChannelsFirst(const float* x, std::int64_t positions, float* y, const float* bias,
                                       const LinearEpilogue& epilogue, std::uint16_t* halfY) const {
    if (positions <= 0 || n_ <= 0) return;
    const float* w = floatWeights();
    const std::int64_t ldw = storage_ == Storage::fp32 ? rowStride_ : k_;
    fillChannels(y, bias, n_, positions);
    sgemm(false, false, n_, positions, k_, 1.0f, w, ldw, x, positions, 1.0f, y, positions);
    const bool steps = epilogue.activation != LinearEpilogue::Activation::none || epilogue.scaled || epilogue.residual;
    if (!steps && !halfY) return;
    parallelFor(n_, 1, n_ * positions * 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t c = begin; c < end; ++c) {
            if (steps)
                epilogueSteps(y + c * positions, y + c * positions, positions, epilogue,
                              epilogue.residual ? epilogue.residual + c * positions : nullptr);
            if (halfY)
                convertFloatToHalf(y + c * positions, halfY + c * positions, static_cast<std::size_t>(positions));
        }
    });
}

namespace {

// The width of the blocks of positions a half channels-first product is cut into: those sgemm() would
// cut the whole product into (about three a thread), no wider than keeps a block's input and result
// within 256 KB, beside the weights in a core's second-level cache.
std::int64_t halfChannelsFirstWidth(std::int64_t positions, std::int64_t k, std::int64_t n) noexcept {
    const std::int64_t fits = std::max<std::int64_t>(16, (std::int64_t{256} << 10) / ((k + n) * 4) / 16 * 16);
    return std::min(fits, sgemmColumnBlock(positions));
}

}  // namespace

std::size_t LinearWeights::halfChannelsFirstScratchBytes(std::int64_t positions) const noexcept {
    const std::int64_t width = halfChannelsFirstWidth(positions, k_, n_);
    return Scratch::bytesTaken(static_cast<std::size_t>((k_ + n_) * width * maxThreads()) * sizeof(float));
}

void LinearWeights::applyChannelsFirst(const std::uint16_t* x, std::int64_t positions, std::uint16_t* y,
                                       const float* bias, const LinearEpilogue& epilogue, Scratch& scratch) const {
    if (positions <= 0 || n_ <= 0) return;
    const float* w = floatWeights();
    const std::int64_t ldw = storage_ == Storage::fp32 ? rowStride_ : k_;
    const std::int64_t width = halfChannelsFirstWidth(positions, k_, n_);
    const std::int64_t blocks = (positions + width - 1) / width;
    const std::int64_t perWorker = (k_ + n_) * width;
    auto* buffers = static_cast<float*>(scratch.allocate(halfChannelsFirstScratchBytes(positions)));
    parallelTasks(blocks, n_ * positions * k_, [&](std::int64_t block, std::int64_t, int worker) {
        const std::int64_t begin = block * width, columns = std::min(positions, begin + width) - begin;
        float* xb = buffers + perWorker * worker;
        float* yb = xb + k_ * width;
        for (std::int64_t c = 0; c < k_; ++c)
            convertHalfToFloat(x + c * positions + begin, xb + c * width, static_cast<std::size_t>(columns));
        for (std::int64_t c = 0; c < n_; ++c) std::fill_n(yb + c * width, columns, bias ? bias[c] : 0.0f);
        sgemm(false, false, n_, columns, k_, 1.0f, w, ldw, xb, width, 1.0f, yb, width);
        for (std::int64_t c = 0; c < n_; ++c) {
            float* row = yb + c * width;
            epilogueSteps(row, row, columns, epilogue,
                          epilogue.residual ? epilogue.residual + c * positions + begin : nullptr);
            convertFloatToHalf(row, y + c * positions + begin, static_cast<std::size_t>(columns));
        }
    });
}

}  // namespace coreml::compute

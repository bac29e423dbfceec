#include "Platform/CoreML/Executor/Executor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Compute/LayoutCache.hpp"
#include "Platform/CoreML/Compute/Pages.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/ThreadPool.hpp"
#include "Platform/CoreML/Executor/OpContext.hpp"
#include "Platform/CoreML/Executor/Profile.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::exec {

namespace {

constexpr std::size_t kMaxPlansPerContext = 8;
// Constant-derived values are kept up to this much; a program whose constants expand beyond it
// computes them in every prediction as before.
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
// The scratch memory a load makes for the first prediction at most (a program that asks for more
// grows it in its first run, as before, rather than holding it from its load on).
constexpr std::size_t kMaxScratchMadeAtLoad = std::size_t{256} << 20;
// What the contexts made ahead for callers side by side may take in all (arenas and scratch).
constexpr std::size_t kMaxContextBytesMadeAhead = std::size_t{64} << 20;
// The first scratch block of each thread computing constant-derived values beside the load, of which
// a thread touches what it uses.
constexpr std::size_t kDerivedScratchBytes = 2 * platform::kLargePageBytes;

// The name of a program's entries in the layout cache: its identity's lines but the last (the
// program file and the function; Graph::programIdentity()).
std::string_view cacheEntryName(const Graph& graph) {
    const std::string& identity = graph.programIdentity();
    return std::string_view(identity).substr(0, identity.rfind('\n'));
}

// Calls use(v) for each value v among node n's parameters that is a constant.
template <typename Use>
void forEachConstantRead(const Graph& graph, std::size_t n, Use&& use) {
    const auto& values = graph.values();
    for (const auto& param : graph.nodes()[n].params)
        for (ValueId id : param.values)
            if (values[static_cast<std::size_t>(id)].kind == ValueInfo::Kind::constant)
                use(static_cast<std::size_t>(id));
}

// Reserves `bytes` of a context's arena with its pages faulted in on all cores: a prediction would
// otherwise meet them one by one inside kernels that often run on one thread.
void reserveFaultedIn(compute::Buffer& arena, std::size_t bytes) {
    compute::faultInParallel(arena.reserve(bytes), bytes);
}

// The scratch a context is made with ahead of its predictions, for a node taking `largest` at most:
// none past the bound, nor past what the arena leaves of the memory limit (a run then grows its own).
std::size_t scratchMadeAhead(std::size_t arenaBytes, std::size_t largest, std::size_t limit) {
    return largest <= std::min(kMaxScratchMadeAtLoad, limit - arenaBytes) ? largest : 0;
}

// An operation whose outputs follow from its inputs alone, whatever prediction it runs in.
bool sameEveryTime(const Node& node) {
    const unsigned flags = node.kernel->flags;
    if (flags & kSideEffects) return false;
    if (!node.blocks.empty()) return false;
    if (!node.kernel->run && !(flags & kAliasesInput0)) return false;
    return !node.kernel->type.starts_with("random");
}

std::size_t alignUp(std::size_t n) {
    return (n + 63) / 64 * 64;
}

bool overlaps(const MLMultiArray& a, const MLMultiArray& b) {
    if (a.storageByteLength() == 0 || b.storageByteLength() == 0) return false;
    const auto* a0 = static_cast<const unsigned char*>(a.dataPointer());
    const auto* b0 = static_cast<const unsigned char*>(b.dataPointer());
    return a0 < b0 + b.storageByteLength() && b0 < a0 + a.storageByteLength();
}

std::string typeText(mil::DataType dataType, const Shape& shape) {
    return std::string(mil::dataTypeName(dataType)) + " " + shape.text();
}

std::string declaredText(const mil::TensorType& t) {
    std::string text = std::string(mil::dataTypeName(t.dataType)) + " [";
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
        if (i) text += ", ";
        text += t.shape[i] < 0 ? std::string("?") : std::to_string(t.shape[i]);
    }
    return text + "]";
}

bool matchesDeclared(const mil::TensorType& declared, mil::DataType dataType, const Shape& shape) {
    if (declared.dataType != dataType) return false;
    if (static_cast<int>(declared.shape.size()) != shape.rank) return false;
    for (int i = 0; i < shape.rank; ++i)
        if (declared.shape[static_cast<std::size_t>(i)] >= 0 &&
            declared.shape[static_cast<std::size_t>(i)] != shape.dims[i])
            return false;
    return true;
}

}  // namespace

struct Executor::Plan {
    std::vector<Shape> inputShapes;  // the key
    std::vector<Shape> shapes;       // per value
    std::vector<mil::DataType> types;
    std::vector<std::int64_t> offsets;  // per value: arena offset, or -1
    std::size_t arenaBytes = 0;
    bool unstable = false;  // value-dependent shapes changed: run without the plan
};

namespace {

// The array shape of an output tensor's shape (a scalar as one element).
std::vector<std::int64_t> arrayShape(const Shape& shape) {
    std::vector<std::int64_t> dims = shape.vector();
    if (dims.empty()) dims.push_back(1);
    return dims;
}

bool sameArrayShape(const std::vector<std::int64_t>& dims, const Shape& shape) noexcept {
    if (shape.rank == 0) return dims.size() == 1 && dims[0] == 1;
    return std::equal(dims.begin(), dims.end(), shape.dims, shape.dims + shape.rank);
}

// A context's small output arrays, one per output, given back once the caller let go of them: the
// next prediction on the context writes into the one given back instead of making an array (its
// shape, strides and storage were three allocations per output, at every one of a decoder's
// thousands of small predictions a second). Exchanged without a lock, since the caller may let go of
// an array on any thread; an array the caller still holds is not there to be taken.
class SpareOutputs : public std::enable_shared_from_this<SpareOutputs> {
public:
    explicit SpareOutputs(std::size_t outputs)
        : count_(outputs), slots_(std::make_unique<std::atomic<MLMultiArray*>[]>(outputs)) {}
    ~SpareOutputs() {
        for (std::size_t i = 0; i < count_; ++i) delete slots_[i].load(std::memory_order_acquire);
    }
    SpareOutputs(const SpareOutputs&) = delete;
    SpareOutputs& operator=(const SpareOutputs&) = delete;

    // An array for output `i`: the one given back when it has this shape and type (holding the values
    // of its last use), else a new one (zeroed).
    std::shared_ptr<MLMultiArray> array(std::size_t i, const Shape& shape, MLMultiArrayDataType type) {
        std::unique_ptr<MLMultiArray> spare(slots_[i].exchange(nullptr, std::memory_order_acquire));
        if (!spare || spare->dataType() != type || !sameArrayShape(spare->shape(), shape))
            spare = std::make_unique<MLMultiArray>(arrayShape(shape), type);
        // Should the shared pointer fail to start, the array is handed to the deleter at once.
        return std::shared_ptr<MLMultiArray>(spare.release(), GiveBack{shared_from_this(), i});
    }

private:
    struct GiveBack {
        std::shared_ptr<SpareOutputs> spares;
        std::size_t output;
        void operator()(MLMultiArray* done) const noexcept {
            delete spares->slots_[output].exchange(done, std::memory_order_acq_rel);
        }
    };

    std::size_t count_;
    std::unique_ptr<std::atomic<MLMultiArray*>[]> slots_;
};

}  // namespace

struct Executor::Context {
    std::vector<Tensor> tensors;
    std::vector<std::uint8_t> readiness;
    std::vector<compute::Buffer> inputBuffers;
    compute::Buffer arena;
    std::vector<compute::AlignedMemory> valueBuffers;  // per value, for predictions without a plan
    compute::Scratch scratch;
    std::vector<std::unique_ptr<Plan>> plans;    // most recently used first
    bool constantsBound = false;                 // `tensors` holds every constant (bindInputs)
    std::shared_ptr<SpareOutputs> spareOutputs;  // null in a context that only infers shapes
};

namespace {

// This thread's context slot in every executor: threads take the slots in turn, so that up to
// Executor::kSlots threads predicting at once never share one.
std::size_t slotOfThisThread(std::size_t slots) noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t taken = next.fetch_add(1, std::memory_order_relaxed);
    return taken % slots;
}

}  // namespace

Executor::Executor(std::shared_ptr<const Graph> graph)
    : graph_(std::move(graph)), profile_(Profile::fromEnvironment(*graph_)) {
    const auto& values = graph_->values();
    const auto& nodes = graph_->nodes();
    recheck_.assign(nodes.size(), 0);
    initialReadiness_.assign(values.size(), kUnknown);
    for (std::size_t v = 0; v < values.size(); ++v)
        if (values[v].kind == ValueInfo::Kind::constant) initialReadiness_[v] = kDataReady;
    storageRoot_.resize(values.size());
    lastUse_.assign(values.size(), -1);
    for (std::size_t v = 0; v < values.size(); ++v) storageRoot_[v] = static_cast<ValueId>(v);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const Node& node = nodes[n];
        for (std::size_t p = 0; p < node.params.size(); ++p) {
            const bool shapeOnly = p < node.kernel->params.size() && node.kernel->params[p].shapeOnly;
            for (ValueId v : node.params[p].values) {
                if ((node.kernel->flags & kShapeFromValues) && !shapeOnly)
                    if (values[static_cast<std::size_t>(v)].kind != ValueInfo::Kind::constant) recheck_[n] = 1;
                lastUse_[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(n);
            }
        }
        if ((node.kernel->flags & kAliasesInput0) && !node.params.empty() && node.params[0].present())
            for (ValueId out : node.outputs)
                storageRoot_[static_cast<std::size_t>(out)] =
                    storageRoot_[static_cast<std::size_t>(node.params[0].values[0])];
    }
    for (ValueId v : graph_->outputs()) lastUse_[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(nodes.size());
    // Values computed from constants alone: those read by an operation that computes from other values,
    // by one whose output shape follows from the values it reads, or returned, are kept (their
    // memory's root value: a view shares its root's memory).
    constantDerived_.assign(nodes.size(), 0);
    keep_.assign(values.size(), 0);
    kept_.assign(values.size(), nullptr);
    std::vector<char> derivedValue(values.size(), 0);
    for (std::size_t v = 0; v < values.size(); ++v)
        derivedValue[v] = values[v].kind == ValueInfo::Kind::constant ? 1 : 0;
    const auto markKept = [&](ValueId v) {
        const auto root = static_cast<std::size_t>(storageRoot_[static_cast<std::size_t>(v)]);
        if (values[root].kind == ValueInfo::Kind::intermediate && !keep_[root]) {
            keep_[root] = 1;
            ++keepCount_;
        }
    };
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const Node& node = nodes[n];
        bool derived = sameEveryTime(node);
        for (const auto& param : node.params)
            for (ValueId v : param.values) derived = derived && derivedValue[static_cast<std::size_t>(v)];
        constantDerived_[n] = derived ? 1 : 0;
        for (ValueId out : node.outputs) derivedValue[static_cast<std::size_t>(out)] = constantDerived_[n];
        if (derived && !(node.kernel->flags & kShapeFromValues)) continue;
        for (const auto& param : node.params)
            for (ValueId v : param.values)
                if (derivedValue[static_cast<std::size_t>(v)]) markKept(v);
    }
    for (ValueId v : graph_->outputs())
        if (derivedValue[static_cast<std::size_t>(v)]) markKept(v);
    keptProducer_.assign(nodes.size(), 0);
    for (std::size_t n = 0; n < nodes.size(); ++n)
        for (ValueId out : nodes[n].outputs)
            if (keep_[static_cast<std::size_t>(out)]) keptProducer_[n] = 1;
    // A value's memory lives as long as any value that views it.
    for (std::size_t v = 0; v < values.size(); ++v) {
        const auto root = static_cast<std::size_t>(storageRoot_[v]);
        lastUse_[root] = std::max(lastUse_[root], lastUse_[v]);
    }
    freedAfter_.resize(nodes.size());
    for (std::size_t v = 0; v < values.size(); ++v) {
        const std::int32_t producer = values[v].producer;
        if (values[v].kind != ValueInfo::Kind::intermediate || storageRoot_[v] != static_cast<ValueId>(v) ||
            producer < 0)
            continue;
        const std::int32_t last = std::max(lastUse_[v], producer);
        if (last < static_cast<std::int32_t>(nodes.size()))
            freedAfter_[static_cast<std::size_t>(last)].push_back(static_cast<ValueId>(v));
    }
}

// What the nodes' first runs would make on their way (weights laid out or read from the layout
// cache, the product library's primitives for their row counts), made for the shapes planned at load
// by threads of their own, in program order, while the load returns and the first prediction runs:
// a node's run waits only for its own preparation (and makes it itself when no thread has begun it),
// so the first layers compute while the later ones are prepared instead of after. What fails here is
// set aside: the node's run does the same work again and reports it.
// The values computed from constants alone are computed there too, each node once its own state is
// prepared and the values it reads are computed: the first prediction takes them as later ones do
// instead of running their operations (the encoder's projections of its relative positions, some
// 20-30 ms of a first window). A node that fails there is left to the predictions, which run it and
// report what it meets, as they would have without this.
struct Executor::Preparation {
    enum : std::uint8_t { kPending = 0, kClaimed = 1, kDone = 2 };

    Executor* executor = nullptr;
    const Graph* graph = nullptr;
    std::vector<Tensor> tensors;  // the shapes inferred at load
    std::vector<std::uint8_t> readiness;
    std::vector<std::size_t> nodes;                         // the nodes with a prepared state, in program order
    std::vector<std::int32_t> place;                        // per node of the graph: its place in `nodes`, or -1
    std::unique_ptr<std::atomic<std::uint8_t>[]> progress;  // per place
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> nextBlock{0};  // the next of the first pages' 2 MB blocks to fault in
    std::atomic<bool> cancelled{false};
    std::thread thread;
    // The first prediction's arena and scratch memory, made at load, whose pages the preparation's
    // threads fault in.
    FirstPages firstPages;

    // The constant-derived values (empty when they are not computed here): the frame they are computed
    // in (apart from `tensors`, which the states' preparations read meanwhile), the memory of those
    // the predictions do not keep (the kept ones go straight into the executor's), and per place
    // whether the node's values were computed (set before the place is done, read after).
    std::vector<Tensor> derivedTensors;
    std::vector<std::uint8_t> derivedReadiness;
    std::vector<unsigned char*> derivedPlace;  // per value: its memory, where neither kept nor a view
    compute::AlignedMemory derivedMemory;
    std::vector<char> derived, computed;
    std::atomic<std::size_t> derivedLeft{0};
    std::atomic<bool> derivedFailed{false};
    bool forgoDerived = false;  // they were mapped from the layout cache

    bool computes() const noexcept { return !derived.empty(); }
    // Whether node `n`'s outputs were computed here (only asked once its place is done).
    bool computedAt(std::size_t n) const noexcept {
        const std::int32_t at = place[n];
        return at >= 0 && computed[static_cast<std::size_t>(at)];
    }

    // Prepares the node at `at` unless another thread has begun it; false then.
    bool prepare(std::size_t at, compute::Scratch& scratch) {
        std::uint8_t expected = kPending;
        if (!progress[at].compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return false;
        if (!cancelled.load(std::memory_order_relaxed)) {
            const Node& node = graph->nodes()[nodes[at]];
            if (node.state) {
                OpContext op(*graph, node, tensors.data(), readiness.data(), Phase::infer, &scratch);
                try {
                    node.state->prepareShapes(op);
                } catch (...) {
                    // Set aside: the node's run does the same work again and reports what fails.
                }
                scratch.reset();
            }
            if (computes() && derived[at]) computeDerived(at, scratch);
        }
        progress[at].store(kDone, std::memory_order_release);
        progress[at].notify_all();
        return true;
    }

    void computeDerived(std::size_t at, compute::Scratch& scratch) {
        const Node& node = graph->nodes()[nodes[at]];
        const auto& values = graph->values();
        bool ready = !derivedFailed.load(std::memory_order_acquire);
        // The values it reads come from nodes earlier in program order, begun before it or by this thread now.
        for (const auto& param : node.params)
            for (ValueId v : param.values) {
                const std::int32_t producer = values[static_cast<std::size_t>(v)].producer;
                if (!ready || values[static_cast<std::size_t>(v)].kind != ValueInfo::Kind::intermediate || producer < 0)
                    continue;
                const std::int32_t from = place[static_cast<std::size_t>(producer)];
                if (from < 0) {
                    ready = false;
                    continue;
                }
                await(static_cast<std::size_t>(from), scratch);
                ready = computed[static_cast<std::size_t>(from)] != 0;
            }
        if (ready) {
            try {
                for (ValueId out : node.outputs) {
                    const auto v = static_cast<std::size_t>(out);
                    const auto root = static_cast<std::size_t>(executor->storageRoot_[v]);
                    Tensor& t = derivedTensors[v];
                    if (root != v) {
                        t.data = derivedTensors[root].data;
                    } else if (executor->keep_[v]) {
                        t.data = executor->kept_[v];
                    } else {
                        t.data = derivedPlace[v];
                    }
                }
                if (!(node.kernel->flags & kAliasesInput0) && node.kernel->run) {
                    OpContext op(*graph, node, derivedTensors.data(), derivedReadiness.data(), Phase::run, &scratch);
                    node.kernel->run(op);
                }
                for (ValueId out : node.outputs) derivedReadiness[static_cast<std::size_t>(out)] = kDataReady;
            } catch (...) {
                ready = false;
            }
            scratch.reset();
        }
        computed[at] = ready ? 1 : 0;
        if (!ready) derivedFailed.store(true, std::memory_order_release);
        if (derivedLeft.fetch_sub(1, std::memory_order_acq_rel) == 1)
            executor->publishComputedConstants(!derivedFailed.load(std::memory_order_acquire));
    }

    // Each thread takes the next node not yet begun, so the earliest nodes are ready first.
    void work(compute::Scratch& scratch) {
        for (std::size_t at; (at = next.fetch_add(1, std::memory_order_relaxed)) < nodes.size();) prepare(at, scratch);
    }

    void await(std::size_t at, compute::Scratch& scratch) {
        if (progress[at].load(std::memory_order_acquire) == kDone || prepare(at, scratch)) return;
        for (std::uint8_t now; (now = progress[at].load(std::memory_order_acquire)) != kDone;)
            progress[at].wait(now, std::memory_order_acquire);
    }

    // Takes the first pages' 2 MB blocks no thread has taken yet, the arena's first (the first nodes'
    // outputs go there before any product takes scratch memory), and faults them in. The first
    // prediction may already be writing there: the system fills in the page tables alone, nothing here
    // touches the contents.
    void faultInFirstPages() noexcept {
        const std::size_t arenaBlocks = compute::blocksOf(firstPages.arena, firstPages.arenaBytes);
        const std::size_t blocks = arenaBlocks + compute::blocksOf(firstPages.scratch, firstPages.scratchBytes);
        for (std::size_t i; (i = nextBlock.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            if (i < arenaBlocks)
                compute::faultInBlockBeside(firstPages.arena, firstPages.arenaBytes, i);
            else
                compute::faultInBlockBeside(firstPages.scratch, firstPages.scratchBytes, i - arenaBlocks);
        }
    }

    // On a pool of their own, so that the predictions keep the process's: a node's work runs on one
    // core (nested parallel work stays on the calling thread), each core with scratch memory of its own.
    void run() {
        // Off the load's path, and before the read-in reaches them: the pack's parts of weights whose
        // products never run are passed over (or their pages go back, where it has read them in).
        if (forgoDerived) executor->forgoDerivedWeights();
        try {
            compute::ThreadPool pool(
                static_cast<int>(std::min<std::size_t>(nodes.size(), static_cast<std::size_t>(compute::maxThreads()))));
            const compute::ThreadPool::Binding binding(&pool);
            std::vector<compute::Scratch> scratches(static_cast<std::size_t>(pool.size()));
            // The constant-derived products (an encoder's projections of its relative positions) convert
            // their rows and gather their results in each thread's scratch: grown from small blocks, on
            // every thread, that was over a thousand pages met one by one beside the first prediction.
            // One block each, on ordinary pages: on 2 MB pages every thread cleared a whole one (16 MB
            // on 8 threads, for memory let go once the preparation ends), at up to 9 ms a page where
            // the host has taken the guest's free memory back (see reserveComputedConstants).
            if (computes())
                for (compute::Scratch& scratch : scratches) (void)scratch.reserve(kDerivedScratchBytes, false);
            // A quarter of the threads prepare nodes at once, the others fault the first pages in and
            // then join them. With every thread faulting in first (the tens of MB of an encoder's arena
            // and its convolution front's scratch, 40 ms where the host has taken the guest's free
            // memory back), the first prediction prepared its first nodes itself and then waited for
            // the next ones' product code (8-40 ms of its front); on one thread, the faulting held back
            // every node's preparation behind it, and the first nodes' runs met the pages it had not
            // reached yet.
            struct Region {
                Preparation* preparation;
                std::vector<compute::Scratch>* scratches;
                int preparers;
            } region{this, &scratches, pool.size() / 4};
            compute::parallelRegion(
                pool.size(),
                [](void* context, int thread, int) {
                    auto& r = *static_cast<Region*>(context);
                    if (thread >= r.preparers) r.preparation->faultInFirstPages();
                    r.preparation->work((*r.scratches)[static_cast<std::size_t>(thread)]);
                    r.preparation->faultInFirstPages();
                },
                &region);
        } catch (...) {
            // No threads to be had: what is left is faulted in and prepared below, or by the nodes' runs.
        }
        faultInFirstPages();
        compute::Scratch scratch;
        work(scratch);
        // The products planned at load are laid out: their parts of the layout cache are written
        // once no prediction runs, rather than once the cache has had none for a while (a service
        // ended by _exit soon after its first requests would otherwise leave none).
        noteLoadStep("preparation beside the prediction done");
        // What was made ahead and not taken goes (it is faulted in by now).
        if (executor->pagesAhead_) executor->pagesAhead_->finish();
        executor->layoutsMade();
        if (computes()) {
            // Nodes a prediction took up are being computed there: their values are waited for.
            for (std::size_t at = 0; at < nodes.size(); ++at) await(at, scratch);
            // Also when the model is let go meanwhile: what was computed whole is kept.
            executor->storeComputedConstants();
        }
    }
};

PagesAhead::PagesAhead(std::size_t arenaBytes, std::size_t scratchBytes) {
    arena_ = compute::allocateAligned(std::max<std::size_t>(arenaBytes, 1));
    arenaBytes_ = (std::max<std::size_t>(arenaBytes, 1) + 63) / 64 * 64;
    if (scratchBytes > 0) {
        scratch_ = compute::allocateAligned(scratchBytes);
        scratchBytes_ = compute::Scratch::bytesTaken(scratchBytes);
    }
    // Half the cores: the load's own thread and the layout cache's read-in take some of the others.
    const int threads = std::max(1, compute::maxThreads() / 2);
    try {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { fault(); });
    } catch (const std::system_error&) {
        // Fewer threads: the rest is faulted in beside the first prediction, as without this.
    }
}

PagesAhead::~PagesAhead() {
    // A load that failed after making it: what is not faulted in yet is not waited for.
    stop_.store(true, std::memory_order_relaxed);
    join();
}

void PagesAhead::finish() noexcept {
    stop_.store(true, std::memory_order_relaxed);
    join();
    arena_.reset();
    scratch_.reset();
}

void PagesAhead::join() noexcept {
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

void PagesAhead::fault() noexcept {
    // Written rather than populated (MADV_POPULATE_WRITE): a page fault takes only its mapping's lock,
    // while populating holds the process's address-space lock for each 2 MB page it clears, and the
    // load's own thread waited behind it at every mapping it made (its heap's growth, the weight
    // files, these threads' stacks: 10-80 ms). Nothing else uses the blocks until they are taken,
    // which stops this and waits for it.
    const std::size_t arenaBlocks = (arenaBytes_ + platform::kLargePageBytes - 1) / platform::kLargePageBytes;
    const std::size_t blocks =
        arenaBlocks + (scratchBytes_ + platform::kLargePageBytes - 1) / platform::kLargePageBytes;
    for (std::size_t i;
         !stop_.load(std::memory_order_relaxed) && (i = next_.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
        const bool inArena = i < arenaBlocks;
        unsigned char* const base = inArena ? arena_.get() : scratch_.get();
        const std::size_t bytes = inArena ? arenaBytes_ : scratchBytes_;
        const std::size_t begin = (inArena ? i : i - arenaBlocks) * platform::kLargePageBytes;
        const std::size_t end = std::min(bytes, begin + platform::kLargePageBytes);
        for (std::size_t at = begin; at < end; at += 4096) static_cast<volatile unsigned char*>(base)[at] = 0;
    }
}

namespace {

// A block made ahead is taken for `bytes` when it holds them and at most a 2 MB page more.
compute::AlignedMemory takeBlock(compute::AlignedMemory& block, std::size_t blockBytes, std::size_t bytes,
                                 std::size_t& capacity) {
    if (!block || blockBytes < bytes || blockBytes - bytes > platform::kLargePageBytes) return nullptr;
    capacity = blockBytes;
    return std::move(block);
}

}  // namespace

compute::AlignedMemory PagesAhead::takeArena(std::size_t bytes, std::size_t& capacity) noexcept {
    stop_.store(true, std::memory_order_relaxed);
    join();
    return takeBlock(arena_, arenaBytes_, bytes, capacity);
}

compute::AlignedMemory PagesAhead::takeScratch(std::size_t bytes, std::size_t& capacity) noexcept {
    stop_.store(true, std::memory_order_relaxed);
    join();
    return takeBlock(scratch_, scratchBytes_, compute::Scratch::bytesTaken(bytes), capacity);
}

Executor::~Executor() {
    if (preparation_) {
        // Nodes not begun yet are left as they are.
        preparation_->cancelled.store(true, std::memory_order_relaxed);
        if (preparation_->thread.joinable()) preparation_->thread.join();
    }
    // Its threads may still be faulting in the blocks the contexts took (joined after the preparation,
    // which lets go of what was not taken).
    if (pagesAhead_) pagesAhead_->join();
    for (Slot& slot : slots_) delete slot.context.exchange(nullptr, std::memory_order_acquire);
}

void Executor::awaitPrepared(std::size_t n, compute::Scratch& scratch) {
    const std::int32_t at = preparation_->place[n];
    if (at >= 0) preparation_->await(static_cast<std::size_t>(at), scratch);
}

std::unique_ptr<Executor::Context> Executor::acquire() {
    if (Context* mine = slots_[slotOfThisThread(kSlots)].context.exchange(nullptr, std::memory_order_acquire))
        return std::unique_ptr<Context>(mine);
    {
        std::lock_guard guard(poolMutex_);
        if (!pool_.empty()) {
            auto context = std::move(pool_.back());
            pool_.pop_back();
            return context;
        }
    }
    // Another thread's free context (the one prepared at load, say) before a new one: a context is
    // only made when every one there is is in use.
    for (Slot& slot : slots_)
        if (Context* free = slot.context.exchange(nullptr, std::memory_order_acquire))
            return std::unique_ptr<Context>(free);
    return makeContext();
}

std::unique_ptr<Executor::Context> Executor::makeContext() {
    auto context = std::make_unique<Context>();
    const auto& values = graph_->values();
    context->tensors.resize(values.size());
    context->readiness.assign(values.size(), kUnknown);
    context->inputBuffers.resize(graph_->inputs().size());
    context->valueBuffers.resize(values.size());
    context->spareOutputs = std::make_shared<SpareOutputs>(graph_->outputs().size());
    std::vector<std::shared_ptr<const Plan>> made;
    {
        std::lock_guard guard(poolMutex_);
        made = plansMade_;
    }
    for (const auto& plan : made) context->plans.push_back(std::make_unique<Plan>(*plan));
    contextsMade_.fetch_add(1, std::memory_order_relaxed);
    return context;
}

void Executor::notePlan(const Plan& plan) {
    auto copy = std::make_shared<const Plan>(plan);
    std::shared_ptr<const Plan> dropped;  // let go of outside the lock
    std::lock_guard guard(poolMutex_);
    // A plan for the same input shapes (made by another context meanwhile) is replaced.
    std::erase_if(plansMade_, [&](const auto& known) { return known->inputShapes == plan.inputShapes; });
    if (plansMade_.size() >= kMaxPlansPerContext) {
        dropped = std::move(plansMade_.back());
        plansMade_.pop_back();
    }
    plansMade_.insert(plansMade_.begin(), std::move(copy));
}

void Executor::release(std::unique_ptr<Context> context) {
    for (auto& buffer : context->valueBuffers) buffer.reset();
    Context* empty = nullptr;
    if (slots_[slotOfThisThread(kSlots)].context.compare_exchange_strong(
            empty, context.get(), std::memory_order_release, std::memory_order_relaxed)) {
        (void)context.release();  // the slot owns it
        return;
    }
    std::lock_guard guard(poolMutex_);
    pool_.push_back(std::move(context));
}

void Executor::inferNode(Context& context, std::size_t nodeIndex, bool checkDeclared) {
    const Node& node = graph_->nodes()[nodeIndex];
    OpContext op(*graph_, node, context.tensors.data(), context.readiness.data(), Phase::infer, &context.scratch);
    node.kernel->infer(op);
    for (std::size_t i = 0; i < node.outputs.size(); ++i) {
        const auto v = static_cast<std::size_t>(node.outputs[i]);
        const Tensor& t = context.tensors[v];
        const mil::TensorType& declared = graph_->values()[v].declared.tensor;
        if (checkDeclared && !matchesDeclared(declared, t.dataType, t.shape))
            op.fail("computes " + typeText(t.dataType, t.shape) + " for '" + graph_->values()[v].name +
                    "', but the program declares " + declaredText(declared));
        context.readiness[v] = kShapeKnown;
    }
}

void Executor::validate() {
    // Memory made ahead that no preparation beside the prediction lets go of (nothing was planned, or
    // the plan did not take it) goes once the load is through with it.
    struct LetGo {
        Executor& executor;
        ~LetGo() {
            if (executor.pagesAhead_ && !executor.preparation_) executor.pagesAhead_->finish();
        }
    } letGo{*this};
    // Only programs whose inputs all have static shapes can be checked before the first prediction.
    for (ValueId v : graph_->inputs())
        if (!graph_->values()[static_cast<std::size_t>(v)].declared.tensor.hasStaticShape()) return;
    Context context;
    bool complete = false;
    try {
        complete = staticInference(context, true);
        noteLoadStep("shapes inferred");
    } catch (const std::length_error& e) {
        throwModelError(MLModelErrorCode::generic, graph_->programFile() + ": " + e.what());
    }
    // Shapes that depend on computed values are only known once a prediction computed them: a plan
    // made from the declared ones could turn out wrong and would then be given up for good. Where
    // inference went through, no node read a computed value: the nodes that may read one (a reshape
    // of a computed tensor, to a constant shape) found only constants, so the plan holds for every
    // prediction, and they are checked against it at each prediction all the same.
    if (complete) prepareFirstContext(context);
}

void Executor::prepareFirstContext(Context& inferred) {
    // Every shape is known from the declared inputs, and a prediction can only take those: its plan is
    // made now, and its arena's pages faulted in on all cores. A first prediction would otherwise run
    // without a plan, each value in fresh memory met page by page inside kernels that often run on one
    // thread, and the second would fault in the arena again.
    std::unique_ptr<Plan> plan = makePlan(inferred);
    noteLoadStep("plan made");
    auto context = acquire();
    if (plan->arenaBytes <= graph_->memoryLimit()) {  // else the prediction reports it, before any node runs
        try {
            // The arena's pages are faulted in beside the first prediction rather than before the load
            // returns: fresh memory costs this much to fault in (1-5 s per GB of processor time where
            // the host took its pages back) that it was up to a fifth of a warm start's load, on all
            // cores with nothing else to overlap.
            FirstPages pages;
            std::size_t capacity = 0;
            if (compute::AlignedMemory ahead =
                    pagesAhead_ ? pagesAhead_->takeArena(plan->arenaBytes, capacity) : nullptr)
                context->arena.adopt(std::move(ahead), capacity);
            pages.arena = context->arena.reserve(plan->arenaBytes);
            pages.arenaBytes = plan->arenaBytes;
            firstArenaBytes_ = plan->arenaBytes;
            // Where the system cannot fill in page tables beside a writer, here, as before.
            if (!compute::faultsInBeside()) {
                compute::faultInParallel(pages.arena, pages.arenaBytes);
                pages = {};
            }
            noteLoadStep("arena made");
            // The scratch memory the largest node takes, in one block; its pages are faulted in by the
            // preparation's threads while the first nodes run.
            const std::size_t scratchBytes = largestScratch(inferred);
            noteLoadStep("scratch sized");
            {
                std::lock_guard guard(poolMutex_);
                scratchAtLoad_ = scratchBytes;
            }
            const std::size_t madeAhead = scratchMadeAhead(plan->arenaBytes, scratchBytes, graph_->memoryLimit());
            firstScratchBytes_ = madeAhead;
            if (compute::AlignedMemory ahead =
                    pagesAhead_ && madeAhead > 0 ? pagesAhead_->takeScratch(madeAhead, capacity) : nullptr)
                pages.scratch = context->scratch.adopt(std::move(ahead), capacity);
            if (!pages.scratch) pages.scratch = madeAhead > 0 ? context->scratch.reserve(madeAhead) : nullptr;
            pages.scratchBytes = pages.scratch ? madeAhead : 0;
            prepareNodeShapes(inferred, pages);
        } catch (const std::bad_alloc&) {
            // Left to the prediction, which reports it.
        }
    }
    notePlan(*plan);
    context->plans.push_back(std::move(plan));
    release(std::move(context));
}

std::size_t Executor::largestScratch(Context& inferred) const {
    std::size_t largest = 0;
    for (const Node& node : graph_->nodes()) {
        if (!node.state) continue;
        OpContext op(*graph_, node, inferred.tensors.data(), inferred.readiness.data(), Phase::infer,
                     &inferred.scratch);
        try {
            largest = std::max(largest, node.state->scratchBytes(op));
        } catch (...) {
            // Unknown: its run grows the scratch as it goes.
        }
        inferred.scratch.reset();
    }
    return largest;
}

void Executor::prepareNodeShapes(Context& inferred, const FirstPages& firstPages) {
    // Nodes side by side on all cores: on the first prediction this came one node after another,
    // with the other cores idle while one made a product's primitives.
    const auto& nodes = graph_->nodes();
    auto preparation = std::make_unique<Preparation>();
    preparation->firstPages = firstPages;
    const ComputedConstants constants = reserveComputedConstants(inferred);
    const bool computeDerived = constants == ComputedConstants::compute;
    preparation->place.assign(nodes.size(), -1);
    std::size_t derivedNodes = 0;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const bool derived = computeDerived && constantDerived_[n];
        // A node whose values came from the cache never runs: nothing of it is prepared (its weights
        // laid out or read in).
        const bool prepared = nodes[n].state && !(constants == ComputedConstants::fromCache && constantDerived_[n]);
        if (prepared || derived) {
            preparation->place[n] = static_cast<std::int32_t>(preparation->nodes.size());
            preparation->nodes.push_back(n);
            if (computeDerived) preparation->derived.push_back(derived ? 1 : 0);
            derivedNodes += derived ? 1 : 0;
        }
    }
    preparation->forgoDerived = constants == ComputedConstants::fromCache;
    if (preparation->nodes.empty()) {
        if (preparation->forgoDerived) forgoDerivedWeights();
        compute::faultInParallel(firstPages.arena, firstPages.arenaBytes);
        compute::faultInParallel(firstPages.scratch, firstPages.scratchBytes);
        return;
    }
    preparation->executor = this;
    preparation->graph = graph_.get();
    if (computeDerived) {
        preparation->computed.assign(preparation->nodes.size(), 0);
        preparation->derivedLeft.store(derivedNodes, std::memory_order_relaxed);
        preparation->derivedTensors = inferred.tensors;
        preparation->derivedReadiness = inferred.readiness;
        // In one block, as the kept ones are (see reserveComputedConstants).
        std::vector<std::pair<std::size_t, std::size_t>> placed;  // value, offset in the block
        std::size_t total = 0;
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            if (!constantDerived_[n]) continue;
            for (ValueId out : nodes[n].outputs) {
                const auto v = static_cast<std::size_t>(out);
                if (storageRoot_[v] != out || keep_[v]) continue;
                placed.emplace_back(v, total);
                total += alignUp(std::max<std::size_t>(inferred.tensors[v].byteSize(), 1));
            }
        }
        preparation->derivedMemory = compute::allocateAligned(std::max<std::size_t>(total, 1));
        preparation->derivedPlace.assign(graph_->values().size(), nullptr);
        for (const auto& [v, offset] : placed) preparation->derivedPlace[v] = preparation->derivedMemory.get() + offset;
    }
    preparation->tensors = std::move(inferred.tensors);
    preparation->readiness = std::move(inferred.readiness);
    preparation->progress = std::make_unique<std::atomic<std::uint8_t>[]>(preparation->nodes.size());
    for (std::size_t i = 0; i < preparation->nodes.size(); ++i) preparation->progress[i].store(Preparation::kPending);
    Preparation& started = *preparation;
    preparation_ = std::move(preparation);
    try {
        started.thread = std::thread([&started] { started.run(); });
    } catch (const std::system_error&) {
        started.run();  // no thread to be had: prepared now, as the load's last step
    }
}

Executor::ComputedConstants Executor::reserveComputedConstants(const Context& inferred) {
    if (keepCount_ == 0) return ComputedConstants::notHere;
    // The values kept take their memory now, as the first prediction would have taken it; the others
    // (read by constant-derived nodes alone) live as long as the model, so both stay small.
    const auto& values = graph_->values();
    std::size_t keptBytes = 0, otherBytes = 0;
    for (std::size_t n = 0; n < graph_->nodes().size(); ++n) {
        if (!constantDerived_[n]) continue;
        for (ValueId out : graph_->nodes()[n].outputs) {
            const auto v = static_cast<std::size_t>(out);
            if (storageRoot_[v] != out) continue;
            (keep_[v] ? keptBytes : otherBytes) += alignUp(inferred.tensors[v].byteSize());
        }
    }
    if (keptBytes > kMaxKeptBytes || otherBytes > kMaxKeptBytes) return ComputedConstants::notHere;
    std::size_t total = 0;
    for (std::size_t v = 0; v < values.size(); ++v)
        if (keep_[v]) total += alignUp(std::max<std::size_t>(inferred.tensors[v].byteSize(), 1));
    // A second load of the program maps what the first computed (an encoder's 18 MB of projected
    // relative positions took 80-100 ms of processor time beside its first prediction).
    std::string key = computedConstantsKey(inferred);
    noteLoadStep("key of the values computed from constants made");
    if (auto mapped = key.empty() ? nullptr : compute::mapDerivedValues(cacheEntryName(*graph_), key, total)) {
        {
            std::lock_guard guard(keptMutex_);
            // Only ever read: the predictions copy kept values out, and no node computes into them.
            auto* at = const_cast<unsigned char*>(mapped.get());
            for (std::size_t v = 0; v < values.size(); ++v)
                if (keep_[v]) {
                    kept_[v] = at;
                    at += alignUp(std::max<std::size_t>(inferred.tensors[v].byteSize(), 1));
                }
            keptMapping_ = std::move(mapped);
            keptBytes_ = keptBytes;
        }
        publishComputedConstants(true);
        noteLoadStep("values computed from constants mapped");
        return ComputedConstants::fromCache;
    }
    // In one block, on ordinary pages: the values are small and many (a relative-position projection
    // per layer), written once and read in order. Where the host has taken the guest's free memory
    // back, the system clears a fresh 2 MB page at 4-5 s per GB (0.14-0.22 otherwise), ordinary pages
    // at a steady 0.4-0.55 s per GB, faults included: on 2 MB pages an encoder's 18 MB of them cost up
    // to 100 ms of processor time beside its first prediction.
    compute::AlignedMemory block = compute::allocateOnSmallPages(std::max<std::size_t>(total, 1));
    std::lock_guard guard(keptMutex_);
    unsigned char* at = block.get();
    for (std::size_t v = 0; v < values.size(); ++v)
        if (keep_[v]) {
            const std::size_t bytes = inferred.tensors[v].byteSize();
            const std::size_t taken = alignUp(std::max<std::size_t>(bytes, 1));
            kept_[v] = at;
            // The gaps are written as they are to the layout cache: zeros, not what the heap held.
            std::memset(at + bytes, 0, taken - bytes);
            at += taken;
        }
    keptBlock_ = block.get();
    keptBlockBytes_ = total;
    keptKey_ = std::move(key);
    keptMemory_.push_back(std::move(block));
    keptBytes_ = keptBytes;
    return ComputedConstants::compute;
}

void Executor::forgoDerivedWeights() const noexcept {
    const auto& values = graph_->values();
    const std::size_t nodes = graph_->nodes().size();
    try {
        // Weights that a node which runs reads as well (the same data under two names included) stay.
        std::set<const void*> wanted;
        for (std::size_t n = 0; n < nodes; ++n)
            if (!constantDerived_[n])
                forEachConstantRead(*graph_, n, [&](std::size_t v) { wanted.insert(values[v].constant.data); });
        for (std::size_t n = 0; n < nodes; ++n)
            if (constantDerived_[n])
                forEachConstantRead(*graph_, n, [&](std::size_t v) {
                    const Tensor& t = values[v].constant;
                    if (t.data && !wanted.contains(t.data)) compute::forgoLayout(t.data, t.packedBytes());
                });
    } catch (const std::bad_alloc&) {
        // Read in as if they were wanted.
    }
}

std::string Executor::computedConstantsKey(const Context& inferred) const {
    if (graph_->programIdentity().empty()) return {};
    const auto& values = graph_->values();
    std::string key = graph_->programIdentity();
    // The settings the kernels read (the products' precision and library, the vector code, the
    // fusion, the threads), in a fixed order.
    key += "\nthreads " + std::to_string(compute::maxThreads());
    std::vector<std::string_view> settings;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if ((text.starts_with("SONARIC_COREML_") && !text.starts_with("SONARIC_COREML_LAYOUT_CACHE") &&
             !text.starts_with("SONARIC_COREML_PROFILE")) ||
            text.starts_with("OMP_") || text.starts_with("ONEDNN_") || text.starts_with("DNNL_"))
            settings.push_back(text);
    }
    std::sort(settings.begin(), settings.end());
    for (const std::string_view setting : settings) (key += "\nsetting ") += setting;
    for (std::size_t v = 0; v < values.size(); ++v)
        if (keep_[v])
            key +=
                "\nkept " + std::to_string(v) + " " + typeText(inferred.tensors[v].dataType, inferred.tensors[v].shape);
    // The constants the values are computed from, each once.
    std::vector<char> named(values.size(), 0);
    for (std::size_t n = 0; n < graph_->nodes().size(); ++n) {
        if (!constantDerived_[n]) continue;
        forEachConstantRead(*graph_, n, [&](std::size_t v) {
            if (named[v]) return;
            named[v] = 1;
            const Tensor& t = values[v].constant;
            key += "\nconstant " + std::to_string(v) + " " + typeText(t.dataType, t.shape) + " " +
                   compute::constantIdentity(t.data, t.data ? t.packedBytes() : 0);
        });
    }
    return key;
}

void Executor::storeComputedConstants() noexcept {
    if (keptKey_.empty() || !keptBlock_ || !keptReady_.load(std::memory_order_acquire) ||
        keepingFailed_.load(std::memory_order_relaxed))
        return;
    // Behind the predictions on busy cores: the entry is for later processes.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    try {
        compute::storeDerivedValues(cacheEntryName(*graph_), keptKey_, keptBlock_, keptBlockBytes_);
        noteLoadStep("values computed from constants written");
    } catch (...) {
        // The next load computes them again.
    }
}

void Executor::publishComputedConstants(bool computed) {
    std::lock_guard guard(keptMutex_);
    if (computed) {
        keptValues_ = keepCount_;
        keptReady_.store(true, std::memory_order_release);
    } else {
        // The predictions run those nodes (and report what fails there); the memory computed so far
        // stays, since a prediction under way may still read it.
        keepingFailed_.store(true, std::memory_order_relaxed);
    }
}

std::vector<std::pair<mil::DataType, Shape>> Executor::inferLastNode() {
    Context context;
    staticInference(context, false);
    std::vector<std::pair<mil::DataType, Shape>> result;
    if (graph_->nodes().empty()) return result;
    // A node that joined several operations makes the last one's outputs last.
    const Node& last = graph_->nodes().back();
    for (ValueId out : last.parts.empty() ? last.outputs : last.parts.back().outputs) {
        const Tensor& t = context.tensors[static_cast<std::size_t>(out)];
        if (context.readiness[static_cast<std::size_t>(out)] < kShapeKnown)
            throwModelError(MLModelErrorCode::generic, "The output type of '" +
                                                           graph_->values()[static_cast<std::size_t>(out)].name +
                                                           "' depends on run-time values; give it explicitly.");
        result.emplace_back(t.dataType, t.shape);
    }
    return result;
}

bool Executor::staticInference(Context& context, bool checkDeclared) {
    const auto& values = graph_->values();
    context.tensors.resize(values.size());
    context.readiness.assign(values.size(), kUnknown);
    for (std::size_t v = 0; v < values.size(); ++v) {
        const ValueInfo& value = values[v];
        if (value.kind == ValueInfo::Kind::constant) {
            context.tensors[v] = value.constant;
            context.readiness[v] = kDataReady;
        } else if (value.kind == ValueInfo::Kind::input || value.kind == ValueInfo::Kind::state) {
            const mil::TensorType* t = value.declared.tensorType();
            context.tensors[v].dataType = t->dataType;
            context.tensors[v].shape = Shape::of(t->shape);
            context.readiness[v] = kShapeKnown;
        }
    }
    bool complete = true;
    for (std::size_t n = 0; n < graph_->nodes().size(); ++n) {
        try {
            inferNode(context, n, checkDeclared);
            context.scratch.reset();
        } catch (const ValueNotAvailable&) {
            // The shapes from here on depend on run-time values; take the declared ones where static.
            complete = false;
            for (ValueId out : graph_->nodes()[n].outputs) {
                const auto& declared = values[static_cast<std::size_t>(out)].declared.tensor;
                if (!checkDeclared || !declared.hasStaticShape()) return false;
                context.tensors[static_cast<std::size_t>(out)].dataType = declared.dataType;
                context.tensors[static_cast<std::size_t>(out)].shape = Shape::of(declared.shape);
                context.readiness[static_cast<std::size_t>(out)] = kShapeKnown;
            }
        }
    }
    return complete;
}

std::unique_ptr<Executor::Plan> Executor::makePlan(const Context& context) const {
    auto plan = std::make_unique<Plan>();
    const auto& values = graph_->values();
    for (ValueId v : graph_->inputs()) plan->inputShapes.push_back(context.tensors[static_cast<std::size_t>(v)].shape);
    plan->shapes.resize(values.size());
    plan->types.resize(values.size());
    plan->offsets.assign(values.size(), -1);

    struct Item {
        std::size_t value;
        std::size_t bytes;
        std::int32_t first, last;
    };
    std::vector<Item> items;
    for (std::size_t v = 0; v < values.size(); ++v) {
        plan->shapes[v] = context.tensors[v].shape;
        plan->types[v] = context.tensors[v].dataType;
        if (values[v].kind != ValueInfo::Kind::intermediate || storageRoot_[v] != static_cast<ValueId>(v)) continue;
        items.push_back(
            {v, alignUp(context.tensors[v].byteSize()), values[v].producer, std::max(lastUse_[v], values[v].producer)});
    }
    // Largest first, each at the lowest offset free over its lifetime.
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.bytes != b.bytes ? a.bytes > b.bytes : a.value < b.value; });
    std::vector<const Item*> placed;
    std::vector<std::pair<std::size_t, std::size_t>> busy;
    for (const Item& item : items) {
        busy.clear();
        for (const Item* other : placed)
            if (other->first <= item.last && item.first <= other->last)
                busy.emplace_back(static_cast<std::size_t>(plan->offsets[other->value]), other->bytes);
        std::sort(busy.begin(), busy.end());
        std::size_t offset = 0;
        for (const auto& [start, size] : busy) {
            if (offset + item.bytes <= start) break;
            offset = std::max(offset, start + size);
        }
        plan->offsets[item.value] = static_cast<std::int64_t>(offset);
        plan->arenaBytes = std::max(plan->arenaBytes, offset + item.bytes);
        placed.push_back(&item);
    }
    return plan;
}

namespace {

// `arena` for `bytes`. Fresh memory (a context's first planned prediction) has its pages mapped in
// one call rather than met one fault at a time inside the kernels, each fault costing more than
// writing the page.
unsigned char* reserveArena(compute::Buffer& arena, std::size_t bytes) {
    const std::size_t had = arena.capacity();
    auto* memory = static_cast<unsigned char*>(arena.reserve(bytes));
    if (arena.capacity() != had) compute::faultInBeside(memory, bytes);
    return memory;
}

}  // namespace

void Executor::execute(Context& context, Plan* plan, bool record) {
    const auto& nodes = graph_->nodes();
    const auto& values = graph_->values();
    bool planned = plan && !plan->unstable;
    unsigned char* arena = nullptr;
    // What the prediction's values may take (a few bytes of program can ask for gigabytes).
    const std::size_t limit = graph_->memoryLimit();
    std::size_t inUse = 0;
    // Without a plan, the memory of values past their last reader is kept for later values of this
    // prediction: fresh memory costs a page fault (and a zeroed page) per page on first touch, which
    // made up much of a first prediction's time.
    std::vector<std::pair<std::size_t, compute::AlignedMemory>> spare;
    std::vector<std::size_t> capacities;
    if (!planned) capacities.assign(values.size(), 0);
    if (planned) {
        if (plan->arenaBytes > limit)
            throwModelError(MLModelErrorCode::generic,
                            graph_->programFile() + ": the prediction needs " + std::to_string(plan->arenaBytes) +
                                " bytes for its values, more than the memory limit of " + std::to_string(limit) +
                                " bytes (SONARIC_COREML_MEMORY_LIMIT)");
        arena = reserveArena(context.arena, plan->arenaBytes);
        inUse = plan->arenaBytes;
    }

    // Once the constant-derived values are kept, their operations are not run again; while they are
    // being computed beside the load, each node's are taken once computed.
    const bool reuseKept = keptReady_.load(std::memory_order_acquire);
    const bool computedAtLoad = !reuseKept && preparation_ && preparation_->computes();
    const bool keeping =
        !reuseKept && !computedAtLoad && keepCount_ > 0 && !keepingFailed_.load(std::memory_order_relaxed);

    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const Node& node = nodes[n];
        // A prediction run as a task stops between operations once the task is cancelled.
        platform::Task<>::checkCancellation();
        if (preparation_) awaitPrepared(n, context.scratch);
        const bool takeComputed = computedAtLoad && constantDerived_[n] && preparation_->computedAt(n);
        if (planned) {
            for (ValueId out : node.outputs) {
                const auto v = static_cast<std::size_t>(out);
                context.tensors[v].dataType = plan->types[v];
                context.tensors[v].shape = plan->shapes[v];
            }
            if (recheck_[n]) {
                std::vector<Shape> expected;
                for (ValueId out : node.outputs) expected.push_back(plan->shapes[static_cast<std::size_t>(out)]);
                inferNode(context, n);
                bool same = true;
                for (std::size_t i = 0; i < node.outputs.size(); ++i)
                    same = same && context.tensors[static_cast<std::size_t>(node.outputs[i])].shape == expected[i];
                if (!same) {
                    // Value-dependent shapes changed: finish this prediction with its own allocations
                    // and stop using the plan for these input shapes.
                    plan->unstable = true;
                    planned = false;
                }
            }
        } else {
            inferNode(context, n);
        }
        for (ValueId out : node.outputs) {
            const auto v = static_cast<std::size_t>(out);
            Tensor& t = context.tensors[v];
            const auto root = static_cast<std::size_t>(storageRoot_[v]);
            if (takeComputed) {
                t.data = preparation_->derivedTensors[v].data;
            } else if (root != v) {
                t.data = context.tensors[root].data;
            } else if (planned) {
                t.data = arena + plan->offsets[v];
            } else {
                const std::size_t bytes = t.byteSize();
                OpContext(*graph_, node, context.tensors.data(), context.readiness.data(), Phase::run, &context.scratch)
                    .requireMemory(inUse, bytes, limit);
                inUse += bytes;
                if (capacities.empty()) capacities.assign(values.size(), 0);
                // The smallest spare block that holds the value, unless it is far larger.
                std::size_t best = spare.size();
                for (std::size_t i = 0; i < spare.size(); ++i)
                    if (spare[i].first >= bytes && spare[i].first <= 4 * bytes + 65536 &&
                        (best == spare.size() || spare[i].first < spare[best].first))
                        best = i;
                if (best < spare.size()) {
                    capacities[v] = spare[best].first;
                    context.valueBuffers[v] = std::move(spare[best].second);
                    spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(best));
                } else {
                    capacities[v] = bytes;
                    context.valueBuffers[v] = compute::allocateAligned(bytes);
                }
                t.data = context.valueBuffers[v].get();
            }
        }
        if (takeComputed) {
            // Computed beside the load, into memory that stays.
        } else if (reuseKept && constantDerived_[n]) {
            for (ValueId out : node.outputs) {
                const auto v = static_cast<std::size_t>(out);
                if (keep_[v]) std::memcpy(context.tensors[v].data, kept_[v], context.tensors[v].byteSize());
            }
        } else if (!(node.kernel->flags & kAliasesInput0) && node.kernel->run) {
            runNode(context, n, !record);
        }
        if (keeping && keptProducer_[n]) keepConstantResults(context, n);
        for (ValueId out : node.outputs) context.readiness[static_cast<std::size_t>(out)] = kDataReady;
        if (!planned)
            for (ValueId done : freedAfter_[n]) {
                const auto d = static_cast<std::size_t>(done);
                if (!context.valueBuffers[d]) continue;
                // A freed value no longer counts against the limit.
                inUse -= std::min(inUse, context.tensors[d].byteSize());
                spare.emplace_back(capacities[d], std::move(context.valueBuffers[d]));
            }
    }
    if (record) {
        if (context.plans.size() >= kMaxPlansPerContext) context.plans.pop_back();
        context.plans.insert(context.plans.begin(), makePlan(context));
        notePlan(*context.plans.front());
    }
    (void)values;
}

void Executor::runNode(Context& context, std::size_t n, bool profiled) {
    const Node& node = graph_->nodes()[n];
    OpContext op(*graph_, node, context.tensors.data(), context.readiness.data(), Phase::run, &context.scratch);
    if (profile_ && profiled) {
        const Profile::Mark start = Profile::mark();
        node.kernel->run(op);
        profile_->record(n, start);
    } else {
        node.kernel->run(op);
    }
    context.scratch.reset();
}

void Executor::keepConstantResults(const Context& context, std::size_t n) {
    std::lock_guard guard(keptMutex_);
    if (keepingFailed_.load(std::memory_order_relaxed) || keptReady_.load(std::memory_order_relaxed)) return;
    for (ValueId out : graph_->nodes()[n].outputs) {
        const auto v = static_cast<std::size_t>(out);
        if (!keep_[v] || kept_[v]) continue;
        const Tensor& t = context.tensors[v];
        const std::size_t bytes = t.byteSize();
        if (bytes > kMaxKeptBytes - keptBytes_) {
            keepingFailed_.store(true, std::memory_order_relaxed);
            std::fill(kept_.begin(), kept_.end(), nullptr);
            keptMemory_.clear();
            return;
        }
        compute::AlignedMemory memory = compute::allocateAligned(std::max<std::size_t>(bytes, 1));
        std::memcpy(memory.get(), t.data, bytes);
        kept_[v] = memory.get();
        keptMemory_.push_back(std::move(memory));
        keptBytes_ += bytes;
        ++keptValues_;
    }
    if (keptValues_ == keepCount_) keptReady_.store(true, std::memory_order_release);
}

std::size_t Executor::constantResultsKept() const noexcept {
    return keptReady_.load(std::memory_order_acquire) ? keptValues_ : 0;
}

namespace {

// Caller arrays are used in place unless a backing shares their memory: outputs are written only after
// every node ran, but an output may itself be a view of an input.
bool backingsOverlapInputs(std::span<const std::shared_ptr<MLMultiArray>> inputs,
                           std::span<const std::shared_ptr<MLMultiArray>> outputBackings) {
    bool overlap = false;
    for (const auto& backing : outputBackings)
        for (const auto& input : inputs)
            if (backing && input && overlaps(*backing, *input)) overlap = true;
    return overlap;
}

}  // namespace

void Executor::bindInputs(Context& context, std::span<const std::shared_ptr<MLMultiArray>> inputs,
                          bool copyInputs) const {
    const auto& values = graph_->values();
    const auto& graphInputs = graph_->inputs();
    // A context's constants are bound once (no prediction writes their tensors) and the rest of the
    // frame is reset from one array: a decoder step's program has a few dozen values, and reading
    // every one's description at each prediction met as many cache lines the step had pushed out.
    if (!context.constantsBound) {
        for (std::size_t v = 0; v < values.size(); ++v)
            if (values[v].kind == ValueInfo::Kind::constant) context.tensors[v] = values[v].constant;
        context.constantsBound = true;
    }
    std::memcpy(context.readiness.data(), initialReadiness_.data(), initialReadiness_.size());
    for (std::size_t i = 0; i < graphInputs.size(); ++i) {
        const auto v = static_cast<std::size_t>(graphInputs[i]);
        const ValueInfo& info = values[v];
        const auto& array = inputs[i];
        if (!array)
            throwModelError(MLModelErrorCode::featureType, "Feature " + info.name + " is required but not specified.");
        const mil::TensorType& declared = info.declared.tensor;
        Tensor& t = context.tensors[v];
        t.dataType = declared.dataType;
        try {
            t.shape = Shape::of(array->shape());
        } catch (const std::length_error&) {
            throwModelError(MLModelErrorCode::featureType, "Input '" + info.name + "' has too many dimensions.");
        }
        // Scalar inputs are described (and usually passed) as one-element arrays.
        if (declared.shape.empty() && t.count() == 1) t.shape = Shape();
        if (!matchesDeclared(declared, declared.dataType, t.shape))
            throwModelError(MLModelErrorCode::featureType, "Input '" + info.name + "' has shape " + t.shape.text() +
                                                               ", but the program declares " + declaredText(declared) +
                                                               ".");
        const mil::DataType given = mil::dataType(array->dataType());
        if (given == declared.dataType && array->isContiguous() && !copyInputs) {
            t.data = array->dataPointer();
        } else {
            t.data = context.inputBuffers[i].reserve(t.byteSize());
            std::vector<std::int64_t> strides(static_cast<std::size_t>(t.shape.rank));
            contiguousStrides(t.shape, strides.data());
            runtime::copyStrided(given, array->dataPointer(), array->strides().data(), declared.dataType, t.data,
                                 strides.data(), t.shape.dims, static_cast<std::size_t>(t.shape.rank));
        }
        context.readiness[v] = kDataReady;
    }
}

void Executor::bindStates(Context& context, MLState* state) const {
    const auto& values = graph_->values();
    for (ValueId id : graph_->states()) {
        const auto v = static_cast<std::size_t>(id);
        const ValueInfo& info = values[v];
        std::shared_ptr<MLMultiArray> buffer = state ? state->buffer(info.name) : nullptr;
        if (!buffer)
            throwModelError(MLModelErrorCode::generic, "The prediction needs a state holding '" + info.name + "'.");
        const mil::TensorType* declared = info.declared.tensorType();
        if (mil::dataType(buffer->dataType()) != declared->dataType || !buffer->isContiguous() ||
            buffer->shape() != declared->shape)
            throwModelError(MLModelErrorCode::generic, "The state buffer '" + info.name + "' is " +
                                                           buffer->description() + ", but the program declares " +
                                                           declaredText(*declared) + ".");
        Tensor& t = context.tensors[v];
        t.dataType = declared->dataType;
        t.shape = Shape::of(declared->shape);
        t.data = buffer->dataPointer();
        context.readiness[v] = kDataReady;
    }
}

Executor::Plan* Executor::findPlan(Context& context) const {
    const auto& graphInputs = graph_->inputs();
    for (std::size_t p = 0; p < context.plans.size(); ++p) {
        auto& candidate = context.plans[p];
        bool same = candidate->inputShapes.size() == graphInputs.size();
        for (std::size_t i = 0; same && i < graphInputs.size(); ++i)
            same = candidate->inputShapes[i] == context.tensors[static_cast<std::size_t>(graphInputs[i])].shape;
        if (same) {
            if (p != 0)
                std::rotate(context.plans.begin(), context.plans.begin() + static_cast<std::ptrdiff_t>(p),
                            context.plans.begin() + static_cast<std::ptrdiff_t>(p) + 1);
            return context.plans.front().get();
        }
    }
    return nullptr;
}

namespace {

// Large output arrays come back when the caller lets go of them and serve the next prediction's
// output of the same shape: a fresh array is fresh pages, each faulted in and zeroed again on every
// prediction, and a model run window by window returns outputs of the same shapes again and again.
// Few arrays are kept, and only large ones.
class OutputArrays : public std::enable_shared_from_this<OutputArrays> {
public:
    static constexpr std::size_t kSmallest = std::size_t{64} << 10;
    static constexpr std::size_t kKeptBytes = std::size_t{16} << 20;

    static const std::shared_ptr<OutputArrays>& shared() {
        static const auto arrays = std::make_shared<OutputArrays>();
        return arrays;
    }

    // A contiguous array of `shape` and `type`: a kept one (holding the values of its last use) or a
    // new one (zeroed).
    std::shared_ptr<MLMultiArray> array(std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        // Arrays too small to be kept are never looked for: the lock is the whole process's, and
        // callers predicting side by side (a decoder step returns three small arrays) passed it and
        // its cache line between their cores at every output.
        if (bytesOf(shape, type) < kSmallest) return std::make_shared<MLMultiArray>(std::move(shape), type);
        std::unique_ptr<MLMultiArray> array = take(shape, type);
        if (!array) array = std::make_unique<MLMultiArray>(shape, type);
        if (array->storageByteLength() < kSmallest) return std::shared_ptr<MLMultiArray>(std::move(array));
        // Should the shared pointer fail to start, the array is handed to the deleter at once.
        return std::shared_ptr<MLMultiArray>(array.release(),
                                             [arrays = shared_from_this()](MLMultiArray* done) { arrays->give(done); });
    }

    // Makes arrays of `shape` and `type` until `count` are kept, as far as the bound on what is kept
    // allows; arrays too small to be kept are not made.
    void prepare(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type, std::size_t count) noexcept {
        const std::size_t bytes = bytesOf(shape, type);
        if (bytes < kSmallest || bytes > kKeptBytes) return;
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                const auto same =
                    static_cast<std::size_t>(std::count_if(kept_.begin(), kept_.end(), [&](const auto& a) {
                        return a->dataType() == type && a->shape() == shape;
                    }));
                if (same >= count || keptBytes_ + bytes > kKeptBytes) return;
            }
            try {
                give(new MLMultiArray(shape, type));  // zeroed: its pages are in
            } catch (...) {
                return;
            }
        }
    }

private:
    // The bytes of a contiguous array of `shape` and `type`; past the largest size, the largest size
    // (the array's own constructor refuses such shapes).
    static std::size_t bytesOf(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) noexcept {
        std::size_t bytes = elementSize(type);
        for (const std::int64_t d : shape) {
            if (d <= 0) return 0;
            if (static_cast<std::uint64_t>(d) > std::numeric_limits<std::size_t>::max() / bytes)
                return std::numeric_limits<std::size_t>::max();
            bytes *= static_cast<std::size_t>(d);
        }
        return bytes;
    }
    std::unique_ptr<MLMultiArray> take(const std::vector<std::int64_t>& shape, MLMultiArrayDataType type) {
        const std::lock_guard lock(mutex_);
        for (auto at = kept_.begin(); at != kept_.end(); ++at)
            if ((*at)->dataType() == type && (*at)->shape() == shape) {
                std::unique_ptr<MLMultiArray> found = std::move(*at);
                kept_.erase(at);
                keptBytes_ -= found->storageByteLength();
                return found;
            }
        return nullptr;
    }
    void give(MLMultiArray* done) noexcept {
        std::unique_ptr<MLMultiArray> array(done);
        const std::lock_guard lock(mutex_);
        if (keptBytes_ + array->storageByteLength() > kKeptBytes) return;
        try {
            kept_.push_back(std::move(array));
            keptBytes_ += kept_.back()->storageByteLength();
        } catch (...) {
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<MLMultiArray>> kept_;
    std::size_t keptBytes_ = 0;
};

}  // namespace

void Executor::prepareContexts(std::size_t callers) noexcept {
    callers = std::min(callers, kSlots);
    std::size_t scratchBytes = 0;
    std::size_t arenaBytes = 0;
    std::shared_ptr<const Plan> plan;
    {
        std::lock_guard guard(poolMutex_);
        if (plansMade_.empty() || plansMade_.front()->unstable) return;
        plan = plansMade_.front();
        arenaBytes = plan->arenaBytes;
        scratchBytes = scratchAtLoad_;
    }
    if (arenaBytes > graph_->memoryLimit()) return;
    scratchBytes = scratchMadeAhead(arenaBytes, scratchBytes, graph_->memoryLimit());
    // Made ahead only as far as the bound: a large program's contexts are memory a process that never
    // predicts side by side would not have held.
    std::size_t budget = kMaxContextBytesMadeAhead;
    while (contextsMade_.load(std::memory_order_relaxed) < callers && arenaBytes + scratchBytes <= budget) {
        budget -= arenaBytes + scratchBytes;
        try {
            std::unique_ptr<Context> context = makeContext();
            reserveFaultedIn(context->arena, arenaBytes);
            if (void* scratch = scratchBytes > 0 ? context->scratch.reserve(scratchBytes) : nullptr; scratch != nullptr)
                compute::faultInParallel(scratch, scratchBytes);
            std::lock_guard guard(poolMutex_);
            pool_.push_back(std::move(context));
        } catch (...) {
            return;  // no memory for it: the callers make their own, as they would have
        }
    }
    // And the outputs they return, kept for them to take (as far as the kept arrays' bound allows).
    try {
        for (const ValueId v : graph_->outputs()) {
            const auto at = static_cast<std::size_t>(v);
            if (at >= plan->shapes.size() || at >= plan->types.size()) continue;
            std::vector<std::int64_t> shape = plan->shapes[at].vector();
            if (shape.empty()) shape.push_back(1);
            OutputArrays::shared()->prepare(shape, mil::multiArrayDataType(plan->types[at]), callers);
        }
    } catch (...) {
        // An output the arrays cannot hold, or no memory: the predictions make theirs, as before.
    }
}

std::vector<std::shared_ptr<MLMultiArray>> Executor::collectOutputs(
    const Context& context, std::span<const std::shared_ptr<MLMultiArray>> outputBackings) const {
    const auto& values = graph_->values();
    std::vector<std::shared_ptr<MLMultiArray>> results;
    const auto& outputs = graph_->outputs();
    results.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const Tensor& t = context.tensors[static_cast<std::size_t>(outputs[i])];
        const MLMultiArrayDataType arrayType = mil::multiArrayDataType(t.dataType);
        const std::shared_ptr<MLMultiArray>& backing = i < outputBackings.size() ? outputBackings[i] : nullptr;
        if (backing) {
            const std::vector<std::int64_t> shape = arrayShape(t.shape);
            if (backing->count() != t.count())
                throwModelError(MLModelErrorCode::generic,
                                "The output backing of '" + values[static_cast<std::size_t>(outputs[i])].name +
                                    "' holds " + std::to_string(backing->count()) +
                                    " elements, but the output has shape " + t.shape.text() + ".");
            if (mil::dataType(arrayType) == t.dataType) {
                MLMultiArray view(t.data, shape, arrayType, MLMultiArray::contiguousStrides(shape));
                backing->assign(view);
            } else {
                MLMultiArray converted(shape, arrayType);
                runtime::convertElements(t.dataType, t.data, mil::dataType(arrayType), converted.dataPointer(),
                                         static_cast<std::size_t>(t.count()));
                backing->assign(converted);
            }
            results.push_back(backing);
        } else {
            const bool small = t.count() * static_cast<std::int64_t>(elementSize(arrayType)) <
                               static_cast<std::int64_t>(OutputArrays::kSmallest);
            auto array = small && context.spareOutputs ? context.spareOutputs->array(i, t.shape, arrayType)
                                                       : OutputArrays::shared()->array(arrayShape(t.shape), arrayType);
            // Every element is written: the values, or for a conversion (which may leave an element it
            // cannot convert as it is) zeros first.
            if (mil::dataType(arrayType) != t.dataType)
                std::memset(array->dataPointer(), 0, static_cast<std::size_t>(t.count()) * elementSize(arrayType));
            runtime::convertElements(t.dataType, t.data, mil::dataType(arrayType), array->dataPointer(),
                                     static_cast<std::size_t>(t.count()));
            results.push_back(std::move(array));
        }
    }
    return results;
}

void Executor::layoutsMade() noexcept {
    layoutsDue_.store(true);
    writeLayoutsIfIdle();
}

void Executor::writeLayoutsIfIdle() noexcept {
    // Sequentially consistent, with the count's change in run(): whichever of the two comes last sees
    // the other's.
    if (predictionsRunning_.load() == 0 && layoutsDue_.load() && layoutsDue_.exchange(false))
        compute::writeGatheredLayouts();
}

std::vector<std::shared_ptr<MLMultiArray>> Executor::run(
    std::span<const std::shared_ptr<MLMultiArray>> inputs, MLState* state,
    std::span<const std::shared_ptr<MLMultiArray>> outputBackings) {
    struct Running {
        Executor& executor;
        explicit Running(Executor& e) noexcept : executor(e) { executor.predictionsRunning_.fetch_add(1); }
        ~Running() {
            executor.predictionsRunning_.fetch_sub(1);
            executor.writeLayoutsIfIdle();
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running{*this};
    const auto& graphInputs = graph_->inputs();
    if (inputs.size() != graphInputs.size())
        throwModelError(MLModelErrorCode::generic, "The program takes " + std::to_string(graphInputs.size()) +
                                                       " inputs, but " + std::to_string(inputs.size()) +
                                                       " were given.");
    std::unique_ptr<Context> context = acquire();
    struct Releaser {
        Executor& executor;
        std::unique_ptr<Context>& context;
        ~Releaser() {
            if (context) executor.release(std::move(context));
        }
    } releaser{*this, context};

    bindInputs(*context, inputs, backingsOverlapInputs(inputs, outputBackings));
    bindStates(*context, state);
    // The plan for these input shapes, if one was made before.
    Plan* plan = findPlan(*context);
    try {
        execute(*context, plan, plan == nullptr);
        noteLoadStep("prediction");
        if (profile_ && plan) profile_->countPrediction();
    } catch (const std::bad_alloc&) {
        throwModelError(MLModelErrorCode::generic, graph_->programFile() + ": not enough memory for the prediction.");
    } catch (const std::length_error& e) {
        throwModelError(MLModelErrorCode::generic, graph_->programFile() + ": " + e.what());
    }
    return collectOutputs(*context, outputBackings);
}

}  // namespace coreml::exec

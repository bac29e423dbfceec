#pragma once
// Runs a prepared graph.
//
// The first prediction with a given set of input shapes runs every node's shape inference, checks the
// results against the program's declared types, and records the shapes; from them it plans one arena
// for all intermediate values, reusing memory between values whose lifetimes do not overlap. Later
// predictions with the same input shapes run the nodes straight into that arena without inferring
// again, except for nodes whose shapes depend on computed values, which are re-checked (and the
// prediction falls back to per-value allocation if they differ). A program whose declared inputs fix
// every shape, none of them computed, is planned when it loads instead, its arena faulted in on all
// cores, and its nodes prepared for those shapes (NodeState::prepareShapes) on threads beside the
// first predictions, each node's run waiting only for its own preparation. Reshape-like nodes
// produce views.
//
// Execution contexts (frames, arenas, scratch memory, plans) are pooled: concurrent predictions each
// take their own context, so one graph serves any number of threads.

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Executor/Graph.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace coreml {
class MLState;
}

namespace coreml::exec {

class Profile;

// A first prediction's arena and scratch memory, made at the start of a load whose sizes are known
// from an earlier load of the program, and faulted in by threads of its own while the load parses
// and builds on one core: beside the first prediction, the same faults held back its first nodes
// (their outputs' pages met while the faulting threads took the cores), 15-50 ms of a warm start.
// The executor takes the blocks when it plans the first prediction, where they are large enough and
// not much larger; taking them stops the threads and waits for them (what they have not reached is
// faulted in beside the first prediction, as without this). A hint that turned out wrong costs only
// the memory, let go once the load is through with it.
class PagesAhead {
public:
    PagesAhead(std::size_t arenaBytes, std::size_t scratchBytes);
    ~PagesAhead();
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

    // The arena block when it holds `bytes` and is not much larger (null otherwise; taken once).
    compute::AlignedMemory takeArena(std::size_t bytes, std::size_t& capacity) noexcept;
    compute::AlignedMemory takeScratch(std::size_t bytes, std::size_t& capacity) noexcept;
    void join() noexcept;
    // Stops the threads, joins them, and lets go of the blocks not taken.
    void finish() noexcept;

private:
    compute::AlignedMemory arena_, scratch_;
    std::size_t arenaBytes_ = 0, scratchBytes_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    void fault() noexcept;
};

class Executor {
public:
    explicit Executor(std::shared_ptr<const Graph> graph);
    ~Executor();

    // Checks the program's shapes and types once at load, as far as the declared input shapes allow;
    // where they fix every shape, also plans the values' memory and faults it in for the first
    // prediction, and has the nodes make what their first run would make.
    void validate();
    // The element types and shapes the last node computes from the declared input types, without
    // checking them against its declared outputs (the bundle writer infers output types this way).
    std::vector<std::pair<mil::DataType, Shape>> inferLastNode();

    // `inputs` follow the graph's inputs, `outputBackings` its outputs (null: no backing). Returns the
    // outputs in order; an output with a backing is written into it and returned as that array.
    std::vector<std::shared_ptr<MLMultiArray>> run(std::span<const std::shared_ptr<MLMultiArray>> inputs,
                                                   MLState* state,
                                                   std::span<const std::shared_ptr<MLMultiArray>> outputBackings);

    // Makes contexts until at least `callers` (at most kSlots) have been made, each with the plans
    // made so far and the memory of the latest one faulted in, and keeps `callers` arrays of each
    // output large enough to be kept: a caller whose first prediction finds no free context (or no
    // kept output) otherwise makes one then, its pages met inside the prediction. For callers known
    // to predict side by side from the start (the chunk workers of a long transcription); nothing is
    // made for a program not planned yet, or without the memory for it, and contexts only up to a
    // bound on their memory in all (64 MB), the rest left to the callers' first predictions.
    void prepareContexts(std::size_t callers) noexcept;

    const Graph& graph() const noexcept { return *graph_; }
    // Memory made ahead for the first prediction planned at load (see PagesAhead); before validate().
    void usePagesAhead(std::unique_ptr<PagesAhead> pages) noexcept { pagesAhead_ = std::move(pages); }
    // The sizes the first prediction planned at load took (0, 0 where none was planned).
    std::pair<std::size_t, std::size_t> firstPagesBytes() const noexcept {
        return {firstArenaBytes_, firstScratchBytes_};
    }
    // Whether validate() left the nodes' preparation running beside the predictions (it waits for the
    // layout cache's read-ins where it needs them).
    bool preparesBesidePredictions() const noexcept { return preparation_ != nullptr; }

    // Values computed from constants alone (a product of two constant tensors, a reshape of one) are
    // the same in every prediction: the first prediction keeps the ones later operations read (a program
    // planned at load computes them beside the load instead), and later predictions copy them in
    // instead of computing them again. How many such values are kept (0 until a prediction has run or
    // the load's computation is done, and where they would take more than a few tens of megabytes).
    std::size_t constantResultsKept() const noexcept;

private:
    struct Plan;
    struct Context;
    struct Preparation;

    std::unique_ptr<Context> acquire();
    std::unique_ptr<Context> makeContext();
    void release(std::unique_ptr<Context> context);
    void execute(Context& context, Plan* plan, bool record);
    // Runs node `n`'s kernel into the memory bound to its outputs (timed when profiling and `profiled`).
    void runNode(Context& context, std::size_t n, bool profiled);
    // After node `n` ran in a prediction before every constant-derived value was kept: keeps its
    // outputs that are to be kept.
    void keepConstantResults(const Context& context, std::size_t n);
    void inferNode(Context& context, std::size_t nodeIndex, bool checkDeclared = true);
    // False where some shapes depend on run-time values.
    bool staticInference(Context& context, bool checkDeclared);
    void prepareFirstContext(Context& inferred);
    // `firstPages`: the first context's arena and scratch, whose pages are faulted in beside the load.
    struct FirstPages {
        void* arena = nullptr;
        std::size_t arenaBytes = 0;
        void* scratch = nullptr;
        std::size_t scratchBytes = 0;
    };
    void prepareNodeShapes(Context& inferred, const FirstPages& firstPages);
    // The most scratch memory a node's run takes for the shapes inferred at load, where its state knows.
    std::size_t largestScratch(Context& inferred) const;
    // Where the constant-derived values are few enough to hold from the load on: maps the kept ones
    // from the layout cache where it holds them for this program (fromCache: nothing is computed),
    // else takes their memory for the preparation to compute them into (compute); notHere leaves them
    // to the first prediction.
    enum class ComputedConstants { notHere, compute, fromCache };
    ComputedConstants reserveComputedConstants(const Context& inferred);
    // What the kept constant-derived values depend on besides the machine and this build (the
    // program, the constants they read, their types and shapes, the settings the kernels read), for
    // the layout cache; empty when they are not to be kept between processes.
    std::string computedConstantsKey(const Context& inferred) const;
    // Where they came from the cache: the weights only their nodes read are not read in from it (or
    // their pages go back).
    void forgoDerivedWeights() const noexcept;
    // Once the preparation computed them all: the kept values go to the layout cache for later loads.
    void storeComputedConstants() noexcept;
    // Once the last constant-derived node was computed beside the load (or failed there).
    void publishComputedConstants(bool computed);
    // Before node `n` runs: its preparation done (made by this thread if no other has begun it).
    void awaitPrepared(std::size_t n, compute::Scratch& scratch);
    std::unique_ptr<Plan> makePlan(const Context& context) const;
    // The steps of a prediction: constants and caller inputs (copied when `copyInputs`, or when their type
    // or layout differs from the program's), state buffers, the plan made before for these input shapes
    // (null if none), and the outputs written into their backings or into new arrays.
    void bindInputs(Context& context, std::span<const std::shared_ptr<MLMultiArray>> inputs, bool copyInputs) const;
    void bindStates(Context& context, MLState* state) const;
    Plan* findPlan(Context& context) const;
    std::vector<std::shared_ptr<MLMultiArray>> collectOutputs(
        const Context& context, std::span<const std::shared_ptr<MLMultiArray>> outputBackings) const;

    std::shared_ptr<const Graph> graph_;
    std::vector<char> recheck_;          // per node: shapes depend on computed values
    std::vector<ValueId> storageRoot_;   // per value: the value whose memory it uses (aliases)
    std::vector<std::int32_t> lastUse_;  // per value: last node reading it (nodes.size() for outputs)
    // Per value: its readiness when a prediction begins (constants ready, the rest unknown).
    std::vector<std::uint8_t> initialReadiness_;
    // Per node: values whose memory no later node reads (and no output keeps), given back after the
    // node when a prediction runs without a plan, so that its memory stays near the planned arena's.
    std::vector<std::vector<ValueId>> freedAfter_;
    // Per node: computed from constants alone (no state, no randomness, no nested blocks).
    std::vector<char> constantDerived_;
    // Per value: the memory of a constant-derived value that a node computed from other values reads
    // (or an output), kept once the first prediction computed it (`kept_` then holds the whole set).
    std::vector<char> keep_;
    std::vector<char> keptProducer_;  // per node: makes a value of `keep_`
    std::size_t keepCount_ = 0;
    std::mutex keptMutex_;
    // Per value: where its kept copy lies (null: none yet), in a block of `keptMemory_`.
    std::vector<unsigned char*> kept_;
    std::vector<compute::AlignedMemory> keptMemory_;
    // Kept values mapped read-only from the layout cache (kept_ then points into it; nothing writes
    // there, since no prediction computes them).
    std::shared_ptr<const unsigned char> keptMapping_;
    // Of values computed beside the load: their key in the layout cache and the block they lie in.
    std::string keptKey_;
    const unsigned char* keptBlock_ = nullptr;
    std::size_t keptBlockBytes_ = 0;
    std::size_t keptValues_ = 0, keptBytes_ = 0;
    std::atomic<bool> keptReady_{false};
    // Past the cap: nothing is kept, and predictions no longer try.
    std::atomic<bool> keepingFailed_{false};
    std::unique_ptr<Profile> profile_;  // SONARIC_COREML_PROFILE=1 at load
    // A free context per calling thread, taken and given back without a lock: callers decoding side
    // by side made thousands of small predictions a second each, and a shared pool's lock and its
    // cache line passed between them at every one. A thread gets back the context it used last,
    // whose memory is still in its core's caches. Contexts beyond the slots go to the pool. A slot
    // has two cache lines to itself: the cores fetch lines in neighbouring pairs, and with one line
    // each, four chunk workers' exchanges on neighbouring slots took several times longer than one
    // worker's.
    struct alignas(128) Slot {
        std::atomic<Context*> context{nullptr};
    };
    static constexpr std::size_t kSlots = 16;
    std::array<Slot, kSlots> slots_;
    std::unique_ptr<Preparation> preparation_;  // of a program planned at load
    // The layouts the load planned are all made, and their packs are to be written once no
    // prediction runs (layoutsMade): written beside a prediction, a pack of a large model held it back
    // by as much as a fifth (its writes compete for the memory and the file cache the prediction
    // fills).
    std::atomic<bool> layoutsDue_{false};
    std::atomic<int> predictionsRunning_{0};
    void layoutsMade() noexcept;
    void writeLayoutsIfIdle() noexcept;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Context>> pool_;
    // The plans made so far (most recent first, at most as many as a context keeps), which a new
    // context starts with: a caller's first prediction on a context of its own (a chunk worker's
    // first window) otherwise ran without a plan, every value in fresh memory, and the next made the
    // arena and met its pages again. Guarded by `poolMutex_`.
    std::vector<std::shared_ptr<const Plan>> plansMade_;
    void notePlan(const Plan& plan);
    std::atomic<std::size_t> contextsMade_{0};
    // The scratch memory the largest node takes, where the program was planned at load (0 otherwise).
    std::size_t scratchAtLoad_ = 0;
    std::unique_ptr<PagesAhead> pagesAhead_;
    std::size_t firstArenaBytes_ = 0, firstScratchBytes_ = 0;
};

}  // namespace coreml::exec

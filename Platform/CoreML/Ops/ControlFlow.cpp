// Control flow: cond and while_loop. Their nested blocks are graphs of their own (built with the
// model); a block runs node by node through the same kernels as the function, with one buffer per
// value that is kept across the iterations of a loop.
//
// Output shapes: when the program declares them statically they are taken as declared (and checked
// against what the block returns). Otherwise they come from the blocks' shape inference, and only
// when that needs values computed inside the block is the block run once to learn them.
//
// A loop runs until its condition says stop, for at most Graph::loopIterationLimit() turns, its values
// within memoryLimit(); a prediction running as a task can be cancelled between iterations.

#include <cstring>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Returns false for any declared type that is not a tensor and for any difference in data type or
// rank. A negative declared dimension matches any size, so declared [-1, 3] accepts shape [5, 3]
// but rejects [5, 4].
bool matchesDeclared(const mil::ValueType& declared, DataType dataType, const Shape& shape) {
    const mil::TensorType& t = declared.tensor;
    if (!declared.isTensor() || t.dataType != dataType || static_cast<int>(t.shape.size()) != shape.rank) return false;
    for (int i = 0; i < shape.rank; ++i)
        if (t.shape[static_cast<std::size_t>(i)] >= 0 && t.shape[static_cast<std::size_t>(i)] != shape.dims[i])
            return false;
    return true;
}

// Builds the declared type for error messages: the data type name, then the dimensions in
// brackets, with '?' for each negative one. For example, dimensions {-1, 3} print as "[?, 3]".
std::string declaredText(const mil::ValueType& declared) {
    std::string text = std::string(mil::dataTypeName(declared.tensor.dataType)) + " [";
    for (std::size_t i = 0; i < declared.tensor.shape.size(); ++i) {
        if (i) text += ", ";
        text += declared.tensor.shape[i] < 0 ? std::string("?") : std::to_string(declared.tensor.shape[i]);
    }
    return text + "]";
}

bool hasStaticShape(const mil::ValueType& declared) {
    return declared.isTensor() && declared.tensor.hasStaticShape();
}

// Executes one block graph.
class BlockRunner {
public:
    // Every per-value vector is indexed by ValueId and sized to the whole value table. A slot in
    // buffers_ keeps its capacity across begin() calls, so a loop body reuses its storage from one
    // iteration to the next.
    explicit BlockRunner(const Graph& graph)
        : graph_(graph),
          tensors_(graph.values().size()),
          readiness_(graph.values().size()),
          buffers_(graph.values().size()),
          limit_(graph.memoryLimit()) {}

    // Forgets every computed value; the inputs must be bound again.
    void begin() {
        // Constants are restored from the graph because a run may have overwritten their slots.
        // Every other value, block inputs included, drops back to unknown and needs bind() or a
        // node to fill it again.
        const auto& values = graph_.values();
        for (std::size_t v = 0; v < values.size(); ++v) {
            if (values[v].kind == ValueInfo::Kind::constant) {
                tensors_[v] = values[v].constant;
                readiness_[v] = kDataReady;
            } else {
                readiness_[v] = kUnknown;
            }
        }
    }

    void bind(std::size_t input, const Tensor& tensor, std::uint8_t readiness) {
        // The input position counts the block's own inputs first, then its captures. bindCaptures
        // relies on this order when it offsets by blockInputCount().
        const auto v = static_cast<std::size_t>(graph_.inputs()[input]);
        tensors_[v] = tensor;
        readiness_[v] = readiness;
    }

    // Shape inference only; false when a shape depends on a value that is not computed.
    bool inferShapes() {
        // A kernel's infer throws ValueNotAvailable when it needs data that is not ready. Scratch
        // is reset after each node and on that failure, so no temporary memory survives the pass.
        try {
            for (const Node& node : graph_.nodes()) {
                infer(node);
                scratch_.reset();
            }
        } catch (const ValueNotAvailable&) {
            scratch_.reset();
            return false;
        }
        return true;
    }

    void run() {
        for (const Node& node : graph_.nodes()) {
            // Inference runs again here so each output tensor has its shape and type before
            // storage is sized for it.
            infer(node);
            for (ValueId out : node.outputs) {
                const auto v = static_cast<std::size_t>(out);
                Tensor& t = tensors_[v];
                // Aliasing kernels share input 0's data pointer, so no buffer is reserved and
                // their run step is skipped below. The parameter layout params[0].values[0] is
                // assumed to name that input.
                if (node.kernel->flags & kAliasesInput0)
                    t.data = tensors_[static_cast<std::size_t>(node.params[0].values[0])].data;
                else
                    t.data = reserve(node, v, t.byteSize());
            }
            if (!(node.kernel->flags & kAliasesInput0) && node.kernel->run) {
                OpContext op(graph_, node, tensors_.data(), readiness_.data(), Phase::run, &scratch_);
                node.kernel->run(op);
            }
            scratch_.reset();
            // Only after the kernel has written the outputs are they marked data-ready, so later
            // nodes and output readers see finished values.
            for (ValueId out : node.outputs) readiness_[static_cast<std::size_t>(out)] = kDataReady;
        }
    }

    std::size_t outputCount() const noexcept { return graph_.outputs().size(); }
    const Tensor& output(std::size_t i) const noexcept {
        return tensors_[static_cast<std::size_t>(graph_.outputs()[i])];
    }
    bool outputShapeKnown(std::size_t i) const noexcept {
        // Counts both shape-known and data-ready as known; this relies on the readiness levels
        // being ordered.
        return readiness_[static_cast<std::size_t>(graph_.outputs()[i])] >= kShapeKnown;
    }

private:
    // The block's buffers together stay within the memory limit (a loop may grow its values each turn).
    void* reserve(const Node& node, std::size_t v, std::size_t bytes) {
        // The buffer only grows. The check is given what the other buffers already hold (held_
        // minus this buffer's capacity) and the new size. For example, with held_ = 100 of which
        // this buffer holds 40, a request for 70 is checked as 60 held plus 70, and held_ then
        // becomes 60 plus the new capacity.
        compute::Buffer& buffer = buffers_[v];
        if (bytes > buffer.capacity()) {
            OpContext(graph_, node, tensors_.data(), readiness_.data(), Phase::run, &scratch_)
                .requireMemory(held_ - buffer.capacity(), bytes, limit_);
            held_ -= buffer.capacity();
            buffer.reserve(bytes);
            held_ += buffer.capacity();
        }
        return buffer.data();
    }

    void infer(const Node& node) {
        OpContext op(graph_, node, tensors_.data(), readiness_.data(), Phase::infer, &scratch_);
        node.kernel->infer(op);
        for (ValueId out : node.outputs) {
            const auto v = static_cast<std::size_t>(out);
            const Tensor& t = tensors_[v];
            const mil::ValueType& declared = graph_.values()[v].declared;
            // A mismatch with the program's declared type fails at once, so a block never hands a
            // wrongly typed or shaped value to later nodes.
            if (!matchesDeclared(declared, t.dataType, t.shape))
                op.fail("computes " + std::string(mil::dataTypeName(t.dataType)) + " " + t.shape.text() + " for '" +
                        graph_.values()[v].name + "', but the program declares " + declaredText(declared));
            readiness_[v] = kShapeKnown;
        }
    }

    const Graph& graph_;
    std::vector<Tensor> tensors_;
    std::vector<std::uint8_t> readiness_;
    std::vector<compute::Buffer> buffers_;
    compute::Scratch scratch_;
    std::size_t limit_;
    std::size_t held_ = 0;  // the capacity of buffers_
};

// Which entry of the node's captures parameter feeds each capture input of each block.
struct ControlFlowState : NodeState {
    // captureIndex[b][k] is the position, in the node's captures parameter, of the value feeding
    // capture k of block b.
    std::vector<std::vector<std::size_t>> captureIndex;  // per block
};

std::unique_ptr<NodeState> prepareCaptures(OpContext& ctx, int capturesParam) {
    auto state = std::make_unique<ControlFlowState>();
    for (const auto& block : ctx.blocks()) {
        std::vector<std::size_t> indices;
        for (ValueId source : block->captureSources()) {
            std::size_t j = 0;
            while (j < ctx.bindings(capturesParam) && ctx.valueId(capturesParam, j) != source) ++j;
            if (j == ctx.bindings(capturesParam)) ctx.fail("a block reads a value the operation does not provide");
            indices.push_back(j);
        }
        state->captureIndex.push_back(std::move(indices));
    }
    return state;
}

// Binds the capture inputs of block `b` from the node's captures parameter.
void bindCaptures(const OpContext& ctx, int capturesParam, std::size_t b, BlockRunner& runner) {
    const auto& state = *ctx.state<ControlFlowState>();
    const Graph& block = *ctx.blocks()[b];
    const auto& indices = state.captureIndex[b];
    for (std::size_t k = 0; k < indices.size(); ++k) {
        // Each capture's readiness is copied from the outer graph, so block inference can use
        // captured values that are already computed.
        const std::uint8_t readiness = ctx.dataReady(capturesParam, indices[k])    ? kDataReady
                                       : ctx.shapeKnown(capturesParam, indices[k]) ? kShapeKnown
                                                                                   : kUnknown;
        runner.bind(block.blockInputCount() + k, ctx.input(capturesParam, indices[k]), readiness);
    }
}

// Checks every binding of the captures parameter, not only those a given block reads.
bool capturesReady(const OpContext& ctx, int capturesParam) {
    for (std::size_t j = 0; j < ctx.bindings(capturesParam); ++j)
        if (!ctx.dataReady(capturesParam, j)) return false;
    return true;
}

bool allDeclaredStatic(const OpContext& ctx) {
    for (std::size_t i = 0; i < ctx.outputCount(); ++i)
        if (!hasStaticShape(ctx.declaredOutput(i))) return false;
    return true;
}

void copyInto(OpContext& ctx, std::size_t i, const Tensor& source, const char* what) {
    Tensor& out = ctx.output(i);
    // Shapes must match exactly; the data type may differ, because convertElements converts each
    // element into the output's type.
    if (!(source.shape == out.shape))
        ctx.fail(std::string(what) + " " + std::to_string(i) + " has shape " + source.shape.text() +
                 ", but the output has " + out.shape.text());
    // When the source already is the output storage, as with an aliased value, there is nothing to
    // copy.
    if (source.data != out.data)
        runtime::convertElements(source.dataType, source.data, out.dataType, out.data,
                                 static_cast<std::size_t>(out.count()));
}

// ---- cond(pred) { true block } { false block }
enum { kPred, kCondCaptures };

bool predicate(const OpContext& ctx) {
    const Tensor& pred = ctx.input(kPred);
    // The check is repeated because runCond calls this without running inferCond's check.
    if (pred.count() != 1) ctx.fail("pred must hold one value, it has shape " + pred.shape.text());
    std::int64_t value = 0;
    // Any nonzero value selects the true block, index 0; zero selects the false block, index 1.
    runtime::convertElements(pred.dataType, pred.data, DataType::int64, &value, 1);
    return value != 0;
}

std::unique_ptr<NodeState> prepareCond(OpContext& ctx) {
    // Blocks take no inputs of their own; everything they read comes through captures.
    if (ctx.blocks().size() != 2) ctx.fail("cond needs two blocks, it has " + std::to_string(ctx.blocks().size()));
    for (const auto& block : ctx.blocks()) {
        if (block->blockInputCount() != 0) ctx.fail("the blocks of cond take no inputs");
        if (block->outputs().size() != ctx.outputCount())
            ctx.fail("a block of cond returns " + std::to_string(block->outputs().size()) + " values for " +
                     std::to_string(ctx.outputCount()) + " outputs");
    }
    return prepareCaptures(ctx, kCondCaptures);
}

void inferCond(OpContext& ctx) {
    requireTypes(ctx, kPred, {DataType::boolean, DataType::int32, DataType::fp16, DataType::fp32});
    const Tensor& pred = ctx.input(kPred);
    if (pred.count() != 1) ctx.fail("pred must hold one value, it has shape " + pred.shape.text());
    // With every output declared static, the declared types are trusted without looking at the
    // blocks. Any mismatch shows up later in copyInto when the chosen block runs.
    if (allDeclaredStatic(ctx)) {
        for (std::size_t i = 0; i < ctx.outputCount(); ++i) {
            const auto& declared = ctx.declaredOutput(i).tensor;
            ctx.setOutput(i, declared.dataType, Shape::of(declared.shape));
        }
        return;
    }
    std::vector<std::size_t> branches;
    // A known predicate limits inference to the block that will run. Otherwise both blocks are
    // inferred and must agree.
    if (ctx.dataReady(kPred))
        branches.push_back(predicate(ctx) ? 0 : 1);
    else
        branches = {0, 1};
    std::vector<std::pair<DataType, Shape>> result;
    for (std::size_t b : branches) {
        BlockRunner runner(*ctx.blocks()[b]);
        runner.begin();
        bindCaptures(ctx, kCondCaptures, b, runner);
        bool known = runner.inferShapes();
        for (std::size_t i = 0; known && i < runner.outputCount(); ++i) known = runner.outputShapeKnown(i);
        if (!known) {
            // A block is run for its shapes only when it is the sole candidate and every capture
            // is ready. In any other case the exception tells the caller the outputs are not yet
            // known.
            if (branches.size() != 1 || !capturesReady(ctx, kCondCaptures)) throw ValueNotAvailable{};
            runner.begin();
            bindCaptures(ctx, kCondCaptures, b, runner);
            runner.run();
        }
        std::vector<std::pair<DataType, Shape>> shapes;
        for (std::size_t i = 0; i < runner.outputCount(); ++i)
            shapes.emplace_back(runner.output(i).dataType, runner.output(i).shape);
        if (!result.empty()) {
            // Two branches that yield different types or shapes give no single static result, so
            // the outputs stay unknown until run time.
            for (std::size_t i = 0; i < shapes.size(); ++i)
                if (shapes[i].first != result[i].first || !(shapes[i].second == result[i].second))
                    throw ValueNotAvailable{};
        }
        result = std::move(shapes);
    }
    for (std::size_t i = 0; i < result.size(); ++i) ctx.setOutput(i, result[i].first, result[i].second);
}

void runCond(OpContext& ctx) {
    // The chosen block is rebuilt on every run, so no buffers are kept between predictions.
    const std::size_t b = predicate(ctx) ? 0 : 1;
    BlockRunner runner(*ctx.blocks()[b]);
    runner.begin();
    bindCaptures(ctx, kCondCaptures, b, runner);
    runner.run();
    for (std::size_t i = 0; i < ctx.outputCount(); ++i) copyInto(ctx, i, runner.output(i), "the chosen block's value");
}

// ---- while_loop(loop_vars) { condition block } { body block }
enum { kLoopVars, kLoopCaptures };

std::unique_ptr<NodeState> prepareWhile(OpContext& ctx) {
    if (ctx.blocks().size() != 2)
        ctx.fail("while_loop needs a condition block and a body block, it has " + std::to_string(ctx.blocks().size()) +
                 " blocks");
    // Each loop variable maps to one output, one input of each block, and one result of the body,
    // in the same order.
    const std::size_t n = ctx.bindings(kLoopVars);
    if (ctx.outputCount() != n)
        ctx.fail("while_loop has " + std::to_string(n) + " loop variables but " + std::to_string(ctx.outputCount()) +
                 " outputs");
    const Graph& condition = *ctx.blocks()[0];
    const Graph& body = *ctx.blocks()[1];
    if (condition.blockInputCount() != n || body.blockInputCount() != n)
        ctx.fail("the blocks of while_loop must take the " + std::to_string(n) + " loop variables");
    if (condition.outputs().size() != 1) ctx.fail("the condition block of while_loop must return one bool");
    if (body.outputs().size() != n)
        ctx.fail("the body of while_loop returns " + std::to_string(body.outputs().size()) + " values for " +
                 std::to_string(n) + " loop variables");
    return prepareCaptures(ctx, kLoopCaptures);
}

// The loop itself; the final values live in its buffers.
class Loop {
public:
    // storage_ holds two sets of buffers, one per variable in each set. The loop alternates
    // between them so a body result is never written over the variables it was computed from.
    explicit Loop(OpContext& ctx)
        : ctx_(ctx),
          condition_(*ctx.blocks()[0]),
          body_(*ctx.blocks()[1]),
          n_(ctx.bindings(kLoopVars)),
          vars_(n_),
          storage_{std::vector<compute::Buffer>(n_), std::vector<compute::Buffer>(n_)} {}

    const std::vector<Tensor>& run() {
        // The first iteration reads the op's inputs directly; copies are made only once the body
        // has produced new values.
        for (std::size_t i = 0; i < n_; ++i) vars_[i] = ctx_.input(kLoopVars, i);
        int next = 0;
        const std::int64_t maximumIterations = ctx_.graph().loopIterationLimit();
        const std::size_t limit = ctx_.graph().memoryLimit();
        for (std::int64_t iteration = 0;; ++iteration) {
            // Cancellation is checked before each condition evaluation, including the first, so a
            // long loop can be stopped between iterations.
            platform::Task<>::checkCancellation();
            condition_.begin();
            bindVars(condition_, 0);
            condition_.run();
            const Tensor& go = condition_.output(0);
            if (go.count() != 1)
                ctx_.fail("the condition block returns shape " + go.shape.text() + " where one bool is expected");
            std::int64_t value = 0;
            runtime::convertElements(go.dataType, go.data, DataType::int64, &value, 1);
            if (value == 0) break;
            // This check comes after the condition asks to continue. With a limit of 2, the body
            // runs at most twice, and the call fails only if the condition still says go on the
            // third check.
            if (iteration == maximumIterations)
                ctx_.fail("the loop did not end within " + std::to_string(maximumIterations) +
                          " iterations (SONARIC_COREML_MAX_LOOP_ITERATIONS)");
            body_.begin();
            bindVars(body_, 1);
            body_.run();
            // The body's results may view the current variables, so they go to the other buffer set.
            std::size_t held = 0;
            for (std::size_t i = 0; i < n_; ++i) {
                const Tensor& result = body_.output(i);
                if (result.dataType != vars_[i].dataType)
                    ctx_.fail("the body turns loop variable " + std::to_string(i) + " from " +
                              std::string(mil::dataTypeName(vars_[i].dataType)) + " into " +
                              std::string(mil::dataTypeName(result.dataType)));
                Tensor t = result;
                // Both buffer sets hold the variables at their current size.
                ctx_.requireMemory(held, 2 * result.byteSize(), limit);
                held += 2 * result.byteSize();
                // Writing into storage_[next] leaves the set the body read from untouched; the
                // sets swap when next flips below.
                t.data = storage_[next][i].reserve(result.byteSize());
                if (result.byteSize()) std::memcpy(t.data, result.data, result.byteSize());
                vars_[i] = t;
            }
            next ^= 1;
        }
        // The returned tensors point into storage_ or into the op's inputs, so they stay valid
        // only while this Loop exists.
        return vars_;
    }

private:
    void bindVars(BlockRunner& runner, std::size_t block) {
        // The block argument selects the captureIndex row: 0 for the condition, 1 for the body.
        for (std::size_t i = 0; i < n_; ++i) runner.bind(i, vars_[i], kDataReady);
        bindCaptures(ctx_, kLoopCaptures, block, runner);
    }

    OpContext& ctx_;
    BlockRunner condition_, body_;
    std::size_t n_;
    std::vector<Tensor> vars_;
    std::vector<compute::Buffer> storage_[2];
};

void inferWhile(OpContext& ctx) {
    const std::size_t n = ctx.bindings(kLoopVars);
    if (allDeclaredStatic(ctx)) {
        for (std::size_t i = 0; i < n; ++i) {
            const auto& declared = ctx.declaredOutput(i).tensor;
            // On the static path only data types are checked against the loop variables. Declared
            // shapes are trusted here and compared in copyInto at run time.
            if (declared.dataType != ctx.input(kLoopVars, i).dataType)
                ctx.fail("output " + std::to_string(i) + " is declared " +
                         std::string(mil::dataTypeName(declared.dataType)) + " but its loop variable is " +
                         std::string(mil::dataTypeName(ctx.input(kLoopVars, i).dataType)));
            ctx.setOutput(i, declared.dataType, Shape::of(declared.shape));
        }
        return;
    }
    // Loops whose body keeps every shape: the outputs have the shapes of the initial values.
    BlockRunner body(*ctx.blocks()[1]);
    body.begin();
    // Loop variables are bound as shape-known only, not data-ready. A body whose shapes depend on
    // their values therefore fails inference and falls through to running the loop.
    for (std::size_t i = 0; i < n; ++i) body.bind(i, ctx.input(kLoopVars, i), kShapeKnown);
    bindCaptures(ctx, kLoopCaptures, 1, body);
    // The condition block is not inferred here; only the body decides whether shapes stay the same
    // across iterations.
    bool invariant = body.inferShapes();
    for (std::size_t i = 0; invariant && i < n; ++i)
        invariant = body.outputShapeKnown(i) && body.output(i).dataType == ctx.input(kLoopVars, i).dataType &&
                    body.output(i).shape == ctx.input(kLoopVars, i).shape;
    if (invariant) {
        for (std::size_t i = 0; i < n; ++i)
            ctx.setOutput(i, ctx.input(kLoopVars, i).dataType, ctx.input(kLoopVars, i).shape);
        return;
    }
    // Shapes that change from one iteration to the next are only known by running the loop.
    for (std::size_t i = 0; i < n; ++i)
        if (!ctx.dataReady(kLoopVars, i)) throw ValueNotAvailable{};
    if (!capturesReady(ctx, kLoopCaptures)) throw ValueNotAvailable{};
    // The whole loop runs during inference to learn the final shapes, and runWhile runs it again
    // to produce the outputs.
    Loop loop(ctx);
    const auto& finals = loop.run();
    for (std::size_t i = 0; i < n; ++i) ctx.setOutput(i, finals[i].dataType, finals[i].shape);
}

void runWhile(OpContext& ctx) {
    Loop loop(ctx);
    const auto& finals = loop.run();
    // Fails if a final variable's shape differs from the output shape fixed during inference.
    for (std::size_t i = 0; i < finals.size(); ++i) copyInto(ctx, i, finals[i], "loop variable");
}

}  // namespace

// Both ops declare a captures parameter after their main input. prepareCaptures maps each block's
// captures to entries of that parameter.
void registerControlFlowOps(OpRegistry& r) {
    r.add({"cond",
           {required("pred"), {kCapturesParam, false, true}},
           prepareCond,
           inferCond,
           runCond,
           kShapeFromValues,
           0,
           -1});
    r.add({"while_loop",
           {requiredTuple("loop_vars"), {kCapturesParam, false, true}},
           prepareWhile,
           inferWhile,
           runWhile,
           kShapeFromValues,
           0,
           -1});
}

}  // namespace coreml::exec::ops

#pragma once
// A function of the program, prepared for execution: every variable is a numbered value, every
// operation a node bound to its kernel with its parameters resolved to values, and constants hold
// their data (views into the mapped weight file where possible).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Executor/OpKernel.hpp"
#include "Platform/CoreML/Executor/Tensor.hpp"
#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::bundle {
class WeightFile;
}

namespace coreml::exec {

using ValueId = std::int32_t;
class Graph;

struct ValueInfo {
    enum class Kind : std::uint8_t { input, state, constant, intermediate };
    Kind kind = Kind::intermediate;
    std::string name;
    mil::ValueType declared;
    std::int32_t producer = -1;                 // node index of intermediates
    std::shared_ptr<const mil::Value> literal;  // constants: the literal (strings and sub-byte data live here)
    Tensor constant;                            // constants of a runtime type: the data
};

struct Param {
    std::vector<ValueId> values;  // one per binding; empty when absent
    bool present() const noexcept { return !values.empty(); }
};

struct Node {
    const OpKernel* kernel = nullptr;
    const mil::Operation* operation = nullptr;
    std::vector<Param> params;  // indexed like kernel->params
    std::vector<ValueId> outputs;
    std::unique_ptr<NodeState> state;
    // Nested blocks (cond, while_loop), each a graph of its own. The values of enclosing scopes that a
    // block reads are inputs of that graph after the block's own inputs, and the node lists them in its
    // kCapturesParam parameter, so that they live until the node has run.
    std::vector<std::shared_ptr<const Graph>> blocks;
    // Operations the load-time fusion (Fusion.hpp) folded into this node: `fusedBefore` produced its
    // input, `fusedAfter` consumed its result, each in program order. `operation` stays the main one.
    std::vector<const mil::Operation*> fusedBefore, fusedAfter;
    // Nodes the fusion joined into this one whole, in program order, each with its own kernel,
    // parameters, outputs and prepared state (prepared as nodes of their own): this node's kernel runs
    // them together. This node reads every value they read and makes every value they make.
    std::vector<Node> parts;

    // The operation types of the node joined by '+' ("conv+silu"), for profiles.
    std::string label() const;
};

// The parameter name under which a kernel of an operation with nested blocks receives the values its
// blocks read from enclosing scopes. No program can spell it.
inline constexpr std::string_view kCapturesParam = "(captures)";

class Graph {
public:
    // Builds the graph of `function`. Weight files are resolved relative to `modelPath` (the bundle
    // directory, what "@model_path" stands for); `opened` are weight files the caller opened already
    // (a constant naming one of their paths takes it instead of opening the file again). Unsupported
    // operations are reported all at once.
    static std::shared_ptr<Graph> build(std::shared_ptr<const mil::Program> program, const mil::Function& function,
                                        const std::string& modelPath, const std::string& programFile,
                                        const std::vector<std::shared_ptr<bundle::WeightFile>>& opened = {});

    const std::vector<ValueInfo>& values() const noexcept { return values_; }
    const std::vector<Node>& nodes() const noexcept { return nodes_; }
    const std::vector<ValueId>& inputs() const noexcept { return inputs_; }
    const std::vector<ValueId>& states() const noexcept { return states_; }
    const std::vector<ValueId>& outputs() const noexcept { return outputs_; }
    // Nested blocks: the first blockInputCount() inputs are the block's own; input
    // blockInputCount() + k is the value captureSources()[k] of the enclosing graph.
    std::size_t blockInputCount() const noexcept { return blockInputCount_; }
    const std::vector<ValueId>& captureSources() const noexcept { return captureSources_; }
    const mil::Function& function() const noexcept { return *function_; }
    const std::string& programFile() const noexcept { return programFile_; }
    int opsetVersion() const noexcept { return opsetVersion_; }
    // What one prediction may take (OpContext.hpp), read from the environment once, when the program
    // loads: a decoder makes thousands of small predictions a second, and looking the settings up in
    // the environment at each one met its strings out of the caches.
    std::size_t memoryLimit() const noexcept { return memoryLimit_; }
    std::int64_t loopIterationLimit() const noexcept { return loopIterationLimit_; }

private:
    Graph() = default;
    friend class GraphBuilder;
    friend void fuseNodes(Graph& graph);

    std::shared_ptr<const mil::Program> program_;  // the nodes point into it
    const mil::Function* function_ = nullptr;
    std::string programFile_;
    int opsetVersion_ = 18;
    std::size_t memoryLimit_ = 0;
    std::int64_t loopIterationLimit_ = 0;
    std::vector<ValueInfo> values_;
    std::vector<Node> nodes_;
    std::vector<ValueId> inputs_, states_, outputs_;
    std::size_t blockInputCount_ = 0;
    std::vector<ValueId> captureSources_;
    std::vector<std::shared_ptr<void>> storage_;  // owned constant buffers
    // Blocks holding many small constants read from the weight files: never handed to a node, since
    // each holds the data of several values.
    std::vector<std::shared_ptr<void>> constantBlocks_;
    std::vector<std::shared_ptr<bundle::WeightFile>> weightFiles_;
};

}  // namespace coreml::exec

#pragma once
// A function of the program, prepared for execution: every variable is a numbered value, every
// operation a node bound to its kernel with its parameters resolved to values, and constants hold
// their data (views into the mapped weight file where possible).

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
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

// The values bound to a parameter or made by a node: up to four held in place, beyond on the heap.
// A node's parameters then lie in one block: with a vector each, every parameter a kernel read at
// every run was one more cache line to reach (a decoder step's slices read eight each).
class ValueIds {
public:
    ValueIds() noexcept = default;
    ValueIds(std::initializer_list<ValueId> ids) { append(ids.begin(), ids.end()); }
    ValueIds(const ValueIds& other) { append(other.begin(), other.end()); }
    ValueIds(ValueIds&& other) noexcept { take(other); }
    ValueIds& operator=(const ValueIds& other) {
        if (this != &other) {
            ValueIds copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    ValueIds& operator=(ValueIds&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ValueIds& operator=(std::initializer_list<ValueId> ids) {
        ValueIds copy(ids);
        return *this = std::move(copy);
    }
    ~ValueIds() { release(); }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    ValueId* data() noexcept { return capacity_ > kInPlace ? heap_ : inPlace_; }
    const ValueId* data() const noexcept { return capacity_ > kInPlace ? heap_ : inPlace_; }
    ValueId& operator[](std::size_t i) noexcept { return data()[i]; }
    const ValueId& operator[](std::size_t i) const noexcept { return data()[i]; }
    ValueId* begin() noexcept { return data(); }
    ValueId* end() noexcept { return data() + size_; }
    const ValueId* begin() const noexcept { return data(); }
    const ValueId* end() const noexcept { return data() + size_; }
    void push_back(ValueId id) {
        if (size_ == capacity_) grow();
        data()[size_++] = id;
    }
    bool operator==(const ValueIds& other) const noexcept {
        return size_ == other.size_ && std::equal(begin(), end(), other.begin());
    }

private:
    static constexpr std::uint32_t kInPlace = 4;
    void append(const ValueId* from, const ValueId* to) {
        for (; from != to; ++from) push_back(*from);
    }
    void grow() {
        if (capacity_ > std::numeric_limits<std::uint32_t>::max() / 2) throw std::length_error("too many values");
        const std::uint32_t capacity = capacity_ * 2;
        auto* heap = new ValueId[capacity];
        std::copy(begin(), end(), heap);
        release();
        heap_ = heap;
        capacity_ = capacity;
    }
    void release() noexcept {
        if (capacity_ > kInPlace) delete[] heap_;
        capacity_ = kInPlace;
    }
    void take(ValueIds& other) noexcept {
        size_ = other.size_;
        capacity_ = other.capacity_;
        if (capacity_ > kInPlace)
            heap_ = other.heap_;
        else
            std::copy(other.inPlace_, other.inPlace_ + size_, inPlace_);
        other.size_ = 0;
        other.capacity_ = kInPlace;
    }

    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = kInPlace;
    union {
        ValueId inPlace_[kInPlace] = {};
        ValueId* heap_;
    };
};

struct Param {
    ValueIds values;  // one per binding; empty when absent
    bool present() const noexcept { return !values.empty(); }
};

struct Node {
    const OpKernel* kernel = nullptr;
    const mil::Operation* operation = nullptr;
    std::vector<Param> params;  // indexed like kernel->params
    ValueIds outputs;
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
    // operations are reported all at once. `programIdentity` tells this program and function from any
    // other: lines naming the program file and the function (which name its entries in the layout
    // cache), then a last one with a digest of the text. Empty where unknown, and then nothing computed
    // from its constants is kept between processes.
    static std::shared_ptr<Graph> build(std::shared_ptr<const mil::Program> program, const mil::Function& function,
                                        const std::string& modelPath, const std::string& programFile,
                                        const std::vector<std::shared_ptr<bundle::WeightFile>>& opened = {},
                                        std::string programIdentity = {});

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
    const std::string& programIdentity() const noexcept { return programIdentity_; }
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
    std::string programIdentity_;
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

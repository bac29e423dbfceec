#pragma once
// What a kernel sees of its node: parameters, inputs, outputs, prepared state and scratch memory.
//
// The same context serves the three phases. While preparing (at load) only constant inputs have
// shapes and data; while inferring, every input has its shape and inputs computed so far have data;
// while running, everything is available and the outputs have memory.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Executor/Graph.hpp"
#include "Platform/CoreML/Executor/Tensor.hpp"

namespace coreml::exec {

enum class Phase : std::uint8_t { prepare, infer, run };

// Readiness of a value in a frame.
enum Readiness : std::uint8_t { kUnknown = 0, kShapeKnown = 1, kDataReady = 2 };

// Limits that keep a small hostile model from taking the machine, read from the environment each time
// they are asked for: once per load, after which the program's graph holds them (Graph::memoryLimit()).
// SONARIC_COREML_MEMORY_LIMIT: the bytes the values of one prediction (or the constants a load folds)
// may take, a number with an optional K, M or G suffix (powers of 1024); by default half of the
// machine's physical memory.
std::size_t memoryLimit();
// SONARIC_COREML_MAX_LOOP_ITERATIONS: the turns one while_loop may take; by default 10,000,000.
std::int64_t loopIterationLimit();

// Thrown when an infer step needs the data of a value that is not computed yet (load-time checks
// stop there; at run time it cannot happen).
struct ValueNotAvailable {};

class OpContext {
public:
    OpContext(const Graph& graph, const Node& node, Tensor* tensors, std::uint8_t* readiness, Phase phase,
              compute::Scratch* scratch) noexcept
        : graph_(graph), node_(node), tensors_(tensors), readiness_(readiness), phase_(phase), scratch_(scratch) {}

    Phase phase() const noexcept { return phase_; }
    const mil::Operation& operation() const noexcept { return *node_.operation; }
    const Node& node() const noexcept { return node_; }
    // The opset generation of the function (15 .. 19).
    int opset() const noexcept { return graph_.opsetVersion(); }

    // Fails the node with a model error naming the file, line, operation and output.
    [[noreturn]] void fail(const std::string& message) const;
    // Fails the node when `bytes` more, on top of `used`, would pass `limit` (memoryLimit()).
    void requireMemory(std::size_t used, std::size_t bytes, std::size_t limit) const;

    // ---- parameters
    bool has(int param) const noexcept { return node_.params[static_cast<std::size_t>(param)].present(); }
    std::size_t bindings(int param) const noexcept {
        return node_.params[static_cast<std::size_t>(param)].values.size();
    }
    ValueId valueId(int param, std::size_t index = 0) const noexcept {
        return node_.params[static_cast<std::size_t>(param)].values[index];
    }
    bool isConstant(int param, std::size_t index = 0) const noexcept;
    const ValueInfo& info(int param, std::size_t index = 0) const noexcept {
        return graph_.values()[static_cast<std::size_t>(valueId(param, index))];
    }
    std::string_view paramName(int param) const noexcept;

    bool shapeKnown(int param, std::size_t index = 0) const noexcept {
        return readiness_[valueId(param, index)] >= kShapeKnown;
    }
    bool dataReady(int param, std::size_t index = 0) const noexcept {
        return readiness_[valueId(param, index)] >= kDataReady;
    }
    // The input tensor (shape known; data only when ready).
    const Tensor& input(int param, std::size_t index = 0) const noexcept { return tensors_[valueId(param, index)]; }

    // Constant-or-computed parameter values (they need the data; absent parameters give the fallback).
    std::vector<std::int64_t> ints(int param, std::size_t index = 0) const;
    // The same into `to`, for the few values of a small operation's parameters (a slice's bounds) read
    // at every prediction: returns how many values the parameter holds (0 when absent), writing them
    // only when they fit.
    std::size_t intsInto(int param, std::span<std::int64_t> to, std::size_t index = 0) const;
    std::int64_t intScalar(int param, std::int64_t fallback) const;
    double floatScalar(int param, double fallback) const;
    bool boolScalar(int param, bool fallback) const;
    std::vector<bool> bools(int param) const;
    // A string parameter (strings are always constants).
    std::string string(int param, const std::string& fallback) const;

    // ---- outputs
    std::size_t outputCount() const noexcept { return node_.outputs.size(); }
    const mil::ValueType& declaredOutput(std::size_t i) const noexcept {
        return graph_.values()[static_cast<std::size_t>(node_.outputs[i])].declared;
    }
    Tensor& output(std::size_t i = 0) noexcept { return tensors_[node_.outputs[i]]; }
    void setOutput(std::size_t i, mil::DataType dataType, const Shape& shape) noexcept {
        Tensor& t = output(i);
        t.dataType = dataType;
        t.shape = shape;
    }

    // The same frame seen by the node's part i (Node::parts), in the same phase.
    OpContext part(std::size_t i) const noexcept {
        return OpContext(graph_, node_.parts[i], tensors_, readiness_, phase_, scratch_);
    }

    // Nested blocks of the node (cond, while_loop).
    const std::vector<std::shared_ptr<const Graph>>& blocks() const noexcept { return node_.blocks; }
    const Graph& graph() const noexcept { return graph_; }

    // ---- state and memory
    template <typename S>
    S* state() const noexcept {
        return static_cast<S*>(node_.state.get());
    }
    void* scratch(std::size_t bytes) { return scratch_->allocate(bytes); }
    // The scratch memory itself, for compute routines that take their own temporaries.
    compute::Scratch& scratchMemory() noexcept { return *scratch_; }
    template <typename T>
    T* scratchArray(std::size_t count) {
        return static_cast<T*>(scratch_->allocate(count * sizeof(T)));
    }

    // Input data as fp32 (the tensor itself when it is fp32, else a converted copy in scratch memory).
    const float* floatData(int param, std::size_t index = 0);

    // Normalises an axis against `rank`; fails naming the parameter when out of range.
    int axis(std::int64_t value, int rank, int param) const;

private:
    // A parameter's one element as an integer; fails naming `what` where it holds another count.
    std::int64_t singleInt(int param, const char* what) const;
    // A parameter's tensor for ints() and intsInto(): its data computed, of a numeric type.
    const Tensor& numericInput(int param, std::size_t index) const;

    const Graph& graph_;
    const Node& node_;
    Tensor* tensors_;
    std::uint8_t* readiness_;
    Phase phase_;
    compute::Scratch* scratch_;
};

}  // namespace coreml::exec

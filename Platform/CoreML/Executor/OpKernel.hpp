#pragma once
// The operation table of the executor.
//
// Each operation type has one kernel: its parameters (names as the program spells them), a prepare
// step run once when the model loads (validate constant parameters, pre-convert weights), an infer
// step that computes the output types and shapes from the inputs, and a run step that computes the
// outputs. Kernels are plain function pointers; the inner loops of a kernel are templates over the
// element type, so nothing is dispatched per element.
//
// Kernels live in Ops/, one file per family, each with a `register...Ops(OpRegistry&)` function that
// OpRegistry.cpp calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/CoreML/Executor/Tensor.hpp"
#include "Platform/CoreML/Mil/Program.hpp"

namespace coreml::exec {

class OpContext;

struct ParamSpec {
    std::string_view name;
    bool required = false;
    bool tuple = false;     // a variadic parameter: any number of bindings
    bool constant = false;  // must be a compile-time constant
    // Of a kShapeFromValues operation: only the shape of this input shapes the outputs, never its
    // values (the tensor a slice copies from), so a computed tensor here does not make a prediction
    // infer the node's shapes again.
    bool shapeOnly = false;
};

// The kinds of parameter the operation tables name; a bare `{"name"}` is an optional input.
constexpr ParamSpec required(std::string_view name) noexcept {
    return {name, true};
}
constexpr ParamSpec constant(std::string_view name) noexcept {
    return {name, false, false, true};
}
constexpr ParamSpec requiredShapeOnly(std::string_view name) noexcept {
    return {name, true, false, false, true};
}
constexpr ParamSpec requiredConstant(std::string_view name) noexcept {
    return {name, true, false, true};
}
constexpr ParamSpec requiredTuple(std::string_view name) noexcept {
    return {name, true, true};
}
constexpr ParamSpec requiredConstantTuple(std::string_view name) noexcept {
    return {name, true, true, true};
}

// Data a kernel prepares once per node at load time.
class NodeState {
public:
    virtual ~NodeState() = default;
    // Offered the memory of a constant (at `data`) that only this node reads: a state that keeps what
    // it needs of it elsewhere may take `memory` and free it when it no longer needs it.
    virtual bool adoptConstant(const void* data, std::shared_ptr<void>& memory) {
        (void)data;
        (void)memory;
        return false;
    }
    // Called at load, once the shapes of every prediction are known from the program's inputs (`ctx`
    // holds each input's shape, and data for constants only): a state may make now what its node's
    // first run would otherwise make on its way (laid-out weights, library primitives), so that the
    // first prediction runs as the later ones do. Safe to call from several threads at once for
    // different nodes; what it throws is set aside (the run meets it again and reports it).
    virtual void prepareShapes(OpContext& ctx) const { (void)ctx; }
    // The most scratch memory the node's run takes for the shapes in `ctx` (as for prepareShapes), where
    // it is large and known: the first prediction's scratch is made that large, its pages faulted in
    // beside the load, instead of being grown block by block inside the first run. 0: little or unknown.
    virtual std::size_t scratchBytes(OpContext& ctx) const {
        (void)ctx;
        return 0;
    }
};

enum OpFlags : unsigned {
    kNoFlags = 0,
    // The output is input 0 with another shape (no data is moved): reshape, squeeze, identity, ...
    kAliasesInput0 = 1u << 0,
    // The output shape depends on the values (not only the shapes) of non-constant inputs.
    kShapeFromValues = 1u << 1,
    // The node writes a state and must run even though nothing reads an output.
    kSideEffects = 1u << 2,
    // Evaluated once while the model loads (every input must be a constant); its outputs become
    // constants and the node never runs in a prediction. Outputs may be of sub-byte types (packed).
    kFoldAtLoad = 1u << 3,
};

struct OpKernel {
    std::string_view type;
    std::vector<ParamSpec> params;
    std::unique_ptr<NodeState> (*prepare)(OpContext&) = nullptr;
    void (*infer)(OpContext&) = nullptr;
    void (*run)(OpContext&) = nullptr;
    unsigned flags = kNoFlags;
    int minOutputs = 1;
    int maxOutputs = 1;  // -1: any number

    int paramIndex(std::string_view name) const noexcept;
};

class OpRegistry {
public:
    static const OpRegistry& instance();
    const OpKernel* find(std::string_view type) const noexcept;
    void add(OpKernel kernel);
    std::vector<std::string_view> types() const;

private:
    std::unordered_map<std::string_view, OpKernel> kernels_;
};

}  // namespace coreml::exec

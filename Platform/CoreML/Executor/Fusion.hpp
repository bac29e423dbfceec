#pragma once
// Load-time fusion of operation chains into one node.
//
// A product with constant weights (a linear layer, or a pointwise convolution) is usually followed by
// an activation, a scaling and a residual addition, and in channels-first models wrapped in
// transposes. Run one by one, each of those reads and writes the whole tensor through memory; fused,
// they run on each block of the product while it is still in the core's cache, and the transposes
// become the layout the product reads and writes. Fused chains:
//
//   [transpose(perm 0,2,1) ->] conv(1x1 kernel, stride 1, no padding, 1 group)
//   linear(constant weight)
//     -> [relu | sigmoid | silu] -> [mul by a constant scalar] -> [transpose(perm 0,2,1), after a conv]
//     -> [add]  or  -> reshape([B, T, H, D]) -> transpose(perm 0,2,1,3)  (a split into attention heads)
//   conv (any other) -> [relu | sigmoid | silu]
//   mul(x, x) -> reduce_sum | reduce_mean   (fp32: the squares are summed as they are made)
//   lstm -> lstm [-> lstm ...]   (each layer's x the y of the one before: a stack of layers)
//   split(x, two equal halves a, b) -> sigmoid(b) -> mul(a, that)   (a gated linear unit)
//
// A stack of lstm layers becomes one node whose parts are the layers (Node::parts), so that a decoder's
// step of every layer runs in one parallel job instead of one each. Only forward layers without
// peepholes or clipping stack, and a layer joins only when nothing before it but the layers themselves
// reads what the layers make, and its other inputs do not come from them; every value the layers make
// is still made, whoever else reads it.
// Only values no one else reads are folded away, and all values of a chain have one element type,
// fp32 or fp16. The fused node computes exactly what the chain computes, bit for bit: in a half chain
// each step is computed in single precision and rounded to half precision where its operation would
// store it. SONARIC_COREML_FUSION=0 when a model loads turns fusion off for it.

#include <string_view>

#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::exec {

class Graph;
struct Node;
struct OpKernel;

// Rewrites the graph's node list; called once per graph before its nodes are prepared.
void fuseNodes(Graph& graph);

// The activation an operation type computes, when fusion can fold it (none otherwise).
compute::RowActivation foldableActivation(std::string_view type) noexcept;
// The activation fusion folded into `node`, none if it folded none.
compute::RowActivation foldedActivation(const Node& node) noexcept;

namespace ops {
// The kernel of a fused product chain (Ops/Linear.cpp).
const OpKernel& fusedLinearKernel();
// The kernel of a fused square-then-mean chain (Ops/Reduction.cpp).
const OpKernel& meanOfSquaresKernel();
// The kernel of a stack of lstm layers (Ops/Recurrent.cpp).
const OpKernel& lstmStackKernel();
// The kernel of a gated linear unit, with the split's parameters (Ops/Activation.cpp); `gateFirst`
// when the gate is the multiplication's first operand.
const OpKernel& gatedUnitKernel(bool gateFirst);
}  // namespace ops

}  // namespace coreml::exec

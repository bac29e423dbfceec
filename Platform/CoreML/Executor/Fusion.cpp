/*
 * Rewrites a graph's node list so that chains of operations each become a single node. fuseNodes
 * builds a Fuser over the graph's values, nodes and outputs. Its constructor counts how many
 * parameter slots read each value and remembers a reader for each one. run visits the nodes in
 * order and hands each node that is not yet removed to one pattern matcher, chosen by its type. A
 * matcher that fires writes the fused node into one chain member's slot and marks the other
 * members removed. run then compacts the list and recomputes every value's producer index; chain_
 * holds the element type for the one match in progress.
 */
#include "Platform/CoreML/Executor/Fusion.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Executor/Graph.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::exec {

namespace {

using mil::DataType;

// Parameter slots of the fused kernel (Ops/Linear.cpp).
constexpr int kFusedX = 0, kFusedWeight = 1, kFusedBias = 2, kFusedResidual = 3, kFusedScale = 4, kFusedHeads = 5;
// Size of the fused node's parameter list; the bias, residual, scale and heads slots stay without
// values when the chain has none of them.
constexpr int kFusedParams = 6;

// Only chains of these two element types are fused.
bool isFloatData(DataType type) {
    return type == DataType::fp32 || type == DataType::fp16;
}

bool fusionEnabled() {
    const char* value = std::getenv("SONARIC_COREML_FUSION");
    // Fusion stays on unless the variable is exactly "0": unset, empty, "false" or "off" all leave
    // it on.
    return !(value && std::strcmp(value, "0") == 0);
}

// Edits the graph's vectors in place through references. uses_ and consumer_ come from the
// original node order and are never updated, so every matcher checks removed[] before it trusts a
// consumer index.
class Fuser {
public:
    Fuser(std::vector<ValueInfo>& values, std::vector<Node>& nodes, const std::vector<ValueId>& outputs)
        : values_(values), nodes_(nodes), uses_(values.size(), 0), consumer_(values.size(), -1) {
        for (std::size_t n = 0; n < nodes.size(); ++n)
            for (const auto& param : nodes[n].params)
                for (ValueId v : param.values) {
                    // Counts slots, not nodes: mul(x, x) gives x a count of 2, so x is not
                    // single-use.
                    ++uses_[static_cast<std::size_t>(v)];
                    // A later reader overwrites an earlier one, so the entry names the only reader
                    // only when uses_ is 1.
                    consumer_[static_cast<std::size_t>(v)] = static_cast<int>(n);
                }
        // A graph output read by one node reaches 3 and an unread one 2, so singleUse rejects
        // both.
        for (ValueId v : outputs) uses_[static_cast<std::size_t>(v)] += 2;  // never folded away
    }

    void run() {
        std::vector<bool> removed(nodes_.size(), false);
        // A fused node written into a later slot is visited again when the loop reaches that slot.
        for (std::size_t h = 0; h < nodes_.size(); ++h)
            if (!removed[h]) fuseFrom(static_cast<int>(h), removed);
        std::vector<Node> kept;
        kept.reserve(nodes_.size());
        for (std::size_t n = 0; n < nodes_.size(); ++n)
            if (!removed[n]) kept.push_back(std::move(nodes_[n]));
        nodes_ = std::move(kept);
        // Values folded away have no producer any more.
        for (auto& value : values_)
            if (value.kind == ValueInfo::Kind::intermediate) value.producer = -1;
        for (std::size_t n = 0; n < nodes_.size(); ++n)
            for (ValueId out : nodes_[n].outputs) values_[static_cast<std::size_t>(out)].producer = static_cast<int>(n);
    }

private:
    std::string_view type(int node) const { return nodes_[static_cast<std::size_t>(node)].kernel->type; }

    // The value bound to `name` of `node`, or -1.
    ValueId param(int node, std::string_view name) const {
        const Node& n = nodes_[static_cast<std::size_t>(node)];
        const int index = n.kernel->paramIndex(name);
        // Both an unknown name and an unbound slot give -1; a slot with several values reports
        // only its first.
        if (index < 0 || !n.params[static_cast<std::size_t>(index)].present()) return -1;
        return n.params[static_cast<std::size_t>(index)].values[0];
    }

    const ValueInfo& value(ValueId v) const { return values_[static_cast<std::size_t>(v)]; }

    // Of the element type of the chain being fused: every value of a chain has the same one.
    bool isFloatTensor(ValueId v) const {
        const mil::TensorType* t = value(v).declared.tensorType();
        // Exact match against chain_, so an fp16 value in an fp32 chain fails.
        return t && t->dataType == chain_;
    }
    // Starts a chain at a value of a float type; false for other types.
    bool startChain(ValueId v) {
        const mil::TensorType* t = value(v).declared.tensorType();
        if (!t || !isFloatData(t->dataType)) return false;
        // Every matcher must call this before isFloatTensor, which reads chain_.
        chain_ = t->dataType;
        return true;
    }

    // Read by exactly one node and not a result of the graph.
    bool singleUse(ValueId v) const { return uses_[static_cast<std::size_t>(v)] == 1; }

    const Tensor* constant(ValueId v) const {
        // Accepts v == -1, so an absent parameter simply yields nullptr.
        if (v < 0 || value(v).kind != ValueInfo::Kind::constant || !value(v).constant.data) return nullptr;
        return &value(v).constant;
    }

    std::vector<std::int64_t> constantInts(ValueId v) const {
        const Tensor* t = constant(v);
        std::vector<std::int64_t> out;
        // Gives an empty list for non-integer, unsupported or over-16-element constants, and an
        // empty list never equals an expected list. For example, an int32 perm [0, 2, 1] converts
        // to the int64 list {0, 2, 1}.
        if (!t || !mil::isInteger(t->dataType) || !mil::isRuntimeType(t->dataType) || t->count() > 16) return out;
        out.resize(static_cast<std::size_t>(t->count()));
        runtime::convertElements(t->dataType, t->data, DataType::int64, out.data(), out.size());
        return out;
    }

    // transpose(x, perm = [0, 2, 1]) of a rank-3 value.
    bool swapsLastTwo(int node) const {
        if (type(node) != "transpose") return false;
        // An absent perm reaches constant(-1), which gives an empty list, so the check fails.
        return constantInts(param(node, "perm")) == std::vector<std::int64_t>{0, 2, 1};
    }

    // A convolution that is a product over the positions: 1x1 kernel, stride 1, no padding, one group,
    // constant weights.
    bool isPointwiseConv(int node) const {
        if (type(node) != "conv") return false;
        const Tensor* w = constant(param(node, "weight"));
        if (!w || w->shape.rank < 3 || !isFloatData(w->dataType)) return false;
        // Every spatial dim must be 1: weights [64, 32, 1] or [64, 32, 1, 1] pass, but [64, 32, 3]
        // fails.
        for (int i = 2; i < w->shape.rank; ++i)
            if (w->shape.dims[i] != 1) return false;
        const ValueId groups = param(node, "groups");
        // An absent groups parameter passes; a present one must be the constant list {1}.
        if (groups >= 0 && constantInts(groups) != std::vector<std::int64_t>{1}) return false;
        const ValueId strides = param(node, "strides");
        if (strides >= 0) {
            const auto s = constantInts(strides);
            // A strides parameter whose value is not a readable integer constant rejects the node
            // rather than being assumed to be 1.
            if (s.empty()) return false;
            for (auto v : s)
                if (v != 1) return false;
        }
        const ValueId padType = param(node, "pad_type");
        // An absent pad_type counts as valid; with a 1x1 kernel and stride 1, "same" and
        // "same_lower" also add no padding.
        std::string pad = "valid";
        if (padType >= 0) {
            const auto& literal = value(padType).literal;
            if (!literal || !literal->isStringScalar()) return false;
            pad = literal->stringValue();
        }
        if (pad == "custom") {
            const ValueId padding = param(node, "pad");
            if (padding >= 0)
                for (auto v : constantInts(padding))
                    if (v != 0) return false;
            // A custom pad that is not a readable integer constant gives an empty list; the loop
            // above would accept that, so it is rejected here.
            if (padding >= 0 && constantInts(padding).empty()) return false;
        } else if (pad != "valid" && pad != "same" && pad != "same_lower") {
            return false;
        }
        return true;
    }

    // reshape(x, [B, T, H, D]) with H·D the product's columns, read only by transpose(perm = [0, 2, 1, 3]).
    bool splitsHeads(int reshape, int product, const std::vector<bool>& removed) const {
        const auto shape = constantInts(param(reshape, "shape"));
        if (shape.size() != 4) return false;
        // Inferred (-1) and zero dims are rejected.
        for (auto d : shape)
            if (d <= 0) return false;
        const Tensor* w = constant(param(product, "weight"));
        // H·D must equal the weight's rows (the product's columns): shape [1, T, 8, 64] with
        // weight [512, 256] passes, since 8·64 = 512.
        if (!w || shape[2] * shape[3] != w->shape.dims[0]) return false;
        const ValueId out = nodes_[static_cast<std::size_t>(reshape)].outputs[0];
        if (!isFloatTensor(out) || !singleUse(out)) return false;
        const int swap = consumer_[static_cast<std::size_t>(out)];
        // The transpose must be the only reader of the reshape, still live, with one output of the
        // chain's type.
        if (swap < 0 || removed[static_cast<std::size_t>(swap)] || type(swap) != "transpose" ||
            nodes_[static_cast<std::size_t>(swap)].outputs.size() != 1 ||
            !isFloatTensor(nodes_[static_cast<std::size_t>(swap)].outputs[0]))
            return false;
        return constantInts(param(swap, "perm")) == std::vector<std::int64_t>{0, 2, 1, 3};
    }

    bool isConstantWeightLinear(int node) const {
        if (type(node) != "linear") return false;
        const Tensor* w = constant(param(node, "weight"));
        // Only a rank-2 constant float weight qualifies.
        return w && w->shape.rank == 2 && isFloatData(w->dataType);
    }

    // Any other convolution takes the activation after it into its own output loop.
    void fuseConvActivation(int head, std::vector<bool>& removed) {
        Node& conv = nodes_[static_cast<std::size_t>(head)];
        // A non-empty fusedAfter means the conv already carries an activation, so at most one is
        // folded.
        if (conv.outputs.size() != 1 || !conv.fusedAfter.empty()) return;
        const ValueId out = conv.outputs[0];
        if (!startChain(out) || !singleUse(out)) return;
        const int next = consumer_[static_cast<std::size_t>(out)];
        if (next < 0 || removed[static_cast<std::size_t>(next)]) return;
        const std::string_view t = type(next);
        const Node& act = nodes_[static_cast<std::size_t>(next)];
        // The activation must read the conv's output through its x slot, not through some other
        // parameter.
        if (foldableActivation(t) == compute::RowActivation::none || param(next, "x") != out ||
            act.outputs.size() != 1 || !isFloatTensor(act.outputs[0]))
            return;
        conv.fusedAfter.push_back(act.operation);
        // The conv keeps its slot and takes over the activation's output value, so the
        // activation's readers now read it from the conv.
        conv.outputs[0] = act.outputs[0];
        removed[static_cast<std::size_t>(next)] = true;
    }

    // mul(x, x) read only by a sum or mean over some axes: the reduction squares what it reads. Single
    // precision only: a half square is rounded to half before it is added, which the fold would skip.
    void fuseSquareReduction(int head, std::vector<bool>& removed) {
        const Node& square = nodes_[static_cast<std::size_t>(head)];
        const ValueId x = param(head, "x");
        // The square must read the same value for both operands, and that value must start an fp32
        // chain.
        if (x < 0 || param(head, "y") != x || square.outputs.size() != 1 || !startChain(x) || chain_ != DataType::fp32)
            return;
        const ValueId squares = square.outputs[0];
        if (!isFloatTensor(squares) || !singleUse(squares)) return;
        const int next = consumer_[static_cast<std::size_t>(squares)];
        if (next < 0 || removed[static_cast<std::size_t>(next)] || param(next, "x") != squares) return;
        const std::string_view t = type(next);
        // reduce_sum goes through the registry lookup, and a null result (nothing registered under
        // that name) stops the fold.
        const OpKernel* kernel = t == "reduce_mean"  ? &ops::meanOfSquaresKernel()
                                 : t == "reduce_sum" ? OpRegistry::instance().find("reduce_sum_square")
                                                     : nullptr;
        Node& reduce = nodes_[static_cast<std::size_t>(next)];
        // The reduction's existing slots such as axes are kept by index, so the replacement kernel
        // must have the same number of slots.
        if (kernel == nullptr || reduce.outputs.size() != 1 || !isFloatTensor(reduce.outputs[0]) ||
            reduce.kernel->params.size() != kernel->params.size())
            return;
        reduce.kernel = kernel;
        // The reduction now reads the square's input directly. That input already exists before
        // the mul, so it exists at the reduction's later slot too.
        reduce.params[static_cast<std::size_t>(kernel->paramIndex("x"))].values = {x};
        reduce.fusedBefore.push_back(square.operation);
        // The reduction keeps its place and the mul's node is dropped.
        removed[static_cast<std::size_t>(head)] = true;
    }

    // A gated linear unit: split(x) into halves a and b along an axis, sigmoid(b), then mul of a and
    // that gate. One pass reads both halves where they lie and writes the product, instead of copying
    // the halves out, writing the gate and reading all three back.
    void fuseGatedUnit(int head, std::vector<bool>& removed) {
        const Node& split = nodes_[static_cast<std::size_t>(head)];
        const ValueId x = param(head, "x");
        // The split needs exactly two outputs, a and b, both of the float type that x starts.
        if (x < 0 || split.outputs.size() != 2 || !startChain(x)) return;
        const ValueId a = split.outputs[0], b = split.outputs[1];
        if (!isFloatTensor(a) || !isFloatTensor(b) || !singleUse(a) || !singleUse(b)) return;
        // An absent num_splits or split_sizes passes; when present, they must say two equal parts.
        if (const ValueId count = param(head, "num_splits");
            count >= 0 && constantInts(count) != std::vector<std::int64_t>{2})
            return;
        if (const ValueId sizes = param(head, "split_sizes"); sizes >= 0) {
            const auto parts = constantInts(sizes);
            if (parts.size() != 2 || parts[0] != parts[1]) return;
        }
        const int gate = consumer_[static_cast<std::size_t>(b)];
        if (gate < 0 || removed[static_cast<std::size_t>(gate)] || type(gate) != "sigmoid" || param(gate, "x") != b)
            return;
        const Node& gateNode = nodes_[static_cast<std::size_t>(gate)];
        if (gateNode.outputs.size() != 1 || !isFloatTensor(gateNode.outputs[0]) || !singleUse(gateNode.outputs[0]))
            return;
        const ValueId gated = gateNode.outputs[0];
        const int product = consumer_[static_cast<std::size_t>(gated)];
        // The same mul must be the only reader of both a and the gate, and it must still be live.
        if (product < 0 || product != consumer_[static_cast<std::size_t>(a)] ||
            removed[static_cast<std::size_t>(product)] || type(product) != "mul")
            return;
        const ValueId px = param(product, "x"), py = param(product, "y");
        // Operand order picks the kernel: mul(sigmoid(b), a) gives gateFirst true, and mul(a,
        // sigmoid(b)) gives false.
        const bool gateFirst = px == gated && py == a;
        if (!gateFirst && !(px == a && py == gated)) return;
        Node& mul = nodes_[static_cast<std::size_t>(product)];
        if (mul.outputs.size() != 1 || !isFloatTensor(mul.outputs[0])) return;

        Node fused;
        fused.kernel = &ops::gatedUnitKernel(gateFirst);
        fused.operation = split.operation;
        // The fused node takes over the split's parameters, so it reads x and the split's own
        // settings.
        fused.params = split.params;
        fused.outputs = {mul.outputs[0]};
        fused.fusedAfter = {gateNode.operation, mul.operation};
        // At the product's place, after the split and the sigmoid (whose values it reads instead).
        removed[static_cast<std::size_t>(head)] = true;
        removed[static_cast<std::size_t>(gate)] = true;
        // The fused node overwrites the mul's slot, the latest of the three, after the split and
        // sigmoid are marked removed.
        mul = std::move(fused);
    }

    // An lstm the stack kernel steps as the lstm kernel would: forward, no peepholes, no clipping, a
    // float input.
    bool stackableLstm(int node) const {
        const Node& n = nodes_[static_cast<std::size_t>(node)];
        // A non-empty parts list means the node is already a stack; outputs must exist because the
        // next layer reads outputs[0].
        if (type(node) != "lstm" || !n.parts.empty() || n.outputs.empty()) return false;
        for (const char* absent : {"peephole", "clip", "weight_ih_back", "weight_hh_back", "bias_back", "peephole_back"})
            if (param(node, absent) >= 0) return false;
        if (const ValueId direction = param(node, "direction"); direction >= 0) {
            const auto& literal = value(direction).literal;
            // An absent direction passes; a present one must be the string "forward".
            if (!literal || !literal->isStringScalar() || literal->stringValue() != "forward") return false;
        }
        const ValueId x = param(node, "x");
        const mil::TensorType* t = x >= 0 ? value(x).declared.tensorType() : nullptr;
        // The layer's input x must be bound and declared as an fp32 or fp16 tensor.
        return t && isFloatData(t->dataType);
    }

    // lstm layers each reading the one before's y as x, joined into one node at the last one's place.
    // Every value a layer reads other than that x is made before the stack's first layer or by nodes
    // that read nothing the layers make, so it is there at that place; and no node before that place
    // but the layers reads what they make.
    void fuseLstmStack(int head, std::vector<bool>& removed) {
        if (!stackableLstm(head)) return;
        std::vector<int> layers{head};
        // Marks every value that the layers gathered so far produce.
        std::vector<bool> made(values_.size(), false);
        const auto make = [&](int node) {
            for (ValueId v : nodes_[static_cast<std::size_t>(node)].outputs) made[static_cast<std::size_t>(v)] = true;
        };
        // Whether `node` reads a value the layers make, other than `allowed` through its x.
        const auto readsMade = [&](int node, ValueId allowed) {
            const Node& n = nodes_[static_cast<std::size_t>(node)];
            // With allowed < 0, no slot is excused, so any read of a produced value counts.
            const int x = allowed >= 0 ? n.kernel->paramIndex("x") : -1;
            for (std::size_t p = 0; p < n.params.size(); ++p)
                for (ValueId v : n.params[p].values)
                    if (made[static_cast<std::size_t>(v)] && !(static_cast<int>(p) == x && v == allowed)) return true;
            return false;
        };
        make(head);
        // The scan stops once compute::kMaxTaskPhases layers are gathered.
        for (int n = head + 1; n < static_cast<int>(nodes_.size()) && layers.size() < compute::kMaxTaskPhases; ++n) {
            if (removed[static_cast<std::size_t>(n)]) continue;
            const Node& last = nodes_[static_cast<std::size_t>(layers.back())];
            const ValueId y = last.outputs[0];
            // A candidate layer must read the last layer's y through x, read no other produced
            // value, and match the head's input element type.
            if (stackableLstm(n) && param(n, "x") == y && !readsMade(n, y) &&
                value(y).declared.tensorType()->dataType == value(param(head, "x")).declared.tensorType()->dataType) {
                layers.push_back(n);
                make(n);
                continue;
            }
            // Any other node reading a produced value would come before the stack's slot, so
            // gathering stops there. Nodes that read nothing produced are skipped, since they can
            // stay ahead of the stack.
            if (readsMade(n, -1)) break;
        }
        if (layers.size() < 2) return;

        Node stack;
        stack.kernel = &ops::lstmStackKernel();
        const int place = layers.back();
        stack.operation = nodes_[static_cast<std::size_t>(place)].operation;
        // A single slot holds every layer's parameter values one after another, in layer order;
        // outputs are concatenated the same way.
        stack.params.resize(1);
        for (int l : layers) {
            Node& layer = nodes_[static_cast<std::size_t>(l)];
            for (const Param& p : layer.params)
                for (ValueId v : p.values) stack.params[0].values.push_back(v);
            for (ValueId v : layer.outputs) stack.outputs.push_back(v);
            // Every layer except the last is listed as fused before the stack.
            if (l != place) stack.fusedBefore.push_back(layer.operation);
        }
        // The layers are moved into parts only after their values were copied above, and the last
        // layer's slot is then overwritten by the stack.
        for (int l : layers) {
            stack.parts.push_back(std::move(nodes_[static_cast<std::size_t>(l)]));
            if (l != place) removed[static_cast<std::size_t>(l)] = true;
        }
        nodes_[static_cast<std::size_t>(place)] = std::move(stack);
    }

    void fuseFrom(int head, std::vector<bool>& removed) {
        // lstm, mul and split heads each try only their own matcher.
        if (type(head) == "lstm") return fuseLstmStack(head, removed);
        if (type(head) == "mul") return fuseSquareReduction(head, removed);
        if (type(head) == "split") return fuseGatedUnit(head, removed);
        const bool conv = isPointwiseConv(head);
        if (!conv && type(head) == "conv") return fuseConvActivation(head, removed);
        // From here on, only pointwise convs and constant-weight linears remain; any other type is
        // left as it is.
        if (!conv && !isConstantWeightLinear(head)) return;
        Node& headNode = nodes_[static_cast<std::size_t>(head)];
        if (headNode.outputs.size() != 1) return;
        ValueId x = param(head, "x");
        // The product's input must be bound and of a float type, and it fixes the chain's type.
        if (x < 0 || !startChain(x)) return;

        std::vector<int> before, after;
        // A channels-first convolution fed by a transpose from rows: read the rows directly.
        if (conv) {
            const int producer = value(x).producer;
            // A leading transpose is folded only when the conv is its input's sole reader and the
            // transpose's source has the chain's type.
            if (producer >= 0 && !removed[static_cast<std::size_t>(producer)] && singleUse(x) &&
                swapsLastTwo(producer)) {
                const ValueId source = param(producer, "x");
                if (source >= 0 && isFloatTensor(source)) {
                    before.push_back(producer);
                    x = source;
                }
            }
        }

        ValueId current = headNode.outputs[0];
        ValueId residual = -1, scale = -1, heads = -1;
        bool activation = false, transposed = false;
        // Each step must come later than the ones already taken: activation, then scale, then
        // (conv only) transpose, then add. linear→silu→mul(0.5)→add folds fully, while
        // linear→add→relu stops before relu.
        while (isFloatTensor(current) && singleUse(current)) {
            const int next = consumer_[static_cast<std::size_t>(current)];
            if (next < 0 || removed[static_cast<std::size_t>(next)]) break;
            const Node& node = nodes_[static_cast<std::size_t>(next)];
            if (node.outputs.size() != 1 || !isFloatTensor(node.outputs[0])) break;
            const std::string_view t = type(next);
            if (foldableActivation(t) != compute::RowActivation::none && !activation && scale < 0 && !transposed &&
                residual < 0 && param(next, "x") == current) {
                activation = true;
            } else if (t == "mul" && scale < 0 && !transposed && residual < 0) {
                const ValueId a = param(next, "x"), b = param(next, "y");
                const ValueId other = a == current ? b : a;
                const Tensor* c = constant(other);
                // The scale must be a rank-0 float constant with one element; mul(current,
                // current) is rejected.
                if (other == current || !c || c->count() != 1 || c->shape.rank != 0 || !isFloatData(c->dataType)) break;
                scale = other;
            } else if (t == "transpose" && conv && !transposed && residual < 0 && swapsLastTwo(next)) {
                transposed = true;
            } else if (t == "reshape" && !conv && residual < 0 && splitsHeads(next, head, removed)) {
                // [B, T, H·D] -> [B, T, H, D] -> [B, H, T, D]: the product writes each head's rows in place.
                heads = param(next, "shape");
                const int swap = consumer_[static_cast<std::size_t>(node.outputs[0])];
                after.push_back(next);
                after.push_back(swap);
                current = nodes_[static_cast<std::size_t>(swap)].outputs[0];
                // Both the reshape and its transpose join the chain, and the chain ends at the
                // transpose's output, so no add can follow a head split.
                break;
            } else if (t == "add" && residual < 0) {
                const ValueId a = param(next, "x"), b = param(next, "y");
                const ValueId other = a == current ? b : a;
                // The residual can be any tensor of the chain's type except the running value
                // itself.
                if (other == current || other < 0 || !isFloatTensor(other)) break;
                residual = other;
            } else {
                break;
            }
            after.push_back(next);
            current = node.outputs[0];
        }
        if (before.empty() && after.empty()) {
            // A pointwise conv with nothing folded still gets the plain activation check; a linear
            // with nothing folded is left unchanged.
            if (conv) fuseConvActivation(head, removed);
            return;
        }

        Node fused;
        fused.kernel = &ops::fusedLinearKernel();
        fused.operation = headNode.operation;
        fused.params.resize(kFusedParams);
        fused.params[kFusedX].values = {x};
        fused.params[kFusedWeight].values = {param(head, "weight")};
        // A bias is copied only when the head binds one; the other optional slots stay empty
        // unless their step was matched.
        if (const ValueId bias = param(head, "bias"); bias >= 0) fused.params[kFusedBias].values = {bias};
        if (residual >= 0) fused.params[kFusedResidual].values = {residual};
        if (scale >= 0) fused.params[kFusedScale].values = {scale};
        if (heads >= 0) fused.params[kFusedHeads].values = {heads};
        // The fused node outputs the chain's final value, so its readers need no rewiring.
        fused.outputs = {current};
        for (int b : before) fused.fusedBefore.push_back(nodes_[static_cast<std::size_t>(b)].operation);
        for (int a : after) fused.fusedAfter.push_back(nodes_[static_cast<std::size_t>(a)].operation);

        // The fused node takes the place of the chain's last operation, where every value it reads
        // (the residual included) is already computed.
        const int last = after.empty() ? head : after.back();
        for (int b : before) removed[static_cast<std::size_t>(b)] = true;
        for (int a : after)
            if (a != last) removed[static_cast<std::size_t>(a)] = true;
        // With nothing folded after the head (only a leading transpose), the fused node replaces
        // the head in its own slot.
        if (head != last) removed[static_cast<std::size_t>(head)] = true;
        nodes_[static_cast<std::size_t>(last)] = std::move(fused);
    }

    std::vector<ValueInfo>& values_;
    std::vector<Node>& nodes_;
    std::vector<int> uses_;
    std::vector<int> consumer_;  // of values read once
    // Overwritten by startChain at the start of every match.
    DataType chain_ = DataType::fp32;
};

}  // namespace

// Only these three types map to an activation; any other type maps to none.
compute::RowActivation foldableActivation(std::string_view type) noexcept {
    if (type == "relu") return compute::RowActivation::relu;
    if (type == "sigmoid") return compute::RowActivation::sigmoid;
    if (type == "silu") return compute::RowActivation::silu;
    return compute::RowActivation::none;
}

compute::RowActivation foldedActivation(const Node& node) noexcept {
    // Returns the first foldable operation in fusedAfter order, so a gated unit node, whose
    // fusedAfter begins with its sigmoid, also reports sigmoid.
    for (const mil::Operation* op : node.fusedAfter)
        if (const auto activation = foldableActivation(op->type); activation != compute::RowActivation::none)
            return activation;
    return compute::RowActivation::none;
}

void fuseNodes(Graph& graph) {
    // When fusion is off, the graph is left exactly as built.
    if (!fusionEnabled()) return;
    // The temporary Fuser rewrites the graph's own value and node vectors before it is destroyed.
    Fuser(graph.values_, graph.nodes_, graph.outputs_).run();
}

}  // namespace coreml::exec

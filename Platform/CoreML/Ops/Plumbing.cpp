// identity (a view of its input) and cast. `const` needs no kernel: constants are part of the graph.

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

void inferIdentity(OpContext& ctx) {
    // No run function is registered for identity; kAliasesInput0 marks its output as the input's
    // data, so only the type and shape are set here.
    ctx.setOutput(0, ctx.input(0).dataType, ctx.input(0).shape);
}

struct CastState : NodeState {
    DataType target = DataType::fp32;
};

std::unique_ptr<NodeState> prepareCast(OpContext& ctx) {
    auto state = std::make_unique<CastState>();
    // dtype is a required constant, so the target is known at prepare time. An unknown name fails
    // here, and so do the fp64, int64, uint32 and uint64 targets.
    const std::string name = ctx.string(1, "");
    auto type = mil::dataTypeFromName(name);
    if (!type || !mil::isRuntimeType(*type) || *type == DataType::fp64 || *type == DataType::int64 ||
        *type == DataType::uint32 || *type == DataType::uint64)
        ctx.fail("cannot cast to '" + name + "'");
    state->target = *type;
    return state;
}

void inferCast(OpContext& ctx) {
    const DataType from = ctx.input(0).dataType;
    // The source type is checked at inference because only then is the input known; the target
    // comes from the prepared state.
    if (!mil::isRuntimeType(from)) ctx.fail("cannot cast from " + std::string(mil::dataTypeName(from)));
    ctx.setOutput(0, ctx.state<CastState>()->target, ctx.input(0).shape);
}

void runCast(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    // The output has the input's shape, so both tensors hold x.count() elements, converted one to
    // one.
    runtime::convertElements(x.dataType, x.data, out.dataType, out.data, static_cast<std::size_t>(x.count()));
}

}  // namespace

void registerPlumbingOps(OpRegistry& r) {
    r.add({"identity", {required("x")}, nullptr, inferIdentity, nullptr, kAliasesInput0});
    r.add({"cast", {required("x"), requiredConstant("dtype")}, prepareCast, inferCast, runCast});
}

}  // namespace coreml::exec::ops

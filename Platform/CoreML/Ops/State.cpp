// Model state: read_state copies a state buffer into a value, write_state overwrites the buffer, and
// coreml_update_state does both. Statements run in program order, so reads after a write see it.

#include <cstring>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Fails unless parameter `param` is bound to a state value, so every state op rejects a plain
// tensor during inference before anything runs; the declared tensor type is returned.
const mil::TensorType& stateType(const OpContext& ctx, int param) {
    const ValueInfo& value = ctx.info(param);
    if (value.kind != ValueInfo::Kind::state)
        ctx.fail("parameter '" + std::string(ctx.paramName(param)) + "' must be a state");
    return *value.declared.tensorType();
}

// The output gets exactly the declared element type and shape of the state, which is what lets
// runReadState copy raw bytes without converting.
void inferReadState(OpContext& ctx) {
    const mil::TensorType& type = stateType(ctx, 0);
    ctx.setOutput(0, type.dataType, Shape::of(type.shape));
}

void runReadState(OpContext& ctx) {
    const Tensor& state = ctx.input(0);
    Tensor& out = ctx.output();
    // The byte count comes from the output, which inferReadState sized from the state's declared
    // type and shape.
    std::memcpy(out.data, state.data, out.byteSize());
}

// write_state(data, input)
void checkWrite(OpContext& ctx, int dataParam, int stateParam) {
    // Element count and rank must both match: writing a [2, 3] tensor into a state of shape [6]
    // fails on rank even though both hold 6 elements.
    const mil::TensorType& type = stateType(ctx, stateParam);
    const Tensor& data = ctx.input(dataParam);
    if (data.count() != Shape::of(type.shape).count() || data.shape.rank != static_cast<int>(type.shape.size()))
        ctx.fail("writes " + data.shape.text() + " into a state of shape " + Shape::of(type.shape).text());
}

void writeState(OpContext& ctx, int dataParam, int stateParam) {
    const Tensor& data = ctx.input(dataParam);
    const Tensor& state = ctx.input(stateParam);
    // The data is converted to the state's element type as it is stored; `count` comes from the
    // data, which checkWrite made equal to the state's.
    runtime::convertElements(data.dataType, data.data, state.dataType, state.data,
                             static_cast<std::size_t>(data.count()));
}

void inferWriteState(OpContext& ctx) {
    // write_state lists its data first and the state second; it sets no output.
    checkWrite(ctx, 0, 1);
}
void runWriteState(OpContext& ctx) {
    writeState(ctx, 0, 1);
}

// coreml_update_state(state, value) -> value
void inferUpdateState(OpContext& ctx) {
    // coreml_update_state lists the state first and the value second, hence the swapped indices.
    checkWrite(ctx, 1, 0);
    inferReadState(ctx);
}

void runUpdateState(OpContext& ctx) {
    // The write comes first, so the output is the stored value in the state's type: an fp32 value
    // written into an fp16 state comes back rounded to fp16.
    writeState(ctx, 1, 0);
    runReadState(ctx);
}

}  // namespace

void registerStateOps(OpRegistry& r) {
    r.add({"read_state", {required("input")}, nullptr, inferReadState, runReadState});
    r.add({"write_state",
           {required("data"), required("input")},
           nullptr,
           inferWriteState,
           runWriteState,
           kSideEffects,
           0,
           0});
    r.add({"coreml_update_state",
           {required("state"), required("value")},
           nullptr,
           inferUpdateState,
           runUpdateState,
           kSideEffects});
}

}  // namespace coreml::exec::ops

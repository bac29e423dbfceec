#pragma once
// One registration function per operation family (Ops/<Family>.cpp).

namespace coreml::exec {
class OpRegistry;
}

namespace coreml::exec::ops {

void registerPlumbingOps(OpRegistry& registry);      // identity, cast (const is built into the graph)
void registerElementwiseOps(OpRegistry& registry);   // binary arithmetic, comparison, logic, select
void registerUnaryOps(OpRegistry& registry);         // element-wise math
void registerActivationOps(OpRegistry& registry);    // relu, sigmoid, gelu, silu, softmax, ...
void registerLinearOps(OpRegistry& registry);        // linear, matmul
void registerShapeOps(OpRegistry& registry);         // reshape, transpose, expand_dims, squeeze, concat, split, shape
void registerIndexingOps(OpRegistry& registry);      // slice_by_index, gather
void registerReductionOps(OpRegistry& registry);     // reduce_*
void registerNormalizationOps(OpRegistry& registry); // layer_norm
void registerStateOps(OpRegistry& registry);         // read_state, write_state, coreml_update_state

}  // namespace coreml::exec::ops

#pragma once
// One registration function per operation family (Ops/<Family>.cpp).

namespace coreml::exec {
class OpRegistry;
}

namespace coreml::exec::ops {

void registerPlumbingOps(OpRegistry& registry);       // identity, cast (const is built into the graph)
void registerElementwiseOps(OpRegistry& registry);    // binary arithmetic, comparison, logic, select
void registerUnaryOps(OpRegistry& registry);          // element-wise math
void registerActivationOps(OpRegistry& registry);     // relu, sigmoid, gelu, silu, softmax, prelu, ...
void registerLinearOps(OpRegistry& registry);         // linear, matmul
void registerShapeOps(OpRegistry& registry);          // reshape, transpose, expand_dims, squeeze, concat, split, shape
void registerIndexingOps(OpRegistry& registry);       // slice_by_index, slice_by_size, slice_update, gather*
void registerReductionOps(OpRegistry& registry);      // reduce_*, reduce_argmax, reduce_argmin
void registerNormalizationOps(OpRegistry& registry);  // layer_norm, batch_norm, instance_norm, l2_norm, ...
void registerStateOps(OpRegistry& registry);          // read_state, write_state, coreml_update_state
void registerConvolutionOps(OpRegistry& registry);    // conv, conv_transpose
void registerRecurrentOps(OpRegistry& registry);      // lstm, gru, rnn
void registerAttentionOps(OpRegistry& registry);      // scaled_dot_product_attention
void registerPoolingOps(OpRegistry& registry);        // avg_pool, max_pool, l2_pool
void registerSortingOps(OpRegistry& registry);        // topk, argsort
void registerCreationOps(OpRegistry& registry);       // fill, range_1d, one_hot, band_part, cumsum, non_zero
void registerLayoutOps(OpRegistry& registry);         // stack, tile, pad, reverse, crop, shuffles, ...
void registerScatterOps(OpRegistry& registry);        // scatter, scatter_along_axis, scatter_nd
void registerResampleOps(OpRegistry& registry);       // upsample_*, resize_*, resize
void registerEinsumOps(OpRegistry& registry);         // einsum
void registerQuantizationOps(OpRegistry& registry);   // quantize, dequantize
void registerConstexprOps(OpRegistry& registry);      // constexpr_* (weight decompression at load)
void registerControlFlowOps(OpRegistry& registry);    // cond, while_loop
void registerRandomOps(OpRegistry& registry);         // random_*

}  // namespace coreml::exec::ops

#pragma once
// Half-precision weights laid out in one of oneDNN's blocked layouts without going through single
// precision.
//
// oneDNN lays out single-precision (or bf16) weights only. Half weights kept half once laid out would
// otherwise be widened, laid out and narrowed again, three passes over every weight on a model's first
// start. Laying out moves each element and changes no value, so the order it gives is found once per
// layout and shape, by laying out the elements' own numbers, and each slice of weights is then one
// pass that gathers its 16-bit values in that order (padding becomes zero, as oneDNN writes it).
// The bytes are those of the three passes for every value but signalling NaNs, which stay signalling
// (widening quiets them; the products widen the laid-out values, which quiets them the same way).

#include <cstdint>

#include <dnnl.hpp>

namespace coreml::compute {

// Writes the `columns` × `k` weights at `source` (row o, element j at o·rowStride + j, fp16 bits) into
// `out` in the single-precision layout `packed` describes (a {k, columns} matrix) with 16-bit
// elements: packed.get_size() / 4 of them. False (nothing written) where the order cannot be found
// exactly; the caller then lays the weights out through single precision.
bool layOutHalfWeights(const dnnl::memory::desc& packed, const std::uint16_t* source, std::int64_t rowStride,
                       std::int64_t k, std::int64_t columns, std::uint16_t* out);

// The same for a bf16 layout `packed` (packed.get_size() / 2 elements written, bf16 bits): each
// weight rounded to bf16 as laying out its widened value does (to nearest, ties to even), in one pass
// that gathers and one that converts, where the layout through single precision took three over
// twice the bytes (oneDNN's pair-interleaved blocks, the layout its AVX-512 products ask for, are
// transposed a block at a time instead, rounded as they are read). False (nothing written) where the
// order cannot be found exactly or the processor has no bf16 instructions.
bool layOutHalfWeightsAsBfloat16(const dnnl::memory::desc& packed, const std::uint16_t* source, std::int64_t rowStride,
                                 std::int64_t k, std::int64_t columns, std::uint16_t* out);

}  // namespace coreml::compute

#pragma once
// Helpers shared by the operation families: broadcasting, element loops, float staging of half data.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"
#include "Platform/CoreML/Executor/OpContext.hpp"
#include "Platform/CoreML/Executor/OpKernel.hpp"
#include "Platform/CoreML/Runtime/Element.hpp"

namespace coreml::exec::ops {

using mil::DataType;

// Element counts beyond this come from corrupt or hostile values, not from a speech model.
inline constexpr std::int64_t kMaxElements = std::int64_t{1} << 32;

// Fails the node for a negative dimension or a shape of more than kMaxElements elements, before
// anything of that shape is allocated.
inline void checkSize(const OpContext& ctx, const Shape& shape) {
    std::int64_t count = 1;
    for (int i = 0; i < shape.rank; ++i) {
        if (shape.dims[i] < 0) ctx.fail("negative dimension in " + shape.text());
        if (shape.dims[i] > 0 && count > kMaxElements / shape.dims[i])
            ctx.fail("the shape " + shape.text() + " is too large");
        count *= shape.dims[i];
    }
}

// NumPy broadcasting of two shapes; fails the node when they are incompatible.
inline Shape broadcastShapes(const OpContext& ctx, const Shape& a, const Shape& b) {
    Shape out;
    out.rank = std::max(a.rank, b.rank);
    for (int i = 0; i < out.rank; ++i) {
        const int ia = a.rank - out.rank + i, ib = b.rank - out.rank + i;
        const std::int64_t da = ia >= 0 ? a.dims[ia] : 1;
        const std::int64_t db = ib >= 0 ? b.dims[ib] : 1;
        if (da != db && da != 1 && db != 1)
            ctx.fail("shapes " + a.text() + " and " + b.text() + " cannot be broadcast together");
        out.dims[i] = da == 1 ? db : da;
    }
    return out;
}

// Strides of `shape` aligned to `out` (0 along broadcast dimensions).
inline void broadcastStrides(const Shape& shape, const Shape& out, std::int64_t* strides) {
    std::int64_t s = 1;
    for (int i = out.rank - 1; i >= 0; --i) {
        const int j = shape.rank - out.rank + i;
        const std::int64_t d = j >= 0 ? shape.dims[j] : 1;
        strides[i] = d == 1 ? 0 : s;
        s *= d;
    }
}

// Iterates the broadcast of N operands over `out`: calls body(offsets[N], outOffset, count, innerStrides[N])
// once per inner run, with adjacent dimensions merged where all operands allow it.
template <int N, typename Body>
void forEachRun(const Shape& out, const Shape* const* shapes, Body&& body) {
    std::int64_t strides[N][kMaxRank];
    for (int k = 0; k < N; ++k) broadcastStrides(*shapes[k], out, strides[k]);
    // Merge dimensions.
    std::int64_t dims[kMaxRank];
    std::int64_t merged[N][kMaxRank];
    int rank = 0;
    for (int i = 0; i < out.rank; ++i) {
        if (out.dims[i] == 1) continue;
        bool canMerge = rank > 0;
        for (int k = 0; k < N && canMerge; ++k) canMerge = merged[k][rank - 1] == strides[k][i] * out.dims[i];
        if (canMerge) {
            dims[rank - 1] *= out.dims[i];
            for (int k = 0; k < N; ++k) merged[k][rank - 1] = strides[k][i];
        } else {
            dims[rank] = out.dims[i];
            for (int k = 0; k < N; ++k) merged[k][rank] = strides[k][i];
            ++rank;
        }
    }
    std::int64_t offsets[N] = {};
    std::int64_t inner[N];
    if (rank == 0) {
        for (int k = 0; k < N; ++k) inner[k] = 0;
        if (out.count() == 1) body(offsets, std::int64_t{0}, std::int64_t{1}, inner);
        return;
    }
    for (int k = 0; k < N; ++k) inner[k] = merged[k][rank - 1];
    const std::int64_t runLength = dims[rank - 1];
    std::int64_t counter[kMaxRank] = {};
    std::int64_t outOffset = 0;
    const std::int64_t total = out.count();
    if (total == 0) return;
    for (;;) {
        body(offsets, outOffset, runLength, inner);
        outOffset += runLength;
        int d = rank - 2;
        for (; d >= 0; --d) {
            ++counter[d];
            for (int k = 0; k < N; ++k) offsets[k] += merged[k][d];
            if (counter[d] < dims[d]) break;
            for (int k = 0; k < N; ++k) offsets[k] -= merged[k][d] * dims[d];
            counter[d] = 0;
        }
        if (d < 0) return;
    }
}

// An element function that is one of the row operations compute::arithRow makes (F::kRowArith).
template <typename F>
concept RowArithmetic = requires {
    { F::kRowArith } -> std::convertible_to<compute::RowArith>;
};

// out[i] = f(a[..], b[..]) with broadcasting on the calling thread.
template <typename A, typename B, typename O, typename F>
void broadcastBinarySerial(const A* a, const Shape& as, const B* b, const Shape& bs, O* out, const Shape& os, F f) {
    const Shape* shapes[2] = {&as, &bs};
    forEachRun<2>(os, shapes,
                  [&](const std::int64_t* offsets, std::int64_t o, std::int64_t n, const std::int64_t* inner) {
                      const A* pa = a + offsets[0];
                      const B* pb = b + offsets[1];
                      O* po = out + o;
                      const std::int64_t sa = inner[0], sb = inner[1];
                      // Float arithmetic on whole rows (or a row and one value) in vectors: the
                      // residual adds and scalings between products were a tenth of a millisecond
                      // each one element at a time.
                      if constexpr (std::is_same_v<A, float> && std::is_same_v<B, float> && std::is_same_v<O, float> &&
                                    RowArithmetic<F>) {
                          if (sa <= 1 && sb <= 1 && (sa | sb) == 1) {
                              compute::arithRow(F::kRowArith, pa, sa == 0, pb, sb == 0, po, n);
                              return;
                          }
                      }
                      if (sa == 1 && sb == 1) {
                          for (std::int64_t i = 0; i < n; ++i) po[i] = f(pa[i], pb[i]);
                      } else if (sa == 0 && sb == 1) {
                          const A va = *pa;
                          for (std::int64_t i = 0; i < n; ++i) po[i] = f(va, pb[i]);
                      } else if (sa == 1 && sb == 0) {
                          const B vb = *pb;
                          for (std::int64_t i = 0; i < n; ++i) po[i] = f(pa[i], vb);
                      } else {
                          for (std::int64_t i = 0; i < n; ++i) po[i] = f(pa[i * sa], pb[i * sb]);
                      }
                  });
}

// How a broadcast binary operation over a large output is split over the cores: along its leading
// dimensions [0, split], `outer` parts, each a whole block of the output and of each operand (shapes
// `inner`: a's, b's, the output's).
struct BroadcastSplit {
    int split = -1;
    std::int64_t outer = 1;
    Shape os, inner[3];
    std::int64_t strides[2][kMaxRank] = {};

    // The split of out = f(a, b) over `os`, or none (split < 0) when it runs whole on the calling thread.
    static BroadcastSplit of(const Shape& as, const Shape& bs, const Shape& os) {
        BroadcastSplit s;
        s.os = os;
        const std::int64_t total = os.count();
        const int threads = compute::maxThreads();
        if (total < compute::kParallelThreshold || threads <= 1 || compute::inParallel()) return s;
        for (int d = 0; d < os.rank; ++d) {
            s.outer *= os.dims[d];
            if (s.outer >= 4 * threads) {
                s.split = d;
                break;
            }
        }
        if (s.split < 0) return s;
        // Operand shapes aligned to the output's rank, their strides, and the parts below the split.
        Shape aligned[2];
        const Shape* operands[2] = {&as, &bs};
        for (int k = 0; k < 2; ++k) {
            aligned[k].rank = os.rank;
            for (int i = 0; i < os.rank; ++i) {
                const int j = operands[k]->rank - os.rank + i;
                aligned[k].dims[i] = j >= 0 ? operands[k]->dims[j] : 1;
            }
            broadcastStrides(aligned[k], os, s.strides[k]);
            contiguousStrides(aligned[k], s.strides[k]);
            for (int i = 0; i < os.rank; ++i)
                if (aligned[k].dims[i] == 1) s.strides[k][i] = 0;
        }
        for (int k = 0; k < 3; ++k) {
            const Shape& from = k < 2 ? aligned[k] : os;
            s.inner[k].rank = os.rank - s.split - 1;
            for (int i = 0; i < s.inner[k].rank; ++i) s.inner[k].dims[i] = from.dims[s.split + 1 + i];
        }
        return s;
    }

    // piece(offsetA, offsetB, offsetOut, worker) for every part, on all cores.
    template <typename P>
    void run(P piece) const {
        const std::int64_t innerCount = inner[2].count();
        // Short inner parts are taken several at a time, so that each range is worth a hand-off.
        const std::int64_t grain = std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(innerCount, 1));
        compute::parallelForWorkers(outer, grain, os.count(), [&](std::int64_t begin, std::int64_t end, int worker) {
            for (std::int64_t index = begin; index < end; ++index) {
                std::int64_t rest = index, offsetA = 0, offsetB = 0;
                for (int d = split; d >= 0; --d) {
                    const std::int64_t c = rest % os.dims[d];
                    rest /= os.dims[d];
                    offsetA += c * strides[0][d];
                    offsetB += c * strides[1][d];
                }
                piece(offsetA, offsetB, index * innerCount, worker);
            }
        });
    }
};

// out[i] = f(a[..], b[..]) with broadcasting; A, B, O are storage types. Large outputs are split along
// their leading dimensions over the cores.
template <typename A, typename B, typename O, typename F>
void broadcastBinary(const A* a, const Shape& as, const B* b, const Shape& bs, O* out, const Shape& os, F f) {
    const BroadcastSplit s = BroadcastSplit::of(as, bs, os);
    if (s.split < 0) {
        broadcastBinarySerial(a, as, b, bs, out, os, f);
        return;
    }
    s.run([&](std::int64_t offsetA, std::int64_t offsetB, std::int64_t offsetOut, int) {
        broadcastBinarySerial(a + offsetA, s.inner[0], b + offsetB, s.inner[1], out + offsetOut, s.inner[2], f);
    });
}

// Copies `rows` rows of `bytes` each (row r from src + r·srcStride to dst + r·dstStride, strides in
// bytes), large copies spread over the cores (long single rows in pieces).
inline void copyRows(unsigned char* dst, std::int64_t dstStride, const unsigned char* src, std::int64_t srcStride,
                     std::int64_t rows, std::int64_t bytes) {
    if (rows <= 0 || bytes <= 0) return;
    const std::int64_t total = rows * bytes;
    if (rows == 1) {
        constexpr std::int64_t kPiece = 1 << 16;
        compute::parallelFor(bytes, kPiece, total / 4, [&](std::int64_t begin, std::int64_t end) {
            std::memcpy(dst + begin, src + begin, static_cast<std::size_t>(end - begin));
        });
        return;
    }
    compute::parallelFor(rows, 1, total / 4, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r)
            std::memcpy(dst + r * dstStride, src + r * srcStride, static_cast<std::size_t>(bytes));
    });
}

// Float output staging: the output itself when it is fp32, else scratch memory to convert from.
inline float* floatOutput(OpContext& ctx, Tensor& out) {
    if (out.dataType == DataType::fp32) return out.as<float>();
    return ctx.scratchArray<float>(static_cast<std::size_t>(out.count()));
}
inline void commitFloatOutput(const float* staged, Tensor& out) {
    if (out.dataType == DataType::fp32 && staged == out.data) return;
    runtime::convertElements(DataType::fp32, staged, out.dataType, out.data, static_cast<std::size_t>(out.count()));
}

// Input data converted to `type` (the tensor itself when it already has it).
inline const void* dataAs(OpContext& ctx, int param, DataType type, std::size_t index = 0) {
    const Tensor& t = ctx.input(param, index);
    if (t.dataType == type) return t.data;
    void* converted = ctx.scratch(static_cast<std::size_t>(t.count()) * mil::byteSize(type));
    runtime::convertElements(t.dataType, t.data, type, converted, static_cast<std::size_t>(t.count()));
    return converted;
}

inline bool isFloatType(DataType t) {
    return t == DataType::fp16 || t == DataType::fp32 || t == DataType::fp64;
}

// The declared output element type when it is a runtime type, else `fallback`.
inline DataType declaredOr(const OpContext& ctx, std::size_t output, DataType fallback) {
    const auto& declared = ctx.declaredOutput(output);
    if (declared.isTensor() && mil::isRuntimeType(declared.tensor.dataType)) return declared.tensor.dataType;
    return fallback;
}

// Whether the node computes in half precision: its first output is declared fp16, as in the programs
// converters emit for fp16 compute (constant-weight products may then take bf16 operands, see
// compute::bf16Products).
inline bool halfCompute(const OpContext& ctx) {
    if (ctx.outputCount() == 0) return false;
    const auto& declared = ctx.declaredOutput(0);
    return declared.isTensor() && declared.tensor.dataType == DataType::fp16;
}

// Requires a runtime numeric (or bool) input.
inline void requireTypes(const OpContext& ctx, int param, std::initializer_list<DataType> allowed) {
    const DataType t = ctx.input(param).dataType;
    for (DataType a : allowed)
        if (a == t) return;
    ctx.fail("parameter '" + std::string(ctx.paramName(param)) + "' has the unsupported element type " +
             std::string(mil::dataTypeName(t)));
}

}  // namespace coreml::exec::ops

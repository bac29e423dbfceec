// Sorting along an axis: topk (the k largest or smallest values and their indices) and argsort.
// The order is total: equal values keep their index order, and a NaN counts as larger than any
// number (so it comes first in descending order, last in ascending order).

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Describes a tensor as outer × length × inner. A lane is the length elements along the axis,
// spaced inner apart.
struct Lanes {
    int axis = 0;
    std::int64_t outer = 1, length = 1, inner = 1;
};

// The axis defaults to -1, the last one. For [2,5,3] this gives outer 10, length 3 and inner 1.
Lanes lanes(const OpContext& ctx, const Shape& shape, int axisParam) {
    Lanes l;
    if (shape.rank == 0) ctx.fail("x must have at least one dimension");
    l.axis = ctx.axis(ctx.intScalar(axisParam, -1), shape.rank, axisParam);
    l.length = shape.dims[l.axis];
    for (int i = 0; i < l.axis; ++i) l.outer *= shape.dims[i];
    for (int i = l.axis + 1; i < shape.rank; ++i) l.inner *= shape.dims[i];
    return l;
}

// Orders the first `count` positions of `order` (indices into `keys`) along one lane.
void orderLane(const double* keys, std::int32_t* order, std::int64_t length, std::int64_t count, bool ascending) {
    // Lanes are ordered by index, so order is reset to 0..length-1 for every lane.
    std::iota(order, order + length, 0);
    // A strict ordering that ties every equal pair by index, so even an unstable sort gives one
    // fixed result. A single NaN is the larger value: it goes last when ascending and first when
    // descending.
    auto before = [&](std::int32_t a, std::int32_t b) {
        const double x = keys[a], y = keys[b];
        const bool xn = std::isnan(x), yn = std::isnan(y);
        if (xn || yn) {
            if (xn && yn) return a < b;
            return ascending ? yn : xn;
        }
        if (x != y) return ascending ? x < y : x > y;
        return a < b;
    };
    // partial_sort orders only the first count positions; a count of 0 orders none.
    if (count >= length)
        std::sort(order, order + length, before);
    else
        std::partial_sort(order, order + count, order + length, before);
}

// The lane element k sits at a·length·inner + k·inner + b. Keys are widened and then held as
// double, so every input type compares through one comparator.
void loadLane(const Tensor& x, const Lanes& l, std::int64_t a, std::int64_t b, double* keys) {
    runtime::dispatchType(x.dataType, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* data = x.as<const T>() + a * l.length * l.inner + b;
        for (std::int64_t k = 0; k < l.length; ++k) keys[k] = static_cast<double>(runtime::widen(data[k * l.inner]));
    });
}

// ---- topk(x, k = 1, axis = -1, ascending = false, sort = true, return_indices = true,
//          output_indices_dtype = "int32")
enum { kX, kK, kAxis, kAscending, kSort, kReturnIndices, kIndexType };

std::int64_t topkCount(const OpContext& ctx, const Lanes& l) {
    const std::int64_t k = ctx.intScalar(kK, 1);
    // From opset 17 a k of -1 means the whole axis. A k of 0 is accepted and gives empty outputs.
    if (k == -1 && ctx.opset() >= 17) return l.length;
    if (k < 0 || k > l.length)
        ctx.fail("k = " + std::to_string(k) + " is out of range for an axis of " + std::to_string(l.length) +
                 " elements");
    return k;
}

DataType indexType(const OpContext& ctx) {
    const std::string name = ctx.string(kIndexType, "int32");
    if (name == "int32") return DataType::int32;
    if (name == "uint16") return DataType::uint16;
    ctx.fail("output_indices_dtype must be \"int32\" or \"uint16\", not \"" + name + "\"");
}

void inferTopk(OpContext& ctx) {
    requireTypes(ctx, kX,
                 {DataType::fp16, DataType::fp32, DataType::int32, DataType::int8, DataType::uint8, DataType::int16,
                  DataType::uint16});
    const Tensor& x = ctx.input(kX);
    const Lanes l = lanes(ctx, x.shape, kAxis);
    const std::int64_t k = topkCount(ctx, l);
    const bool indices = ctx.boolScalar(kReturnIndices, true);
    // The declared output count must match return_indices: two outputs with indices, one without.
    if (ctx.outputCount() != (indices ? 2u : 1u))
        ctx.fail(std::string("topk has ") +
                 (indices ? "two outputs (values, indices)" : "one output when return_indices is false"));
    const DataType type = indexType(ctx);
    // A length of 65536 puts the largest index at 65535, the last value uint16 holds.
    if (type == DataType::uint16 && l.length > 65536) ctx.fail("indices beyond uint16");
    Shape out = x.shape;
    out.dims[l.axis] = k;
    ctx.setOutput(0, x.dataType, out);
    if (indices) ctx.setOutput(1, type, out);
}

// Works in two passes. First the chosen source positions are stored in the output's layout. Then
// values are copied byte for byte from x, so they never pass through double.
void runTopk(OpContext& ctx) {
    const Tensor& x = ctx.input(kX);
    const Lanes l = lanes(ctx, x.shape, kAxis);
    const std::int64_t k = topkCount(ctx, l);
    const bool ascending = ctx.boolScalar(kAscending, false);
    Tensor& values = ctx.output(0);
    Tensor* indices = ctx.outputCount() > 1 ? &ctx.output(1) : nullptr;
    auto* keys = ctx.scratchArray<double>(static_cast<std::size_t>(l.length));
    auto* order = ctx.scratchArray<std::int32_t>(static_cast<std::size_t>(l.length));
    // chosen has values.count() = outer·k·inner entries, one for each output element.
    auto* chosen = ctx.scratchArray<std::int32_t>(static_cast<std::size_t>(values.count()));
    for (std::int64_t a = 0; a < l.outer; ++a)
        for (std::int64_t b = 0; b < l.inner; ++b) {
            loadLane(x, l, a, b, keys);
            orderLane(keys, order, l.length, k, ascending);
            // Only the first k entries of order are guaranteed sorted, and only those are used.
            for (std::int64_t j = 0; j < k; ++j) chosen[(a * k + j) * l.inner + b] = order[j];
        }
    const std::size_t element = mil::byteSize(x.dataType);
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(values.data);
    for (std::int64_t a = 0; a < l.outer; ++a)
        for (std::int64_t j = 0; j < k; ++j)
            for (std::int64_t b = 0; b < l.inner; ++b) {
                const std::int64_t o = (a * k + j) * l.inner + b;
                std::memcpy(dst + static_cast<std::size_t>(o) * element,
                            src + static_cast<std::size_t>((a * l.length + chosen[o]) * l.inner + b) * element,
                            element);
            }
    // The positions were computed as int32 and are converted to the declared index type, int32 or
    // uint16.
    if (indices)
        runtime::convertElements(DataType::int32, chosen, indices->dataType, indices->data,
                                 static_cast<std::size_t>(indices->count()));
}

// ---- argsort(x, axis = -1, ascending = false)
void inferArgsort(OpContext& ctx) {
    requireTypes(ctx, 0,
                 {DataType::fp16, DataType::fp32, DataType::int32, DataType::int8, DataType::uint8, DataType::int16,
                  DataType::uint16});
    // Called only to check the rank and the axis. The output has x's shape.
    lanes(ctx, ctx.input(0).shape, 1);
    ctx.setOutput(0, DataType::int32, ctx.input(0).shape);
}

// Sorts every lane completely and writes source positions. x [3,1,2] in the default descending
// order gives [0,2,1].
void runArgsort(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const Lanes l = lanes(ctx, x.shape, 1);
    const bool ascending = ctx.boolScalar(2, false);
    auto* out = ctx.output().as<std::int32_t>();
    auto* keys = ctx.scratchArray<double>(static_cast<std::size_t>(l.length));
    auto* order = ctx.scratchArray<std::int32_t>(static_cast<std::size_t>(l.length));
    for (std::int64_t a = 0; a < l.outer; ++a)
        for (std::int64_t b = 0; b < l.inner; ++b) {
            loadLane(x, l, a, b, keys);
            orderLane(keys, order, l.length, l.length, ascending);
            for (std::int64_t j = 0; j < l.length; ++j) out[(a * l.length + j) * l.inner + b] = order[j];
        }
}

}  // namespace

void registerSortingOps(OpRegistry& r) {
    r.add({"topk",
           {required("x"),
            {"k"},
            constant("axis"),
            constant("ascending"),
            constant("sort"),
            constant("return_indices"),
            constant("output_indices_dtype")},
           nullptr,
           inferTopk,
           runTopk,
           kShapeFromValues,
           1,
           2});
    r.add({"argsort", {required("x"), constant("axis"), constant("ascending")}, nullptr, inferArgsort, runArgsort});
}

}  // namespace coreml::exec::ops

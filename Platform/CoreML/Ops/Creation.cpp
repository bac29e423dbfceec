// Tensor creation and sequence utilities: fill, fill_like, range_1d, one_hot, band_part, cumsum and
// non_zero. Shapes and lengths taken from run-time values are checked before anything is allocated.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Fills `count` elements of `type` with `value` (given as double, converted with the cast rules).
void fillWith(void* data, DataType type, std::int64_t count, double value) {
    // Looks up the element type T and converts the value once, then writes it `count` times; a
    // zero count writes nothing.
    runtime::dispatchType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T v = runtime::convertValue<T>(value);
        T* p = static_cast<T*>(data);
        for (std::int64_t i = 0; i < count; ++i) p[i] = v;
    });
}

// The value parameter's type (fp32 when absent) and value.
DataType valueType(const OpContext& ctx, int param) {
    // An absent value gives a zero fill, so the type comes from declaredOr for output 0, with fp32
    // as the default.
    if (!ctx.has(param)) return declaredOr(ctx, 0, DataType::fp32);
    const DataType t = ctx.input(param).dataType;
    if (!mil::isRuntimeType(t)) ctx.fail("value has the unsupported element type " + std::string(mil::dataTypeName(t)));
    return t;
}

// Copies a one-element value tensor into every element of the output.
void fillFromValue(OpContext& ctx, int param) {
    Tensor& out = ctx.output();
    // With no value parameter the output is zero-filled, matching the default value of 0.0.
    if (!ctx.has(param)) {
        fillWith(out.data, out.dataType, out.count(), 0.0);
        return;
    }
    const Tensor& value = ctx.input(param);
    // Only the element count is checked, so a value of shape [1, 1] is accepted just as a scalar
    // is.
    if (value.count() != 1) ctx.fail("value must be a single element");
    const std::size_t element = mil::byteSize(out.dataType);
    // Holds the single value after conversion to the output element type, so each later copy is a
    // raw byte copy.
    unsigned char one[16];
    runtime::convertElements(value.dataType, value.data, out.dataType, one, 1);
    auto* p = static_cast<unsigned char*>(out.data);
    const std::size_t total = static_cast<std::size_t>(out.count()) * element;
    // An empty output returns before the first memcpy, which would otherwise write one element
    // into a buffer of zero bytes.
    if (total == 0) return;
    // The filled prefix is copied onto the rest, doubling each time: models fill caches of hundreds
    // of MB this way, which element by element would take seconds.
    std::memcpy(p, one, element);
    // Each pass copies at most `filled` bytes, so the source and destination never overlap. For
    // 4-byte elements and 40 bytes in total, the passes copy 4, 8 and 16 bytes, then the last 8.
    for (std::size_t filled = element; filled < total;) {
        const std::size_t n = std::min(filled, total - filled);
        std::memcpy(p + filled, p, n);
        filled += n;
    }
}

// ---- fill(shape, value = 0.0)
void inferFill(OpContext& ctx) {
    const auto dims = ctx.ints(0);
    // The rank is checked before building the Shape, so a long shape list fails with a message
    // before any dimension is pushed.
    if (dims.size() > static_cast<std::size_t>(kMaxRank)) ctx.fail("the shape has too many dimensions");
    Shape shape;
    for (auto d : dims) shape.push(d);
    // checkSize runs before setOutput, so an oversized shape fails before the output is declared.
    checkSize(ctx, shape);
    ctx.setOutput(0, valueType(ctx, 1), shape);
}

void runFill(OpContext& ctx) {
    fillFromValue(ctx, 1);
}

// ---- fill_like(ref_tensor, value = 0.0)
void inferFillLike(OpContext& ctx) {
    // Only the shape of ref_tensor is used; its element type and data play no part. The run step
    // is runFill, as for fill.
    ctx.setOutput(0, valueType(ctx, 1), ctx.input(0).shape);
}

// ---- range_1d(end, start, step)
enum { kEnd, kStart, kStep };

// The length is ceil((end - start) / step); for start 0, end 5, step 2 that is ceil(2.5) = 3
// elements. The negated comparison also rejects a NaN or +infinity quotient, which the isnan test
// alone would let through. Negative lengths, including -infinity, clamp to 0.
std::int64_t rangeLength(const OpContext& ctx, double start, double end, double step) {
    if (step == 0 || std::isnan(step) || std::isnan(start) || std::isnan(end))
        ctx.fail("the range needs a non-zero step and finite bounds");
    const double length = std::ceil((end - start) / step);
    if (!(length <= static_cast<double>(kMaxElements))) ctx.fail("the range is too long");
    return length > 0 ? static_cast<std::int64_t>(length) : 0;
}

void inferRange(OpContext& ctx) {
    // The element type of end sets the type, and start and step must match it.
    requireTypes(ctx, kEnd, {DataType::int32, DataType::fp16, DataType::fp32});
    const DataType type = ctx.input(kEnd).dataType;
    for (int p : {kStart, kStep})
        if (ctx.input(p).dataType != type) ctx.fail("start, end and step must have one element type");
    Shape out;
    if (type == DataType::int32) {
        const std::int64_t start = ctx.intScalar(kStart, 0), end = ctx.intScalar(kEnd, 0),
                           step = ctx.intScalar(kStep, 1);
        if (step == 0) ctx.fail("the range needs a non-zero step");
        const std::int64_t span = end - start;
        // This is integer ceiling division, since C++ division truncates toward zero. For start 0,
        // end 5, step 2: (5 + 1) / 2 = 3. For start 5, end 0, step -2: (-5 - 2 + 1) / -2 = 3,
        // giving 5, 3, 1. A span against the step's direction gives zero or a negative result.
        const std::int64_t length = step > 0 ? (span + step - 1) / step : (span + step + 1) / step;
        if (length > kMaxElements) ctx.fail("the range is too long");
        // A range that runs against its step, for example start 5, end 0, step 1, becomes an empty
        // one-dimensional output.
        out.push(std::max<std::int64_t>(0, length));
    } else {
        out.push(rangeLength(ctx, ctx.floatScalar(kStart, 0), ctx.floatScalar(kEnd, 0), ctx.floatScalar(kStep, 1)));
    }
    ctx.setOutput(0, type, out);
}

void runRange(OpContext& ctx) {
    Tensor& out = ctx.output();
    // The element count comes from the output shape that inferRange set; only start and step are
    // read again here.
    const std::int64_t n = out.count();
    if (out.dataType == DataType::int32) {
        const std::int64_t start = ctx.intScalar(kStart, 0), step = ctx.intScalar(kStep, 1);
        auto* o = out.as<std::int32_t>();
        // The product is formed in 64 bits and only the final value is narrowed to int32.
        for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<std::int32_t>(start + i * step);
        return;
    }
    const double start = ctx.floatScalar(kStart, 0), step = ctx.floatScalar(kStep, 1);
    // Values are computed in double and written through the float buffer from floatOutput, then
    // finished by commitFloatOutput. Both fp16 and fp32 outputs take this path.
    float* o = floatOutput(ctx, out);
    for (std::int64_t i = 0; i < n; ++i) o[i] = static_cast<float>(start + static_cast<double>(i) * step);
    commitFloatOutput(o, out);
}

// ---- one_hot(indices, one_hot_vector_size, axis = -1, on_value = 1, off_value = 0)
enum { kOhIndices, kOhDepth, kOhAxis, kOhOn, kOhOff };

void inferOneHot(OpContext& ctx) {
    requireTypes(ctx, kOhIndices,
                 {DataType::int32, DataType::int16, DataType::uint16, DataType::int8, DataType::uint8});
    const Tensor& indices = ctx.input(kOhIndices);
    const std::int64_t depth = ctx.intScalar(kOhDepth, 0);
    if (depth < 0) ctx.fail("one_hot_vector_size must not be negative");
    if (indices.shape.rank + 1 > kMaxRank) ctx.fail("the result has too many dimensions");
    // The axis is normalized against rank + 1, because the depth dimension is inserted. For
    // indices of shape [2, 3], axis -1 gives [2, 3, depth] and axis 0 gives [depth, 2, 3].
    const int axis = ctx.axis(ctx.intScalar(kOhAxis, -1), indices.shape.rank + 1, kOhAxis);
    Shape out;
    for (int i = 0, j = 0; i <= indices.shape.rank; ++i) out.push(i == axis ? depth : indices.shape.dims[j++]);
    checkSize(ctx, out);
    // The output type follows on_value if present, else off_value, else the declared output type
    // or fp32.
    DataType type = ctx.has(kOhOn)
                        ? ctx.input(kOhOn).dataType
                        : (ctx.has(kOhOff) ? ctx.input(kOhOff).dataType : declaredOr(ctx, 0, DataType::fp32));
    ctx.setOutput(0, type, out);
}

void runOneHot(OpContext& ctx) {
    const Tensor& indicesTensor = ctx.input(kOhIndices);
    Tensor& out = ctx.output();
    const std::int64_t depth = ctx.intScalar(kOhDepth, 0);
    const int axis = ctx.axis(ctx.intScalar(kOhAxis, -1), indicesTensor.shape.rank + 1, kOhAxis);
    const double on = ctx.floatScalar(kOhOn, 1.0), off = ctx.floatScalar(kOhOff, 0.0);
    // Every accepted index type is widened to int64 so that one loop serves them all.
    const auto* indices = static_cast<const std::int64_t*>(dataAs(ctx, kOhIndices, DataType::int64));
    // `outer` is the product of the index dimensions before the axis and `inner` the product of
    // those from the axis on. An index at (a, b) lands at ((a * depth + k) * inner + b). With
    // indices [2, 3], axis 1 and index value k at a=1, b=2, that is (depth + k) * 3 + 2.
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= indicesTensor.shape.dims[i];
    for (int i = axis; i < indicesTensor.shape.rank; ++i) inner *= indicesTensor.shape.dims[i];
    // All indices are checked before the output is touched. Negative indices are rejected, not
    // wrapped.
    for (std::int64_t i = 0; i < indicesTensor.count(); ++i)
        if (indices[i] < 0 || indices[i] >= depth)
            ctx.fail("index " + std::to_string(indices[i]) + " is out of range for one_hot_vector_size " +
                     std::to_string(depth));
    // The whole output is set to off_value first; the scatter below then overwrites exactly one
    // element per index with on_value.
    fillWith(out.data, out.dataType, out.count(), off);
    unsigned char one[16];
    const double onValue = on;
    runtime::convertElements(DataType::fp64, &onValue, out.dataType, one, 1);
    const std::size_t element = mil::byteSize(out.dataType);
    auto* p = static_cast<unsigned char*>(out.data);
    for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t b = 0; b < inner; ++b) {
            const std::int64_t k = indices[a * inner + b];
            std::memcpy(p + static_cast<std::size_t>((a * depth + k) * inner + b) * element, one, element);
        }
}

// ---- band_part(x, lower = -1, upper = -1): keeps a band around the diagonal of the last two axes
enum { kBpX, kBpLower, kBpUpper };

void inferBandPart(OpContext& ctx) {
    const Tensor& x = ctx.input(kBpX);
    if (x.shape.rank < 2) ctx.fail("x must have at least two dimensions");
    ctx.setOutput(0, x.dataType, x.shape);
}

void runBandPart(OpContext& ctx) {
    const Tensor& x = ctx.input(kBpX);
    Tensor& out = ctx.output();
    // A negative lower or upper bound leaves that side of the band unlimited.
    const std::int64_t lower = ctx.intScalar(kBpLower, -1), upper = ctx.intScalar(kBpUpper, -1);
    const std::int64_t rows = x.shape.dims[x.shape.rank - 2], cols = x.shape.dims[x.shape.rank - 1];
    // With an empty last axis or the one before it, `matrices` is zero, which avoids dividing by
    // zero and skips the loop.
    const std::int64_t matrices = rows * cols == 0 ? 0 : x.count() / (rows * cols);
    const std::size_t element = mil::byteSize(x.dataType);
    const auto* src = static_cast<const unsigned char*>(x.data);
    auto* dst = static_cast<unsigned char*>(out.data);
    // The output is zeroed once, and then each row copies only its contiguous band of columns.
    std::memset(dst, 0, out.byteSize());
    for (std::int64_t m = 0; m < matrices; ++m)
        for (std::int64_t i = 0; i < rows; ++i) {
            // Columns n with (lower < 0 or i - n <= lower) and (upper < 0 or n - i <= upper).
            const std::int64_t first = lower < 0 ? 0 : std::max<std::int64_t>(0, i - lower);
            const std::int64_t last = upper < 0 ? cols : std::min<std::int64_t>(cols, i + upper + 1);
            if (last <= first) continue;
            // Input and output share a shape, so one offset addresses both.
            const std::size_t offset = static_cast<std::size_t>((m * rows + i) * cols + first) * element;
            std::memcpy(dst + offset, src + offset, static_cast<std::size_t>(last - first) * element);
        }
}

// ---- cumsum(x, axis = 0, exclusive = false, reverse = false)
enum { kCsX, kCsAxis, kCsExclusive, kCsReverse };

void inferCumsum(OpContext& ctx) {
    requireTypes(ctx, kCsX, {DataType::fp16, DataType::fp32, DataType::int32});
    const Tensor& x = ctx.input(kCsX);
    if (x.shape.rank == 0) ctx.fail("x must have at least one dimension");
    // The returned axis is discarded; this call only makes a bad axis fail during inference.
    ctx.axis(ctx.intScalar(kCsAxis, 0), x.shape.rank, kCsAxis);
    ctx.setOutput(0, x.dataType, x.shape);
}

// Running sums along the axis, a whole row of `inner` lanes at a time so that reads stay contiguous.
template <typename T>
void cumsumLanes(const T* in, T* out, T* sums, std::int64_t outer, std::int64_t length, std::int64_t inner,
                 bool exclusive, bool reverse) {
    for (std::int64_t a = 0; a < outer; ++a) {
        for (std::int64_t b = 0; b < inner; ++b) sums[b] = T(0);
        for (std::int64_t j = 0; j < length; ++j) {
            const std::int64_t k = reverse ? length - 1 - j : j;
            const T* src = in + (a * length + k) * inner;
            T* dst = out + (a * length + k) * inner;
            for (std::int64_t b = 0; b < inner; ++b) {
                const T v = src[b];
                if (exclusive) dst[b] = sums[b];
                sums[b] = static_cast<T>(sums[b] + v);
                if (!exclusive) dst[b] = sums[b];
            }
        }
    }
}

void runCumsum(OpContext& ctx) {
    const Tensor& x = ctx.input(kCsX);
    Tensor& out = ctx.output();
    const int axis = ctx.axis(ctx.intScalar(kCsAxis, 0), x.shape.rank, kCsAxis);
    const bool exclusive = ctx.boolScalar(kCsExclusive, false), reverse = ctx.boolScalar(kCsReverse, false);
    std::int64_t outer = 1, inner = 1;
    for (int i = 0; i < axis; ++i) outer *= x.shape.dims[i];
    // Unlike one_hot, `inner` excludes the summed axis itself; that axis contributes `length`.
    for (int i = axis + 1; i < x.shape.rank; ++i) inner *= x.shape.dims[i];
    const std::int64_t length = x.shape.dims[axis];
    if (x.dataType == DataType::int32) {
        // Wrapping sums, as int32 additions are.
        auto* sums = ctx.scratchArray<std::uint32_t>(static_cast<std::size_t>(inner));
        // Reading the int32 data as uint32 makes overflow wrap in the same bits without
        // signed-overflow undefined behavior.
        cumsumLanes<std::uint32_t>(x.as<const std::uint32_t>(), out.as<std::uint32_t>(), sums, outer, length, inner,
                                   exclusive, reverse);
        return;
    }
    // floatData reads the fp16 or fp32 input as floats, so one float instantiation handles both
    // types.
    const float* in = ctx.floatData(kCsX);
    float* o = floatOutput(ctx, out);
    auto* sums = ctx.scratchArray<float>(static_cast<std::size_t>(inner));
    cumsumLanes<float>(in, o, sums, outer, length, inner, exclusive, reverse);
    commitFloatOutput(o, out);
}

// ---- non_zero(x): the coordinates of the non-zero elements, [N, rank], in row-major order
void inferNonZero(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    // The output shape depends on the data, so inference throws ValueNotAvailable until the
    // input's data is ready.
    if (!ctx.dataReady(0)) throw ValueNotAvailable{};
    std::int64_t count = 0;
    runtime::dispatchType(x.dataType, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* p = x.as<const T>();
        // widen turns each element into a comparable value, so both the count here and the test in
        // runNonZero read the same elements as non-zero.
        for (std::int64_t i = 0; i < x.count(); ++i) count += runtime::widen(p[i]) != 0;
    });
    Shape out;
    out.push(count);
    out.push(x.shape.rank);
    ctx.setOutput(0, DataType::int32, out);
}

void runNonZero(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    auto* o = ctx.output().as<std::int32_t>();
    // The number of output rows comes from the shape set during inference. The loop stops once
    // that many coordinates have been written.
    const std::int64_t rows = ctx.output().shape.dims[0];
    std::int64_t strides[kMaxRank];
    contiguousStrides(x.shape, strides);
    std::int64_t row = 0;
    runtime::dispatchType(x.dataType, [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* p = x.as<const T>();
        for (std::int64_t i = 0; i < x.count() && row < rows; ++i) {
            if (runtime::widen(p[i]) == 0) continue;
            // The flat index is split into coordinates by the row-major strides. For shape [2, 3]
            // the strides are [3, 1], and i = 5 gives 5 / 3 = 1 with remainder 2, then 2 / 1 = 2,
            // so the coordinate is (1, 2).
            std::int64_t rest = i;
            for (int d = 0; d < x.shape.rank; ++d) {
                o[row * x.shape.rank + d] = static_cast<std::int32_t>(rest / strides[d]);
                rest %= strides[d];
            }
            ++row;
        }
    });
}

}  // namespace

void registerCreationOps(OpRegistry& r) {
    // Each entry gives the op name, its parameters as required or constant, then nullptr, the
    // infer and run functions, and for fill, range_1d, one_hot and non_zero the kShapeFromValues
    // flag. Those are the four ops whose inferred shape reads input values.
    r.add({"fill", {required("shape"), constant("value")}, nullptr, inferFill, runFill, kShapeFromValues});
    // fill_like shares runFill with fill, since both write one value everywhere.
    r.add({"fill_like", {required("ref_tensor"), constant("value")}, nullptr, inferFillLike, runFill});
    r.add({"range_1d",
           {required("end"), required("start"), required("step")},
           nullptr,
           inferRange,
           runRange,
           kShapeFromValues});
    r.add({"one_hot",
           {required("indices"), required("one_hot_vector_size"), constant("axis"), constant("on_value"),
            constant("off_value")},
           nullptr,
           inferOneHot,
           runOneHot,
           kShapeFromValues});
    r.add({"band_part", {required("x"), constant("lower"), constant("upper")}, nullptr, inferBandPart, runBandPart});
    r.add({"cumsum",
           {required("x"), constant("axis"), constant("exclusive"), constant("reverse")},
           nullptr,
           inferCumsum,
           runCumsum});
    r.add({"non_zero", {required("x")}, nullptr, inferNonZero, runNonZero, kShapeFromValues});
}

}  // namespace coreml::exec::ops

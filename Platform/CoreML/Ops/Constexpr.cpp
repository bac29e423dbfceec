// Weight decompression (constexpr_*): affine dequantisation, casts, look-up tables (one table, or
// grouped and vector tables), sparse weights, block-wise shift and scale, and their sparse forms.
//
// Every one of them runs once while the model loads, over constants only; the results become
// constants of the graph. Both parameter placements are accepted (attributes in older programs,
// arguments in newer ones), and so are both generations of the look-up-table and sparse ops: the
// older one with packed uint8 indices or masks and an explicit `shape`, the newer one with sub-byte
// typed tensors of the output's shape. Sizes are checked against each other before anything is
// read, so malformed weights fail the load with an error naming the operation.

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// ---------------------------------------------------------------- element access

// Element i of a little-endian bit stream of `bits`-wide unsigned values (bits <= 8).
inline std::uint32_t packedAt(const std::uint8_t* data, std::uint64_t i, unsigned bits) noexcept {
    // The value starts at bit i·bits of the stream; e.g. i = 2 with bits = 3 starts at bit 6 of
    // byte 0, and since 6 + 3 > 8 the next byte joins as the high half of the word before shifting
    // and masking.
    const std::uint64_t bit = i * bits;
    const std::uint64_t byte = bit >> 3;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    std::uint32_t word = data[byte];
    // The following byte is read only when the value crosses a byte boundary, so a value ending
    // exactly on the last byte reads nothing past it.
    if (shift + bits > 8) word |= static_cast<std::uint32_t>(data[byte + 1]) << 8;
    return (word >> shift) & ((1u << bits) - 1u);
}

// Sets bit i of a little-endian bit stream (bit 0 is the low bit of byte 0), the layout packedAt
// reads with bits = 1; it only ORs, so bits already set stay set.
inline void setBit(std::uint8_t* data, std::uint64_t i) noexcept {
    data[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7));
}

// Writes `value` as element i of a packed stream of `bits`-wide values (the stream starts zeroed).
inline void packAt(std::uint8_t* data, std::uint64_t i, unsigned bits, std::uint32_t value) noexcept {
    // Mirrors packedAt: the masked value is shifted to its bit offset and ORed into one or two
    // bytes, so the target bits must be zero beforehand; e.g. i = 2 with bits = 3 puts the low two
    // bits in bits 6–7 of byte 0 and the top bit in bit 0 of byte 1.
    const std::uint64_t bit = i * bits;
    const std::uint64_t byte = bit >> 3;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    const std::uint32_t word = (value & ((1u << bits) - 1u)) << shift;
    data[byte] |= static_cast<std::uint8_t>(word & 0xFFu);
    if (shift + bits > 8) data[byte + 1] |= static_cast<std::uint8_t>(word >> 8);
}

// A bf16 value is the top 16 bits of an fp32, so widening it is a 16-bit shift and a bit cast,
// exact for every value including NaNs and infinities.
float bf16ToFloat(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    return std::bit_cast<float>(wide);
}

// Decodes an 8-bit float of a sign bit then E4M3 (4 exponent bits, 3 mantissa bits, bias 7) or
// E5M2 (5 exponent bits, 2 mantissa bits, bias 15); e.g. E4M3 0x38 has exponent 7 and mantissa 0,
// giving 1.0 · 2^(7 − 7) = 1.0.
float fp8ToFloat(std::uint8_t v, bool e4m3) {
    const bool negative = v & 0x80u;
    const unsigned exponentBits = e4m3 ? 4 : 5, mantissaBits = e4m3 ? 3 : 2;
    const int bias = e4m3 ? 7 : 15;
    const unsigned exponent = (v >> mantissaBits) & ((1u << exponentBits) - 1u);
    const unsigned mantissa = v & ((1u << mantissaBits) - 1u);
    float result;
    // In E4M3 only exponent 15 with mantissa 7 is NaN, and exponent 15 with other mantissas is an
    // ordinary finite value; E5M2 treats an all-ones exponent as infinity or NaN; exponent 0 is
    // subnormal, mantissa · 2^(1 − bias − mantissaBits), so E4M3 mantissa 1 is 2^−9.
    if (e4m3 && exponent == 15 && mantissa == 7)
        result = NAN;  // no infinities in E4M3FN
    else if (!e4m3 && exponent == 31)
        result = mantissa ? NAN : INFINITY;
    else if (exponent == 0)
        result = std::ldexp(static_cast<float>(mantissa), 1 - bias - static_cast<int>(mantissaBits));
    else
        result = std::ldexp(1.0f + static_cast<float>(mantissa) / static_cast<float>(1u << mantissaBits),
                            static_cast<int>(exponent) - bias);
    // The sign is applied last, so a zero with the sign bit set comes out as −0.0f.
    return negative ? -result : result;
}

// Types mil::isSubByte reports are read bit by bit through packedAt below rather than through
// runtime::convertElements.
bool isSubByteInt(DataType t) {
    return mil::isSubByte(t);
}

// The elements of a constant as integers (any integer type, sub-byte ones included; int4 is signed).
std::vector<std::int32_t> intValues(const OpContext& ctx, const Tensor& t, const char* what) {
    // An empty tensor returns before its data pointer is read.
    const auto n = static_cast<std::size_t>(t.count());
    std::vector<std::int32_t> result(n);
    if (n == 0) return result;
    if (isSubByteInt(t.dataType)) {
        const unsigned bits = mil::bitWidth(t.dataType);
        const auto* data = static_cast<const std::uint8_t*>(t.data);
        // Only int4 is sign-extended: a 4-bit value with bit 3 set is reduced by 16, so 0xF reads
        // as −1 and 0x8 as −8; every other sub-byte type is read as unsigned.
        const bool isSigned = t.dataType == DataType::int4;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = packedAt(data, i, bits);
            result[i] = isSigned && (v & 8u) ? static_cast<std::int32_t>(v) - 16 : static_cast<std::int32_t>(v);
        }
        return result;
    }
    // Wider integer types go through the runtime's conversion to int32; non-integer types fail
    // with the parameter's name in the message.
    if (!mil::isInteger(t.dataType)) ctx.fail(std::string(what) + " must be an integer tensor");
    runtime::convertElements(t.dataType, t.data, DataType::int32, result.data(), n);
    return result;
}

// The elements of a constant as floats (floats of any width, integers of any width).
std::vector<float> floatValues(const OpContext& ctx, const Tensor& t, const char* what) {
    const auto n = static_cast<std::size_t>(t.count());
    std::vector<float> result(n);
    if (n == 0) return result;
    // bf16 and the two fp8 types are decoded by hand here, element by element, rather than through
    // runtime::convertElements.
    switch (t.dataType) {
        case DataType::bf16: {
            const auto* p = static_cast<const std::uint16_t*>(t.data);
            for (std::size_t i = 0; i < n; ++i) result[i] = bf16ToFloat(p[i]);
            return result;
        }
        case DataType::fp8e4m3fn:
        case DataType::fp8e5m2: {
            const auto* p = static_cast<const std::uint8_t*>(t.data);
            for (std::size_t i = 0; i < n; ++i) result[i] = fp8ToFloat(p[i], t.dataType == DataType::fp8e4m3fn);
            return result;
        }
        default:
            break;
    }
    // Sub-byte integers reuse intValues, so int4 keeps its sign when widened to float.
    if (isSubByteInt(t.dataType)) {
        const auto ints = intValues(ctx, t, what);
        for (std::size_t i = 0; i < n; ++i) result[i] = static_cast<float>(ints[i]);
        return result;
    }
    // Booleans fail explicitly; any other type the runtime can hold is converted to fp32 in one
    // call.
    if (!mil::isRuntimeType(t.dataType) || t.dataType == DataType::boolean)
        ctx.fail(std::string(what) + " has the unsupported element type " + std::string(mil::dataTypeName(t.dataType)));
    runtime::convertElements(t.dataType, t.data, DataType::fp32, result.data(), n);
    return result;
}

// Writes float results as the output's element type.
void storeFloats(const std::vector<float>& values, Tensor& out) {
    // values.size() elements are written, so the vector must have as many elements as the output.
    runtime::convertElements(DataType::fp32, values.data(), out.dataType, out.data, values.size());
}

// Only fp16 and fp32 are accepted; the dequantising ops set the returned type as their output
// type.
DataType requireFloatType(const OpContext& ctx, int param, const char* what) {
    const DataType t = ctx.input(param).dataType;
    if (t != DataType::fp16 && t != DataType::fp32)
        ctx.fail(std::string(what) + " must be fp16 or fp32, not " + std::string(mil::dataTypeName(t)));
    return t;
}

std::string shapeText(const Shape& s) {
    return s.text();
}

// Per-axis block sizes of a grouped parameter: each group count must divide its dimension.
Shape blockSizes(const OpContext& ctx, const Shape& data, const Shape& groups, const char* what) {
    // Both shapes must have the same rank, because groups are given per axis of the data.
    if (groups.rank != data.rank)
        ctx.fail(std::string(what) + " " + shapeText(groups) + " must have the rank of the data " + shapeText(data));
    Shape blocks = data;
    for (int i = 0; i < data.rank; ++i) {
        // A zero or negative group count fails here too, which keeps the division below from
        // dividing by zero; e.g. data [8, 6] with groups [2, 3] gives blocks [4, 2].
        if (groups.dims[i] <= 0 || data.dims[i] % groups.dims[i] != 0)
            ctx.fail(std::string(what) + " " + shapeText(groups) + " does not divide the data " + shapeText(data) +
                     " on axis " + std::to_string(i));
        blocks.dims[i] = data.dims[i] / groups.dims[i];
    }
    return blocks;
}

// Calls f(flat, group) for every position of `data` in row-major order, with the flat index of the
// group it belongs to for groups of `blocks` elements per axis.
template <typename F>
void forEachGroup(const Shape& data, const Shape& blocks, F&& f) {
    // An empty shape never calls f; a scalar has one position, in the one group.
    if (data.count() == 0) return;
    if (data.rank == 0) {
        f(std::int64_t{0}, std::int64_t{0});
        return;
    }
    // groups holds the group count per axis, laid out row-major so a group's flat index follows
    // from its coordinates; e.g. data [4, 6] with blocks [2, 3] has groups [2, 2] with strides [2,
    // 1].
    Shape groups = data;
    for (int i = 0; i < data.rank; ++i) groups.dims[i] = data.dims[i] / blocks.dims[i];
    std::int64_t groupStrides[kMaxRank];
    contiguousStrides(groups, groupStrides);
    std::int64_t counter[kMaxRank] = {};
    const int last = data.rank - 1;
    const std::int64_t lastBlock = blocks.dims[last], lastStride = groupStrides[last];
    std::int64_t flat = 0;
    for (;;) {
        std::int64_t base = 0;
        // base is the group of the row's leading coordinates, and the inner loop adds only the
        // last-axis part; in the example above, position (3, 4) gets 3 / 2 · 2 + 4 / 3 · 1 = 3.
        for (int i = 0; i < last; ++i) base += counter[i] / blocks.dims[i] * groupStrides[i];
        for (std::int64_t j = 0; j < data.dims[last]; ++j) f(flat++, base + j / lastBlock * lastStride);
        // Odometer over every axis but the last, which the inner loop covers; when the outermost
        // counter wraps, every position has been visited.
        int d = last - 1;
        for (; d >= 0; --d) {
            if (++counter[d] < data.dims[d]) break;
            counter[d] = 0;
        }
        if (d < 0) return;
    }
}

// Reads a shape written out as integers (the older ops' `shape` parameter), rejecting more than
// kMaxRank dimensions before any is pushed, and any negative dimension.
Shape shapeParam(const OpContext& ctx, int param) {
    const auto dims = ctx.ints(param);
    if (dims.size() > static_cast<std::size_t>(kMaxRank)) ctx.fail("the shape has too many dimensions");
    Shape s;
    for (auto d : dims) {
        if (d < 0) ctx.fail("the shape has a negative dimension");
        s.push(d);
    }
    return s;
}

// ---------------------------------------------------------------- dequantisation of dense weights

// Calls f(read) with read(i) giving element i of a tensor of quantised (or float) data as a float,
// so that the element type is dispatched once, not per element.
template <typename F>
void withElementReader(const OpContext& ctx, const Tensor& t, const char* what, F&& f) {
    // Each case passes a differently typed lambda, so f is instantiated once per element type and
    // the switch runs once per tensor rather than once per element.
    const void* data = t.data;
    switch (t.dataType) {
        case DataType::int8:
            return f([p = static_cast<const std::int8_t*>(data)](std::int64_t i) { return static_cast<float>(p[i]); });
        case DataType::uint8:
            return f([p = static_cast<const std::uint8_t*>(data)](std::int64_t i) { return static_cast<float>(p[i]); });
        case DataType::fp16:
            return f([p = static_cast<const std::uint16_t*>(data)](std::int64_t i) { return halfToFloat(p[i]); });
        case DataType::fp32:
            return f([p = static_cast<const float*>(data)](std::int64_t i) { return p[i]; });
        // int4 is packed two per byte and sign-extended the same way as in intValues.
        case DataType::int4:
            return f([p = static_cast<const std::uint8_t*>(data)](std::int64_t i) {
                const std::uint32_t v = packedAt(p, static_cast<std::uint64_t>(i), 4);
                return static_cast<float>(v & 8u ? static_cast<std::int32_t>(v) - 16 : static_cast<std::int32_t>(v));
            });
        default:
            break;
    }
    // The remaining sub-byte types are read as unsigned packed values of their bit width.
    if (isSubByteInt(t.dataType)) {
        const unsigned bits = mil::bitWidth(t.dataType);
        return f([p = static_cast<const std::uint8_t*>(data), bits](std::int64_t i) {
            return static_cast<float>(packedAt(p, static_cast<std::uint64_t>(i), bits));
        });
    }
    // Other element types (wider integers): widened once.
    auto values = std::make_shared<std::vector<float>>(floatValues(ctx, t, what));
    // The widened copy is owned by a shared_ptr captured in the lambda, so it lives as long as the
    // reader; this is the one path that makes a full float copy of the tensor.
    f([values](std::int64_t i) { return (*values)[static_cast<std::size_t>(i)]; });
}

// out[i] = scale[g] · (q[i] − offset[g]) for every element of q, computed in fp32 and rounded once to
// the output's type, without widening the whole tensor first (an int8 encoder's weights would need
// four times their size twice over). Rows are the runs of q's last axis; column j of `row` takes
// g = rowGroup(row) + (j / block) · step. `offset` may be null (no offset). Rows are shared out on
// all cores: a large model's weights are decompressed at load, before its first prediction.
template <typename RowGroup>
void dequantizeRows(const OpContext& ctx, const Tensor& q, const float* scale, const float* offset, std::int64_t block,
                    std::int64_t step, RowGroup&& rowGroup, Tensor& out) {
    // An empty tensor writes nothing; a scalar is one row of one column.
    const std::int64_t count = q.count();
    if (count == 0) return;
    const std::int64_t columns = q.shape.rank > 0 ? q.shape.dims[q.shape.rank - 1] : 1;
    const std::int64_t rows = count / columns;
    // Output bytes per element; every caller here has an fp16 or fp32 output, so this is 2 or 4.
    const std::size_t outBytes = mil::bitWidth(out.dataType) / 8;
    auto* target = static_cast<unsigned char*>(out.data);
    withElementReader(ctx, q, "data", [&](auto read) {
        // Each worker converts through its own stack buffer of kChunk floats, so a row longer than
        // 2048 columns is handled in chunks and no heap memory is needed per thread.
        compute::parallelFor(rows, 1, count * 4, [&](std::int64_t begin, std::int64_t end) {
            constexpr std::int64_t kChunk = 2048;
            float values[kChunk];
            for (std::int64_t row = begin; row < end; ++row) {
                const std::int64_t base = rowGroup(row);
                for (std::int64_t c0 = 0; c0 < columns; c0 += kChunk) {
                    const std::int64_t c1 = std::min(columns, c0 + kChunk);
                    for (std::int64_t j = c0; j < c1;) {
                        // Column j lies in block j / block, and the run ends at that block's end
                        // or the chunk's end, so scale and offset are looked up once per run; e.g.
                        // block 32, step 1, base 5: columns 0–31 use group 5 and 32–63 group 6.
                        const std::int64_t g = base + j / block * step;
                        const std::int64_t runEnd = std::min(c1, (j / block + 1) * block);
                        const float s = scale[g], z = offset ? offset[g] : 0.0f;
                        for (; j < runEnd; ++j) values[j - c0] = s * (read(row * columns + j) - z);
                    }
                    // The chunk is rounded to the output type in one call, written at the byte
                    // offset of its first element in the flat output.
                    runtime::convertElements(DataType::fp32, values, out.dataType,
                                             target + static_cast<std::size_t>(row * columns + c0) * outBytes,
                                             static_cast<std::size_t>(c1 - c0));
                }
            }
        });
    });
}

// ---------------------------------------------------------------- constexpr_affine_dequantize
enum { kAQData, kAQZeroPoint, kAQScale, kAQAxis };

// Index along `axis` for each element, or -1 when the parameters are scalars.
void inferAffine(OpContext& ctx) {
    // Data of 8 or 4 bits, signed or unsigned, is accepted.
    const Tensor& q = ctx.input(kAQData);
    if (q.dataType != DataType::uint8 && q.dataType != DataType::int8 && q.dataType != DataType::uint4 &&
        q.dataType != DataType::int4)
        ctx.fail("quantized_data must be uint8 or int8, not " + std::string(mil::dataTypeName(q.dataType)));
    // The output takes the element type of scale.
    const DataType outType = requireFloatType(ctx, kAQScale, "scale");
    const Tensor& scale = ctx.input(kAQScale);
    const Tensor& zero = ctx.input(kAQZeroPoint);
    // A one-element scalar applies to every element; anything else, a one-element vector included,
    // needs an axis, and its length must equal that axis's extent or be 1.
    for (const Tensor* p : {&scale, &zero}) {
        if (p->shape.rank > 1) ctx.fail("scale and zero_point must be scalars or vectors");
        if (p->count() != 1 || p->shape.rank == 1) {
            if (!ctx.has(kAQAxis)) ctx.fail("vector scale or zero_point needs an axis");
            // ctx.axis normalises the axis against the data's rank; the check runs per parameter,
            // so one of scale and zero point may be a vector while the other is a scalar.
            const int axis = ctx.axis(ctx.intScalar(kAQAxis, 0), q.shape.rank, kAQAxis);
            if (p->count() != q.shape.dims[axis] && p->count() != 1)
                ctx.fail("scale and zero_point need " + std::to_string(q.shape.dims[axis]) + " values along axis " +
                         std::to_string(axis) + ", got " + std::to_string(p->count()));
        }
    }
    ctx.setOutput(0, outType, q.shape);
}

void runAffine(OpContext& ctx) {
    const Tensor& q = ctx.input(kAQData);
    // Both parameters are widened to float whatever their element type, so an integer zero_point
    // works as well.
    const auto scale = floatValues(ctx, ctx.input(kAQScale), "scale");
    const auto zero = floatValues(ctx, ctx.input(kAQZeroPoint), "zero_point");
    // length is the extent of the quantisation axis and inner the number of elements per step
    // along it; with no axis both stay 1 and every element shares one scale.
    std::int64_t inner = 1, length = 1;
    if (ctx.has(kAQAxis) && q.shape.rank > 0) {
        const int axis = ctx.axis(ctx.intScalar(kAQAxis, 0), q.shape.rank, kAQAxis);
        length = q.shape.dims[axis];
        for (int i = axis + 1; i < q.shape.rank; ++i) inner *= q.shape.dims[i];
    }
    // Scale and zero point each either one value or one per position along the axis: spread both to
    // one per position, so that a row's parameters come from one index.
    std::vector<float> scales(static_cast<std::size_t>(length)), zeros(static_cast<std::size_t>(length));
    // E.g. a one-value scale with a three-value zero point on an axis of 3: scales becomes three
    // copies of scale[0] and zeros the three given values.
    for (std::size_t c = 0; c < scales.size(); ++c) {
        scales[c] = scale.size() == 1 ? scale[0] : scale[c];
        zeros[c] = zero.size() == 1 ? zero[0] : zero[c];
    }
    const std::int64_t columns = q.shape.rank > 0 ? q.shape.dims[q.shape.rank - 1] : 1;
    // One position: a single block spans the whole row and step is 0, so every element uses group
    // 0.
    if (length == 1) {
        dequantizeRows(
            ctx, q, scales.data(), zeros.data(), columns, 0, [](std::int64_t) { return std::int64_t{0}; },
            ctx.output());
    } else if (inner == 1) {
        // The axis is the last one: the parameters change from column to column.
        dequantizeRows(
            ctx, q, scales.data(), zeros.data(), 1, 1, [](std::int64_t) { return std::int64_t{0}; }, ctx.output());
    } else {
        // The axis lies before the last: each position along it covers inner / columns whole rows,
        // so row r uses position r / rowsPerPosition mod length; e.g. shape [4, 3, 5] on axis 0
        // has inner 15 and columns 5, so rows 0–2 use position 0 and row 3 position 1, while on
        // axis 1 rows cycle through 0, 1, 2.
        const std::int64_t rowsPerPosition = inner / columns;
        dequantizeRows(
            ctx, q, scales.data(), zeros.data(), columns, 0,
            [&](std::int64_t row) { return row / rowsPerPosition % length; }, ctx.output());
    }
}

// ---------------------------------------------------------------- constexpr_cast
enum { kCastSource, kCastType };

// Parses output_dtype by name; an unknown name and a type the runtime cannot hold both fail.
DataType castTarget(const OpContext& ctx) {
    const std::string name = ctx.string(kCastType, "");
    const auto type = mil::dataTypeFromName(name);
    if (!type || !mil::isRuntimeType(*type)) ctx.fail("cannot cast to '" + name + "'");
    return *type;
}

void inferConstexprCast(OpContext& ctx) {
    // The output keeps the source's shape and takes the named type.
    ctx.setOutput(0, castTarget(ctx), ctx.input(kCastSource).shape);
}

void runConstexprCast(OpContext& ctx) {
    const Tensor& source = ctx.input(kCastSource);
    Tensor& out = ctx.output();
    // Sources of runtime types are converted in one pass; any other source is first decoded to
    // floats by floatValues and then rounded to the target type.
    if (mil::isRuntimeType(source.dataType)) {
        runtime::convertElements(source.dataType, source.data, out.dataType, out.data,
                                 static_cast<std::size_t>(out.count()));
        return;
    }
    storeFloats(floatValues(ctx, source, "source_val"), out);
}

// ---------------------------------------------------------------- constexpr_lut_to_dense
enum { kLutIndices, kLutTable, kLutShape, kLutVectorAxis };

// Exponent of an exact power of two (16 gives 4), else 0; since 1 also gives 0, callers treat 0 as
// no usable width.
unsigned log2Exact(std::int64_t n) {
    if (n <= 0 || (n & (n - 1)) != 0) return 0;
    return static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(n)));
}

// The older form: a one-dimensional table, packed uint8 indices and an explicit output shape.
bool olderLutForm(const OpContext& ctx) {
    // The presence of `shape` alone selects the older form, both here and in runLut.
    return ctx.has(kLutShape);
}

// What lutGeometry derives and checks, recomputed identically by inference and by the run, so both
// use the same sizes.
struct LutGeometry {
    Shape indexShape;  // positions that carry an index
    Shape out;
    unsigned bits = 0;
    // palette is the number of entries per table (2^bits), vector the number of values per entry
    // (1 for scalar tables).
    std::int64_t palette = 0, vector = 1;
    // The output axis a vector entry spreads along; -1 while vector is 1.
    int vectorAxis = -1;
    Shape blocks;  // per-axis block sizes of the table groups (newer form)
};

LutGeometry lutGeometry(const OpContext& ctx) {
    const Tensor& indices = ctx.input(kLutIndices);
    const Tensor& lut = ctx.input(kLutTable);
    LutGeometry g;
    if (olderLutForm(ctx)) {
        if (lut.shape.rank != 1) ctx.fail("lut must be one-dimensional when shape is given");
        // In the older form the table's length fixes the index width: 16 entries make 4-bit
        // indices, and only 1, 2, 4, 6 or 8 bits pass, so log2Exact's 0 for a non-power of two
        // fails here too.
        g.palette = lut.shape.dims[0];
        g.bits = log2Exact(g.palette);
        if (g.bits != 1 && g.bits != 2 && g.bits != 4 && g.bits != 6 && g.bits != 8)
            ctx.fail("a table of " + std::to_string(g.palette) + " entries is not one of 2, 4, 16, 64 or 256");
        if (indices.dataType != DataType::uint8 || indices.shape.rank != 1)
            ctx.fail("indices must be a uint8 vector when shape is given");
        g.out = shapeParam(ctx, kLutShape);
        g.indexShape = g.out;
        const std::int64_t n = g.out.count();
        // Indices are packed tightly, so n indices of b bits need ceil(n·b / 8) bytes; e.g. shape
        // [3, 5] with 16 entries: 15 · 4 = 60 bits, 8 bytes.
        const std::int64_t bytes = (n * static_cast<std::int64_t>(g.bits) + 7) / 8;
        if (indices.count() != bytes)
            ctx.fail("indices hold " + std::to_string(indices.count()) + " bytes, " + std::to_string(n) + " " +
                     std::to_string(g.bits) + "-bit indices need " + std::to_string(bytes));
        return g;
    }
    // Newer form: the width comes from the typed indices, and the table has one leading dimension
    // per index axis (its group count) followed by palette and vector.
    const DataType it = indices.dataType;
    if (it != DataType::uint1 && it != DataType::uint2 && it != DataType::uint3 && it != DataType::uint4 &&
        it != DataType::uint6 && it != DataType::uint8)
        ctx.fail("indices must be uint1, uint2, uint3, uint4, uint6 or uint8, not " +
                 std::string(mil::dataTypeName(it)));
    g.bits = mil::bitWidth(it);
    const int k = indices.shape.rank;
    if (lut.shape.rank != k + 2)
        ctx.fail("lut " + lut.shape.text() + " must have two more dimensions than indices " + indices.shape.text());
    g.palette = lut.shape.dims[k];
    g.vector = lut.shape.dims[k + 1];
    // Each table must have exactly 2^bits entries, so every index value is in range without a
    // per-element check.
    if (g.palette != (std::int64_t{1} << g.bits))
        ctx.fail("lut has " + std::to_string(g.palette) + " entries per table, " + std::string(mil::dataTypeName(it)) +
                 " indices need " + std::to_string(std::int64_t{1} << g.bits));
    if (g.vector <= 0) ctx.fail("lut has an empty vector dimension");
    Shape groups;
    for (int i = 0; i < k; ++i) groups.push(lut.shape.dims[i]);
    g.indexShape = indices.shape;
    // Each leading lut dimension is the group count along that index axis and must divide it; e.g.
    // indices [8, 6] with lut [2, 1, 16, 1] give blocks [4, 6].
    g.blocks = blockSizes(ctx, indices.shape, groups, "the lut groups");
    g.out = indices.shape;
    // Vector entries lengthen the output along vector_axis by the vector size: indices [8, 6] with
    // vector 2 on axis 1 give an output of [8, 12].
    if (g.vector > 1) {
        if (!ctx.has(kLutVectorAxis))
            ctx.fail("a lut with vectors of " + std::to_string(g.vector) + " needs vector_axis");
        g.vectorAxis = ctx.axis(ctx.intScalar(kLutVectorAxis, 0), k, kLutVectorAxis);
        g.out.dims[g.vectorAxis] *= g.vector;
    }
    return g;
}

void inferLut(OpContext& ctx) {
    const Tensor& lut = ctx.input(kLutTable);
    // The table's type becomes the output type, since entries are copied and not converted;
    // booleans are refused.
    if (!mil::isRuntimeType(lut.dataType) || lut.dataType == DataType::boolean)
        ctx.fail("lut has the unsupported element type " + std::string(mil::dataTypeName(lut.dataType)));
    const LutGeometry g = lutGeometry(ctx);
    ctx.setOutput(0, lut.dataType, g.out);
}

// Looks every index up in its group's table (entries of type E, copied bit for bit).
template <typename E>
void expandLut(const LutGeometry& g, const std::uint8_t* packed, const E* lut, E* out, bool grouped) {
    // Each group's table holds palette · vector values, one table after another as in the lut
    // tensor.
    const std::int64_t tableSize = g.palette * g.vector;
    auto indexAt = [&](std::int64_t i) -> std::uint32_t {
        // 8-bit indices are read as plain bytes, skipping the bit arithmetic.
        return g.bits == 8 ? packed[i] : packedAt(packed, static_cast<std::uint64_t>(i), g.bits);
    };
    // Older form: one table for the whole output, indexed in order.
    if (!grouped) {
        const std::int64_t n = g.indexShape.count();
        for (std::int64_t i = 0; i < n; ++i) out[i] = lut[indexAt(i)];
        return;
    }
    if (g.vector == 1) {
        forEachGroup(g.indexShape, g.blocks,
                     [&](std::int64_t i, std::int64_t group) { out[i] = lut[group * tableSize + indexAt(i)]; });
        return;
    }
    // Vector tables: index position i expands to `vector` consecutive outputs along the vector axis.
    std::int64_t outStrides[kMaxRank], indexStrides[kMaxRank];
    // E.g. indices [2, 3] with vector 2 on axis 1 give an output [2, 6] with strides [6, 1]: index
    // position (1, 2) gets offset 1 · 6 + 2 · 2 · 1 = 10 and fills out[10] and out[11].
    contiguousStrides(g.out, outStrides);
    contiguousStrides(g.indexShape, indexStrides);
    const int rank = g.indexShape.rank;
    const std::int64_t vectorStride = outStrides[g.vectorAxis];
    forEachGroup(g.indexShape, g.blocks, [&](std::int64_t i, std::int64_t group) {
        // Recovers the coordinates of position i and rebuilds them in the output, scaling the
        // coordinate on the vector axis by the vector size.
        std::int64_t rest = i, offset = 0;
        for (int d = 0; d < rank; ++d) {
            const std::int64_t coordinate = rest / indexStrides[d];
            rest -= coordinate * indexStrides[d];
            offset += coordinate * (d == g.vectorAxis ? g.vector : 1) * outStrides[d];
        }
        const E* entry = lut + group * tableSize + static_cast<std::int64_t>(indexAt(i)) * g.vector;
        for (std::int64_t v = 0; v < g.vector; ++v) out[offset + v * vectorStride] = entry[v];
    });
}

// Entries are moved as unsigned integers of their byte size, so one instantiation per width serves
// every type of that width and values are copied bit for bit; sizes other than 1, 2 or 4 are taken
// as 8.
template <typename F>
void byElementSize(std::size_t size, F&& f) {
    switch (size) {
        case 1:
            f(std::uint8_t{});
            break;
        case 2:
            f(std::uint16_t{});
            break;
        case 4:
            f(std::uint32_t{});
            break;
        default:
            f(std::uint64_t{});
            break;
    }
}

void runLut(OpContext& ctx) {
    const LutGeometry g = lutGeometry(ctx);
    const Tensor& lut = ctx.input(kLutTable);
    Tensor& out = ctx.output();
    const auto* packed = static_cast<const std::uint8_t*>(ctx.input(kLutIndices).data);
    // The geometry is recomputed with the checks inference made, so the read uses the same sizes
    // and the same form.
    const bool grouped = !olderLutForm(ctx);
    byElementSize(mil::byteSize(lut.dataType), [&](auto tag) {
        using E = decltype(tag);
        expandLut<E>(g, packed, static_cast<const E*>(lut.data), static_cast<E*>(out.data), grouped);
    });
}

// ---------------------------------------------------------------- constexpr_sparse_to_dense
enum { kSparseData, kSparseMask, kSparseShape };

// Counts set bits among the first n of the mask: whole bytes by popcount, the remainder bit by
// bit, so padding bits past position n in the last byte are ignored.
std::int64_t countBits(const std::uint8_t* mask, std::int64_t n) {
    std::int64_t set = 0;
    const std::int64_t whole = n / 8;
    for (std::int64_t i = 0; i < whole; ++i) set += std::popcount(static_cast<unsigned>(mask[i]));
    for (std::int64_t i = whole * 8; i < n; ++i) set += packedAt(mask, static_cast<std::uint64_t>(i), 1);
    return set;
}

// The mask and the dense shape, checked against the number of values.
Shape sparseShape(const OpContext& ctx, int maskParam, int shapeParamIndex, std::int64_t values) {
    const Tensor& mask = ctx.input(maskParam);
    Shape dense;
    // A negative shapeParamIndex selects the newer form outright, as the sparse shift-scale and
    // lut-to-sparse ops use it; otherwise the presence of `shape` selects the older form.
    if (shapeParamIndex >= 0 && ctx.has(shapeParamIndex)) {
        if (mask.dataType != DataType::uint8 || mask.shape.rank != 1)
            ctx.fail("mask must be a uint8 vector when shape is given");
        dense = shapeParam(ctx, shapeParamIndex);
        // A packed mask needs one bit per dense element, rounded up to whole bytes: 10 elements
        // need 2 bytes.
        const std::int64_t bytes = (dense.count() + 7) / 8;
        if (mask.count() != bytes)
            ctx.fail("mask holds " + std::to_string(mask.count()) + " bytes, " + std::to_string(dense.count()) +
                     " elements need " + std::to_string(bytes));
    } else {
        if (mask.dataType != DataType::uint1) ctx.fail("mask must be a uint1 tensor");
        dense = mask.shape;
    }
    // Each set bit takes one value, so the set bits must equal the number of values; the scatter
    // relies on this to stay inside the value data.
    const std::int64_t set = countBits(static_cast<const std::uint8_t*>(mask.data), dense.count());
    if (set != values)
        ctx.fail("the mask has " + std::to_string(set) + " set bits for " + std::to_string(values) + " values");
    return dense;
}

void inferSparse(OpContext& ctx) {
    const Tensor& data = ctx.input(kSparseData);
    if (data.shape.rank != 1) ctx.fail("nonzero_data must be one-dimensional");
    // Packed 4-bit data is allowed besides the runtime types; scatterSparse repacks it with
    // packAt.
    if (!mil::isRuntimeType(data.dataType) && data.dataType != DataType::int4 && data.dataType != DataType::uint4)
        ctx.fail("nonzero_data has the unsupported element type " + std::string(mil::dataTypeName(data.dataType)));
    ctx.setOutput(0, data.dataType, sparseShape(ctx, kSparseMask, kSparseShape, data.count()));
}

// Scatters the values of `data` to the set bits of `mask` (outputs start zeroed).
void scatterSparse(const Tensor& data, const std::uint8_t* mask, std::int64_t n, Tensor& out) {
    const auto* src = static_cast<const std::uint8_t*>(data.data);
    auto* dst = static_cast<std::uint8_t*>(out.data);
    std::int64_t next = 0;
    // Sub-byte values are repacked bit-wise at their dense positions; packAt only ORs, which is
    // why the output must start zeroed.
    if (mil::isSubByte(data.dataType)) {
        const unsigned bits = mil::bitWidth(data.dataType);
        for (std::int64_t i = 0; i < n; ++i)
            if (packedAt(mask, static_cast<std::uint64_t>(i), 1))
                packAt(dst, static_cast<std::uint64_t>(i), bits,
                       packedAt(src, static_cast<std::uint64_t>(next++), bits));
        return;
    }
    // Other types are moved as raw bytes, one element per set bit, in the order of the set bits.
    const std::size_t element = mil::byteSize(data.dataType);
    for (std::int64_t i = 0; i < n; ++i)
        if (packedAt(mask, static_cast<std::uint64_t>(i), 1))
            std::memcpy(dst + static_cast<std::size_t>(i) * element, src + static_cast<std::size_t>(next++) * element,
                        element);
}

void runSparse(OpContext& ctx) {
    // The output's element count is the dense size, which is how many mask bits are scanned.
    Tensor& out = ctx.output();
    scatterSparse(ctx.input(kSparseData), static_cast<const std::uint8_t*>(ctx.input(kSparseMask).data), out.count(),
                  out);
}

// ---------------------------------------------------------------- constexpr_blockwise_shift_scale
enum { kBwData, kBwScale, kBwOffset };

// Shared by both shift-scale ops: scale's shape gives the group count per axis (checked through
// blockSizes), and an offset, when present, must match it exactly.
void checkShiftScale(const OpContext& ctx, const Shape& data, int scaleParam, int offsetParam) {
    const Tensor& scale = ctx.input(scaleParam);
    blockSizes(ctx, data, scale.shape, "scale");
    if (ctx.has(offsetParam) && !(ctx.input(offsetParam).shape == scale.shape))
        ctx.fail("offset " + ctx.input(offsetParam).shape.text() + " must have the shape of scale " +
                 scale.shape.text());
}

void inferBlockwise(OpContext& ctx) {
    const Tensor& data = ctx.input(kBwData);
    // The output takes scale's float type and the data's shape.
    const DataType outType = requireFloatType(ctx, kBwScale, "scale");
    checkShiftScale(ctx, data.shape, kBwScale, kBwOffset);
    ctx.setOutput(0, outType, data.shape);
}

// out[k] = scale[group(p_k)] * (value[k] - offset[group(p_k)]), where p_k is position k of `dense`, or
// the k-th entry of `positions` (ascending) for sparse data.
void shiftScale(const OpContext& ctx, const Shape& dense, const std::vector<float>& values,
                const std::vector<std::int64_t>* positions, int scaleParam, int offsetParam, std::vector<float>& out) {
    // Positions must be ascending: forEachGroup walks the dense shape row-major, and k only moves
    // forward.
    const Tensor& scaleTensor = ctx.input(scaleParam);
    const auto scale = floatValues(ctx, scaleTensor, "scale");
    const auto offset =
        ctx.has(offsetParam) ? floatValues(ctx, ctx.input(offsetParam), "offset") : std::vector<float>();
    out.resize(values.size());
    std::size_t k = 0;
    forEachGroup(dense, blockSizes(ctx, dense, scaleTensor.shape, "scale"), [&](std::int64_t i, std::int64_t group) {
        // With positions, a dense position holding no value is skipped and k advances only at set
        // ones; once every value is used, the rest of the walk does nothing.
        if (positions) {
            if (k >= positions->size() || (*positions)[k] != i) return;
        }
        const auto g = static_cast<std::size_t>(group);
        // Without an offset the values are only scaled.
        out[k] = scale[g] * (values[k] - (offset.empty() ? 0.0f : offset[g]));
        ++k;
    });
}

void runBlockwise(OpContext& ctx) {
    const Tensor& data = ctx.input(kBwData);
    const Tensor& scaleTensor = ctx.input(kBwScale);
    // blockSizes checks the shapes again at run time and yields the per-axis blocks that the row
    // and column group lookups below use.
    const Shape blocks = blockSizes(ctx, data.shape, scaleTensor.shape, "scale");
    const auto scale = floatValues(ctx, scaleTensor, "scale");
    const auto offset = ctx.has(kBwOffset) ? floatValues(ctx, ctx.input(kBwOffset), "offset") : std::vector<float>();
    // A scalar is one row of one column in the single group.
    if (data.shape.rank == 0) {
        dequantizeRows(
            ctx, data, scale.data(), offset.empty() ? nullptr : offset.data(), 1, 0,
            [](std::int64_t) { return std::int64_t{0}; }, ctx.output());
        return;
    }
    Shape groups = data.shape;
    for (int i = 0; i < data.shape.rank; ++i) groups.dims[i] = data.shape.dims[i] / blocks.dims[i];
    std::int64_t groupStrides[kMaxRank];
    contiguousStrides(groups, groupStrides);
    const int last = data.shape.rank - 1;
    // The group of a row's first column: its position on each leading axis, divided by the block.
    auto rowGroup = [&](std::int64_t row) {
        // Walks the leading axes from the innermost out, peeling one coordinate per axis; e.g.
        // data [4, 6], blocks [2, 3], groups [2, 2] with strides [2, 1]: row 3 has coordinate 3 on
        // axis 0, giving 3 / 2 · 2 = 2.
        std::int64_t group = 0;
        for (int i = last - 1; i >= 0; --i) {
            group += row % data.shape.dims[i] / blocks.dims[i] * groupStrides[i];
            row /= data.shape.dims[i];
        }
        return group;
    };
    // Columns add j / block · stride of the last axis, so in that example column 4 of row 3 lands
    // in group 2 + 1 = 3, the same group forEachGroup gives.
    dequantizeRows(ctx, data, scale.data(), offset.empty() ? nullptr : offset.data(), blocks.dims[last],
                   groupStrides[last], rowGroup, ctx.output());
}

// Dense positions (row-major) of the set bits of a uint1 mask.
std::vector<std::int64_t> setPositions(const Tensor& mask) {
    // Ascending by construction, which shiftScale and runLutSparse rely on when matching positions
    // against row-major walks.
    std::vector<std::int64_t> positions;
    const auto* bits = static_cast<const std::uint8_t*>(mask.data);
    for (std::int64_t i = 0; i < mask.count(); ++i)
        if (packedAt(bits, static_cast<std::uint64_t>(i), 1)) positions.push_back(i);
    return positions;
}

// ---------------------------------------------------------------- constexpr_sparse_blockwise_shift_scale
enum { kSbMask, kSbData, kSbScale, kSbOffset };

void inferSparseBlockwise(OpContext& ctx) {
    const Tensor& mask = ctx.input(kSbMask);
    const Tensor& data = ctx.input(kSbData);
    // Inference checks that the mask's set bits equal the value count and that scale's groups
    // divide the mask's shape; the outputs are the mask, unchanged, and the transformed values.
    if (data.shape.rank != 1) ctx.fail("nonzero_data must be one-dimensional");
    const DataType outType = requireFloatType(ctx, kSbScale, "scale");
    sparseShape(ctx, kSbMask, -1, data.count());
    checkShiftScale(ctx, mask.shape, kSbScale, kSbOffset);
    ctx.setOutput(0, DataType::uint1, mask.shape);
    ctx.setOutput(1, outType, data.shape);
}

void runSparseBlockwise(OpContext& ctx) {
    const Tensor& mask = ctx.input(kSbMask);
    Tensor& maskOut = ctx.output(0);
    // The mask is passed through as packed bits, ceil(count / 8) bytes.
    std::memcpy(maskOut.data, mask.data, static_cast<std::size_t>((mask.count() + 7) / 8));
    const auto positions = setPositions(mask);
    std::vector<float> out;
    // Values come in the order of the set bits, the same order as positions, so value k pairs with
    // positions[k].
    shiftScale(ctx, mask.shape, floatValues(ctx, ctx.input(kSbData), "nonzero_data"), &positions, kSbScale, kSbOffset,
               out);
    storeFloats(out, ctx.output(1));
}

// ---------------------------------------------------------------- constexpr_lut_to_sparse
enum { kLsMask, kLsIndices, kLsTable, kLsVectorAxis };

// The lut-to-sparse counterpart of LutGeometry, defined over the mask's dense shape instead of
// over index positions.
struct LutSparseGeometry {
    Shape dense;     // index positions (the mask's shape)
    Shape expanded;  // the output mask's shape
    unsigned bits = 0;
    std::int64_t palette = 0, vector = 1;
    int vectorAxis = -1;
    Shape blocks;
};

LutSparseGeometry lutSparseGeometry(const OpContext& ctx) {
    const Tensor& mask = ctx.input(kLsMask);
    const Tensor& indices = ctx.input(kLsIndices);
    const Tensor& lut = ctx.input(kLsTable);
    LutSparseGeometry g;
    // Only the typed form is accepted for this op: a uint1 mask and a vector of typed indices, one
    // per set bit.
    if (mask.dataType != DataType::uint1) ctx.fail("indices_mask must be a uint1 tensor");
    const DataType it = indices.dataType;
    if (it != DataType::uint1 && it != DataType::uint2 && it != DataType::uint3 && it != DataType::uint4 &&
        it != DataType::uint6 && it != DataType::uint8)
        ctx.fail("indices_nonzero_data must be uint1, uint2, uint3, uint4, uint6 or uint8");
    if (indices.shape.rank != 1) ctx.fail("indices_nonzero_data must be one-dimensional");
    // The mask's set bits must equal the number of indices.
    sparseShape(ctx, kLsMask, -1, indices.count());
    g.bits = mil::bitWidth(it);
    g.dense = mask.shape;
    const int k = mask.shape.rank;
    if (lut.shape.rank != k + 2) ctx.fail("lut " + lut.shape.text() + " must have two more dimensions than the mask");
    g.palette = lut.shape.dims[k];
    g.vector = lut.shape.dims[k + 1];
    // As in lutGeometry, exactly 2^bits entries keep every index inside its table.
    if (g.palette != (std::int64_t{1} << g.bits))
        ctx.fail("lut has " + std::to_string(g.palette) + " entries per table");
    if (g.vector <= 0) ctx.fail("lut has an empty vector dimension");
    Shape groups;
    for (int i = 0; i < k; ++i) groups.push(lut.shape.dims[i]);
    g.blocks = blockSizes(ctx, mask.shape, groups, "the lut groups");
    g.expanded = mask.shape;
    // vector_axis is normalised against the mask's rank.
    if (g.vector > 1) {
        if (!ctx.has(kLsVectorAxis)) ctx.fail("a lut with vectors needs vector_axis");
        g.vectorAxis = ctx.axis(ctx.intScalar(kLsVectorAxis, 0), k, kLsVectorAxis);
        g.expanded.dims[g.vectorAxis] *= g.vector;
    }
    return g;
}

void inferLutSparse(OpContext& ctx) {
    const Tensor& lut = ctx.input(kLsTable);
    if (!mil::isRuntimeType(lut.dataType) || lut.dataType == DataType::boolean)
        ctx.fail("lut has the unsupported element type " + std::string(mil::dataTypeName(lut.dataType)));
    const auto g = lutSparseGeometry(ctx);
    Shape data;
    // Each index expands to vector values, so the value output has count · vector entries, and the
    // output mask grows along the vector axis by the same factor.
    data.push(ctx.input(kLsIndices).count() * g.vector);
    ctx.setOutput(0, DataType::uint1, g.expanded);
    ctx.setOutput(1, lut.dataType, data);
}

void runLutSparse(OpContext& ctx) {
    const auto g = lutSparseGeometry(ctx);
    const Tensor& mask = ctx.input(kLsMask);
    const Tensor& lut = ctx.input(kLsTable);
    const auto* packed = static_cast<const std::uint8_t*>(ctx.input(kLsIndices).data);
    // The table group of each set mask position.
    const auto positions = setPositions(mask);
    std::vector<std::int64_t> groups;
    groups.reserve(positions.size());
    // Matches the ascending set positions against the row-major walk, so groups[k] is the table
    // group of the k-th index.
    forEachGroup(g.dense, g.blocks, [&](std::int64_t i, std::int64_t group) {
        if (groups.size() < positions.size() && positions[groups.size()] == i) groups.push_back(group);
    });
    const std::size_t element = mil::byteSize(lut.dataType);
    const auto* table = static_cast<const std::uint8_t*>(lut.data);
    auto* maskOut = static_cast<std::uint8_t*>(ctx.output(0).data);
    auto* dataOut = static_cast<std::uint8_t*>(ctx.output(1).data);
    const std::int64_t tableSize = g.palette * g.vector;
    // Scalar tables keep the mask as it is, and value k is the entry at that index in the table of
    // group groups[k].
    if (g.vector == 1) {
        std::memcpy(maskOut, mask.data, static_cast<std::size_t>((mask.count() + 7) / 8));
        for (std::size_t k = 0; k < positions.size(); ++k) {
            const std::uint32_t index = packedAt(packed, k, g.bits);
            const std::int64_t entry = groups[k] * tableSize + index;
            std::memcpy(dataOut + k * element, table + static_cast<std::size_t>(entry) * element, element);
        }
        return;
    }
    // Expand densely, then read the values back in the row-major order of the expanded mask.
    const std::int64_t expandedCount = g.expanded.count();
    // A zero-filled staging buffer covering the whole expanded shape.
    std::vector<std::uint8_t> dense(static_cast<std::size_t>(expandedCount) * element);
    std::int64_t denseStrides[kMaxRank], expandedStrides[kMaxRank];
    contiguousStrides(g.dense, denseStrides);
    contiguousStrides(g.expanded, expandedStrides);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        // E.g. mask [2, 2] with vector 2 on axis 0 expands to [4, 2] with strides [2, 1]: position
        // (0, 1) has offset 1 and marks bits 1 and 3, so its two values are not adjacent in
        // row-major order.
        std::int64_t rest = positions[k], offset = 0;
        for (int d = 0; d < g.dense.rank; ++d) {
            const std::int64_t c = rest / denseStrides[d];
            rest %= denseStrides[d];
            offset += c * (d == g.vectorAxis ? g.vector : 1) * expandedStrides[d];
        }
        const std::uint32_t index = packedAt(packed, k, g.bits);
        const std::int64_t entry = groups[k] * tableSize + static_cast<std::int64_t>(index) * g.vector;
        for (std::int64_t v = 0; v < g.vector; ++v) {
            const std::int64_t at = offset + v * expandedStrides[g.vectorAxis];
            // Each value of a vector entry sets its own bit in the output mask.
            setBit(maskOut, static_cast<std::uint64_t>(at));
            std::memcpy(dense.data() + static_cast<std::size_t>(at) * element,
                        table + static_cast<std::size_t>(entry + v) * element, element);
        }
    }
    // Reading back in the expanded mask's row-major order gives the values in the order of its set
    // bits.
    std::size_t next = 0;
    for (std::int64_t i = 0; i < expandedCount; ++i)
        if (packedAt(maskOut, static_cast<std::uint64_t>(i), 1))
            std::memcpy(dataOut + (next++) * element, dense.data() + static_cast<std::size_t>(i) * element, element);
}

}  // namespace

// Every op is folded while the model loads (kFoldAtLoad); each parameter list names the inputs in
// the positions the enums above use, with optional parameters declared through constant().
void registerConstexprOps(OpRegistry& r) {
    r.add({"constexpr_affine_dequantize",
           {requiredConstant("quantized_data"), requiredConstant("zero_point"), requiredConstant("scale"),
            constant("axis")},
           nullptr,
           inferAffine,
           runAffine,
           kFoldAtLoad});
    r.add({"constexpr_cast",
           {requiredConstant("source_val"), requiredConstant("output_dtype")},
           nullptr,
           inferConstexprCast,
           runConstexprCast,
           kFoldAtLoad});
    r.add({"constexpr_lut_to_dense",
           {requiredConstant("indices"), requiredConstant("lut"), constant("shape"), constant("vector_axis")},
           nullptr,
           inferLut,
           runLut,
           kFoldAtLoad});
    r.add({"constexpr_sparse_to_dense",
           {requiredConstant("nonzero_data"), requiredConstant("mask"), constant("shape")},
           nullptr,
           inferSparse,
           runSparse,
           kFoldAtLoad});
    r.add({"constexpr_blockwise_shift_scale",
           {requiredConstant("data"), requiredConstant("scale"), constant("offset")},
           nullptr,
           inferBlockwise,
           runBlockwise,
           kFoldAtLoad});
    // This op and the next have infer functions that set two outputs, the mask (0) and the values
    // (1).
    r.add({"constexpr_sparse_blockwise_shift_scale",
           {requiredConstant("data_mask"), requiredConstant("nonzero_data"), requiredConstant("scale"),
            constant("offset")},
           nullptr,
           inferSparseBlockwise,
           runSparseBlockwise,
           kFoldAtLoad,
           2,
           2});
    r.add({"constexpr_lut_to_sparse",
           {requiredConstant("indices_mask"), requiredConstant("indices_nonzero_data"), requiredConstant("lut"),
            constant("vector_axis")},
           nullptr,
           inferLutSparse,
           runLutSparse,
           kFoldAtLoad,
           2,
           2});
}

}  // namespace coreml::exec::ops

// Element-wise binary arithmetic, comparison and logic, and select, with NumPy broadcasting.
//
// Float operands (fp16 or fp32) are computed in single precision and rounded to the output type once;
// int32 arithmetic wraps around on overflow; integer division and modulo by zero give 0 (the result
// is undefined on the original platform, and a crash is not an option).

#include <cmath>
#include <limits>
#include <optional>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Ops/Common.hpp"
#include "Platform/CoreML/Ops/Registration.hpp"

namespace coreml::exec::ops {

namespace {

// Each operation kind becomes a template instance, and registerElementwiseOps pairs an infer
// function that fixes the output type and broadcast shape with a run function that reads both back
// from ctx.output(). runArith takes a float path when any operand or the output has a float type,
// first offering the work to halfArithInParts and otherwise going through floatData and
// floatOutput. Otherwise it reads both operands as int32 and applies IntArith, staging the results
// when the output is not int32. Comparisons and logic write one byte per element, 0 or 1, and
// select copies whole elements chosen by a byte condition.
enum class Arith { add, sub, mul, realDiv, floorDiv, mod, pow, maximum, minimum };
enum class Compare { equal, notEqual, less, lessEqual, greater, greaterEqual };
enum class Logic { land, lor, lxor };

// Keeps the low 32 bits of a 64-bit value, so 2147483647 + 1, computed as 2147483648, becomes
// -2147483648.
std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

std::int32_t integerPower(std::int32_t base, std::int32_t exponent) {
    // With a negative exponent the result is the integer part of 1 / base^|exponent|. That is 1
    // for base 1, and 1 or -1 by parity for base -1, where exponent % 2 is -1 for odd negatives
    // and still true. It is 0 for any other base, base 0 included.
    if (exponent < 0) {
        if (base == 1) return 1;
        if (base == -1) return (exponent % 2) ? -1 : 1;
        return 0;
    }
    // Square-and-multiply in unsigned arithmetic, so overflow wraps as in wrap(). For 3^5: e 5
    // sets result 3 and b 9; e 2 sets b 81; e 1 sets result 243.
    std::uint32_t result = 1, b = static_cast<std::uint32_t>(base);
    std::uint32_t e = static_cast<std::uint32_t>(exponent);
    while (e) {
        if (e & 1) result *= b;
        b *= b;
        e >>= 1;
    }
    return static_cast<std::int32_t>(result);
}

// The operations arithRow makes in vectors, with the same results as FloatArith's.
constexpr std::optional<compute::RowArith> rowArithOf(Arith k) {
    // floorDiv, mod and pow have no row form and give nullopt.
    switch (k) {
        case Arith::add:
            return compute::RowArith::add;
        case Arith::sub:
            return compute::RowArith::sub;
        case Arith::mul:
            return compute::RowArith::mul;
        case Arith::realDiv:
            return compute::RowArith::div;
        case Arith::maximum:
            return compute::RowArith::max;
        case Arith::minimum:
            return compute::RowArith::min;
        default:
            return std::nullopt;
    }
}

// An empty base for the kinds without a row form.
template <Arith K>
struct RowOf {};
// This specialization is chosen only where rowArithOf(K) holds a value. kRowArith therefore exists
// on FloatArith<K> for the six mapped kinds and is absent for floorDiv, mod and pow.
template <Arith K>
requires(rowArithOf(K).has_value()) struct RowOf<K> {
    static constexpr compute::RowArith kRowArith = *rowArithOf(K);
};

template <Arith K>
struct FloatArith : RowOf<K> {
    // Each branch is chosen at compile time from K; the final else serves minimum.
    float operator()(float x, float y) const {
        if constexpr (K == Arith::add)
            return x + y;
        else if constexpr (K == Arith::sub)
            return x - y;
        else if constexpr (K == Arith::mul)
            return x * y;
        else if constexpr (K == Arith::realDiv)
            return x / y;
        else if constexpr (K == Arith::floorDiv)
            return std::floor(x / y);
        else if constexpr (K == Arith::mod) {
            // The remainder takes the divisor's sign. -7 mod 2 is -7 - floor(-3.5)*2 = -7 + 8 = 1,
            // and 7 mod -2 is 7 - (-4)(-2) = -1.
            const float r = x - std::floor(x / y) * y;
            return r;
        } else if constexpr (K == Arith::pow)
            return std::pow(x, y);
        else if constexpr (K == Arith::maximum)
            return x > y ? x : y;
        else
            return x < y ? x : y;
    }
};

template <Arith K>
struct IntArith {
    std::int32_t operator()(std::int32_t x, std::int32_t y) const {
        // Each case widens to 64 bits first, so sums, differences, products and quotients of two
        // int32 values are exact before wrap truncates them. INT_MIN / -1 gives 2147483648, which
        // wraps back to INT_MIN.
        if constexpr (K == Arith::add)
            return wrap(std::int64_t{x} + y);
        else if constexpr (K == Arith::sub)
            return wrap(std::int64_t{x} - y);
        else if constexpr (K == Arith::mul)
            return wrap(std::int64_t{x} * y);
        else if constexpr (K == Arith::realDiv)
            return y == 0 ? 0 : wrap(std::int64_t{x} / y);
        else if constexpr (K == Arith::floorDiv) {
            // Truncating division is moved one step toward negative infinity when there is a
            // remainder and the signs differ. -7 / 2 truncates to -3 and becomes -4, while -8 / 2
            // stays -4. Division by 0 gives 0, as in realDiv.
            if (y == 0) return 0;
            std::int64_t q = std::int64_t{x} / y;
            if ((std::int64_t{x} % y != 0) && ((x < 0) != (y < 0))) --q;
            return wrap(q);
        } else if constexpr (K == Arith::mod) {
            if (y == 0) return 0;
            // The C++ remainder takes the dividend's sign, and adding y moves a nonzero remainder
            // to the divisor's sign: -7 mod 2 goes from -1 to 1, matching FloatArith.
            std::int64_t r = std::int64_t{x} % y;
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return wrap(r);
        } else if constexpr (K == Arith::pow)
            return integerPower(x, y);
        else if constexpr (K == Arith::maximum)
            return x > y ? x : y;
        else
            return x < y ? x : y;
    }
};

template <Compare K, typename T>
std::uint8_t compare(T x, T y) {
    if constexpr (K == Compare::equal)
        return x == y;
    else if constexpr (K == Compare::notEqual)
        return x != y;
    else if constexpr (K == Compare::less)
        return x < y;
    else if constexpr (K == Compare::lessEqual)
        return x <= y;
    else if constexpr (K == Compare::greater)
        return x > y;
    else
        return x >= y;
}

// The element type both operands are computed in.
DataType commonType(DataType x, DataType y) {
    // Equal types stay as they are. Otherwise any float operand gives fp32, so fp16 with int32 and
    // fp16 with fp32 both give fp32, and two different integer types give int32.
    if (x == y) return x;
    if (isFloatType(x) || isFloatType(y)) return DataType::fp32;
    return DataType::int32;
}

void inferArith(OpContext& ctx) {
    // fp64 and the narrow integer types are accepted, but runArith computes them in single
    // precision or in int32.
    requireTypes(ctx, 0,
                 {DataType::fp16, DataType::fp32, DataType::int32, DataType::int8, DataType::int16, DataType::uint8,
                  DataType::uint16, DataType::fp64});
    requireTypes(ctx, 1,
                 {DataType::fp16, DataType::fp32, DataType::int32, DataType::int8, DataType::int16, DataType::uint8,
                  DataType::uint16, DataType::fp64});
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    // declaredOr is consulted only for mixed types, with commonType's choice passed as its
    // fallback.
    const DataType type =
        x.dataType == y.dataType ? x.dataType : declaredOr(ctx, 0, commonType(x.dataType, y.dataType));
    ctx.setOutput(0, type, broadcastShapes(ctx, x.shape, y.shape));
}

// Float arithmetic with a half operand or result, over the cores: each part widens its own blocks
// of the operands and narrows its own results while they are in cache, so that no whole tensor passes
// through a single-precision copy (and the cores are handed one job, not one per conversion). The
// values are those of widening everything first and narrowing at the end. False (nothing done) where
// the operation stays on the calling thread or has no half data. (On one thread, the parts run one
// after another showed no gain over the whole passes.)
template <typename F>
bool halfArithInParts(OpContext& ctx, F f) {
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    Tensor& out = ctx.output();
    const Tensor* tensors[3] = {&x, &y, &out};
    bool half = false;
    for (const Tensor* t : tensors) {
        // Any operand or output outside fp16 and fp32, an integer operand for instance, sends the
        // work back to the whole-tensor path.
        if (t->dataType != DataType::fp16 && t->dataType != DataType::fp32) return false;
        half = half || t->dataType == DataType::fp16;
    }
    if (!half) return false;
    // A negative split means BroadcastSplit found no way to part these shapes, and the caller
    // falls back.
    const BroadcastSplit s = BroadcastSplit::of(x.shape, y.shape, out.shape);
    if (s.split < 0) return false;
    // Per worker: a part of each operand and of the result in single precision.
    const std::int64_t counts[3] = {s.inner[0].count(), s.inner[1].count(), s.inner[2].count()};
    const std::int64_t perWorker = counts[0] + counts[1] + counts[2];
    // One region of perWorker floats per thread, selected by the worker number the callback
    // receives, so parts running at once never share scratch.
    float* buffers = ctx.scratchArray<float>(static_cast<std::size_t>(perWorker * compute::maxThreads()));
    s.run([&](std::int64_t offsetA, std::int64_t offsetB, std::int64_t offsetOut, int worker) {
        float* buffer = buffers + worker * perWorker;
        const std::int64_t offsets[2] = {offsetA, offsetB};
        const float* operands[2];
        for (int k = 0; k < 2; ++k) {
            const Tensor& t = *tensors[k];
            // fp32 operands are read in place at their offsets. Only fp16 operands are widened,
            // each into the next free stretch of this worker's region.
            if (t.dataType == DataType::fp32) {
                operands[k] = t.as<const float>() + offsets[k];
            } else {
                convertHalfToFloat(t.as<const std::uint16_t>() + offsets[k], buffer,
                                   static_cast<std::size_t>(counts[k]));
                operands[k] = buffer;
                buffer += counts[k];
            }
        }
        // An fp32 output receives the results directly. An fp16 output has them written to the
        // region's next free stretch and then narrowed into place.
        if (out.dataType == DataType::fp32) {
            broadcastBinarySerial(operands[0], s.inner[0], operands[1], s.inner[1], out.as<float>() + offsetOut,
                                  s.inner[2], f);
            return;
        }
        broadcastBinarySerial(operands[0], s.inner[0], operands[1], s.inner[1], buffer, s.inner[2], f);
        convertFloatToHalf(buffer, out.as<std::uint16_t>() + offsetOut, static_cast<std::size_t>(counts[2]));
    });
    return true;
}

template <Arith K>
void runArith(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    Tensor& out = ctx.output();
    // Any float type among the three sends the work to single precision, so int32 plus fp16 is
    // computed as floats.
    if (isFloatType(out.dataType) || isFloatType(x.dataType) || isFloatType(y.dataType)) {
        // This returns only when the parted path did the work; otherwise the whole operands are
        // widened, and commitFloatOutput must follow the write into floatOutput's buffer.
        if (halfArithInParts(ctx, FloatArith<K>{})) return;
        const float* fx = ctx.floatData(0);
        const float* fy = ctx.floatData(1);
        float* fo = floatOutput(ctx, out);
        broadcastBinary(fx, x.shape, fy, y.shape, fo, out.shape, FloatArith<K>{});
        commitFloatOutput(fo, out);
        return;
    }
    // Integer operands of any accepted width are read as int32, so int8 plus int16 is computed in
    // 32 bits.
    const auto* ix = static_cast<const std::int32_t*>(dataAs(ctx, 0, DataType::int32));
    const auto* iy = static_cast<const std::int32_t*>(dataAs(ctx, 1, DataType::int32));
    if (out.dataType == DataType::int32) {
        broadcastBinary(ix, x.shape, iy, y.shape, out.as<std::int32_t>(), out.shape, IntArith<K>{});
        return;
    }
    // For other integer outputs the int32 results, already wrapped, are staged and then converted
    // element by element to the output type.
    auto* staged = ctx.scratchArray<std::int32_t>(static_cast<std::size_t>(out.count()));
    broadcastBinary(ix, x.shape, iy, y.shape, staged, out.shape, IntArith<K>{});
    runtime::convertElements(DataType::int32, staged, out.dataType, out.data, static_cast<std::size_t>(out.count()));
}

void inferCompare(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    // There is no type check here: any pair is compared, and the output is a boolean of the
    // broadcast shape.
    ctx.setOutput(0, DataType::boolean, broadcastShapes(ctx, x.shape, y.shape));
}

template <Compare K>
void runCompare(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    Tensor& out = ctx.output();
    auto* o = out.as<std::uint8_t>();
    // A float operand on either side makes both compare as floats.
    if (isFloatType(x.dataType) || isFloatType(y.dataType)) {
        broadcastBinary(ctx.floatData(0), x.shape, ctx.floatData(1), y.shape, o, out.shape,
                        [](float a, float b) { return compare<K>(a, b); });
    } else {
        // Otherwise both are read as int64, so integers of different widths and signedness compare
        // by value.
        const auto* ix = static_cast<const std::int64_t*>(dataAs(ctx, 0, DataType::int64));
        const auto* iy = static_cast<const std::int64_t*>(dataAs(ctx, 1, DataType::int64));
        broadcastBinary(ix, x.shape, iy, y.shape, o, out.shape,
                        [](std::int64_t a, std::int64_t b) { return compare<K>(a, b); });
    }
}

void inferLogic(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::boolean});
    requireTypes(ctx, 1, {DataType::boolean});
    // After the boolean checks, logic shares inferCompare's output rule.
    inferCompare(ctx);
}

template <Logic K>
void runLogic(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    const Tensor& y = ctx.input(1);
    Tensor& out = ctx.output();
    broadcastBinary(x.as<const std::uint8_t>(), x.shape, y.as<const std::uint8_t>(), y.shape, out.as<std::uint8_t>(),
                    out.shape, [](std::uint8_t a, std::uint8_t b) -> std::uint8_t {
                        // Any nonzero byte counts as true, and the result is stored as 0 or 1.
                        const bool p = a != 0, q = b != 0;
                        if constexpr (K == Logic::land)
                            return p && q;
                        else if constexpr (K == Logic::lor)
                            return p || q;
                        else
                            return p != q;
                    });
}

void inferLogicalNot(OpContext& ctx) {
    requireTypes(ctx, 0, {DataType::boolean});
    ctx.setOutput(0, DataType::boolean, ctx.input(0).shape);
}

void runLogicalNot(OpContext& ctx) {
    const Tensor& x = ctx.input(0);
    Tensor& out = ctx.output();
    const auto* in = x.as<const std::uint8_t>();
    auto* o = out.as<std::uint8_t>();
    // Writes 1 where the input byte is 0 and 0 elsewhere. The output has the input's shape, so one
    // flat loop covers it.
    for (std::int64_t i = 0; i < x.count(); ++i) o[i] = in[i] == 0;
}

// select(cond, a, b)
void inferSelect(OpContext& ctx) {
    const Tensor& cond = ctx.input(0);
    const Tensor& a = ctx.input(1);
    const Tensor& b = ctx.input(2);
    // The shape broadcasts all three inputs, the condition included. The type follows the same
    // rule as arithmetic.
    Shape shape = broadcastShapes(ctx, broadcastShapes(ctx, cond.shape, a.shape), b.shape);
    const DataType type =
        a.dataType == b.dataType ? a.dataType : declaredOr(ctx, 0, commonType(a.dataType, b.dataType));
    ctx.setOutput(0, type, shape);
}

template <typename T>
void selectLoop(const std::uint8_t* c, const Shape& cs, const T* a, const Shape& as, const T* b, const Shape& bs,
                T* out, const Shape& os) {
    // For each run the callback reads input k at offsets[k] + i*inner[k], for each i of the n
    // output elements starting at o.
    const Shape* shapes[3] = {&cs, &as, &bs};
    forEachRun<3>(os, shapes,
                  [&](const std::int64_t* offsets, std::int64_t o, std::int64_t n, const std::int64_t* inner) {
                      const std::uint8_t* pc = c + offsets[0];
                      const T* pa = a + offsets[1];
                      const T* pb = b + offsets[2];
                      T* po = out + o;
                      for (std::int64_t i = 0; i < n; ++i)
                          po[i] = pc[i * inner[0]] ? pa[i * inner[1]] : pb[i * inner[2]];
                  });
}

void runSelect(OpContext& ctx) {
    Tensor& out = ctx.output();
    const Tensor& cond = ctx.input(0);
    const Tensor& a = ctx.input(1);
    const Tensor& b = ctx.input(2);
    // The condition is read as boolean and both branches as the output type, so a and b of
    // different types are converted before any element is chosen.
    const auto* c = static_cast<const std::uint8_t*>(dataAs(ctx, 0, DataType::boolean));
    const void* pa = dataAs(ctx, 1, out.dataType);
    const void* pb = dataAs(ctx, 2, out.dataType);
    // Selection moves whole elements, so only the element size matters.
    switch (mil::byteSize(out.dataType)) {
        case 1:
            selectLoop(c, cond.shape, static_cast<const std::uint8_t*>(pa), a.shape,
                       static_cast<const std::uint8_t*>(pb), b.shape, out.as<std::uint8_t>(), out.shape);
            break;
        case 2:
            selectLoop(c, cond.shape, static_cast<const std::uint16_t*>(pa), a.shape,
                       static_cast<const std::uint16_t*>(pb), b.shape, out.as<std::uint16_t>(), out.shape);
            break;
        case 4:
            selectLoop(c, cond.shape, static_cast<const std::uint32_t*>(pa), a.shape,
                       static_cast<const std::uint32_t*>(pb), b.shape, out.as<std::uint32_t>(), out.shape);
            break;
        case 8:
            selectLoop(c, cond.shape, static_cast<const std::uint64_t*>(pa), a.shape,
                       static_cast<const std::uint64_t*>(pb), b.shape, out.as<std::uint64_t>(), out.shape);
            break;
        default:
            ctx.fail("unsupported element type");
    }
}

template <Arith K>
void addArith(OpRegistry& r, std::string_view name) {
    // Every arithmetic op takes x and y and shares inferArith; only the run function differs by K.
    r.add({name, {required("x"), required("y")}, nullptr, inferArith, runArith<K>});
}
template <Compare K>
void addCompare(OpRegistry& r, std::string_view name) {
    r.add({name, {required("x"), required("y")}, nullptr, inferCompare, runCompare<K>});
}
template <Logic K>
void addLogic(OpRegistry& r, std::string_view name) {
    r.add({name, {required("x"), required("y")}, nullptr, inferLogic, runLogic<K>});
}

}  // namespace

void registerElementwiseOps(OpRegistry& r) {
    addArith<Arith::add>(r, "add");
    addArith<Arith::sub>(r, "sub");
    addArith<Arith::mul>(r, "mul");
    addArith<Arith::realDiv>(r, "real_div");
    addArith<Arith::floorDiv>(r, "floor_div");
    addArith<Arith::mod>(r, "mod");
    addArith<Arith::pow>(r, "pow");
    addArith<Arith::maximum>(r, "maximum");
    addArith<Arith::minimum>(r, "minimum");
    addCompare<Compare::equal>(r, "equal");
    addCompare<Compare::notEqual>(r, "not_equal");
    addCompare<Compare::less>(r, "less");
    addCompare<Compare::lessEqual>(r, "less_equal");
    addCompare<Compare::greater>(r, "greater");
    addCompare<Compare::greaterEqual>(r, "greater_equal");
    addLogic<Logic::land>(r, "logical_and");
    addLogic<Logic::lor>(r, "logical_or");
    addLogic<Logic::lxor>(r, "logical_xor");
    r.add({"logical_not", {required("x")}, nullptr, inferLogicalNot, runLogicalNot});
    r.add({"select", {required("cond"), required("a"), required("b")}, nullptr, inferSelect, runSelect});
}

}  // namespace coreml::exec::ops

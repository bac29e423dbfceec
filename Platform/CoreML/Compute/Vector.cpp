/*
 * Elementwise and row kernels for float and fp16 data: activations, softmax, normalisation,
 * arithmetic, strided copies, transposes, conversions, product epilogues and arg-max/min. Each
 * public entry asks vectorLevel(), decided once per process, and runs an AVX-512, AVX2 or scalar
 * body. The vector bodies follow the scalar ones closely: the same exp polynomial, the same
 * clamping and NaN rules, and in several kernels the same order of additions or fused steps. Tails
 * of rows are handled by AVX-512 lane masks, by padded stack copies, or by scalar loops after the
 * vector blocks. Half-precision epilogues round after each step, and sigmoid and SiLU on fp16 go
 * through 65537-entry tables built on first use from the float vector functions.
 */
#include "Platform/CoreML/Compute/Vector.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <cmath>

#include <cstring>
#include <limits>
#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/Compute/Intrinsics.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"

namespace coreml::compute {

namespace {

// exp: x = n·ln2 + r with |r| <= ln2/2, e^r by a degree-6 polynomial (Cephes' coefficients), times 2^n.
constexpr float kExpHigh = 88.7228391f;  // above: inf
constexpr float kExpLow = -87.3365479f;  // below: 0 (results would be subnormal)
// n = round(x·log2 e) counts the doublings in e^x, so that x − n·ln2 is the small reduced argument
// r.
constexpr float kLog2e = 1.44269504088896341f;
// ln 2 is split in two parts. The high part has few significant bits, so fx·kLn2Hi is exact for
// the n in range and subtracting it loses nothing; kLn2Lo then removes the small rest of ln 2.
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
// Coefficients of the polynomial p with e^r ≈ 1 + r + r²·p(r). expCore and both vector versions
// evaluate it highest coefficient first by Horner's rule.
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;
// tanh below 0.55 by its odd Taylor series through x^17 (error < 1e-7 relative there); above it
// from exp(-2|x|), where 1 - e^(-2|x|) has no cancellation.
constexpr float kTanhSmall = 0.55f;
// Taylor coefficients of tanh(x)/x in powers of x², so that tanh a = a·(1 − a²/3 + 2a⁴/15 − …).
// They are summed from kT[8] down.
constexpr float kT[9] = {1.0f,
                         -1.0f / 3.0f,
                         2.0f / 15.0f,
                         -17.0f / 315.0f,
                         62.0f / 2835.0f,
                         -1382.0f / 155925.0f,
                         21844.0f / 6081075.0f,
                         -929569.0f / 638512875.0f,
                         6404582.0f / 10854718875.0f};

// Valid only between kExpLow and kExpHigh; scalarExp filters out NaN and both ends first. Example
// x = 1: fx = round(1.4427) = 1, r ≈ 0.30685, p ≈ e^0.30685 ≈ 1.3591, and the factors 2^0 and 2^1
// give ≈ 2.71828.
float expCore(float x) noexcept {
    // nearbyint rounds in the current rounding mode, which is to nearest by default, so |r| stays
    // within ln2/2.
    const float fx = std::nearbyint(x * kLog2e);
    // Two fused steps compute r = x − fx·ln2 without the extra rounding that a separate product
    // and subtraction would add.
    float r = std::fma(fx, -kLn2Hi, x);
    r = std::fma(fx, -kLn2Lo, r);
    float p = kP0;
    p = std::fma(p, r, kP1);
    p = std::fma(p, r, kP2);
    p = std::fma(p, r, kP3);
    p = std::fma(p, r, kP4);
    p = std::fma(p, r, kP5);
    const float r2 = r * r;
    // Final Horner step: p·r² + (r + 1) is the whole of e^r.
    p = std::fma(p, r2, r + 1.0f);
    // 2^n in two factors: n reaches 128 just below the overflow threshold.
    const auto n = static_cast<std::int32_t>(fx);
    // n1 is floor(n/2) by arithmetic shift and n2 is the rest. At the top end, n = 128 gives 64
    // and 64, both normal exponents. At kExpLow, n = −126 gives −63 and −63, so neither factor
    // becomes subnormal.
    const std::int32_t n1 = n >> 1, n2 = n - n1;
    // The biased exponent is shifted into the exponent field with a zero mantissa, which is
    // exactly the float 2^n1 (and 2^n2).
    const std::int32_t bits1 = (n1 + 127) << 23, bits2 = (n2 + 127) << 23;
    float s1, s2;
    std::memcpy(&s1, &bits1, sizeof s1);
    std::memcpy(&s2, &bits2, sizeof s2);
    return p * s1 * s2;
}

// n may be 0. x and y may be the same array, as in relu's one-value call through activate, because
// each element is read before it is written.
void scalarClamp(const float* x, float* y, std::int64_t n, float low, float high) noexcept {
    // As the vector max and min: the bound unless the value is strictly inside (NaN and -0 give `low`
    // when it is 0).
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = x[i] > low ? x[i] : low;
        y[i] = v < high ? v : high;
    }
}

// rows holds taps pointers, each to at least n floats. y[i] = bias + Σ w[k]·rows[k][i], fused in
// tap order 0..taps−1. The vector versions keep that order per element, so every level gives the
// same bits.
void scalarTapSum(std::int64_t n, std::int64_t taps, const float* const* rows, const float* w, float bias,
                  float* y) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        float a = bias;
        for (std::int64_t k = 0; k < taps; ++k) a = std::fma(w[k], rows[k][i], a);
        y[i] = a;
    }
}

// Layer normalisation of one row. It computes the mean, then the mean of squared deviations
// (dividing by n, not n − 1), then scales each value by 1/√(variance + epsilon). gamma and beta
// are optional per-element scale and shift. Requires n > 0, which normalizeRow checks.
void scalarNormalizeRow(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                        const float* beta) noexcept {
    float mean = 0;
    for (std::int64_t i = 0; i < n; ++i) mean += x[i];
    mean /= static_cast<float>(n);
    float variance = 0;
    // Deviations are taken from the already known mean instead of a running sum of squares, which
    // avoids the cancellation of E[x²] − mean².
    for (std::int64_t i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
    variance /= static_cast<float>(n);
    // Example: variance 4 and epsilon 1e−5 give scale ≈ 0.5, so a value 2 above the mean becomes ≈
    // 1 before gamma and beta.
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::int64_t i = 0; i < n; ++i) {
        float v = (x[i] - mean) * scale;
        if (gamma) v *= gamma[i];
        if (beta) v += beta[i];
        y[i] = v;
    }
}

}  // namespace

// Reference exp with the same edges as exp512 and exp256: NaN comes back unchanged, values above
// kExpHigh give infinity, and values below kExpLow give 0 instead of a subnormal. For example
// scalarExp(100) = inf and scalarExp(−100) = 0.
float scalarExp(float x) noexcept {
    if (std::isnan(x)) return x;
    if (x > kExpHigh) return std::numeric_limits<float>::infinity();
    if (x < kExpLow) return 0.0f;
    return expCore(x);
}

// 1/(1 + e^−x). For x below −kExpHigh, e^−x is infinity and the result is 0. For large x, e^−x is
// tiny or 0 and the result rounds to 1, so past the NaN check no branch is needed.
float scalarSigmoid(float x) noexcept {
    if (std::isnan(x)) return x;
    return 1.0f / (1.0f + scalarExp(-x));
}

// The result takes x's sign through copysign, so tanh(−0) is −0 and the function is odd by
// construction.
float scalarTanh(float x) noexcept {
    if (std::isnan(x)) return x;
    const float a = std::fabs(x);
    float t;
    // Example a = 0.5 takes the series. Example a = 1: e = e^−2 ≈ 0.1353 and t = 0.8647/1.1353 ≈
    // 0.7616. For a above about 43.7, −2a falls below kExpLow, e is 0 and t is exactly 1.
    if (a < kTanhSmall) {
        const float x2 = a * a;
        float p = kT[8];
        // Horner's rule in x²: p = kT[0] + x²(kT[1] + x²(…)). The nine terms give the odd powers x
        // through x^17 once multiplied by a.
        for (int i = 7; i >= 0; --i) p = std::fma(p, x2, kT[i]);
        t = a * p;
    } else {
        const float e = scalarExp(-2.0f * a);
        t = (1.0f - e) / (1.0f + e);
    }
    return std::copysign(t, x);
}

namespace {

// Scalar activations used by the scalar epilogue. relu goes through scalarClamp, so NaN and −0
// give +0, as the vector max and min do.
template <RowActivation A>
inline float activate(float v) noexcept {
    if constexpr (A == RowActivation::relu) {
        scalarClamp(&v, &v, 1, 0.0f, INFINITY);
        return v;
    } else if constexpr (A == RowActivation::sigmoid)
        return scalarSigmoid(v);
    else if constexpr (A == RowActivation::silu)
        return v * scalarSigmoid(v);
    else
        return v;
}

// Order per element: activation, then multiplication by *scale (one value for the whole row), then
// the residual element added. The vector epilogues keep this order.
template <RowActivation A>
void scalarEpilogue(const float* in, float* out, std::int64_t n, const float* scale, const float* residual) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        float v = activate<A>(in[i]);
        if (scale) v = v * *scale;
        if (residual) v = residual[i] + v;
        out[i] = v;
    }
}

// Turns the runtime activation into a template argument once per row, so the inner loop carries no
// switch.
void scalarEpilogueRow(const float* in, float* out, std::int64_t n, RowActivation activation, const float* scale,
                       const float* residual) noexcept {
    switch (activation) {
        case RowActivation::none:
            return scalarEpilogue<RowActivation::none>(in, out, n, scale, residual);
        case RowActivation::relu:
            return scalarEpilogue<RowActivation::relu>(in, out, n, scale, residual);
        case RowActivation::sigmoid:
            return scalarEpilogue<RowActivation::sigmoid>(in, out, n, scale, residual);
        case RowActivation::silu:
            return scalarEpilogue<RowActivation::silu>(in, out, n, scale, residual);
    }
}

// A few rows side by side, so that the additions of one row do not each wait for the last.
void scalarRowSumsOfSquares(const float* x, std::int64_t rows, std::int64_t length, float* sums) {
    // Adds to sums instead of overwriting them: each row's accumulator starts from its current
    // sum, so callers clear sums first or accumulate across calls. Rows are taken in blocks of
    // eight; rows = 10 gives blocks of 8 and 2.
    constexpr std::int64_t kSide = 8;
    for (std::int64_t r = 0; r < rows; r += kSide) {
        const std::int64_t here = std::min(kSide, rows - r);
        float acc[kSide];
        for (std::int64_t b = 0; b < here; ++b) acc[b] = sums[r + b];
        const float* block = x + r * length;
        for (std::int64_t i = 0; i < length; ++i)
            for (std::int64_t b = 0; b < here; ++b) {
                // Row b of the block starts b·length floats in. Each accumulator still adds its
                // own row's squares in element order.
                const float v = block[b * length + i];
                acc[b] += v * v;
            }
        for (std::int64_t b = 0; b < here; ++b) sums[r + b] = acc[b];
    }
}

// Plain element-by-element transpose. The vector tile transposes also use it for the columns and
// rows left over past the last multiple of 8.
void scalarTransposeTile(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst,
                         std::int64_t ldd) noexcept {
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t r = 0; r < rows; ++r) dst[c * ldd + r] = src[r * lds + c];
}

// Scalar forms of the six row operations. max and min return y when x is NaN or the two are equal,
// matching the vector max and min instructions, which return their second operand.
template <RowArith K>
inline float arithOne(float x, float y) {
    if constexpr (K == RowArith::add)
        return x + y;
    else if constexpr (K == RowArith::sub)
        return x - y;
    else if constexpr (K == RowArith::mul)
        return x * y;
    else if constexpr (K == RowArith::div)
        return x / y;
    else if constexpr (K == RowArith::max)
        return x > y ? x : y;
    else
        return x < y ? x : y;
}

// sa and sb are 1 for a row and 0 for one broadcast value: index i·0 reads element 0 each time.
template <RowArith K>
void scalarArithRow(const float* a, std::int64_t sa, const float* b, std::int64_t sb, float* y, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) y[i] = arithOne<K>(a[i * sa], b[i * sb]);
}

// Maps the runtime RowArith onto a class template Row<K> with a static run, so one switch serves
// both the scalar and the AVX-512 bodies.
template <template <RowArith> class Row, typename... Args>
void dispatchArith(RowArith op, Args... args) {
    switch (op) {
        case RowArith::add:
            return Row<RowArith::add>::run(args...);
        case RowArith::sub:
            return Row<RowArith::sub>::run(args...);
        case RowArith::mul:
            return Row<RowArith::mul>::run(args...);
        case RowArith::div:
            return Row<RowArith::div>::run(args...);
        case RowArith::max:
            return Row<RowArith::max>::run(args...);
        case RowArith::min:
            return Row<RowArith::min>::run(args...);
    }
}

// Adapter that gives scalarArithRow the Row<K>::run shape that dispatchArith expects.
template <RowArith K>
struct ScalarArith {
    static void run(const float* a, std::int64_t sa, const float* b, std::int64_t sb, float* y, std::int64_t n) {
        scalarArithRow<K>(a, sa, b, sb, y, n);
    }
};

}  // namespace

#if defined(__x86_64__)

namespace {

// Per-function target attributes let these bodies use AVX-512 or AVX2 instructions in an otherwise
// baseline x86-64 build. They are reached through dispatchers that check vectorLevel (or
// hasBfloat16) first.
#define AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,fma")))
// The AVX2 level is chosen only where FMA and F16C are there too (vectorLevel), so its code may use both.
#define AVX2_TARGET __attribute__((target("avx2,fma,f16c")))

// exp for sixteen lanes with the steps of expCore. The input is clamped into [kExpLow, kExpHigh]
// first, so converting fx to integers cannot overflow. The lanes that were out of range are then
// replaced by infinity, 0 or the NaN itself.
AVX512_TARGET inline __m512 exp512(__m512 x) {
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __mmask16 high = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpHigh), _CMP_GT_OQ);
    const __mmask16 low = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kExpLow), _CMP_LT_OQ);
    // max then min. A NaN lane comes out as kExpLow here, because max returns its second operand,
    // which keeps the arithmetic finite; the final blend puts the NaN back.
    const __m512 c = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(kExpLow)), _mm512_set1_ps(kExpHigh));
    const __m512 fx =
        _mm512_roundscale_ps(_mm512_mul_ps(c, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fmadd_ps(fx, _mm512_set1_ps(-kLn2Hi), c);
    r = _mm512_fmadd_ps(fx, _mm512_set1_ps(-kLn2Lo), r);
    __m512 p = _mm512_set1_ps(kP0);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP1));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP2));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP3));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP4));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP5));
    const __m512 r2 = _mm512_mul_ps(r, r);
    p = _mm512_fmadd_ps(p, r2, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    // 2^n in two factors: n reaches 128 just below the overflow threshold.
    const __m512i n = _mm512_cvtps_epi32(fx);
    const __m512i n1 = _mm512_srai_epi32(n, 1), n2 = _mm512_sub_epi32(n, n1);
    const __m512i bias = _mm512_set1_epi32(127);
    const __m512 s1 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n1, bias), 23));
    const __m512 s2 = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(n2, bias), 23));
    __m512 y = _mm512_mul_ps(_mm512_mul_ps(p, s1), s2);
    y = _mm512_mask_blend_ps(high, y, _mm512_set1_ps(std::numeric_limits<float>::infinity()));
    y = _mm512_mask_blend_ps(low, y, _mm512_setzero_ps());
    // The NaN blend comes last, so a NaN lane is returned unchanged whatever the other masks held.
    return _mm512_mask_blend_ps(nan, y, x);
}

// Same formula as scalarSigmoid; 0 − x negates without a sign-mask constant.
AVX512_TARGET inline __m512 sigmoid512(__m512 x) {
    const __m512 e = exp512(_mm512_sub_ps(_mm512_setzero_ps(), x));
    return _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

// Lanes cannot branch apart, so every lane computes both branches and the blend picks one by |x| <
// kTanhSmall. The series value for a large |x| is computed but not used.
AVX512_TARGET inline __m512 tanh512(__m512 x) {
    const __m512 a = _mm512_abs_ps(x);
    const __m512 x2 = _mm512_mul_ps(a, a);
    __m512 p = _mm512_set1_ps(kT[8]);
    for (int i = 7; i >= 0; --i) p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(kT[i]));
    const __m512 small = _mm512_mul_ps(a, p);
    const __m512 e = exp512(_mm512_mul_ps(a, _mm512_set1_ps(-2.0f)));
    const __m512 large = _mm512_div_ps(_mm512_sub_ps(_mm512_set1_ps(1.0f), e), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
    const __mmask16 isSmall = _mm512_cmp_ps_mask(a, _mm512_set1_ps(kTanhSmall), _CMP_LT_OQ);
    __m512 t = _mm512_mask_blend_ps(isSmall, large, small);
    // Restore the sign; NaN passes through `large` (exp keeps NaN).
    t = _mm512_or_ps(t, _mm512_and_ps(x, _mm512_set1_ps(-0.0f)));
    const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    return _mm512_mask_blend_ps(nan, t, x);
}

// Applies f to each element. The last partial vector uses a lane mask: 5 values left give (1 << 5)
// − 1 = 0x1F, lanes 0–4, so nothing past x[n−1] is read and nothing past y[n−1] is written. x and
// y may be the same row.
template <typename F>
AVX512_TARGET inline void map512(const float* x, float* y, std::int64_t n, F f) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, f(_mm512_loadu_ps(x + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m, f(_mm512_maskz_loadu_ps(m, x + i)));
    }
}

// Each lambda carries the target attribute too, so the AVX-512 intrinsics inside it compile.
AVX512_TARGET void exp512Array(const float* x, float* y, std::int64_t n) {
    map512(x, y, n, [](__m512 v) AVX512_TARGET { return exp512(v); });
}
AVX512_TARGET void sigmoid512Array(const float* x, float* y, std::int64_t n) {
    map512(x, y, n, [](__m512 v) AVX512_TARGET { return sigmoid512(v); });
}
AVX512_TARGET void tanh512Array(const float* x, float* y, std::int64_t n) {
    map512(x, y, n, [](__m512 v) AVX512_TARGET { return tanh512(v); });
}
AVX512_TARGET void silu512Array(const float* x, float* y, std::int64_t n) {
    map512(x, y, n, [](__m512 v) AVX512_TARGET { return _mm512_mul_ps(v, sigmoid512(v)); });
}

// Softmax in place in three passes: the row's maximum, then e^(x − max) stored and summed, then
// each value times the reciprocal of the sum. Subtracting the maximum keeps every exponent ≤ 0, so
// no term overflows; x = (1000, 1001) gives e^−1 and e^0, then ≈ 0.269 and 0.731.
AVX512_TARGET void softmax512(float* x, std::int64_t n) {
    __m512 vmax = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) vmax = _mm512_max_ps(vmax, _mm512_loadu_ps(x + i));
    // The vector maximum covers whole blocks of 16 only; the elements after them are folded in one
    // by one.
    float mx = _mm512_reduce_max_ps(vmax);
    for (std::int64_t j = i; j < n; ++j) mx = std::fmax(mx, x[j]);
    // A row of -inf (fully masked) gives NaN, as exp(-inf - -inf) would.
    const __m512 m = _mm512_set1_ps(mx);
    __m512 vsum = _mm512_setzero_ps();
    i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(x + i), m));
        _mm512_storeu_ps(x + i, e);
        vsum = _mm512_add_ps(vsum, e);
    }
    if (i < n) {
        const __mmask16 k = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, x + i), m));
        _mm512_mask_storeu_ps(x + i, k, e);
        // The masked load filled unused lanes with 0, and e^(0 − max) is not 0 there, so maskz_mov
        // zeroes those lanes before they reach the sum.
        vsum = _mm512_add_ps(vsum, _mm512_maskz_mov_ps(k, e));
    }
    // One division, then multiplications. The results can differ in the last bit from dividing
    // each value by the sum.
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(vsum));
    map512(x, x, n, [inv](__m512 v) AVX512_TARGET { return _mm512_mul_ps(v, inv); });
}

// ---- AVX2: tails go through a padded copy, so every element takes the vector path.

AVX2_TARGET inline __m256 exp256(__m256 x) {
    // The same steps as exp512. Comparisons here yield all-ones lane masks instead of mask
    // registers, and blendv picks by the top bit of each lane.
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 high = _mm256_cmp_ps(x, _mm256_set1_ps(kExpHigh), _CMP_GT_OQ);
    const __m256 low = _mm256_cmp_ps(x, _mm256_set1_ps(kExpLow), _CMP_LT_OQ);
    const __m256 c = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLow)), _mm256_set1_ps(kExpHigh));
    const __m256 fx =
        _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(fx, _mm256_set1_ps(-kLn2Hi), c);
    r = _mm256_fmadd_ps(fx, _mm256_set1_ps(-kLn2Lo), r);
    __m256 p = _mm256_set1_ps(kP0);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP1));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
    const __m256 r2 = _mm256_mul_ps(r, r);
    p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i n = _mm256_cvtps_epi32(fx);
    const __m256i n1 = _mm256_srai_epi32(n, 1), n2 = _mm256_sub_epi32(n, n1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
    y = _mm256_blendv_ps(y, _mm256_set1_ps(std::numeric_limits<float>::infinity()), high);
    y = _mm256_blendv_ps(y, _mm256_setzero_ps(), low);
    return _mm256_blendv_ps(y, x, nan);
}

AVX2_TARGET inline __m256 sigmoid256(__m256 x) {
    const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

// As tanh512. AVX2 has no abs, so andnot with the sign-bit mask clears the sign, and or with x's
// sign bit puts it back.
AVX2_TARGET inline __m256 tanh256(__m256 x) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, x);
    const __m256 x2 = _mm256_mul_ps(a, a);
    __m256 p = _mm256_set1_ps(kT[8]);
    for (int i = 7; i >= 0; --i) p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(kT[i]));
    const __m256 small = _mm256_mul_ps(a, p);
    const __m256 e = exp256(_mm256_mul_ps(a, _mm256_set1_ps(-2.0f)));
    const __m256 large = _mm256_div_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), e), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
    __m256 t = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, _mm256_set1_ps(kTanhSmall), _CMP_LT_OQ));
    t = _mm256_or_ps(t, _mm256_and_ps(x, sign));
    return _mm256_blendv_ps(t, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// As map512 but without masks: the tail goes through a zeroed 8-float buffer, so each element
// takes the same vector arithmetic. The padding lanes are computed and dropped. x and y may alias,
// since the tail is copied in before it is copied out.
template <typename F>
AVX2_TARGET inline void map256(const float* x, float* y, std::int64_t n, F f) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, f(_mm256_loadu_ps(x + i)));
    if (i < n) {
        alignas(32) float buffer[8] = {};
        std::memcpy(buffer, x + i, sizeof(float) * static_cast<std::size_t>(n - i));
        _mm256_store_ps(buffer, f(_mm256_load_ps(buffer)));
        std::memcpy(y + i, buffer, sizeof(float) * static_cast<std::size_t>(n - i));
    }
}

AVX2_TARGET void exp256Array(const float* x, float* y, std::int64_t n) {
    map256(x, y, n, [](__m256 v) AVX2_TARGET { return exp256(v); });
}
AVX2_TARGET void sigmoid256Array(const float* x, float* y, std::int64_t n) {
    map256(x, y, n, [](__m256 v) AVX2_TARGET { return sigmoid256(v); });
}
AVX2_TARGET void tanh256Array(const float* x, float* y, std::int64_t n) {
    map256(x, y, n, [](__m256 v) AVX2_TARGET { return tanh256(v); });
}
AVX2_TARGET void silu256Array(const float* x, float* y, std::int64_t n) {
    map256(x, y, n, [](__m256 v) AVX2_TARGET { return _mm256_mul_ps(v, sigmoid256(v)); });
}

// Horizontal sum: the upper and lower 128-bit halves are added, then pairs of lanes, then the last
// two.
AVX2_TARGET inline float sum256(__m256 v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// The largest (or smallest) of a vector's lanes, which holds no NaN.
template <bool Max>
AVX2_TARGET inline float extreme256(__m256 v) {
    // The largest or smallest lane, found by the same halving pattern as sum256. With no NaN
    // present, the order of comparison does not change the answer.
    auto of = [](__m128 a, __m128 b) AVX2_TARGET { return Max ? _mm_max_ps(a, b) : _mm_min_ps(a, b); };
    __m128 h = of(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = of(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(of(h, _mm_movehdup_ps(h)));
}

// The same three passes as softmax512, with 8-lane registers and a padded tail.
AVX2_TARGET void softmax256(float* x, std::int64_t n) {
    __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(x + i));
    float mx = extreme256<true>(vmax);
    for (std::int64_t j = i; j < n; ++j) mx = std::fmax(mx, x[j]);
    // A row of -inf (fully masked) gives NaN, as exp(-inf - -inf) would.
    const __m256 m = _mm256_set1_ps(mx);
    __m256 vsum = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), m));
        _mm256_storeu_ps(x + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    if (i < n) {
        // The tail through a copy padded with -inf, whose lanes add nothing (exp(-inf) = 0).
        alignas(32) float buffer[8];
        std::fill(buffer, buffer + 8, -std::numeric_limits<float>::infinity());
        std::memcpy(buffer, x + i, sizeof(float) * static_cast<std::size_t>(n - i));
        const __m256 e = exp256(_mm256_sub_ps(_mm256_load_ps(buffer), m));
        _mm256_store_ps(buffer, e);
        std::memcpy(x + i, buffer, sizeof(float) * static_cast<std::size_t>(n - i));
        // When the maximum is finite, the padding lanes hold e^(−inf − max) = 0, so adding the
        // whole vector adds only the tail's real terms.
        vsum = _mm256_add_ps(vsum, e);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / sum256(vsum));
    map256(x, x, n, [inv](__m256 v) AVX2_TARGET { return _mm256_mul_ps(v, inv); });
}

// y += a·x with one fused multiply-add per element. The AVX-512 tail is masked and the AVX2 tail
// uses std::fma, so tail elements round as the vector lanes do.
AVX512_TARGET void axpy512(std::int64_t n, float a, const float* x, float* y) {
    const __m512 va = _mm512_set1_ps(a);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(y + i, m,
                              _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, y + i)));
    }
}

AVX2_TARGET void axpy256(std::int64_t n, float a, const float* x, float* y) {
    const __m256 va = _mm256_set1_ps(a);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

// ---- Element-wise arithmetic of two rows.

template <RowArith K>
AVX512_TARGET inline __m512 arith512(__m512 x, __m512 y) {
    if constexpr (K == RowArith::add)
        return _mm512_add_ps(x, y);
    else if constexpr (K == RowArith::sub)
        return _mm512_sub_ps(x, y);
    else if constexpr (K == RowArith::mul)
        return _mm512_mul_ps(x, y);
    else if constexpr (K == RowArith::div)
        return _mm512_div_ps(x, y);
    else if constexpr (K == RowArith::max)
        return _mm512_max_ps(x, y);  // the second operand where unordered or equal, as x > y ? x : y
    else
        return _mm512_min_ps(x, y);
}

// sa, sb: 1 for a row of values, 0 for one value repeated.
template <RowArith K>
AVX512_TARGET void arithRow512(const float* a, std::int64_t sa, const float* b, std::int64_t sb, float* y,
                               std::int64_t n) {
    // ra and rb are read even when the operand is a row. n > 0, checked by arithRow, keeps *a and
    // *b inside their arrays.
    const __m512 ra = _mm512_set1_ps(*a), rb = _mm512_set1_ps(*b);
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        // sa and sb do not change inside the loop, so the branch is predictable. A repeated
        // operand reuses its broadcast register instead of loading.
        const __m512 x = sa ? _mm512_loadu_ps(a + i) : ra;
        const __m512 z = sb ? _mm512_loadu_ps(b + i) : rb;
        _mm512_storeu_ps(y + i, arith512<K>(x, z));
    }
    // Masked loads give 0 in unused lanes, and the operation may produce anything there (0/0 for
    // div); the masked store drops those lanes.
    if (i < n) {
        const auto m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 x = sa ? _mm512_maskz_loadu_ps(m, a + i) : ra;
        const __m512 z = sb ? _mm512_maskz_loadu_ps(m, b + i) : rb;
        _mm512_mask_storeu_ps(y + i, m, arith512<K>(x, z));
    }
}

template <RowArith K>
struct Arith512 {
    static void run(const float* a, std::int64_t sa, const float* b, std::int64_t sb, float* y, std::int64_t n) {
        arithRow512<K>(a, sa, b, sb, y, n);
    }
};

// ---- Clamp, tap sums, strided copies, row normalisation.

AVX512_TARGET void clamp512(const float* x, float* y, std::int64_t n, float low, float high) {
    const __m512 lo = _mm512_set1_ps(low), hi = _mm512_set1_ps(high);
    // max returns its second operand when either is NaN: NaN becomes `low`.
    map512(x, y, n, [lo, hi](__m512 v) AVX512_TARGET { return _mm512_min_ps(_mm512_max_ps(v, lo), hi); });
}

// AVX2 max and min also return the second operand on NaN, so NaN becomes low, as in clamp512 and
// scalarClamp.
AVX2_TARGET void clamp256(const float* x, float* y, std::int64_t n, float low, float high) {
    const __m256 lo = _mm256_set1_ps(low), hi = _mm256_set1_ps(high);
    map256(x, y, n, [lo, hi](__m256 v) AVX2_TARGET { return _mm256_min_ps(_mm256_max_ps(v, lo), hi); });
}

// Mask of the first count lanes: 0xFFFF for 16 or more and 0 for count ≤ 0, so count 3 gives 0x7.
// Unlike the inline (1u << k) − 1 masks it accepts any count, which strided2Copy512 needs because
// count − 16 there can be negative.
inline __mmask16 lowMask(std::int64_t count) {
    return count >= 16 ? static_cast<__mmask16>(0xFFFF)
                       : static_cast<__mmask16>((1u << static_cast<unsigned>(std::max<std::int64_t>(count, 0))) - 1u);
}

// Four 16-lane accumulators cover 64 outputs per pass over the taps, so each broadcast weight
// feeds four independent fused multiply-add chains. After that come one block of 32, then masked
// blocks of 16.
AVX512_TARGET void tapSum512(std::int64_t n, std::int64_t taps, const float* const* rows, const float* w, float bias,
                             float* y) {
    const __m512 b = _mm512_set1_ps(bias);
    std::int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512 a0 = b, a1 = b, a2 = b, a3 = b;
        for (std::int64_t k = 0; k < taps; ++k) {
            const __m512 wk = _mm512_set1_ps(w[k]);
            const float* r = rows[k] + i;
            a0 = _mm512_fmadd_ps(wk, _mm512_loadu_ps(r), a0);
            a1 = _mm512_fmadd_ps(wk, _mm512_loadu_ps(r + 16), a1);
            a2 = _mm512_fmadd_ps(wk, _mm512_loadu_ps(r + 32), a2);
            a3 = _mm512_fmadd_ps(wk, _mm512_loadu_ps(r + 48), a3);
        }
        _mm512_storeu_ps(y + i, a0);
        _mm512_storeu_ps(y + i + 16, a1);
        _mm512_storeu_ps(y + i + 32, a2);
        _mm512_storeu_ps(y + i + 48, a3);
    }
    for (; i + 32 <= n; i += 32) {
        __m512 a0 = b, a1 = b;
        for (std::int64_t k = 0; k < taps; ++k) {
            const __m512 wk = _mm512_set1_ps(w[k]);
            a0 = _mm512_fmadd_ps(wk, _mm512_loadu_ps(rows[k] + i), a0);
            a1 = _mm512_fmadd_ps(wk, _mm512_loadu_ps(rows[k] + i + 16), a1);
        }
        _mm512_storeu_ps(y + i, a0);
        _mm512_storeu_ps(y + i + 16, a1);
    }
    // Runs at most twice, since fewer than 32 outputs remain after the loop above. lowMask handles
    // both a full block of 16 and the last partial one.
    for (; i < n; i += 16) {
        const __mmask16 m = lowMask(n - i);
        __m512 a = b;
        for (std::int64_t k = 0; k < taps; ++k)
            a = _mm512_fmadd_ps(_mm512_set1_ps(w[k]), _mm512_maskz_loadu_ps(m, rows[k] + i), a);
        _mm512_mask_storeu_ps(y + i, m, a);
    }
}

// The same scheme with 8-lane registers: 32 outputs per pass over the taps, then blocks of 8 under
// a mask.
AVX2_TARGET void tapSum256(std::int64_t n, std::int64_t taps, const float* const* rows, const float* w, float bias,
                           float* y) {
    const __m256 b = _mm256_set1_ps(bias);
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256 a0 = b, a1 = b, a2 = b, a3 = b;
        for (std::int64_t k = 0; k < taps; ++k) {
            const __m256 wk = _mm256_set1_ps(w[k]);
            const float* r = rows[k] + i;
            a0 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(r), a0);
            a1 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(r + 8), a1);
            a2 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(r + 16), a2);
            a3 = _mm256_fmadd_ps(wk, _mm256_loadu_ps(r + 24), a3);
        }
        _mm256_storeu_ps(y + i, a0);
        _mm256_storeu_ps(y + i + 8, a1);
        _mm256_storeu_ps(y + i + 16, a2);
        _mm256_storeu_ps(y + i + 24, a3);
    }
    for (; i < n; i += 8) {
        const std::int64_t left = std::min<std::int64_t>(n - i, 8);
        // Lane j is on when left > j, so left = 3 turns on lanes 0, 1 and 2. maskload reads
        // nothing for the off lanes and maskstore leaves their outputs untouched.
        const __m256i m =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        __m256 a = b;
        for (std::int64_t k = 0; k < taps; ++k)
            a = _mm256_fmadd_ps(_mm256_set1_ps(w[k]), _mm256_maskload_ps(rows[k] + i, m), a);
        _mm256_maskstore_ps(y + i, m, a);
    }
}

// Even elements of 32 consecutive floats: y[i] = x[2i].
AVX512_TARGET void strided2Copy512(const float* x, std::int64_t n, float* y) {
    // Indices 0..30 taken across the pair (lo, hi): permutex2var takes indices 0–15 from lo and
    // 16–31 from hi.
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    for (std::int64_t i = 0; i < n; i += 16) {
        // Lanes i..i+m-1 need x[2i .. 2i + 2m - 2]: 2m - 1 values.
        const std::int64_t m = std::min<std::int64_t>(n - i, 16), count = 2 * m - 1;
        // Example m = 16: count is 31, lo takes 16 values and hi 15, so x[2i + 31] is never read;
        // when i + 16 = n that value would lie past the last needed x[2n − 2]. Example m = 3:
        // count is 5, lo takes x[2i..2i+4] and hi's mask is empty.
        const __m512 lo = _mm512_maskz_loadu_ps(lowMask(count), x + 2 * i);
        const __m512 hi = _mm512_maskz_loadu_ps(lowMask(count - 16), x + 2 * i + 16);
        _mm512_mask_storeu_ps(y + i, lowMask(m), _mm512_permutex2var_ps(lo, even, hi));
    }
}

// Every other half value from x widened: a vector of 32 half values holds 16 such pairs, whose low
// halves are the ones wanted.
AVX512_TARGET void strided2HalfToFloat512(const std::uint16_t* x, std::int64_t n, float* y) {
    for (std::int64_t i = 0; i < n; i += 16) {
        // Lanes i..i+m-1 need x[2i .. 2i + 2m - 2]: 2m - 1 values.
        const std::int64_t m = std::min<std::int64_t>(n - i, 16), count = 2 * m - 1;
        // count is at most 31, so the 32-bit mask never shifts by 32. m = 16 reads 31 halves,
        // x[2i..2i+30].
        const auto mask = static_cast<__mmask32>(count >= 32 ? ~0u : (1u << count) - 1u);
        const __m512i pairs = _mm512_maskz_loadu_epi16(mask, x + 2 * i);
        // Each 32-bit lane holds an even-indexed value in its low 16 bits (x86 is little-endian).
        // Narrowing to 16 bits keeps that value and drops the odd one, then the sixteen are
        // widened to float.
        _mm512_mask_storeu_ps(y + i, lowMask(m), _mm512_cvtph_ps(_mm512_cvtepi32_epi16(pairs)));
    }
}

// Every second half value widened, eight at a time: sixteen read, the odd ones masked off and the
// even ones packed. The sixteenth read, x[2i + 15], lies within the row while i + 9 <= n (it ends at
// x[2n - 2]); returns how many it widened, the caller gathering the rest. The depthwise stride-2
// convolutions of an fp16 encoder's front split their rows through this, which gathered them value
// by value before.
AVX2_TARGET std::int64_t strided2HalfToFloat256(const std::uint16_t* x, std::int64_t n, float* y) {
    // Keeps the low 16 bits of each 32-bit lane, which are the even-indexed half values.
    const __m256i evens = _mm256_set1_epi32(0xFFFF);
    std::int64_t i = 0;
    // Example n = 17: blocks run at i = 0 and 8, the second reading up to x[31] within the row's
    // x[0..32]. The function returns 16 and leaves y[16] to the caller.
    for (; i + 9 <= n; i += 8) {
        const __m256i pairs = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 2 * i)), evens);
        // Packed within each 128-bit lane as [0-3 0-3 | 4-7 4-7]; quarters 0 and 2 hold the eight in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), 0x08);
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm256_castsi256_si128(packed)));
    }
    return i;
}

// Whole blocks of 8 by shuffles; the elements after them are copied one by one.
AVX2_TARGET void strided2Copy256(const float* x, std::int64_t n, float* y) {
    // Lane 7 is off, so hi reads x[2i+8 .. 2i+14] and never x[2i+15]. For the last block (i + 8 =
    // n) that value would be x[2n − 1], one past the last value needed.
    const __m256i seven = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0);
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 lo = _mm256_loadu_ps(x + 2 * i);
        const __m256 hi = _mm256_maskload_ps(x + 2 * i + 8, seven);
        // [lo0 lo2 hi0 hi2 | lo4 lo6 hi4 hi6], then the middle quarters swapped.
        const __m256 mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
        _mm256_storeu_ps(y + i, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(mixed), 0xD8)));
    }
    for (; i < n; ++i) y[i] = x[2 * i];
}

// The three passes of scalarNormalizeRow. Every loop ends with masked blocks of 16, so no scalar
// tail is needed.
AVX512_TARGET void normalizeRow512(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                                   const float* beta) {
    // Sums in 64 lanes: more accurate than one running sum, and not bound by the adder's latency.
    __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm512_add_ps(s0, _mm512_loadu_ps(x + i));
        s1 = _mm512_add_ps(s1, _mm512_loadu_ps(x + i + 16));
        s2 = _mm512_add_ps(s2, _mm512_loadu_ps(x + i + 32));
        s3 = _mm512_add_ps(s3, _mm512_loadu_ps(x + i + 48));
    }
    // Masked loads give 0 in unused lanes, which adds nothing to the sum.
    for (; i < n; i += 16) s0 = _mm512_add_ps(s0, _mm512_maskz_loadu_ps(lowMask(n - i), x + i));
    const float mean =
        _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3))) / static_cast<float>(n);
    const __m512 vm = _mm512_set1_ps(mean);
    s0 = s1 = s2 = s3 = _mm512_setzero_ps();
    i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(x + i), vm);
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(x + i + 16), vm);
        const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(x + i + 32), vm);
        const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(x + i + 48), vm);
        s0 = _mm512_fmadd_ps(d0, d0, s0);
        s1 = _mm512_fmadd_ps(d1, d1, s1);
        s2 = _mm512_fmadd_ps(d2, d2, s2);
        s3 = _mm512_fmadd_ps(d3, d3, s3);
    }
    for (; i < n; i += 16) {
        const __mmask16 m = lowMask(n - i);
        // maskz_sub zeroes the unused lanes. Without it those lanes would hold 0 − mean and add
        // mean² each to the squares.
        const __m512 d = _mm512_maskz_sub_ps(m, _mm512_maskz_loadu_ps(m, x + i), vm);
        s0 = _mm512_fmadd_ps(d, d, s0);
    }
    const float variance =
        _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3))) / static_cast<float>(n);
    const __m512 scale = _mm512_set1_ps(1.0f / std::sqrt(variance + epsilon));
    // gamma and beta are loaded under the same mask, so nothing past their n values is read.
    for (i = 0; i < n; i += 16) {
        const __mmask16 m = lowMask(n - i);
        __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, x + i), vm), scale);
        if (gamma) v = _mm512_mul_ps(v, _mm512_maskz_loadu_ps(m, gamma + i));
        if (beta) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(m, beta + i));
        _mm512_mask_storeu_ps(y + i, m, v);
    }
}

// The same passes with 8-lane registers. The elements after the last whole block of 8 are summed
// and scaled in scalar code, after the vector blocks.
AVX2_TARGET void normalizeRow256(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                                 const float* beta) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_loadu_ps(x + i));
        s1 = _mm256_add_ps(s1, _mm256_loadu_ps(x + i + 8));
        s2 = _mm256_add_ps(s2, _mm256_loadu_ps(x + i + 16));
        s3 = _mm256_add_ps(s3, _mm256_loadu_ps(x + i + 24));
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_add_ps(s0, _mm256_loadu_ps(x + i));
    float total = sum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (std::int64_t j = i; j < n; ++j) total += x[j];
    const float mean = total / static_cast<float>(n);
    const __m256 vm = _mm256_set1_ps(mean);
    s0 = s1 = s2 = s3 = _mm256_setzero_ps();
    for (i = 0; i + 32 <= n; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(x + i), vm);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8), vm);
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 16), vm);
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 24), vm);
        s0 = _mm256_fmadd_ps(d0, d0, s0);
        s1 = _mm256_fmadd_ps(d1, d1, s1);
        s2 = _mm256_fmadd_ps(d2, d2, s2);
        s3 = _mm256_fmadd_ps(d3, d3, s3);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), vm);
        s0 = _mm256_fmadd_ps(d, d, s0);
    }
    float squares = sum256(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (std::int64_t j = i; j < n; ++j) squares += (x[j] - mean) * (x[j] - mean);
    const float variance = squares / static_cast<float>(n);
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    const __m256 vs = _mm256_set1_ps(scale);
    for (i = 0; i + 8 <= n; i += 8) {
        __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm), vs);
        if (gamma) v = _mm256_mul_ps(v, _mm256_loadu_ps(gamma + i));
        if (beta) v = _mm256_add_ps(v, _mm256_loadu_ps(beta + i));
        _mm256_storeu_ps(y + i, v);
    }
    for (; i < n; ++i) {
        float v = (x[i] - mean) * scale;
        if (gamma) v *= gamma[i];
        if (beta) v += beta[i];
        y[i] = v;
    }
}

// fp16 to bfloat16 through float: widening a half value is exact, and the hardware conversion then
// rounds to nearest even. The bfloat16 vector type is copied out with memcpy.
__attribute__((target("avx512f,avx512bf16,avx512vl,avx512bw"))) void halfToBf16Avx512(const std::uint16_t* x,
                                                                                      std::uint16_t* y,
                                                                                      std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
        const __m256bh h = _mm512_cvtneps_pbh(v);
        std::memcpy(y + i, &h, 32);
    }
    if (i < n) {
        // A masked load and store over the last n − i values; 3 left give mask 0x7.
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m256bh h = _mm512_cvtneps_pbh(_mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, x + i)));
        __m256i bits;
        std::memcpy(&bits, &h, 32);
        _mm256_mask_storeu_epi16(y + i, m, bits);
    }
}

// Tail values go one at a time: each is broadcast to a full vector, converted, and lane 0 kept, so
// the tail rounds exactly as the bulk does.
__attribute__((target("avx512f,avx512bf16,avx512vl"))) void bf16Avx512(const float* x, std::uint16_t* y,
                                                                       std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256bh h = _mm512_cvtneps_pbh(_mm512_loadu_ps(x + i));
        std::memcpy(y + i, &h, 32);
    }
    for (; i < n; ++i) {
        const __m512 v = _mm512_set1_ps(x[i]);
        const __m256bh h = _mm512_cvtneps_pbh(v);
        std::uint16_t bits[16];
        std::memcpy(bits, &h, 32);
        y[i] = bits[0];
    }
}

// ---- product epilogues: act, scale, residual in one pass; 8x8 transposes

template <RowActivation A>
AVX512_TARGET inline __m512 activate512(__m512 v) {
    // relu as a clamp to [0, ∞) rather than a bare max, so NaN and −0 give +0 as scalarClamp does.
    if constexpr (A == RowActivation::relu)
        return _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(INFINITY));
    else if constexpr (A == RowActivation::sigmoid)
        return sigmoid512(v);
    else if constexpr (A == RowActivation::silu)
        return _mm512_mul_ps(v, sigmoid512(v));
    else
        return v;
}

// scale points to one value shared by the row. Without a residual, s is passed as a placeholder
// second argument, which step does not use.
template <RowActivation A>
AVX512_TARGET void epilogue512(const float* in, float* out, std::int64_t n, const float* scale, const float* residual) {
    const __m512 s = _mm512_set1_ps(scale ? *scale : 1.0f);
    auto step = [&](__m512 v, __m512 r) AVX512_TARGET {
        v = activate512<A>(v);
        if (scale) v = _mm512_mul_ps(v, s);
        if (residual) v = _mm512_add_ps(r, v);
        return v;
    };
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(out + i, step(_mm512_loadu_ps(in + i), residual ? _mm512_loadu_ps(residual + i) : s));
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(
            out + i, m, step(_mm512_maskz_loadu_ps(m, in + i), residual ? _mm512_maskz_loadu_ps(m, residual + i) : s));
    }
}

template <RowActivation A>
AVX2_TARGET inline __m256 activate256(__m256 v) {
    if constexpr (A == RowActivation::relu)
        return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(INFINITY));
    else if constexpr (A == RowActivation::sigmoid)
        return sigmoid256(v);
    else if constexpr (A == RowActivation::silu)
        return _mm256_mul_ps(v, sigmoid256(v));
    else
        return v;
}

template <RowActivation A>
AVX2_TARGET void epilogue256(const float* in, float* out, std::int64_t n, const float* scale, const float* residual) {
    const __m256 s = _mm256_set1_ps(scale ? *scale : 1.0f);
    auto step = [&](__m256 v, __m256 r) AVX2_TARGET {
        v = activate256<A>(v);
        if (scale) v = _mm256_mul_ps(v, s);
        if (residual) v = _mm256_add_ps(r, v);
        return v;
    };
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, step(_mm256_loadu_ps(in + i), residual ? _mm256_loadu_ps(residual + i) : s));
    if (i < n) {
        // The tail through a padded copy, so that it takes the same vector path.
        alignas(32) float a[8] = {}, r[8] = {};
        const auto rest = static_cast<std::size_t>(n - i);
        std::memcpy(a, in + i, sizeof(float) * rest);
        if (residual) std::memcpy(r, residual + i, sizeof(float) * rest);
        _mm256_store_ps(a, step(_mm256_load_ps(a), _mm256_load_ps(r)));
        std::memcpy(out + i, a, sizeof(float) * rest);
    }
}

// The end of a half-precision chain: every step rounded to half precision in registers (the same
// conversion instructions as the bulk conversions), the residual widened from half, the result narrowed.
AVX512_TARGET inline __m512 roundToHalf512(__m512 v) {
    // A float rounded to the nearest half and widened again: the value a half-precision step would
    // have stored.
    return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Sixteen fp16 values through a table of halfActivationTable (one 32-bit gather, the upper half dropped).
AVX512_TARGET inline __m256i gatherHalf512(const std::uint16_t* table, __m256i h) {
    // With scale 2 the indices count half values, so each gather reads 4 bytes starting at
    // table[h], that is table[h] and table[h + 1]. The narrowing keeps the low 16 bits, table[h].
    // For h = 65535 the read ends at table[65536], the spare entry that HalfActivationTable
    // provides.
    const __m512i words = _mm512_i32gather_epi32(_mm512_cvtepu16_epi32(h), table, 2);
    return _mm512_cvtepi32_epi16(words);
}

// y[i] = table[x[i]] sixteen at a time. The tail's masked load gives index 0 in unused lanes, and
// the masked store drops whatever was gathered for them.
AVX512_TARGET void lookUpHalf512(const std::uint16_t* table, const std::uint16_t* x, std::uint16_t* y, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), gatherHalf512(table, h));
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        _mm256_mask_storeu_epi16(y + i, m, gatherHalf512(table, _mm256_maskz_loadu_epi16(m, x + i)));
    }
}

// Rounds as the step-by-step fallback of epilogueRowToHalf does: input rounded to half, activation
// result rounded, scaled value rounded, residual added, and the sum narrowed once more.
template <RowActivation A>
AVX512_TARGET void epilogueToHalf512(const float* in, std::uint16_t* out, std::int64_t n, const float* scale,
                                     const std::uint16_t* residual) {
    const __m512 s = _mm512_set1_ps(scale ? *scale : 1.0f);
    // Sigmoid and SiLU read a rounded value, so they are a lookup of its bits.
    constexpr bool looked = A == RowActivation::sigmoid || A == RowActivation::silu;
    const std::uint16_t* table = looked ? halfActivationTable(A) : nullptr;
    auto step = [&](__m512 v, __m256i r) AVX512_TARGET {
        constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        if constexpr (looked) {
            const __m256i h = gatherHalf512(table, _mm512_cvtps_ph(v, kRound));
            // With nothing after the activation, the table's half bits are already the output.
            if (!scale && !residual) return h;
            v = _mm512_cvtph_ps(h);
        } else {
            v = roundToHalf512(v);
            // Here only relu, which gives back 0 or its operand: a half value already, which rounding
            // again left as it was (the half 1->256 first convolution of an encoder with relu took
            // 1194-1234 us against 1284-1407 us with that second rounding, on eight cores of a Zen 5).
            if constexpr (A == RowActivation::relu) v = activate512<A>(v);
        }
        if (scale) v = roundToHalf512(_mm512_mul_ps(v, s));
        // The residual widens exactly from half; the sum is rounded only by the final narrowing.
        if (residual) v = _mm512_add_ps(_mm512_cvtph_ps(r), v);
        return _mm512_cvtps_ph(v, kRound);
    };
    // Zero placeholder for the residual when there is none; step does not read it then.
    const __m256i none = _mm256_setzero_si256();
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i r = residual ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(residual + i)) : none;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), step(_mm512_loadu_ps(in + i), r));
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m256i r = residual ? _mm256_maskz_loadu_epi16(m, residual + i) : none;
        _mm256_mask_storeu_epi16(out + i, m, step(_mm512_maskz_loadu_ps(m, in + i), r));
    }
}

// The same chain eight at a time on AVX2: each step computed (or looked up) and rounded in registers,
// so the bits are those of rounding, stepping and rounding through a buffer.
AVX2_TARGET inline __m256 roundToHalf256(__m256 v) {
    return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

// Eight fp16 values through a table of halfActivationTable, one by one: AVX2's gather took a third
// longer on a Zen 3 core.
AVX2_TARGET inline __m128i lookUpHalf256(const std::uint16_t* table, __m128i h) {
    // A round trip through an aligned 16-byte array, so each of the eight 16-bit values can index
    // the table directly.
    alignas(16) std::uint16_t bits[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(bits), h);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) bits[l] = table[bits[l]];
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bits));
}

// The same chain as epilogueToHalf512, eight lanes at a time.
template <RowActivation A>
AVX2_TARGET void epilogueToHalf256(const float* in, std::uint16_t* out, std::int64_t n, const float* scale,
                                   const std::uint16_t* residual) {
    const __m256 s = _mm256_set1_ps(scale ? *scale : 1.0f);
    // Sigmoid and SiLU read a rounded value, so they are a lookup of its bits: computed (with a
    // division) SiLU took twice as long on a Zen 3 core, 1.4 ns a value against 0.7.
    constexpr bool looked = A == RowActivation::sigmoid || A == RowActivation::silu;
    const std::uint16_t* table = looked ? halfActivationTable(A) : nullptr;
    auto step = [&](__m256 v, __m128i r) AVX2_TARGET {
        constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
        if constexpr (looked) {
            const __m128i h = lookUpHalf256(table, _mm256_cvtps_ph(v, kRound));
            if (!scale && !residual) return h;
            v = _mm256_cvtph_ps(h);
        } else {
            v = roundToHalf256(v);
            // Relu gives back 0 or its operand, a half value already.
            if constexpr (A == RowActivation::relu) v = activate256<A>(v);
        }
        if (scale) v = roundToHalf256(_mm256_mul_ps(v, s));
        if (residual) v = _mm256_add_ps(_mm256_cvtph_ps(r), v);
        return _mm256_cvtps_ph(v, kRound);
    };
    const __m128i none = _mm_setzero_si128();
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i r = residual ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(residual + i)) : none;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), step(_mm256_loadu_ps(in + i), r));
    }
    if (i < n) {
        // The tail through a padded copy, so that it takes the same vector path.
        alignas(32) float a[8] = {};
        alignas(16) std::uint16_t r[8] = {}, h[8];
        const auto rest = static_cast<std::size_t>(n - i);
        std::memcpy(a, in + i, sizeof(float) * rest);
        if (residual) std::memcpy(r, residual + i, sizeof(std::uint16_t) * rest);
        // The padding lanes of a, r and the computed h are never copied out.
        _mm_store_si128(reinterpret_cast<__m128i*>(h),
                        step(_mm256_load_ps(a), _mm_load_si128(reinterpret_cast<const __m128i*>(r))));
        std::memcpy(out + i, h, sizeof(std::uint16_t) * rest);
    }
}

// FN names a template, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define EPILOGUE_SWITCH(FN)                                                 \
    switch (activation) {                                                   \
        case RowActivation::none:                                           \
            return FN<RowActivation::none>(in, out, n, scale, residual);    \
        case RowActivation::relu:                                           \
            return FN<RowActivation::relu>(in, out, n, scale, residual);    \
        case RowActivation::sigmoid:                                        \
            return FN<RowActivation::sigmoid>(in, out, n, scale, residual); \
        case RowActivation::silu:                                           \
            return FN<RowActivation::silu>(in, out, n, scale, residual);    \
    }
// NOLINTEND(bugprone-macro-parentheses)

// dst[c·ldd + r] = src[r·lds + c] for one 8x8 tile.
// c[j] lane i = r[i] lane j: eight rows turned into eight columns in registers.
AVX2_TARGET inline void transposeRegisters(const __m256* r, __m256* c) {
    // Three shuffle rounds. unpack interleaves pairs of rows, shuffle gathers four-element groups
    // within each 128-bit half, and permute2f128 joins matching halves from rows 0–3 and rows 4–7.
    __m256 t[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 u[8];
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (int i = 0; i < 4; ++i) {
        c[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
        c[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
    }
}

// Loads eight rows at stride lds and stores eight columns at stride ldd. Each start must have 8
// valid floats after it.
AVX2_TARGET inline void transpose8x8(const float* src, std::int64_t lds, float* dst, std::int64_t ldd) {
    __m256 r[8], c[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * lds);
    transposeRegisters(r, c);
    for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * ldd, c[i]);
}

// Whole 8x8 tiles go through registers. For each band of 8 rows, the columns past the last
// multiple of 8 go through the scalar transpose; after all bands, the remaining rows go through it
// with all columns. Example rows 10, cols 20: vector tiles at columns 0 and 8, scalar columns
// 16–19 for rows 0–7, then scalar rows 8–9 for all 20 columns.
AVX2_TARGET void transposeTile256(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst,
                                  std::int64_t ldd) {
    const std::int64_t rows8 = rows - rows % 8, cols8 = cols - cols % 8;
    for (std::int64_t r = 0; r < rows8; r += 8) {
        for (std::int64_t c = 0; c < cols8; c += 8) transpose8x8(src + r * lds + c, lds, dst + c * ldd + r, ldd);
        scalarTransposeTile(src + r * lds + cols8, lds, 8, cols - cols8, dst + cols8 * ldd + r, ldd);
    }
    scalarTransposeTile(src + rows8 * lds, lds, rows - rows8, cols, dst + rows8, ldd);
}

// Eight rows at a time: the squares of eight samples of each row are turned so that one register
// holds a sample of every row, and are added in the rows' order; lanes past the last row read the
// first row and are dropped.
AVX2_TARGET void rowSumsOfSquares256(const float* x, std::int64_t rows, std::int64_t length, float* sums) {
    // The vector loop reads eight samples of each row at a time. Each row's last length % 8
    // samples are added one by one afterwards, so each row's sum keeps element order.
    const std::int64_t length8 = length - length % 8;
    for (std::int64_t r = 0; r < rows; r += 8) {
        const std::int64_t here = std::min<std::int64_t>(8, rows - r);
        const float* row[8];
        // Pointers for lanes past the last row point at the block's first row, so their loads stay
        // in bounds; those lanes are dropped when sums are written.
        for (std::int64_t b = 0; b < 8; ++b) row[b] = x + (r + (b < here ? b : 0)) * length;
        float start[8] = {};
        for (std::int64_t b = 0; b < here; ++b) start[b] = sums[r + b];
        // start holds the current sums, so here too the squares are added to them, as in the
        // scalar version.
        __m256 acc = _mm256_loadu_ps(start);
        for (std::int64_t i = 0; i < length8; i += 8) {
            __m256 q[8], c[8];
            for (int b = 0; b < 8; ++b) {
                const __m256 v = _mm256_loadu_ps(row[b] + i);
                q[b] = _mm256_mul_ps(v, v);
            }
            // After the transpose, lane b of c[j] is row b's square at sample i + j. Adding c[0]
            // through c[7] in turn adds each row's eight squares in order.
            transposeRegisters(q, c);
            for (int j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, c[j]);
        }
        float out[8];
        _mm256_storeu_ps(out, acc);
        for (std::int64_t b = 0; b < here; ++b) {
            float sum = out[b];
            for (std::int64_t i = length8; i < length; ++i) sum += row[b][i] * row[b][i];
            sums[r + b] = sum;
        }
    }
}

}  // namespace

// Chosen on the first call and kept for the process; initialisation of the local static runs once
// even with concurrent callers.
VectorLevel vectorLevel() noexcept {
    static const VectorLevel level = [] {
        VectorLevel best = VectorLevel::scalar;
        // F16C through cpuid: older clang does not know it as a __builtin_cpu_supports feature.
        const bool f16c = hasHardwareHalfConversion();
        // AVX-512 needs F, BW, VL and DQ together with FMA and F16C; otherwise AVX2 with FMA and
        // F16C; otherwise scalar.
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma") &&
            f16c)
            best = VectorLevel::avx512;
        else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c)
            best = VectorLevel::avx2;
        // A lower level on request, so that every kernel variant can be tested on one machine.
        if (const char* cap = std::getenv("SONARIC_COREML_VECTOR")) {
            // The variable can only lower the level. "avx2" on a machine without AVX2 stays
            // scalar, and any other value is ignored.
            if (std::strcmp(cap, "scalar") == 0) return VectorLevel::scalar;
            if (std::strcmp(cap, "avx2") == 0 && best == VectorLevel::avx512) return VectorLevel::avx2;
        }
        return best;
    }();
    return level;
}

bool hasBfloat16() noexcept {
    // Also requires the AVX-512 level, so capping the level through the environment turns the
    // bfloat16 kernels off as well.
    static const bool has = vectorLevel() == VectorLevel::avx512 && __builtin_cpu_supports("avx512bf16");
    return has;
}

// For kernels of the form f(x, y, n): the level's vector body, or else the scalar function applied
// element by element after the switch.
#define DISPATCH(name512, name256, scalar) \
    switch (vectorLevel()) {               \
        case VectorLevel::avx512:          \
            name512(x, y, n);              \
            return;                        \
        case VectorLevel::avx2:            \
            name256(x, y, n);              \
            return;                        \
        default:                           \
            break;                         \
    }                                      \
    for (std::int64_t i = 0; i < n; ++i) y[i] = scalar(x[i]);

void vectorExp(const float* x, float* y, std::int64_t n) noexcept {
    DISPATCH(exp512Array, exp256Array, scalarExp)
}
void vectorSigmoid(const float* x, float* y, std::int64_t n) noexcept {
    DISPATCH(sigmoid512Array, sigmoid256Array, scalarSigmoid)
}
void vectorTanh(const float* x, float* y, std::int64_t n) noexcept {
    DISPATCH(tanh512Array, tanh256Array, scalarTanh)
}
// x·sigmoid(x); DISPATCH does not fit here because the scalar form uses x twice.
void vectorSilu(const float* x, float* y, std::int64_t n) noexcept {
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            silu512Array(x, y, n);
            return;
        case VectorLevel::avx2:
            silu256Array(x, y, n);
            return;
        default:
            break;
    }
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] * scalarSigmoid(x[i]);
}

void axpy(std::int64_t n, float a, const float* x, float* y) noexcept {
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            axpy512(n, a, x, y);
            return;
        case VectorLevel::avx2:
            axpy256(n, a, x, y);
            return;
        default:
            break;
    }
    for (std::int64_t i = 0; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}

void epilogueRow(const float* in, float* out, std::int64_t n, RowActivation activation, const float* scale,
                 const float* residual) noexcept {
    if (n <= 0) return;
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            // Each case of the macro returns. The return after it is reached only for a value
            // outside the four activations.
            EPILOGUE_SWITCH(epilogue512)
            return;
        case VectorLevel::avx2:
            EPILOGUE_SWITCH(epilogue256)
            return;
        default:
            break;
    }
    scalarEpilogueRow(in, out, n, activation, scale, residual);
}

void transposeTile(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst,
                   std::int64_t ldd) noexcept {
    // Both vector levels use the AVX2 8x8 tiles.
    if (vectorLevel() != VectorLevel::scalar)
        transposeTile256(src, lds, rows, cols, dst, ldd);
    else
        scalarTransposeTile(src, lds, rows, cols, dst, ldd);
}

// Adds to sums, as in the scalar version. Both vector levels take the AVX2 body.
void rowSumsOfSquares(const float* x, std::int64_t rows, std::int64_t length, float* sums) noexcept {
    if (vectorLevel() != VectorLevel::scalar)
        rowSumsOfSquares256(x, rows, length, sums);
    else
        scalarRowSumsOfSquares(x, rows, length, sums);
}

void vectorClamp(const float* x, float* y, std::int64_t n, float low, float high) noexcept {
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            clamp512(x, y, n, low, high);
            return;
        case VectorLevel::avx2:
            clamp256(x, y, n, low, high);
            return;
        default:
            break;
    }
    scalarClamp(x, y, n, low, high);
}

void tapSum(std::int64_t n, std::int64_t taps, const float* const* rows, const float* weights, float bias,
            float* y) noexcept {
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            tapSum512(n, taps, rows, weights, bias, y);
            return;
        case VectorLevel::avx2:
            tapSum256(n, taps, rows, weights, bias, y);
            return;
        default:
            break;
    }
    scalarTapSum(n, taps, rows, weights, bias, y);
}

void arithRow(RowArith op, const float* a, bool aRepeats, const float* b, bool bRepeats, float* y,
              std::int64_t n) noexcept {
    if (n <= 0) return;
    // A repeated operand gets stride 0, so its one value is read for every element.
    const std::int64_t sa = aRepeats ? 0 : 1, sb = bRepeats ? 0 : 1;
    // Only AVX-512 has a vector body; at the AVX2 level the scalar loop runs.
    if (vectorLevel() == VectorLevel::avx512)
        dispatchArith<Arith512>(op, a, sa, b, sb, y, n);
    else
        dispatchArith<ScalarArith>(op, a, sa, b, sb, y, n);
}

// y[i] = x[i·stride]. Stride 1 is a plain copy and stride 2 has vector bodies; any other stride, 0
// included, goes element by element.
void stridedCopy(const float* x, std::int64_t stride, std::int64_t n, float* y) noexcept {
    if (n <= 0) return;
    if (stride == 1) {
        std::memcpy(y, x, sizeof(float) * static_cast<std::size_t>(n));
        return;
    }
    if (stride == 2 && vectorLevel() == VectorLevel::avx512) {
        strided2Copy512(x, n, y);
        return;
    }
    if (stride == 2 && vectorLevel() == VectorLevel::avx2) {
        strided2Copy256(x, n, y);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i * stride];
}

void normalizeRow(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                  const float* beta) noexcept {
    if (n <= 0) return;
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            normalizeRow512(x, y, n, epsilon, gamma, beta);
            return;
        case VectorLevel::avx2:
            normalizeRow256(x, y, n, epsilon, gamma, beta);
            return;
        default:
            break;
    }
    scalarNormalizeRow(x, y, n, epsilon, gamma, beta);
}

// The scalar path subtracts the maximum, exponentiates in place, sums, and multiplies by the
// reciprocal. Example (0, 0): the maximum is 0, both values become 1, the sum is 2, and both
// results are 0.5.
void softmaxRow(float* x, std::int64_t n) noexcept {
    if (n <= 0) return;
    if (vectorLevel() == VectorLevel::avx512) {
        softmax512(x, n);
        return;
    }
    if (vectorLevel() == VectorLevel::avx2) {
        softmax256(x, n);
        return;
    }
    float mx = -std::numeric_limits<float>::infinity();
    // fmax ignores a NaN operand, so a NaN element never becomes the maximum. It still makes its
    // own exponent NaN, then the sum, then every result.
    for (std::int64_t i = 0; i < n; ++i) mx = std::fmax(mx, x[i]);
    for (std::int64_t i = 0; i < n; ++i) x[i] -= mx;
    // Only the scalar level reaches here, so vectorExp runs its scalar loop.
    vectorExp(x, x, n);
    float sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += x[i];
    const float inv = 1.0f / sum;
    for (std::int64_t i = 0; i < n; ++i) x[i] *= inv;
}

// Without the bfloat16 instructions, rounding works on the float bits: add 0x7FFF plus the lowest
// bit that will be kept, then keep the upper 16 bits. This rounds to nearest with ties to even.
void convertFloatToBfloat16(const float* x, std::uint16_t* y, std::int64_t n) noexcept {
    if (hasBfloat16()) {
        bf16Avx512(x, y, n);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        // Absolute bits above the infinity pattern mean NaN. Truncation could clear every kept
        // mantissa bit and turn the NaN into infinity, so the top mantissa bit of the bfloat16 is
        // set to keep it a NaN.
        if ((bits & 0x7FFFFFFFu) > 0x7F800000u) {
            y[i] = static_cast<std::uint16_t>((bits >> 16) | 0x40u);
        } else {
            // Example 0x3F808000, exactly halfway with kept low bit 0: adding 0x7FFF gives
            // 0x3F80FFFF and keeps 0x3F80, so it rounds down to even. Example 0x3F818000, kept bit
            // 1: adding 0x8000 gives 0x3F820000 and keeps 0x3F82. Infinity's 0x7F800000 gains no
            // carry and stays 0x7F80.
            bits += 0x7FFFu + ((bits >> 16) & 1u);
            y[i] = static_cast<std::uint16_t>(bits >> 16);
        }
    }
}

#else

// For other processors, each kernel is its scalar loop, and neither a vector level nor bfloat16
// support is reported.
VectorLevel vectorLevel() noexcept {
    return VectorLevel::scalar;
}
bool hasBfloat16() noexcept {
    return false;
}
void vectorExp(const float* x, float* y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) y[i] = scalarExp(x[i]);
}
void vectorSigmoid(const float* x, float* y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) y[i] = scalarSigmoid(x[i]);
}
void vectorTanh(const float* x, float* y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) y[i] = scalarTanh(x[i]);
}
void vectorSilu(const float* x, float* y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] * scalarSigmoid(x[i]);
}
void axpy(std::int64_t n, float a, const float* x, float* y) noexcept {
    for (std::int64_t i = 0; i < n; ++i) y[i] = std::fma(a, x[i], y[i]);
}
void vectorClamp(const float* x, float* y, std::int64_t n, float low, float high) noexcept {
    scalarClamp(x, y, n, low, high);
}
void epilogueRow(const float* in, float* out, std::int64_t n, RowActivation activation, const float* scale,
                 const float* residual) noexcept {
    scalarEpilogueRow(in, out, n, activation, scale, residual);
}
void transposeTile(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst,
                   std::int64_t ldd) noexcept {
    scalarTransposeTile(src, lds, rows, cols, dst, ldd);
}
void tapSum(std::int64_t n, std::int64_t taps, const float* const* rows, const float* weights, float bias,
            float* y) noexcept {
    scalarTapSum(n, taps, rows, weights, bias, y);
}
void rowSumsOfSquares(const float* x, std::int64_t rows, std::int64_t length, float* sums) noexcept {
    scalarRowSumsOfSquares(x, rows, length, sums);
}
void stridedCopy(const float* x, std::int64_t stride, std::int64_t n, float* y) noexcept {
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i * stride];
}
void arithRow(RowArith op, const float* a, bool aRepeats, const float* b, bool bRepeats, float* y,
              std::int64_t n) noexcept {
    if (n > 0)
        dispatchArith<ScalarArith>(op, a, std::int64_t{aRepeats ? 0 : 1}, b, std::int64_t{bRepeats ? 0 : 1}, y, n);
}
void normalizeRow(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                  const float* beta) noexcept {
    if (n > 0) scalarNormalizeRow(x, y, n, epsilon, gamma, beta);
}
// Here each value is divided by the sum, while the x86 scalar path multiplies by its reciprocal;
// the two can differ in the last bit.
void softmaxRow(float* x, std::int64_t n) noexcept {
    if (n <= 0) return;
    float mx = -std::numeric_limits<float>::infinity();
    for (std::int64_t i = 0; i < n; ++i) mx = std::fmax(mx, x[i]);
    float sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += (x[i] = scalarExp(x[i] - mx));
    for (std::int64_t i = 0; i < n; ++i) x[i] /= sum;
}
void convertFloatToBfloat16(const float* x, std::uint16_t* y, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &x[i], sizeof bits);
        // The same NaN handling and round-to-nearest-even arithmetic as the x86 scalar loop.
        if ((bits & 0x7FFFFFFFu) > 0x7F800000u)
            y[i] = static_cast<std::uint16_t>((bits >> 16) | 0x40u);
        else
            y[i] = static_cast<std::uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
    }
}

#endif

// Stride 1 widens the row directly, and stride 2 has vector bodies, the AVX2 one leaving a
// remainder. Everything else is gathered into a 64-value buffer and widened a block at a time.
void stridedHalfToFloat(const std::uint16_t* x, std::int64_t stride, std::int64_t n, float* y) noexcept {
    if (n <= 0) return;
    if (stride == 1) {
        convertHalfToFloat(x, y, static_cast<std::size_t>(n));
        return;
    }
    std::int64_t done = 0;
#if defined(__x86_64__)
    if (stride == 2 && vectorLevel() == VectorLevel::avx512) {
        strided2HalfToFloat512(x, n, y);
        return;
    }
    // done is how many outputs strided2HalfToFloat256 wrote (0 at other levels); the block loop
    // resumes from there.
    if (stride == 2 && vectorLevel() == VectorLevel::avx2) done = strided2HalfToFloat256(x, n, y);
#endif
    // Gathered a block at a time, then widened together.
    constexpr std::int64_t kBlock = 64;
    std::uint16_t gathered[kBlock];
    for (std::int64_t i = done; i < n; i += kBlock) {
        const std::int64_t count = std::min(kBlock, n - i);
        for (std::int64_t j = 0; j < count; ++j) gathered[j] = x[(i + j) * stride];
        convertHalfToFloat(gathered, y + i, static_cast<std::size_t>(count));
    }
}

// Channel c, the length floats from y + c·length, is filled with values[c], or with 0 when values
// is null. The lambda fills the channels of each range [begin, end) it receives.
void fillChannels(float* y, const float* values, std::int64_t channels, std::int64_t length) noexcept {
    parallelFor(channels, 1, channels * length, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t c = begin; c < end; ++c)
            std::fill(y + c * length, y + (c + 1) * length, values ? values[c] : 0.0f);
    });
}

namespace {

// The same walk as scalarTransposeTile, for 16-bit values.
void scalarTransposeHalfTile(const std::uint16_t* src, std::int64_t lds, std::int64_t rows, std::int64_t cols,
                             std::uint16_t* dst, std::int64_t ldd) noexcept {
    for (std::int64_t c = 0; c < cols; ++c)
        for (std::int64_t r = 0; r < rows; ++r) dst[c * ldd + r] = src[r * lds + c];
}

#if defined(__x86_64__)
// Eight rows of eight 16-bit values turned into eight columns in registers (SSE2, every x86-64).
inline void transposeHalf8x8(const std::uint16_t* src, std::int64_t lds, std::uint16_t* dst, std::int64_t ldd) {
    // Three unpack rounds, at widths of 16, 32 and 64 bits. After them each store holds one column
    // of the tile: eight half values from eight rows.
    __m128i a[8], b[8], c[8];
    for (int i = 0; i < 8; ++i) a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * lds));
    for (int i = 0; i < 8; i += 2) {
        b[i] = _mm_unpacklo_epi16(a[i], a[i + 1]);
        b[i + 1] = _mm_unpackhi_epi16(a[i], a[i + 1]);
    }
    // c[0..3]: rows 0-3 as pairs of columns (0,1), (2,3), (4,5), (6,7); c[4..7] the same for rows 4-7.
    for (int half = 0; half < 8; half += 4) {
        c[half] = _mm_unpacklo_epi32(b[half], b[half + 2]);
        c[half + 1] = _mm_unpackhi_epi32(b[half], b[half + 2]);
        c[half + 2] = _mm_unpacklo_epi32(b[half + 1], b[half + 3]);
        c[half + 3] = _mm_unpackhi_epi32(b[half + 1], b[half + 3]);
    }
    for (int j = 0; j < 4; ++j) {
        // unpacklo and unpackhi at 64 bits join the rows 0–3 part and the rows 4–7 part of columns
        // 2j and 2j + 1.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j) * ldd), _mm_unpacklo_epi64(c[j], c[j + 4]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * j + 1) * ldd), _mm_unpackhi_epi64(c[j], c[j + 4]));
    }
}
#endif

// A rows×cols matrix transposed tile by tile (`tile` square), the tiles spread over the cores: bands
// of rows alone were too few where the rows are (a convolution's 256 channels by its positions: four
// bands of 64 took four cores of eight, and the transpose a sixth of the convolution's time). A
// thread's tiles run down the columns first, so that it writes whole rows of the result.
template <typename T, typename TileFunction>
void transposeInTiles(const T* src, std::int64_t rows, std::int64_t cols, T* dst, std::int64_t tile,
                      TileFunction transposeOneTile) {
    // Tile counts round up, so edge tiles may be smaller: rows 100 with tile 32 gives 4 row tiles,
    // the last covering rows 96–99.
    const std::int64_t rowTiles = (rows + tile - 1) / tile, colTiles = (cols + tile - 1) / tile;
    parallelFor(rowTiles * colTiles, 1, rows * cols, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t t = first; t < last; ++t) {
            // Tile t is at row tile t % rowTiles and column tile t / rowTiles. Consecutive t share
            // c0 and write the next columns r0..r1 − 1 of the same dst rows. Example rowTiles 8,
            // tile 32: t = 9 gives r0 = 32 and c0 = 32.
            const std::int64_t r0 = t % rowTiles * tile, r1 = std::min(rows, r0 + tile);
            const std::int64_t c0 = t / rowTiles * tile, c1 = std::min(cols, c0 + tile);
            // The source tile starts at (r0, c0) with row stride cols; its image in dst starts at
            // (c0, r0) with row stride rows.
            transposeOneTile(src + r0 * cols + c0, cols, r1 - r0, c1 - c0, dst + c0 * rows + r0, rows);
        }
    });
}

}  // namespace

// 32×32 float tiles, 4 KiB of source each.
void transpose(const float* src, std::int64_t rows, std::int64_t cols, float* dst) noexcept {
    transposeInTiles(src, rows, cols, dst, 32, transposeTile);
}

void transposeHalfTile(const std::uint16_t* src, std::int64_t lds, std::int64_t rows, std::int64_t cols,
                       std::uint16_t* dst, std::int64_t ldd) noexcept {
#if defined(__x86_64__)
    // The same tiling as transposeTile256, in SSE2 registers of eight 16-bit values.
    const std::int64_t rows8 = rows - rows % 8, cols8 = cols - cols % 8;
    for (std::int64_t r = 0; r < rows8; r += 8) {
        for (std::int64_t c = 0; c < cols8; c += 8) transposeHalf8x8(src + r * lds + c, lds, dst + c * ldd + r, ldd);
        scalarTransposeHalfTile(src + r * lds + cols8, lds, 8, cols - cols8, dst + cols8 * ldd + r, ldd);
    }
    scalarTransposeHalfTile(src + rows8 * lds, lds, rows - rows8, cols, dst + rows8, ldd);
#else
    scalarTransposeHalfTile(src, lds, rows, cols, dst, ldd);
#endif
}

void transposeHalf(const std::uint16_t* src, std::int64_t rows, std::int64_t cols, std::uint16_t* dst) noexcept {
    // 64×64 tiles of 2-byte values, 8 KiB of source each.
    transposeInTiles(src, rows, cols, dst, 64, transposeHalfTile);
}

// On x86 with a vector level this picks the AVX-512 or AVX2 bodies. Otherwise the float epilogue
// runs one step at a time over 256-value pieces, rounding to half after each step, which is the
// order the vector bodies reproduce in registers.
void epilogueRowToHalf(const float* in, std::uint16_t* out, std::int64_t n, RowActivation activation,
                       const float* scale, const std::uint16_t* residual) noexcept {
    if (n <= 0) return;
#if defined(__x86_64__)
    switch (vectorLevel()) {
        case VectorLevel::avx512:
            EPILOGUE_SWITCH(epilogueToHalf512)
            return;
        case VectorLevel::avx2:
            EPILOGUE_SWITCH(epilogueToHalf256)
            return;
        default:
            break;
    }
#endif
    // Elsewhere step by step through a buffer in the first-level cache.
    constexpr std::int64_t kChunk = 256;
    float values[kChunk], added[kChunk];
    for (std::int64_t i = 0; i < n; i += kChunk) {
        const std::int64_t count = std::min(kChunk, n - i);
        const auto size = static_cast<std::size_t>(count);
        roundToHalfPrecision(in + i, values, size);
        // Each step calls epilogueRow with only that step enabled, so its result can be rounded to
        // half before the next step.
        if (activation != RowActivation::none) {
            epilogueRow(values, values, count, activation, nullptr, nullptr);
            roundToHalfPrecision(values, values, size);
        }
        if (scale) {
            epilogueRow(values, values, count, RowActivation::none, scale, nullptr);
            roundToHalfPrecision(values, values, size);
        }
        if (residual) {
            convertHalfToFloat(residual + i, added, size);
            // The residual is added in float and rounded once, by the final conversion.
            epilogueRow(values, values, count, RowActivation::none, nullptr, added);
        }
        convertFloatToHalf(values, out + i, size);
    }
}

namespace {

// Every fp16 value's activation, narrowed, in the order of the bits: the op's own widening, vector
// function and narrowing a piece at a time, so the same results.
struct HalfActivationTable {
    // One entry per 16-bit pattern plus one spare (131074 bytes), so a 32-bit read at index 65535
    // stays inside the array.
    static constexpr std::size_t kValues = 65536;
    std::uint16_t entries[kValues + 1];

    // Each bit pattern, NaNs and infinities included, is widened, passed through the same
    // vectorSigmoid or vectorSilu the computed path uses, and narrowed, 1024 at a time. Any
    // activation other than sigmoid builds the SiLU table.
    explicit HalfActivationTable(RowActivation activation) noexcept {
        constexpr std::size_t kPiece = 1024;
        std::uint16_t bits[kPiece];
        float values[kPiece];
        for (std::size_t first = 0; first < kValues; first += kPiece) {
            for (std::size_t i = 0; i < kPiece; ++i) bits[i] = static_cast<std::uint16_t>(first + i);
            convertHalfToFloat(bits, values, kPiece);
            if (activation == RowActivation::sigmoid)
                vectorSigmoid(values, values, static_cast<std::int64_t>(kPiece));
            else
                vectorSilu(values, values, static_cast<std::int64_t>(kPiece));
            convertFloatToHalf(values, entries + first, kPiece);
        }
        // The spare entry copies the last one; a gather at index 65535 reads it and drops it.
        entries[kValues] = entries[kValues - 1];
    }
};

}  // namespace

// Each table is a function-local static built on its first call; initialisation runs once even
// with concurrent callers. Other activations have no table and get null.
const std::uint16_t* halfActivationTable(RowActivation activation) noexcept {
    // Built on first use (well under a millisecond), then shared by every thread.
    switch (activation) {
        case RowActivation::sigmoid: {
            static const HalfActivationTable table(activation);
            return table.entries;
        }
        case RowActivation::silu: {
            static const HalfActivationTable table(activation);
            return table.entries;
        }
        default:
            return nullptr;
    }
}

// Only the AVX-512 level gathers; other levels index one value at a time. table needs an entry for
// every 16-bit value, and the AVX-512 path also reads the spare one.
void lookUpHalf(const std::uint16_t* table, const std::uint16_t* x, std::uint16_t* y, std::int64_t n) noexcept {
#if defined(__x86_64__)
    if (vectorLevel() == VectorLevel::avx512) {
        lookUpHalf512(table, x, y, n);
        return;
    }
#endif
    for (std::int64_t i = 0; i < n; ++i) y[i] = table[x[i]];
}

// Without the bfloat16 instructions, conversion goes through 256-value float pieces. Widening from
// half is exact, so the only rounding is float to bfloat16.
void convertHalfToBfloat16(const std::uint16_t* x, std::uint16_t* y, std::int64_t n) noexcept {
#if defined(__x86_64__)
    if (hasBfloat16()) {
        halfToBf16Avx512(x, y, n);
        return;
    }
#endif
    constexpr std::int64_t kChunk = 256;
    float values[kChunk];
    for (std::int64_t i = 0; i < n; i += kChunk) {
        const std::int64_t count = std::min(kChunk, n - i);
        convertHalfToFloat(x + i, values, static_cast<std::size_t>(count));
        convertFloatToBfloat16(values, y + i, count);
    }
}

namespace {

// The scalar walk: the first extreme wins ties, the first NaN wins outright.
template <bool Max>
std::int64_t scalarArgExtreme(const float* x, std::int64_t n, std::int64_t offset, float& best,
                              std::int64_t& bestIndex) noexcept {
    // offset turns an index within the piece into one within the row. Returns −1 when the piece
    // has no NaN; best and bestIndex carry over from one piece to the next.
    for (std::int64_t j = 0; j < n; ++j) {
        const float v = x[j];
        if (std::isnan(v)) return offset + j;
        if (Max ? v > best : v < best) {
            best = v;
            bestIndex = offset + j;
        }
    }
    return -1;
}

template <bool Max>
std::int64_t scalarArgExtremeRow(const float* x, const std::uint16_t* half, std::int64_t n) noexcept {
    constexpr std::int64_t kChunk = 256;
    float widened[kChunk];
    // Starts from ∓infinity with index 0, so a row whose values all equal the start (all −inf for
    // max) returns 0, its first element.
    float best = Max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    std::int64_t bestIndex = 0;
    for (std::int64_t i = 0; i < n; i += kChunk) {
        const std::int64_t count = std::min(kChunk, n - i);
        const float* values = x + i;
        // fp16 rows are widened 256 values at a time into the stack buffer; float rows are read in
        // place.
        if (half) {
            convertHalfToFloat(half + i, widened, static_cast<std::size_t>(count));
            values = widened;
        }
        if (const std::int64_t nan = scalarArgExtreme<Max>(values, count, i, best, bestIndex); nan >= 0) return nan;
    }
    return bestIndex;
}

#if defined(__x86_64__)

// Two passes over the row (a decoder's logits stay in the first-level cache between them): the
// extreme value, stopping at the first NaN, then the first element equal to it. Equal compares
// -0 and +0 alike, as the scalar walk keeps the first of them.
template <bool Half, bool Max>
AVX512_TARGET std::int64_t argExtreme512(const void* data, std::int64_t n) noexcept {
    // load widens fp16 or reads float directly. Masked lanes come in as 0 and must be kept out of
    // the result.
    auto load = [data](std::int64_t i, __mmask16 mask) AVX512_TARGET {
        if constexpr (Half)
            return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t*>(data) + i));
        else
            return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(data) + i);
    };
    auto maskAt = [n](std::int64_t i) {
        return n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    };
    auto extremeOf = [](__m512 a, __m512 b) AVX512_TARGET { return Max ? _mm512_max_ps(a, b) : _mm512_min_ps(a, b); };
    // Four running extremes over consecutive vectors: with one, each comparison waited for the one
    // before it. The extreme value does not depend on the order it is found in, and the index comes
    // from the second pass. Both passes test four vectors at a time for a NaN or an equal element,
    // then look for the first of them in order.
    const __m512 start =
        _mm512_set1_ps(Max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
    __m512 best[4] = {start, start, start, start};
    std::int64_t at = 0;
    for (; at + 64 <= n; at += 64) {
        __m512 v[4];
        __mmask16 nan[4];
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            v[u] = load(at + 16 * u, static_cast<__mmask16>(0xFFFF));
            nan[u] = _mm512_cmp_ps_mask(v[u], v[u], _CMP_UNORD_Q);
        }
        // A NaN in any of the four vectors ends the first pass at its index. countr_zero gives the
        // lowest flagged lane: mask 0b100 in vector u gives at + 16u + 2.
        if ((nan[0] | nan[1] | nan[2] | nan[3]) != 0)
            for (int u = 0; u < 4; ++u)
                if (nan[u]) return at + 16 * u + std::countr_zero(static_cast<unsigned>(nan[u]));
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) best[u] = extremeOf(best[u], v[u]);
    }
    for (; at < n; at += 16) {
        const __mmask16 mask = maskAt(at);
        const __m512 v = load(at, mask);
        if (const __mmask16 nan = _mm512_mask_cmp_ps_mask(mask, v, v, _CMP_UNORD_Q))
            return at + std::countr_zero(static_cast<unsigned>(nan));
        // Masked max and min keep best[0] in unused lanes, so the zeros from the masked load never
        // count; otherwise a row of negatives would have a maximum of 0.
        best[0] = Max ? _mm512_mask_max_ps(best[0], mask, best[0], v) : _mm512_mask_min_ps(best[0], mask, best[0], v);
    }
    const __m512 all = extremeOf(extremeOf(best[0], best[1]), extremeOf(best[2], best[3]));
    // No NaN was seen, so extreme is one of the row's own values, and the second pass finds an
    // element equal to it.
    const __m512 extreme = _mm512_set1_ps(Max ? _mm512_reduce_max_ps(all) : _mm512_reduce_min_ps(all));
    // The first equal element, four vectors to a test.
    for (at = 0; at + 64 <= n; at += 64) {
        __mmask16 equal[4];
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u)
            equal[u] = _mm512_cmp_ps_mask(load(at + 16 * u, static_cast<__mmask16>(0xFFFF)), extreme, _CMP_EQ_OQ);
        if ((equal[0] | equal[1] | equal[2] | equal[3]) != 0)
            for (int u = 0; u < 4; ++u)
                if (equal[u]) return at + 16 * u + std::countr_zero(static_cast<unsigned>(equal[u]));
    }
    for (; at < n; at += 16) {
        const __mmask16 mask = maskAt(at);
        // The compare is masked as well, so a zero padding lane cannot match an extreme of 0.
        if (const __mmask16 equal = _mm512_mask_cmp_ps_mask(mask, load(at, mask), extreme, _CMP_EQ_OQ))
            return at + std::countr_zero(static_cast<unsigned>(equal));
    }
    return 0;
}

// The same two passes on AVX2, four vectors of 8 at a time; the elements after the last whole block
// of 32 are walked one by one, after the blocks they follow.
template <bool Half, bool Max>
AVX2_TARGET std::int64_t argExtreme256(const void* data, std::int64_t n) noexcept {
    // Loads here are unmasked, because only whole blocks of 32 go through vectors.
    auto load = [data](std::int64_t i) AVX2_TARGET {
        if constexpr (Half)
            return _mm256_cvtph_ps(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(data) + i)));
        else
            return _mm256_loadu_ps(static_cast<const float*>(data) + i);
    };
    auto value = [data](std::int64_t i) {
        if constexpr (Half)
            return halfToFloat(static_cast<const std::uint16_t*>(data)[i]);
        else
            return static_cast<const float*>(data)[i];
    };
    auto extremeOf = [](__m256 a, __m256 b) AVX2_TARGET { return Max ? _mm256_max_ps(a, b) : _mm256_min_ps(a, b); };
    // Example n = 70: vectors cover elements 0–63, and elements 64–69 are walked one by one, both
    // for the extreme and for the first equal index.
    const std::int64_t blocks = n / 32 * 32;
    const __m256 start =
        _mm256_set1_ps(Max ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
    __m256 best[4] = {start, start, start, start};
    for (std::int64_t at = 0; at < blocks; at += 32) {
        __m256 v[4];
        int nan[4];
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
            v[u] = load(at + 8 * u);
            nan[u] = _mm256_movemask_ps(_mm256_cmp_ps(v[u], v[u], _CMP_UNORD_Q));
        }
        if ((nan[0] | nan[1] | nan[2] | nan[3]) != 0)
            for (int u = 0; u < 4; ++u)
                if (nan[u]) return at + 8 * u + std::countr_zero(static_cast<unsigned>(nan[u]));
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) best[u] = extremeOf(best[u], v[u]);
    }
    float extreme = extreme256<Max>(extremeOf(extremeOf(best[0], best[1]), extremeOf(best[2], best[3])));
    // The tail is folded into the vector extreme. A NaN there still returns the first NaN, since
    // each block before it was already checked.
    for (std::int64_t at = blocks; at < n; ++at) {
        const float v = value(at);
        if (std::isnan(v)) return at;
        if (Max ? v > extreme : v < extreme) extreme = v;
    }
    // The first equal element, four vectors to a test.
    const __m256 target = _mm256_set1_ps(extreme);
    for (std::int64_t at = 0; at < blocks; at += 32) {
        int equal[4];
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) equal[u] = _mm256_movemask_ps(_mm256_cmp_ps(load(at + 8 * u), target, _CMP_EQ_OQ));
        if ((equal[0] | equal[1] | equal[2] | equal[3]) != 0)
            for (int u = 0; u < 4; ++u)
                if (equal[u]) return at + 8 * u + std::countr_zero(static_cast<unsigned>(equal[u]));
    }
    // The tail is searched only after all blocks, which hold the earlier indices.
    for (std::int64_t at = blocks; at < n; ++at)
        if (value(at) == extreme) return at;
    return 0;
}

#endif

template <bool Half>
std::int64_t argExtremeOf(const void* x, std::int64_t n, bool max) noexcept {
    // An empty row gives index 0.
    if (n <= 0) return 0;
#if defined(__x86_64__)
    if (vectorLevel() == VectorLevel::avx512)
        return max ? argExtreme512<Half, true>(x, n) : argExtreme512<Half, false>(x, n);
    if (vectorLevel() == VectorLevel::avx2)
        return max ? argExtreme256<Half, true>(x, n) : argExtreme256<Half, false>(x, n);
#endif
    // Exactly one of full and half is non-null, which tells scalarArgExtremeRow the element type
    // to read.
    const auto* full = Half ? nullptr : static_cast<const float*>(x);
    const auto* half = Half ? static_cast<const std::uint16_t*>(x) : nullptr;
    return max ? scalarArgExtremeRow<true>(full, half, n) : scalarArgExtremeRow<false>(full, half, n);
}

}  // namespace

// Index of the largest value (max) or smallest, the first one on ties, or of the first NaN; 0 when
// n ≤ 0.
std::int64_t argExtreme(const float* x, std::int64_t n, bool max) noexcept {
    return argExtremeOf<false>(x, n, max);
}

// The same for fp16 rows, whose values are compared after exact widening to float.
std::int64_t argExtremeHalf(const std::uint16_t* x, std::int64_t n, bool max) noexcept {
    return argExtremeOf<true>(x, n, max);
}

}  // namespace coreml::compute

#pragma once
// Vectorised single-precision math for the kernels: the processor's widest vector instructions
// (AVX-512, AVX2) chosen at run time, since builds do not target one processor.
//
// The transcendental functions use one polynomial for every element (tails included), so a value's
// result does not depend on where it sits in an array. exp is accurate to about 1 ulp (inf above
// 88.72, 0 below -87.33), sigmoid and tanh to a few ulp; NaN stays NaN.

#include <cstdint>

namespace coreml::compute {

enum class VectorLevel { scalar, avx2, avx512 };
// The widest level the processor has, or a lower one named by SONARIC_COREML_VECTOR ("avx2",
// "scalar"; read once).
VectorLevel vectorLevel() noexcept;
// Whether the processor has AVX-512 BF16 instructions (for bf16 rounding of operands).
bool hasBfloat16() noexcept;

// y[i] = f(x[i]); x and y may be the same array.
void vectorExp(const float* x, float* y, std::int64_t n) noexcept;
void vectorSigmoid(const float* x, float* y, std::int64_t n) noexcept;
void vectorTanh(const float* x, float* y, std::int64_t n) noexcept;
// x·sigmoid(x)
void vectorSilu(const float* x, float* y, std::int64_t n) noexcept;

// The activations a product's epilogue can apply, computed exactly as vectorClamp(0, ∞) (relu),
// vectorSigmoid and vectorSilu compute them.
enum class RowActivation : std::uint8_t { none, relu, sigmoid, silu };

// The sigmoid or SiLU of every fp16 value, rounded to fp16, indexed by the value's bits: what
// widening, vectorSigmoid / vectorSilu and narrowing give, so a half-precision activation is one
// lookup instead of an exponential and a division. 65,536 entries and one more (a copy of the last)
// so that a 32-bit gather at the last index reads inside the table. Null for other activations.
const std::uint16_t* halfActivationTable(RowActivation activation) noexcept;

// y[i] = table[x[i]] for fp16 bits x (the table from halfActivationTable). x and y may be the same array.
void lookUpHalf(const std::uint16_t* table, const std::uint16_t* x, std::uint16_t* y, std::int64_t n) noexcept;

// y[i] = x[i] clamped to [low, high]: NaN gives `low`, and so does -0 when low is 0 (relu is low 0,
// high +inf). x and y may be the same array.
void vectorClamp(const float* x, float* y, std::int64_t n, float low, float high) noexcept;

// out[i] = residual[i] + act(in[i])·scale, each step rounded like the separate operation; `scale` and
// `residual` may be null. `out` may be `in` or `residual`.
void epilogueRow(const float* in, float* out, std::int64_t n, RowActivation activation, const float* scale,
                 const float* residual) noexcept;

// The end of a half-precision chain, one row: out = half(residual + round(round(act(round(in)))·scale)),
// where round() is what storing a value in an fp16 tensor keeps of it, as the separate fp16 operations
// would store each step (the activation and scale only when given; `residual`, fp16, may be null).
// The same bits as epilogueRow step by step on rounded rows, then narrowed.
void epilogueRowToHalf(const float* in, std::uint16_t* out, std::int64_t n, RowActivation activation,
                       const float* scale, const std::uint16_t* residual) noexcept;

// y[c·length + i] = values[c] (0 when `values` is null) for c < channels, i < length, large fills
// spread over the cores: the bias of a channels-first result, before a product adds to it.
void fillChannels(float* y, const float* values, std::int64_t channels, std::int64_t length) noexcept;

// dst[c·ldd + r] = src[r·lds + c] for r < rows, c < cols, on the calling thread (8x8 register tiles).
void transposeTile(const float* src, std::int64_t lds, std::int64_t rows, std::int64_t cols, float* dst,
                   std::int64_t ldd) noexcept;
// The same for 16-bit values (fp16 or bf16 bits, moved as they are).
void transposeHalfTile(const std::uint16_t* src, std::int64_t lds, std::int64_t rows, std::int64_t cols,
                       std::uint16_t* dst, std::int64_t ldd) noexcept;

// y[i] = bias + Σ_k weights[k]·rows[k][i] for i < n, the taps added in order by fused multiply-adds
// (the same result on every instruction set). Each rows[k] holds n readable values.
void tapSum(std::int64_t n, std::int64_t taps, const float* const* rows, const float* weights, float bias,
            float* y) noexcept;

// y[i] = x[i·stride] for i < n (reads nothing past x[(n - 1)·stride]).
void stridedCopy(const float* x, std::int64_t stride, std::int64_t n, float* y) noexcept;
// The same from half values, each widened (exactly, as convertHalfToFloat widens it).
void stridedHalfToFloat(const std::uint16_t* x, std::int64_t stride, std::int64_t n, float* y) noexcept;

// Normalises one row: y = (x - mean)·(1/sqrt(variance + epsilon)), then ·gamma[i] and +beta[i] when
// given (population variance from a second pass over the row). x and y may be the same array.
void normalizeRow(const float* x, float* y, std::int64_t n, float epsilon, const float* gamma,
                  const float* beta) noexcept;

// sums[r] += x[r·length + i]² for i = 0, 1, ... in that order, for r < rows (rows of `length`
// contiguous values): each row's additions in the order one loop over it makes, so the same sums
// on every instruction set (a mel energy, a frame's level).
void rowSumsOfSquares(const float* x, std::int64_t rows, std::int64_t length, float* sums) noexcept;

// The element-wise operations arithRow makes.
enum class RowArith { add, sub, mul, div, max, min };
// y[i] = a[i] op b[i] for i < n, where an operand flagged as repeating is one value standing for
// all n (a broadcast operand). Each result is the single IEEE operation the scalar loop makes, so
// every instruction set gives the same bits; max and min return b where the values are unordered or
// equal (x > y ? x : y, x < y ? x : y). y may be a or b itself.
void arithRow(RowArith op, const float* a, bool aRepeats, const float* b, bool bRepeats, float* y,
              std::int64_t n) noexcept;

// y[i] += a·x[i] (x and y must not overlap).
void axpy(std::int64_t n, float a, const float* x, float* y) noexcept;

// dst[c·rows + r] = src[r·cols + c]: a rows×cols matrix transposed, in cache-sized tiles, large
// matrices spread over the cores.
void transpose(const float* src, std::int64_t rows, std::int64_t cols, float* dst) noexcept;
// The same for 16-bit values (fp16 or bf16 bits, moved as they are).
void transposeHalf(const std::uint16_t* src, std::int64_t rows, std::int64_t cols, std::uint16_t* dst) noexcept;

// Softmax of one row in place: exp(x - max) / sum.
void softmaxRow(float* x, std::int64_t n) noexcept;

// Round to nearest even bfloat16 (NaN stays NaN).
void convertFloatToBfloat16(const float* x, std::uint16_t* y, std::int64_t n) noexcept;

// fp16 values to bfloat16: exactly widened, then rounded as convertFloatToBfloat16 rounds.
void convertHalfToBfloat16(const std::uint16_t* x, std::uint16_t* y, std::int64_t n) noexcept;

// The index of the first largest (`max`) or smallest of x[0, n), or of the first NaN where the row
// holds one (NaN counts as the extreme, as in NumPy); 0 for an empty row. The half form reads fp16
// bits and compares the exactly widened values.
std::int64_t argExtreme(const float* x, std::int64_t n, bool max) noexcept;
std::int64_t argExtremeHalf(const std::uint16_t* x, std::int64_t n, bool max) noexcept;

// Scalar forms with the same results as the vector functions.
float scalarExp(float x) noexcept;
float scalarSigmoid(float x) noexcept;
float scalarTanh(float x) noexcept;

}  // namespace coreml::compute

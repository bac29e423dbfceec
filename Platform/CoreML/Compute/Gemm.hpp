#pragma once
// Single-precision matrix products for the executor's kernels.
//
// `sgemm` is the general row-major product C = alpha·op(A)·op(B) + beta·C. It runs on one of two
// libraries: oneDNN (JIT kernels for the processor at hand, AVX-512 and AMX where present) or
// OpenBLAS through CBLAS (whose kernels may be pinned to an older instruction set by
// OPENBLAS_CORETYPE). oneDNN is the default by measurement: on the 8-core AVX-512 development machines
// the encoder's products ran at about 0.6-0.8 TFLOP/s through oneDNN split over the executor's pool,
// 0.55-0.65 through oneDNN's own threads and 0.5-0.55 through OpenBLAS (bench/Platform/CoreML). Large
// products are split over the executor's pool, each block on oneDNN on one thread; a call made from
// inside a parallel range runs on the calling thread only.

#include <cstdint>
#include <string_view>

namespace coreml::compute {

enum class GemmLibrary { onednn, openblas };

// The library for general products: SONARIC_COREML_GEMM ("onednn" or "openblas") when set, read once;
// oneDNN otherwise.
GemmLibrary gemmLibrary() noexcept;
std::string_view gemmLibraryName(GemmLibrary library) noexcept;

// Whether the large constant-weight products of a model loaded now round their operands to bfloat16
// and accumulate in single precision (AMX tiles or AVX-512 BF16 kernels), for a product whose program
// computes in half precision (`halfCompute`: its values are declared fp16) or in single precision.
// Only where the processor has bf16 instructions. SONARIC_COREML_BF16 decides: "1" every such product,
// "0" none; unset, only half-precision programs' products. Those programs round every value to fp16
// (11 significant bits) at each operation anyway: bf16 operands (8 bits) with single-precision sums
// keep a window's error within twice the fp16 program's own, while single-precision programs keep
// their exact results unless asked.
bool bf16Products(bool halfCompute) noexcept;
// SONARIC_COREML_BF16=1 on a processor with bf16 instructions (single-precision programs too).
bool bf16Requested() noexcept;

// C[m×n] = alpha·op(A)·op(B) + beta·C, all row-major with leading dimensions in elements.
// op(A) is m×k (A is k×m when transA), op(B) is k×n (B is n×k when transB).
void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// The width of the column blocks sgemm() cuts a wide product into on several threads: about three a
// thread, whole cache lines, at least 64 columns.
std::int64_t sgemmColumnBlock(std::int64_t n) noexcept;

// The same through a named library (benchmarks compare them).
void sgemmWith(GemmLibrary library, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
               float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
               std::int64_t ldc);

}  // namespace coreml::compute

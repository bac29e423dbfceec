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

// Whether models loaded now round the operands of their large constant-weight products to bfloat16
// (SONARIC_COREML_BF16=1, honoured only where the processor has bf16 instructions). Off by default:
// results then differ from single precision by about 3 significant digits.
bool bf16Requested() noexcept;

// C[m×n] = alpha·op(A)·op(B) + beta·C, all row-major with leading dimensions in elements.
// op(A) is m×k (A is k×m when transA), op(B) is k×n (B is n×k when transB).
void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc);

// The same through a named library (benchmarks compare them).
void sgemmWith(GemmLibrary library, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
               float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
               std::int64_t ldc);

}  // namespace coreml::compute

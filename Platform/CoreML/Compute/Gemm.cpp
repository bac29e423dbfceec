#include "Platform/CoreML/Compute/Gemm.hpp"

#include <cblas.h>
#include <dnnl.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

namespace coreml::compute {

namespace {

GemmLibrary libraryFromEnvironment() noexcept {
    const char* value = std::getenv("SONARIC_COREML_GEMM");
    if (value && std::strcmp(value, "openblas") == 0) return GemmLibrary::openblas;
    return GemmLibrary::onednn;
}

}  // namespace

GemmLibrary gemmLibrary() noexcept {
    static const GemmLibrary library = libraryFromEnvironment();
    return library;
}

std::string_view gemmLibraryName(GemmLibrary library) noexcept {
    return library == GemmLibrary::onednn ? "oneDNN" : "OpenBLAS";
}

bool bf16Requested() noexcept {
    const char* value = std::getenv("SONARIC_COREML_BF16");
    return value && std::strcmp(value, "1") == 0 && hasBfloat16();
}

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    // OpenBLAS runs its own thread pool, which knows nothing of the OpenMP workers: inside a parallel
    // region only oneDNN stays on the calling worker.
    const GemmLibrary library = inParallel() ? GemmLibrary::onednn : gemmLibrary();
    sgemmWith(library, transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

void sgemmWith(GemmLibrary library, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
               float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c,
               std::int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
        return;
    }
    if (library == GemmLibrary::openblas) {
        cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                    static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
                    static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
        return;
    }
    const dnnl_status_t status = dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb,
                                            beta, c, ldc);
    if (status != dnnl_success)
        throw std::runtime_error("oneDNN sgemm failed with status " + std::to_string(static_cast<int>(status)));
}

}  // namespace coreml::compute

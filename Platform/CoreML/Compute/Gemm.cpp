#include "Platform/CoreML/Compute/Gemm.hpp"

#include <cblas.h>
#include <dnnl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Platform/CoreML/Compute/OneDnn.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

// OpenBLAS (pthread build) starts its worker threads when the library loads, and each spins on
// sched_yield for some 2^28 processor cycles (0.1-0.15 s) before it sleeps: seven threads taking the
// cores, and a system call each turn, through the first tenth of a second of every process, which is
// when a model's load parses its program and reads in its laid-out weights on all cores (a second
// start's load took 0.5 s more processor time and ran up to half as fast beside them). They are let
// go at once; the library starts them again at its first product that wants them, a millisecond or
// so. Declared weak: another build of the library (OpenMP's) may not have it.
extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace coreml::compute {

namespace {

// Before main: no other thread can be in the library yet.
[[maybe_unused]] const bool blasThreadsReleased = [] {
    if (blas_thread_shutdown_) blas_thread_shutdown_();
    return true;
}();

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

bool bf16Products(bool halfCompute) noexcept {
    if (!hasBfloat16()) return false;
    const char* value = std::getenv("SONARIC_COREML_BF16");
    if (value && std::strcmp(value, "1") == 0) return true;
    if (value && std::strcmp(value, "0") == 0) return false;
    return halfCompute;
}

bool bf16Requested() noexcept {
    return bf16Products(false);
}

void sgemm(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
           std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    // OpenBLAS runs its own thread pool: inside a parallel range only oneDNN stays on the calling thread.
    const GemmLibrary library = inParallel() ? GemmLibrary::onednn : gemmLibrary();
    sgemmWith(library, transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

namespace {

void oneDnnSerial(bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a,
                  std::int64_t lda, const float* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc) {
    OneDnnSerial serial;
    const dnnl_status_t status =
        dnnl_sgemm(transA ? 'T' : 'N', transB ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
    if (status != dnnl_success)
        throw std::runtime_error("oneDNN sgemm failed with status " + std::to_string(static_cast<int>(status)));
}

// Products below this many multiply-adds stay on one thread.
constexpr std::int64_t kSerialProduct = 1 << 18;

}  // namespace

std::int64_t sgemmColumnBlock(std::int64_t n) noexcept {
    return std::max<std::int64_t>(64, (n / (3 * maxThreads()) + 15) / 16 * 16);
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
    const std::int64_t work = m * n * k;
    if (work < kSerialProduct || inParallel() || maxThreads() == 1) {
        oneDnnSerial(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    // Split the wider side of C into blocks, about three per thread so that a busy core's share can be
    // spread over the others (column blocks of whole cache lines).
    const std::int64_t target = 3 * maxThreads();
    if (n >= 64 * maxThreads() || n >= m) {
        const std::int64_t width = sgemmColumnBlock(n);
        const std::int64_t blocks = (n + width - 1) / width;
        parallelTasks(blocks, work, [&](std::int64_t block, std::int64_t, int) {
            const std::int64_t begin = block * width, end = std::min(n, begin + width);
            const float* bb = transB ? b + begin * ldb : b + begin;
            oneDnnSerial(transA, transB, m, end - begin, k, alpha, a, lda, bb, ldb, beta, c + begin, ldc);
        });
    } else {
        const std::int64_t height = std::max<std::int64_t>(16, (m + target - 1) / target);
        const std::int64_t blocks = (m + height - 1) / height;
        parallelTasks(blocks, work, [&](std::int64_t block, std::int64_t, int) {
            const std::int64_t begin = block * height, end = std::min(m, begin + height);
            const float* aa = transA ? a + begin : a + begin * lda;
            oneDnnSerial(transA, transB, end - begin, n, k, alpha, aa, lda, b, ldb, beta, c + begin * ldc, ldc);
        });
    }
}

}  // namespace coreml::compute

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
#include "Platform/CoreML/Half.hpp"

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

// How sgemmWith shares out a product on oneDNN: on the calling thread alone, or over the pool in
// blocks of `width` columns of C, or of `height` rows.
struct Split {
    bool serial = true, columns = false;
    std::int64_t width = 0, height = 0, blocks = 1;
};

Split oneDnnSplit(std::int64_t m, std::int64_t n, std::int64_t k) noexcept {
    Split split;
    if (m * n * k < kSerialProduct || inParallel() || maxThreads() == 1) return split;
    split.serial = false;
    // The wider side of C in blocks, about three per thread so that a busy core's share can be spread
    // over the others (column blocks of whole cache lines).
    const std::int64_t target = 3 * maxThreads();
    split.columns = n >= 64 * maxThreads() || n >= m;
    if (split.columns) {
        split.width = std::max<std::int64_t>(64, (n / target + 15) / 16 * 16);
        split.blocks = (n + split.width - 1) / split.width;
    } else {
        split.height = std::max<std::int64_t>(16, (m + target - 1) / target);
        split.blocks = (m + split.height - 1) / split.height;
    }
    return split;
}

}  // namespace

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
    const Split split = oneDnnSplit(m, n, k);
    if (split.serial) {
        oneDnnSerial(transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
    if (split.columns) {
        parallelTasks(split.blocks, work, [&](std::int64_t block, std::int64_t, int) {
            const std::int64_t begin = block * split.width, end = std::min(n, begin + split.width);
            const float* bb = transB ? b + begin * ldb : b + begin;
            oneDnnSerial(transA, transB, m, end - begin, k, alpha, a, lda, bb, ldb, beta, c + begin, ldc);
        });
    } else {
        parallelTasks(split.blocks, work, [&](std::int64_t block, std::int64_t, int) {
            const std::int64_t begin = block * split.height, end = std::min(m, begin + split.height);
            const float* aa = transA ? a + begin : a + begin * lda;
            oneDnnSerial(transA, transB, end - begin, n, k, alpha, aa, lda, b, ldb, beta, c + begin * ldc, ldc);
        });
    }
}

namespace {

// Whether sgemmHalfB widens B block by block (the split of columns over the pool on oneDNN), and the
// split.
bool widensByBlock(std::int64_t m, std::int64_t n, std::int64_t k, Split& split) noexcept {
    if (m <= 0 || n <= 0 || k <= 0) return false;
    if (!inParallel() && gemmLibrary() != GemmLibrary::onednn) return false;
    split = oneDnnSplit(m, n, k);
    return !split.serial && split.columns;
}

}  // namespace

std::size_t halfBStagingFloats(std::int64_t m, std::int64_t n, std::int64_t k) noexcept {
    if (m <= 0 || n <= 0 || k <= 0) return 0;
    Split split;
    if (!widensByBlock(m, n, k, split)) return static_cast<std::size_t>(k * n);
    const std::int64_t workers = std::min<std::int64_t>(maxThreads(), split.blocks);
    return static_cast<std::size_t>(workers * k * split.width);
}

void sgemmHalfB(std::int64_t m, std::int64_t n, std::int64_t k, float alpha, const float* a, std::int64_t lda,
                const std::uint16_t* b, std::int64_t ldb, float beta, float* c, std::int64_t ldc, float* staging) {
    if (m <= 0 || n <= 0) return;
    Split split;
    if (!widensByBlock(m, n, k, split)) {
        // One call over all of B (on one thread, or on the library's own): widened whole.
        if (k > 0) {
            parallelFor(k, 1, k * n, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t r = begin; r < end; ++r)
                    convertHalfToFloat(b + r * ldb, staging + r * n, static_cast<std::size_t>(n));
            });
        }
        sgemm(false, false, m, n, k, alpha, a, lda, staging, n, beta, c, ldc);
        return;
    }
    // Each block's columns widened where they are multiplied, while they are in the core's cache: a
    // pass of its own over the whole of B wrote it out at twice its size and read it back. oneDNN's
    // sums do not depend on B's leading dimension, so the results are those of the widened B.
    parallelTasks(split.blocks, m * n * k, [&](std::int64_t block, std::int64_t, int worker) {
        const std::int64_t begin = block * split.width, end = std::min(n, begin + split.width);
        float* widened = staging + static_cast<std::int64_t>(worker) * k * split.width;
        for (std::int64_t r = 0; r < k; ++r)
            convertHalfToFloat(b + r * ldb + begin, widened + r * split.width, static_cast<std::size_t>(end - begin));
        oneDnnSerial(false, false, m, end - begin, k, alpha, a, lda, widened, split.width, beta, c + begin, ldc);
    });
}

}  // namespace coreml::compute

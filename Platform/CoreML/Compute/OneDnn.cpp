/*
 * Gives the process one CPU engine and each thread its own stream on it, generates oneDNN's
 * single-precision product code once, and provides a scoped guard that limits OpenMP to one thread
 * and later restores the earlier limit.
 */
#include "Platform/CoreML/Compute/OneDnn.hpp"

#include <dnnl.h>
#include <omp.h>

#include <mutex>

namespace coreml::compute {

dnnl::engine& oneDnnEngine() {
    // Function-local static, so it is built on the first call and every stream shares it.
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& oneDnnStream() {
    // One stream per calling thread, created on that thread's first call.
    thread_local dnnl::stream stream(oneDnnEngine());
    return stream;
}

void makeOneDnnProductCode() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        // Held for the whole warm-up, so these products also run with OpenMP limited to one
        // thread.
        OneDnnSerial serial;
        // Small products reach every kernel the library generates for larger ones.
        constexpr dnnl_dim_t n = 8;
        float a[n * n] = {}, b[n * n] = {}, c[n * n] = {};
        // Two transposes for each operand and two betas give eight products on zeroed matrices;
        // their results and return codes are discarded.
        for (const char transA : {'N', 'T'})
            for (const char transB : {'N', 'T'})
                for (const float beta : {0.0f, 1.0f})
                    (void)dnnl_sgemm(transA, transB, n, n, n, 1.0f, a, n, b, n, beta, c, n);
    });
}

// The limit is read before it is set to one, so the destructor can put it back.
OneDnnSerial::OneDnnSerial() noexcept : saved_(omp_get_max_threads()) {
    omp_set_num_threads(1);
}

OneDnnSerial::~OneDnnSerial() {
    omp_set_num_threads(saved_);
}

}  // namespace coreml::compute

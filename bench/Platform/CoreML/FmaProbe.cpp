#include "bench/Platform/CoreML/FmaProbe.hpp"

#include <chrono>
#include <atomic>
#include <cstdint>

#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace coreml::bench {

namespace {

constexpr int kChains = 12;  // > FMA latency x ports, so the units never wait

#if defined(__x86_64__)
__attribute__((target("avx512f,fma"), noinline)) float chains512(std::int64_t iterations) {
    __m512 a[kChains];
    for (int i = 0; i < kChains; ++i) a[i] = _mm512_set1_ps(1.0f + 0.001f * static_cast<float>(i));
    const __m512 b = _mm512_set1_ps(0.9999999f), c = _mm512_set1_ps(1e-7f);
    for (std::int64_t n = 0; n < iterations; ++n)
        for (int i = 0; i < kChains; ++i) a[i] = _mm512_fmadd_ps(a[i], b, c);
    __m512 s = a[0];
    for (int i = 1; i < kChains; ++i) s = _mm512_add_ps(s, a[i]);
    return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"), noinline)) float chains256(std::int64_t iterations) {
    __m256 a[kChains];
    for (int i = 0; i < kChains; ++i) a[i] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(i));
    const __m256 b = _mm256_set1_ps(0.9999999f), c = _mm256_set1_ps(1e-7f);
    for (std::int64_t n = 0; n < iterations; ++n)
        for (int i = 0; i < kChains; ++i) a[i] = _mm256_fmadd_ps(a[i], b, c);
    __m256 s = a[0];
    for (int i = 1; i < kChains; ++i) s = _mm256_add_ps(s, a[i]);
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0] + out[7];
}
#endif

struct Job {
    std::int64_t iterations;
    int bits;
    std::atomic<float> sink;
};

void run(void* context, int, int) {
    auto* job = static_cast<Job*>(context);
#if defined(__x86_64__)
    job->sink.store(job->bits == 512 ? chains512(job->iterations) : chains256(job->iterations), std::memory_order_relaxed);
#else
    job->sink.store(0, std::memory_order_relaxed);
#endif
}

}  // namespace

FmaPeak measureFmaPeak(double seconds) {
    using clock = std::chrono::steady_clock;
    FmaPeak peak;
    peak.threads = compute::maxThreads();
    peak.vectorBits = compute::vectorLevel() == compute::VectorLevel::avx512 ? 512 : 256;
    const int lanes = peak.vectorBits / 32;
    // Calibrate on one thread, then time all of them.
    Job job{1 << 20, peak.vectorBits, {0.0f}};
    auto t0 = clock::now();
    run(&job, 0, 1);
    const double calibration = std::chrono::duration<double>(clock::now() - t0).count();
    job.iterations = static_cast<std::int64_t>(static_cast<double>(job.iterations) * seconds / std::max(calibration, 1e-6));
    t0 = clock::now();
    compute::parallelRegion(peak.threads, run, &job);
    const double elapsed = std::chrono::duration<double>(clock::now() - t0).count();
    const double flops = 2.0 * kChains * lanes * static_cast<double>(job.iterations) * peak.threads;
    peak.gflops = flops / elapsed / 1e9;
    return peak;
}

}  // namespace coreml::bench

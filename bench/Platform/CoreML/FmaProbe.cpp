/*
 * Measures this machine's arithmetic peak in two ways and returns each as an FmaPeak.
 * measureFmaPeak first times 2^20 iterations of twelve independent FMA chains on one thread,
 * scales the iteration count to fill the requested seconds, then releases every thread at once on
 * that shared Job and divides the counted flops by the wall time. The chain kernels are compiled
 * per instruction set and chosen from the executor's vector level. measureBf16ProductPeak instead
 * times the library's own 188-row product on a 1024 by 1024 bf16 matrix until the time runs out.
 */
#include "bench/Platform/CoreML/FmaProbe.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "Platform/CoreML/Compute/LinearWeights.hpp"
#include "Platform/CoreML/Compute/Parallel.hpp"
#include "Platform/CoreML/Compute/Scratch.hpp"
#include "Platform/CoreML/Compute/Vector.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace coreml::bench {

namespace {

constexpr int kChains = 12;  // > FMA latency x ports, so the units never wait

#if defined(__x86_64__)
// Twelve named accumulators (an array would be kept in memory and serialise on store forwarding).
#define FMA_CHAINS(FMADD)   \
    a0 = FMADD(a0, b, c);   \
    a1 = FMADD(a1, b, c);   \
    a2 = FMADD(a2, b, c);   \
    a3 = FMADD(a3, b, c);   \
    a4 = FMADD(a4, b, c);   \
    a5 = FMADD(a5, b, c);   \
    a6 = FMADD(a6, b, c);   \
    a7 = FMADD(a7, b, c);   \
    a8 = FMADD(a8, b, c);   \
    a9 = FMADD(a9, b, c);   \
    a10 = FMADD(a10, b, c); \
    a11 = FMADD(a11, b, c);
// The accumulators start at different values so each chain is a separate computation. With b =
// 0.9999999 and c = 1e-7, a*b + c has its fixed point at c/(1-b) = 1, so every chain stays near 1
// for any iteration count, with no overflow or denormals.
#define FMA_ACCUMULATORS(TYPE, SET1)                                                 \
    TYPE a0 = SET1(1.000f), a1 = SET1(1.001f), a2 = SET1(1.002f), a3 = SET1(1.003f); \
    TYPE a4 = SET1(1.004f), a5 = SET1(1.005f), a6 = SET1(1.006f), a7 = SET1(1.007f); \
    TYPE a8 = SET1(1.008f), a9 = SET1(1.009f), a10 = SET1(1.010f), a11 = SET1(1.011f);
// Every chain feeds the returned sum, so none of the loops' results can be discarded.
#define FMA_SUM(ADD) \
    ADD(ADD(ADD(a0, a1), ADD(a2, a3)), ADD(ADD(ADD(a4, a5), ADD(a6, a7)), ADD(ADD(a8, a9), ADD(a10, a11))))

__attribute__((target("avx512f,fma"), noinline)) float chains512(std::int64_t iterations) {
    FMA_ACCUMULATORS(__m512, _mm512_set1_ps)
    const __m512 b = _mm512_set1_ps(0.9999999f), c = _mm512_set1_ps(1e-7f);
    for (std::int64_t n = 0; n < iterations; ++n) {
        FMA_CHAINS(_mm512_fmadd_ps)
    }
    const __m512 s = FMA_SUM(_mm512_add_ps);
    return _mm512_reduce_add_ps(s);
}

__attribute__((target("avx2,fma"), noinline)) float chains256(std::int64_t iterations) {
    FMA_ACCUMULATORS(__m256, _mm256_set1_ps)
    const __m256 b = _mm256_set1_ps(0.9999999f), c = _mm256_set1_ps(1e-7f);
    for (std::int64_t n = 0; n < iterations; ++n) {
        FMA_CHAINS(_mm256_fmadd_ps)
    }
    const __m256 s = FMA_SUM(_mm256_add_ps);
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0] + out[7];
}
#endif

// One Job is shared by all timing threads; `sink` is atomic so their concurrent stores of the
// result do not race.
struct Job {
    std::int64_t iterations;
    int bits;
    std::atomic<float> sink;
};

// The two integer arguments are ignored. Any bit width other than 512 runs the 256-bit kernel.
void run(void* context, int, int) {
    auto* job = static_cast<Job*>(context);
#if defined(__x86_64__)
    job->sink.store(job->bits == 512 ? chains512(job->iterations) : chains256(job->iterations),
                    std::memory_order_relaxed);
#else
    job->sink.store(0, std::memory_order_relaxed);
#endif
}

// Every core the executor uses runs `kChains` independent chains of FMAs.
FmaPeak measurePeak(double seconds) {
    using clock = std::chrono::steady_clock;
    FmaPeak peak;
    peak.threads = compute::maxThreads();
    peak.vectorBits = compute::vectorLevel() == compute::VectorLevel::avx512 ? 512 : 256;
    // Lanes per vector: 16 single-precision products at 512 bits, 8 at 256.
    const int products = peak.vectorBits / 32;
    // Calibrate on one thread, then time all of them.
    Job job{1 << 20, peak.vectorBits, {0.0f}};
    auto t0 = clock::now();
    run(&job, 0, 1);
    const double calibration = std::chrono::duration<double>(clock::now() - t0).count();
    // Scales the calibrated count to the requested time. For example, if 2^20 iterations took 0.01
    // s and seconds is 0.5, each thread runs 1048576 × 50 = 52428800 iterations. The 1e-6 floor
    // keeps a zero calibration time from dividing by zero.
    job.iterations =
        static_cast<std::int64_t>(static_cast<double>(job.iterations) * seconds / std::max(calibration, 1e-6));
    // Plain threads, all started at once: the executor's pool would hand a late thread's share to
    // another, which measures scheduling rather than arithmetic.
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    t0 = clock::now();
    for (int t = 0; t < peak.threads; ++t)
        threads.emplace_back([&] {
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            run(&job, 0, 1);
        });
    t0 = clock::now();
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(clock::now() - t0).count();
    // Each iteration is 12 chains of one FMA per lane, counted as two flops. At 512 bits that is 2
    // × 12 × 16 = 384 flops per thread per iteration.
    const double flops = 2.0 * kChains * products * static_cast<double>(job.iterations) * peak.threads;
    peak.gflops = flops / elapsed / 1e9;
    return peak;
}

}  // namespace

FmaPeak measureFmaPeak(double seconds) {
    return measurePeak(seconds);
}

FmaPeak measureBf16ProductPeak(double seconds) {
    using clock = std::chrono::steady_clock;
    FmaPeak peak;
    peak.threads = compute::maxThreads();
    peak.vectorBits = compute::vectorLevel() == compute::VectorLevel::avx512 ? 512 : 256;
    // Without bf16 instructions the result has vectorBits 0 and gflops 0.
    if (!compute::hasBfloat16()) {
        peak.vectorBits = 0;
        return peak;
    }
    constexpr std::int64_t kRows = 188, kSide = 1024;
    std::vector<float> weights(static_cast<std::size_t>(kSide * kSide)), x(static_cast<std::size_t>(kRows * kSide));
    std::vector<float> y(static_cast<std::size_t>(kRows * kSide));
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i % 17) * 0.01f - 0.08f;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 13) * 0.02f - 0.12f;
    // The final `true` asks the prepared weights for bf16 operands.
    const compute::LinearWeights product(weights.data(), compute::LinearWeights::Storage::fp32, kSide, kSide, kSide,
                                         true);
    compute::Scratch scratch;
    const auto once = [&] {
        product.apply(x.data(), kRows, kSide, y.data(), kSide, nullptr, false, scratch);
        // Each call starts from an emptied scratch, so timed calls do not accumulate scratch
        // memory.
        scratch.reset();
    };
    for (int warm = 0; warm < 3; ++warm) once();  // layout, primitives, caches
    std::int64_t calls = 0;
    const auto t0 = clock::now();
    double elapsed = 0;
    // Calls run in batches of 16, so the clock is read once per batch and at least 16 calls are
    // always counted, which keeps elapsed above zero.
    do {
        for (int i = 0; i < 16; ++i) once();
        calls += 16;
        elapsed = std::chrono::duration<double>(clock::now() - t0).count();
    } while (elapsed < seconds);
    // One product is 188 × 1024 × 1024 multiply-adds, each counted as two flops.
    peak.gflops = 2.0 * kRows * kSide * kSide * static_cast<double>(calls) / elapsed / 1e9;
    return peak;
}

}  // namespace coreml::bench

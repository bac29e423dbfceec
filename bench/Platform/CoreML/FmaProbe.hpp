#pragma once
// Single-precision FMA peak of this machine: every core runs independent chains of fused
// multiply-adds on the widest vectors it has (AVX-512, else AVX2), long enough to reach its sustained
// clock. The throughput benchmarks quote their results against it.

namespace coreml::bench {

struct FmaPeak {
    double gflops = 0;  // all threads
    int threads = 0;
    int vectorBits = 0;
};

// One measurement over roughly `seconds` on every core the executor uses.
FmaPeak measureFmaPeak(double seconds = 0.5);

// The speed of the executor's own many-row products on bf16 operands, with weights and activations in
// cache (188 rows, an encoder window's, by a 1024 x 1024 matrix, on every core): the library picks its
// kernels, so this is the tile units' speed where the processor has them (AMX), which a probe of the
// dot-product instruction cannot see. Zero where the processor has no bf16 instructions.
FmaPeak measureBf16ProductPeak(double seconds = 0.5);

}  // namespace coreml::bench

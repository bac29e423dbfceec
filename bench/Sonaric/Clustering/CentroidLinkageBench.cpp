// Centroid linkage of random 128-dimensional embeddings, the size of the offline diarizer's speaker
// embeddings. The same data can be written out for a run of another implementation:
//   ClusteringBench --dump=<n>:<path>  writes n x 128 little-endian doubles (seed 42) and exits.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Sonaric/Clustering/CentroidLinkage.hpp"

namespace {

constexpr std::size_t kDimension = 128;

// The fixed seed 42 makes every call with the same n return identical points, so the benchmark and
// the --dump output share one data set of n rows of kDimension standard normals, stored row after
// row.
std::vector<double> randomEmbeddings(std::size_t n) {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> points(n * kDimension);
    for (auto& x : points) x = normal(rng);
    return points;
}

void centroidLinkage(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<double> points = randomEmbeddings(n);
    // Holds n - 1 merge rows of four doubles each, so n = 2000 needs 7996 doubles.
    std::vector<double> linkage(4 * (n - 1));
    for (auto _ : state) {
        const std::uint32_t status =
            fastcluster_compute_centroid_linkage(points.data(), n, kDimension, linkage.data(), linkage.size());
        // A nonzero status makes the benchmark report an error instead of a timing.
        if (status != 0) state.SkipWithError("linkage failed");
        // Without these two calls the compiler could drop the linkage call, because its only
        // output is the buffer.
        benchmark::DoNotOptimize(linkage.data());
        benchmark::ClobberMemory();
    }
    state.counters["points"] = static_cast<double>(n);
    // Reads field 2 of the last merge row, at index 4 * (n - 2) + 2, which is 7994 for n = 2000.
    state.counters["root_distance"] = linkage[4 * (n - 2) + 2];
}

}  // namespace

// Reports wall-clock time, and counts CPU time across the whole process rather than just the
// benchmark thread.
BENCHMARK(centroidLinkage)
    ->Arg(2000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // --dump is handled before benchmark::Initialize so the library never sees it and reports
        // it as unrecognised; 7 is the length of "--dump=".
        if (std::strncmp(argv[i], "--dump=", 7) != 0) continue;
        const std::string request = argv[i] + 7;
        const auto colon = request.find(':');
        // A request without a colon exits with status 2, which keeps it apart from the file
        // failures that exit with 1.
        if (colon == std::string::npos) return 2;
        // A count that is not a number parses as 0 and produces an empty file.
        const std::size_t n = std::strtoull(request.substr(0, colon).c_str(), nullptr, 10);
        const std::vector<double> points = randomEmbeddings(n);
        std::FILE* file = std::fopen(request.substr(colon + 1).c_str(), "wb");
        if (file == nullptr) return 1;
        const bool ok = std::fwrite(points.data(), sizeof(double), points.size(), file) == points.size();
        // The file is closed even after a short write, and the exit status is 0 only when both the
        // write and the close succeed; only the first --dump argument is ever acted on.
        return std::fclose(file) == 0 && ok ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

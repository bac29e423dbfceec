// The keyword search over an hour of audio at 80 ms frames: 45,000 frames of 1,025 log-probabilities
// (1,024 pieces and the blank), one 10-token term per iteration, and separately the log-softmax that
// turns the model's raw scores into those frames. Target: under 15 ms per term on one core, with
// working memory that does not grow with the number of frames.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Sonaric/Vocabulary/CtcDPAlgorithm.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"

namespace {

constexpr std::size_t frames = 45000, columns = 1025;
constexpr std::int64_t blankId = 1024;

// Raw scores with a likely blank, and the term's ten tokens spoken every few minutes.
const std::vector<std::vector<float>>& rawScores() {
    static const auto scores = [] {
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::vector<std::vector<float>> m(frames, std::vector<float>(columns));
        for (auto& row : m) {
            for (auto& x : row) x = noise(rng);
            row[blankId] += 6.0f;
        }
        for (std::size_t at = 1000; at + 30 < frames; at += 3000)
            for (std::size_t k = 0; k < 10; ++k) m[at + 2 * k][100 + 37 * k] += 12.0f;
        return m;
    }();
    return scores;
}

const std::vector<std::vector<float>>& logProbs() {
    static const auto m = sonaric::CtcKeywordSpotter::applyLogSoftmax(rawScores(), blankId, 1.0f, 0.0f);
    return m;
}

void BM_FindKeywordAlignments(benchmark::State& state) {
    const auto& m = logProbs();
    std::vector<std::int64_t> term(10);
    for (std::size_t k = 0; k < 10; ++k) term[k] = static_cast<std::int64_t>(100 + 37 * k);
    std::size_t found = 0;
    for (auto _ : state) {
        const auto alignments = sonaric::CtcDPAlgorithm::findKeywordAlignments(m, term, true, blankId, -15.0f);
        found = alignments.size();
        benchmark::DoNotOptimize(alignments.data());
    }
    state.counters["detections"] = static_cast<double>(found);
}
BENCHMARK(BM_FindKeywordAlignments)->Unit(benchmark::kMillisecond);

void BM_LogSoftmax(benchmark::State& state) {
    const auto& raw = rawScores();
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = raw;
        state.ResumeTiming();
        auto out = sonaric::CtcKeywordSpotter::applyLogSoftmax(std::move(copy), blankId, 1.0f, 0.0f);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LogSoftmax)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

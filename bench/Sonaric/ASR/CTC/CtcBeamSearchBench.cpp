// Loading a generated ARPA file of 1,000,000 unigrams and 5,000,000 bigrams (target: at least 50 MB/s),
// and the CTC prefix beam search over 1,000 frames of 5,000 log-probabilities with beam width 10,
// 10 candidates per frame and that model (target: under 100 µs per frame on one core).
// Bigrams are grouped by their previous word (five each), as ARPA files list them.
// The file is written once to the temporary folder and removed at exit.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "Sonaric/ASR/CTC/CtcBeamSearch.hpp"

namespace {

constexpr int unigramCount = 1'000'000, bigramCount = 5'000'000;
constexpr std::int64_t frames = 1000, vocabularySize = 5000;

struct ArpaFile {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("ctc-beam-bench-" + std::to_string(::getpid()) + ".arpa");
    std::uintmax_t bytes = 0;

    ArpaFile() {
        std::ofstream out(path, std::ios::binary);
        out << "\\data\\\nngram 1=" << unigramCount << "\nngram 2=" << bigramCount << "\n\n\\1-grams:\n";
        char line[96];
        for (int i = 0; i < unigramCount; ++i) {
            const int n =
                std::snprintf(line, sizeof line, "-%d.%04d\tw%d\t-0.%04d\n", 1 + i % 5, i % 10000, i, (i * 7) % 10000);
            out.write(line, n);
        }
        out << "\n\\2-grams:\n";
        for (int i = 0; i < bigramCount; ++i) {
            const int n = std::snprintf(line, sizeof line, "-%d.%04d\tw%d w%d\n", 1 + i % 3, i % 10000, i / 5,
                                        static_cast<int>((i * 7919LL + 13) % unigramCount));
            out.write(line, n);
        }
        out << "\n\\end\\\n";
        out.close();
        bytes = std::filesystem::file_size(path);
    }
    ~ArpaFile() { std::filesystem::remove(path); }
};

ArpaFile& arpaFile() {
    static ArpaFile file;
    return file;
}

const sonaric::ARPALanguageModel& languageModel() {
    static const sonaric::ARPALanguageModel model = sonaric::ARPALanguageModel::load(arpaFile().path);
    return model;
}

void BM_ArpaLoad(benchmark::State& state) {
    const auto& file = arpaFile();
    // The model outlives the timed loop, so that freeing its 6 million entries is not timed.
    sonaric::ARPALanguageModel model;
    for (auto _ : state) {
        model = sonaric::ARPALanguageModel::load(file.path);
        benchmark::DoNotOptimize(model);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.bytes));
}

void BM_BeamSearchWithModel(benchmark::State& state) {
    const auto& lm = languageModel();
    // Pieces: a third start a word ("▁w<i>"), the rest continue one; id 0 is the blank.
    sonaric::TokenVocabulary vocabulary;
    for (std::int64_t id = 1; id < vocabularySize; ++id)
        vocabulary[id] = id % 3 == 0 ? "\u2581w" + std::to_string(id) : std::to_string(id % 10);
    std::mt19937 rng(11);
    std::normal_distribution<float> score(0.0f, 3.0f);
    std::vector<std::vector<float>> rows(frames, std::vector<float>(vocabularySize));
    for (auto& row : rows) {
        double sum = 0;
        for (auto& x : row) {
            x = score(rng);
            sum += std::exp(static_cast<double>(x));
        }
        const auto logSum = static_cast<float>(std::log(sum));
        for (auto& x : row) x -= logSum;
    }
    for (auto _ : state) benchmark::DoNotOptimize(sonaric::ctcBeamSearch(rows, vocabulary, &lm, 10, 0.5f, 1.0f, 0, 10));
    // Frames per microsecond, inverted: microseconds per frame.
    state.counters["us/frame"] = benchmark::Counter(static_cast<double>(state.iterations() * frames) * 1e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ArpaLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BeamSearchWithModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

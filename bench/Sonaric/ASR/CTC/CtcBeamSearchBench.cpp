// Loading a generated ARPA file of 1,000,000 unigrams and 5,000,000 bigrams (target: at least 50 MB/s),
// and the CTC prefix beam search over 1,000 frames of 5,000 log-probabilities with beam width 10,
// 10 candidates per frame and that model (target: under 100 µs per frame on one core).
// Bigrams are grouped by their previous word (five each), as ARPA files list them.
// The file is written once to the temporary folder and removed at exit.
// Two hostile shapes of file as well: 64 lines of the longest length read (each spans 16 chunks; the
// load is one pass over them), and a file of gigabytes without a line feed (refused after one line's
// worth of it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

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

// A file the benchmark writes and removes.
struct ScratchArpa {
    std::filesystem::path path;
    explicit ScratchArpa(const char* name)
        : path(std::filesystem::temp_directory_path() / (name + std::to_string(::getpid()) + ".arpa")) {}
    ~ScratchArpa() { std::filesystem::remove(path); }
};

void BM_ArpaLoadLongestLines(benchmark::State& state) {
    ScratchArpa file("arpa-long-lines-");
    constexpr std::size_t lines = 64, length = sonaric::ARPALanguageModel::maximumLineLength;
    {
        std::ofstream out(file.path, std::ios::binary);
        out << "\\1-grams:\n";
        std::string line(length, 'w');
        for (std::size_t i = 0; i < lines; ++i) {
            line.replace(0, 3 + std::to_string(i).size(), "-1 " + std::to_string(i));
            out << line << '\n';
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(sonaric::ARPALanguageModel::load(file.path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lines * (length + 1)));
}

void BM_ArpaRefuseFileWithoutLineFeeds(benchmark::State& state) {
    ScratchArpa file("arpa-no-line-feed-");
    const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(state.range(0)) << 20) != 0) {
        state.SkipWithError("cannot make the sparse file");
        return;
    }
    ::close(fd);
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(sonaric::ARPALanguageModel::load(file.path));
            state.SkipWithError("the file loaded");
        } catch (const sonaric::ARPAError&) {
        }
    }
}

BENCHMARK(BM_ArpaLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ArpaLoadLongestLines)->Unit(benchmark::kMillisecond);
// Megabytes of the file.
BENCHMARK(BM_ArpaRefuseFileWithoutLineFeeds)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeamSearchWithModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

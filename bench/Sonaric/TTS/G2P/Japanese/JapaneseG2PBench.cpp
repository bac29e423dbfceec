// Japanese front end over the full-size dictionary: lexicon lookups at every byte offset of 1 MiB
// of text made from the dictionary's own surfaces, the lattice tokenizer over growing inputs (its
// time should grow linearly) and over one long run of a single character category, and
// phonemization of 1,000 sentences with the tokenizer's share.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseCutlet.hpp"
#include "Sonaric/TTS/G2P/Japanese/JapaneseG2P.hpp"

namespace {

using namespace sonaric;

// The JAPANESE_DICTIONARY environment variable overrides the compiled-in JAPANESE_FULL_DICTIONARY
// path.
std::filesystem::path dictionaryDirectory() {
    if (const char* d = std::getenv("JAPANESE_DICTIONARY")) return d;
    return JAPANESE_FULL_DICTIONARY;
}

const std::shared_ptr<const JapaneseMecabDictionary>& dictionary() {
    // The dictionary is loaded once, on first use, and shared by every benchmark in the process.
    static const auto dict = std::make_shared<const JapaneseMecabDictionary>(dictionaryDirectory());
    return dict;
}

// Dictionary surfaces drawn at random (fixed seed) and joined until `bytes` bytes.
std::string textOfSurfaces(std::size_t bytes) {
    // surfaces.txt is read once. Empty lines and lines that are not valid UTF-8 are skipped.
    static const std::vector<std::string> surfaces = [] {
        std::vector<std::string> out;
        std::ifstream in(dictionaryDirectory() / "surfaces.txt");
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && platform::Unicode::isValidUTF8(line)) out.push_back(line);
        return out;
    }();
    // The fixed seed is reset on each call, so two calls with the same size yield the same text.
    // The text can exceed bytes by up to one surface, because it is not truncated.
    std::mt19937 random(57);
    std::string text;
    while (text.size() < bytes) text += surfaces[random() % surfaces.size()];
    return text;
}

// Lookups into one reused vector, as the tokenizer makes them.
void BM_LexiconLookupEveryOffset(benchmark::State& state) {
    const std::string text = textOfSurfaces(1 << 20);
    // A byte view of the text for the lookup form that fills a caller's vector.
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto& lexicon = dictionary()->system();
    std::vector<JapaneseMecabDictionary::Entry> found;
    std::size_t entries = 0;
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < text.size(); ++offset) {
            // Lookups start at every byte offset, including offsets inside multibyte characters.
            // found is refilled on each call.
            lexicon.lookup(bytes, text.size(), offset, found);
            // entries keeps growing across iterations, so the lookups' results stay in use and are
            // not optimised away.
            entries += found.size();
        }
        benchmark::DoNotOptimize(entries);
    }
    // Throughput is the text's byte count per iteration.
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_LexiconLookupEveryOffset)->Unit(benchmark::kMillisecond);

// The same through the form that returns a new vector per lookup (one allocation per offset with
// a match).
void BM_LexiconLookupEveryOffsetNewVectors(benchmark::State& state) {
    const std::string text = textOfSurfaces(1 << 20);
    const auto& lexicon = dictionary()->system();
    std::size_t entries = 0;
    for (auto _ : state) {
        for (std::size_t offset = 0; offset < text.size(); ++offset)
            entries += lexicon.lookup(text, text.size(), offset).size();
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_LexiconLookupEveryOffsetNewVectors)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
    // The three sizes, 50,000, 100,000 and 200,000 bytes, show whether time grows linearly with
    // input.
    const std::string text = textOfSurfaces(std::size_t(state.range(0)));
    const JapaneseTokenizer tokenizer(dictionary());
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.tokenize(text));
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
    // The rate divides the scalar count times the iterations by the elapsed time.
    state.counters["chars/s"] = benchmark::Counter(double(platform::Unicode::scalars(text).size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Tokenize)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// One run of one category: katakana groups and invokes, so every position has an unknown word
// reaching the end of the run.
void BM_TokenizeOneCategory(benchmark::State& state) {
    std::string text;
    while (text.size() < std::size_t(state.range(0))) text += "ア";
    const JapaneseTokenizer tokenizer(dictionary());
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.tokenize(text));
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeOneCategory)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& sentences() {
    static const std::vector<std::string> out = [] {
        // Ten sentences, each repeated 100 times, make the 1,000.
        const char* base[] = {"りんごを3個ください。",    "学校に行きます。",
                              "コーヒーが好きです。",     "今日は2024年12月13日です。",
                              "ちょっと待ってください。", "東京駅まで、どのくらいかかりますか？",
                              "ありがとうございました。", "この本は1500円でした。",
                              "私は毎朝7時に起きます。",  "「はい」と答えた。"};
        std::vector<std::string> all;
        for (int i = 0; i < 1000; ++i) all.push_back(base[i % 10]);
        return all;
    }();
    return out;
}

void BM_Phonemize1000Sentences(benchmark::State& state) {
    // A fixed folder name under the temporary directory, filled with links to the dictionary
    // files.
    const auto directory = std::filesystem::temp_directory_path() / "japanese-g2p-bench";
    std::filesystem::create_directories(directory);
    for (const char* name : {"sys.dic", "unk.dic", "char.bin", "matrix.bin"}) {
        // Any earlier link is removed first, so a rerun can create the link again.
        std::filesystem::remove(directory / name);
        std::filesystem::create_symlink(std::filesystem::absolute(dictionaryDirectory() / name), directory / name);
    }
    // A ja_words.txt holding a single newline is written next to the links.
    std::ofstream(directory / "ja_words.txt") << "\n";
    auto g2p = JapaneseG2P::load(directory);
    const JapaneseTokenizer tokenizer(dictionary());
    std::size_t characters = 0;
    std::vector<std::string> prepared;
    for (const auto& s : sentences()) {
        characters += platform::Unicode::scalars(s).size();
        // The prepared texts let the tokenizer pass below use the same preprocessing as
        // phonemization.
        prepared.push_back(JapaneseCutlet::prepareText(s));
    }
    double tokenizerSeconds = 0;
    for (auto _ : state) {
        for (const auto& s : sentences()) benchmark::DoNotOptimize(g2p->phonemize(s));
        // The tokenizer pass runs with timing paused, so the benchmark's time holds only
        // phonemization. Its own time is collected in tokenizerSeconds.
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& p : prepared) benchmark::DoNotOptimize(tokenizer.tokenize(p));
        tokenizerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["chars/s"] = benchmark::Counter(double(characters), benchmark::Counter::kIsIterationInvariantRate);
    // Average tokenizer seconds per iteration, reported beside the phonemization time.
    state.counters["tokenizer_s"] = tokenizerSeconds / double(state.iterations());
    // The folder of links is removed after the iterations.
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_Phonemize1000Sentences)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The English text front end on realistic input, on one core. Targets: a MiB of prose with a
// number, a clock time or a year in every sentence normalised in under 0.5 s, and a cardinal
// say-as reading in under 5 microseconds.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "Sonaric/TTS/FrontEnd/EnglishTextNormalizer.hpp"
#include "Sonaric/TTS/FrontEnd/SayAsInterpreter.hpp"

namespace {

// Sentences of ordinary prose, each carrying one thing the normaliser reads.
std::string makeProse(std::size_t bytes) {
    static constexpr std::array<const char*, 10> templates{
        "The committee met on the {N}th floor and talked about the budget for a long while. ",
        "She caught the train at {H}:{M} pm and reached the coast before the rain began. ",
        "In {Y} the old bridge across the river was finally replaced with a wider one. ",
        "Nearly {N} people signed the letter asking the council to keep the library open. ",
        "The recipe calls for {N}.{D} cups of flour and a pinch of salt, nothing more. ",
        "Music from the {Y0}s still plays in the cafe on the corner most evenings. ",
        "His flight leaves at {H}:{M} a.m. so he packed his bag the night before. ",
        "We counted {N} birds on the lake this morning, far more than last week. ",
        "The museum reopened in {Y} after a long and careful restoration of its halls. ",
        "Chapter {N} explains why the experiment failed and what the team changed. ",
    };
    std::mt19937 rng(53);
    std::uniform_int_distribution<int> number(2, 9999), hour(1, 12), minute(0, 59), year(1900, 2030), digit(0, 9);
    std::string prose;
    prose.reserve(bytes + 256);
    while (prose.size() < bytes) {
        std::string sentence = templates[rng() % templates.size()];
        auto fill = [&](const std::string& key, const std::string& value) {
            for (std::size_t at; (at = sentence.find(key)) != std::string::npos;)
                sentence.replace(at, key.size(), value);
        };
        const int n = number(rng);
        fill("{N}", std::to_string(n));
        fill("{D}", std::to_string(digit(rng)));
        fill("{H}", std::to_string(hour(rng)));
        const int m = minute(rng);
        fill("{M}", (m < 10 ? "0" : "") + std::to_string(m));
        fill("{Y0}", std::to_string(year(rng) / 10 * 10));
        fill("{Y}", std::to_string(year(rng)));
        // "{N}th" only fits some numbers; the others stay as written, as in real text.
        prose += sentence;
    }
    prose.resize(bytes);
    return prose;
}

void NormalizeOneMebibyteOfProse(benchmark::State& state) {
    const std::string prose = makeProse(1 << 20);
    for (auto _ : state) {
        std::string normalized = sonaric::EnglishTextNormalizer::normalize(prose);
        benchmark::DoNotOptimize(normalized);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(prose.size()));
}
BENCHMARK(NormalizeOneMebibyteOfProse)->Unit(benchmark::kMillisecond);

void CardinalInterpret(benchmark::State& state) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::int64_t> value(0, 999999999);
    std::array<std::string, 256> inputs;
    for (auto& input : inputs) input = std::to_string(value(rng));
    std::size_t k = 0;
    for (auto _ : state) {
        std::string words = sonaric::SayAsInterpreter::interpret(inputs[k++ & 255], "cardinal");
        benchmark::DoNotOptimize(words);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(CardinalInterpret)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

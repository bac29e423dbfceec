// The Mandarin front end's text passes on one core, over 1 MB of generated Chinese. Targets: the
// number normaliser at 2 MB/s or more (a date, time, amount, percentage, fraction, decimal or
// integer in every sentence), the HMM segmenter at 10 MB/s or more (over tables covering the
// generated characters, as the real tables cover common Chinese).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinNumberNormalizer.hpp"

namespace {

constexpr std::size_t kTextBytes = 1 << 20;

// Characters from the most common block of CJK ideographs (U+4E00...U+62FF), three UTF-8 bytes each.
std::string hanzi(std::mt19937& rng, int count) {
    std::uniform_int_distribution<std::uint32_t> scalar(0x4E00, 0x62FF);
    std::string out;
    for (int k = 0; k < count; ++k) platform::Unicode::appendUTF8(out, scalar(rng));
    return out;
}

std::string makeChineseWithNumbers(std::size_t bytes) {
    std::mt19937 rng(56);
    std::uniform_int_distribution<int> number(1, 99999), month(1, 12), day(1, 28), hour(0, 23), minute(0, 59),
        year(1900, 2030), words(6, 16), kind(0, 8);
    std::string text;
    text.reserve(bytes + 256);
    while (text.size() < bytes) {
        text += hanzi(rng, words(rng));
        switch (kind(rng)) {
            case 0:
                text += std::to_string(year(rng)) + "年" + std::to_string(month(rng)) + "月" +
                        std::to_string(day(rng)) + "日";
                break;
            case 1:
                text += std::to_string(hour(rng)) + ":" + (minute(rng) < 10 ? "0" : "") + std::to_string(minute(rng));
                break;
            case 2:
                text += "¥" + std::to_string(number(rng)) + "." + std::to_string(number(rng) % 100);
                break;
            case 3:
                text += std::to_string(number(rng) % 100) + "%";
                break;
            case 4:
                text += std::to_string(number(rng) % 10 + 1) + "/" + std::to_string(number(rng) % 10 + 11);
                break;
            case 5:
                text += std::to_string(number(rng)) + "." + std::to_string(number(rng));
                break;
            case 6:
                text += std::to_string(year(rng)) + "-" + std::to_string(month(rng)) + "-" + std::to_string(day(rng));
                break;
            default:
                text += std::to_string(number(rng));
                break;
        }
        text += hanzi(rng, words(rng)) + "。";
    }
    return text;
}

std::string makeChinese(std::size_t bytes) {
    std::mt19937 rng(62);
    std::string text;
    text.reserve(bytes + 64);
    while (text.size() < bytes) text += hanzi(rng, 1);
    return text;
}

sonaric::MandarinJiebaHmm makeSegmenter() {
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> logProb(-14.0, -2.0);
    std::unordered_map<std::string, std::vector<double>> emit;
    for (std::uint32_t scalar = 0x4E00; scalar <= 0x62FF; ++scalar) {
        std::string character;
        platform::Unicode::appendUTF8(character, scalar);
        emit[character] = {logProb(rng), logProb(rng), logProb(rng), logProb(rng)};
    }
    const double never = -3.14e100;
    return sonaric::MandarinJiebaHmm(
        sonaric::MandarinJiebaHmmTables(std::vector<double>{-0.26, never, never, -1.47},
                                        std::vector<std::vector<double>>{{never, -0.92, -0.51, never},
                                                                         {never, -1.26, -0.33, never},
                                                                         {-0.59, never, never, -0.81},
                                                                         {-0.72, never, never, -0.67}},
                                        emit));
}

// Runs `pass` over the whole text once per iteration and reports the text's bytes per second.
template <class Pass>
void measure(benchmark::State& state, const std::string& text, Pass&& pass) {
    for (auto _ : state) {
        auto result = pass(text);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void NormalizeNumbersInOneMegabyte(benchmark::State& state) {
    measure(state, makeChineseWithNumbers(kTextBytes), sonaric::MandarinNumberNormalizer::normalize);
}
BENCHMARK(NormalizeNumbersInOneMegabyte)->Unit(benchmark::kMillisecond);

void NormalizeTextWithoutDigits(benchmark::State& state) {
    measure(state, makeChinese(kTextBytes), sonaric::MandarinNumberNormalizer::normalize);
}
BENCHMARK(NormalizeTextWithoutDigits)->Unit(benchmark::kMillisecond);

void SegmentOneMegabyte(benchmark::State& state) {
    const sonaric::MandarinJiebaHmm segmenter = makeSegmenter();
    measure(state, makeChinese(kTextBytes), [&](const std::string& text) { return segmenter.segment(text); });
}
BENCHMARK(SegmentOneMegabyte)->Unit(benchmark::kMillisecond);

// The pipeline hands the segmenter runs of a few characters between phrase matches.
void SegmentShortRuns(benchmark::State& state) {
    const sonaric::MandarinJiebaHmm segmenter = makeSegmenter();
    const std::string text = makeChinese(kTextBytes);
    const auto bounds = platform::Unicode::characterBoundaries(text);
    std::vector<std::string_view> runs;
    for (std::size_t k = 0; k + 6 < bounds.size(); k += 6)
        runs.push_back(std::string_view(text).substr(bounds[k], bounds[k + 6] - bounds[k]));
    measure(state, text, [&](const std::string&) {
        std::size_t words = 0;
        for (std::string_view run : runs) words += segmenter.segment(run).size();
        return words;
    });
}
BENCHMARK(SegmentShortRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

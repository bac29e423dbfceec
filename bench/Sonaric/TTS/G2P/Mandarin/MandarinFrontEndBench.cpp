// The Mandarin front end's text passes on one core, over 1 MB of generated Chinese. Targets: the
// number normaliser at 2 MB/s or more (a date, time, amount, percentage, fraction, decimal or
// integer in every sentence), the HMM segmenter at 10 MB/s or more (over tables covering the
// generated characters, as the real tables cover common Chinese), and the whole pipeline (numbers,
// folding, phrase matching, segmentation, readings, sandhi, bopomofo) at 1 MB/s or more over
// 100 KB of sentences, with a generated dictionary and HMM tables and no g2pW model.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinG2P.hpp"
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

// Every generated character has one or two readings (one in eight is a polyphone); 20,000 phrases
// of two to four characters.
sonaric::MandarinPinyinDict makeDictionary() {
    static const std::vector<std::string> syllables{
        "zh\u014Dng", "gu\u00F3",  "r\u00E9n",   "h\u01CEo", "x\u00EDng", "h\u00E1ng", "le",       "sh\u00EC",
        "b\u00F9",    "y\u012B",   "de",         "w\u01D2",  "n\u01D0",   "t\u0101",   "men",      "z\u00E0i",
        "y\u01D2u",   "g\u00E8",   "sh\u00E0ng", "d\u00E0",  "l\u00E1i",  "d\u00E0o",  "sh\u00ED", "w\u00E9i",
        "ni\u00E1n",  "xi\u01CEo", "ji\u0101",   "hu\u00E0", "m\u01CE",   "qi\u00E1n", "ch\u016B", "k\u00E0n"};
    std::mt19937 rng(206);
    std::uniform_int_distribution<std::size_t> pick(0, syllables.size() - 1);
    sonaric::MandarinPinyinDict::SingleMap singles;
    for (std::uint32_t scalar = 0x4E00; scalar <= 0x62FF; ++scalar) {
        std::vector<std::string> readings{syllables[pick(rng)]};
        if (scalar % 8 == 0) readings.push_back(syllables[pick(rng)]);
        singles.emplace(scalar, std::move(readings));
    }
    sonaric::MandarinPinyinDict::PhraseMap phrases;
    std::uniform_int_distribution<int> length(2, 4);
    while (phrases.size() < 20000) {
        const int n = length(rng);
        std::vector<std::string> readings;
        for (int k = 0; k < n; ++k) readings.push_back(syllables[pick(rng)]);
        phrases.emplace(hanzi(rng, n), std::move(readings));
    }
    return sonaric::MandarinPinyinDict(std::move(phrases), std::move(singles));
}

// Sentences of 6 to 30 characters with a comma, a full stop and now and then a number.
std::string makeSentences(std::size_t bytes) {
    std::mt19937 rng(119);
    std::uniform_int_distribution<int> words(3, 15), number(1, 9999), kind(0, 5);
    std::string text;
    while (text.size() < bytes) {
        text += hanzi(rng, words(rng)) + "\uFF0C" + hanzi(rng, words(rng));
        if (kind(rng) == 0) text += std::to_string(number(rng));
        text += "\u3002";
    }
    return text;
}

void PhonemizeHundredKilobytes(benchmark::State& state) {
    const sonaric::MandarinG2P g2p(std::make_shared<const sonaric::MandarinPinyinDict>(makeDictionary()),
                                   std::make_shared<const sonaric::MandarinJiebaHmm>(makeSegmenter()), nullptr);
    measure(state, makeSentences(100 * 1024), [&](const std::string& text) { return g2p.phonemize(text); });
}
BENCHMARK(PhonemizeHundredKilobytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

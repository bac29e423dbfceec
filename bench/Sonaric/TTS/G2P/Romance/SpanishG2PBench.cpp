// The Spanish front end on generated text, on one core: numbers written out as words, then the
// words phonemized. Target: at least 2 MB of text per second, with time linear in the length.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "Sonaric/TTS/G2P/Romance/RomanceNumberVerbalizer.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"

namespace {

// Common words (function words, accents, ñ, diphthongs, silent h, "-mente") and syllables to
// make more, so that the text is not a handful of repeated words.
constexpr std::array<std::string_view, 64> commonWords{
    "de",          "la",         "que",     "el",        "en",          "y",         "los",        "para",
    "como",        "pero",       "cuando",  "desde",     "porque",      "nuestra",   "también",    "está",
    "año",         "niño",       "mañana",  "canción",   "ciudad",      "guerra",    "pingüino",   "hielo",
    "ahora",       "prohibir",   "cuento",  "tiempo",    "muy",         "hay",       "rey",        "hoy",
    "rápidamente", "claramente", "México",  "chico",     "llamar",      "queso",     "gente",      "jamón",
    "cliente",     "riel",       "varios",  "arriero",   "hablar",      "algo",      "usted",      "obtener",
    "apto",        "Madrid",     "España",  "Barcelona", "información", "corazón",   "murciélago", "aeropuerto",
    "historia",    "después",    "siempre", "mientras",  "veintiún",    "caballero", "hijo",       "zapato"};
// Invented words are one to four of these syllables, which cover ñ, accents, gu/qu, ll, rr and ch.
constexpr std::array<std::string_view, 24> syllables{"ca",  "me",  "ri",   "to",  "bla", "pre", "sol", "ña",
                                                     "gue", "qui", "ción", "dí",  "lle", "rro", "cha", "ja",
                                                     "vi",  "zo",  "hue",  "gua", "tra", "es",  "in",  "ul"};
// About 4 percent of the words are these upper-case tokens.
constexpr std::array<std::string_view, 6> acronyms{"BBC", "ONU", "PSC", "EEUU", "OTAN", "TV"};
// After any pause that does not start with ',', ';' or ':' (including " — "), the next word is
// capitalized.
constexpr std::array<std::string_view, 7> pauses{", ", ". ", "; ", ": ", "? ", "! ", " — "};

std::string makeText(std::size_t bytes) {
    std::mt19937 rng(55);
    // `small` gives 0–999, and `large` gives four to eight digits, which take one or two group
    // dots.
    std::uniform_int_distribution<int> percent(0, 99), small(0, 999), large(1000, 99999999);
    std::string text;
    text.reserve(bytes + 64);
    bool sentenceStart = true;
    while (text.size() < bytes) {
        // The roll splits the words as follows: below 55 a common word, 55–79 an invented word,
        // 80–83 an acronym, 84–89 a small integer, 90–93 a grouped number, 94–96 a decimal and
        // 97–99 a percentage.
        const int roll = percent(rng);
        std::string word;
        if (roll < 55) {
            word = commonWords[rng() % commonWords.size()];
        } else if (roll < 80) {
            const int count = 1 + static_cast<int>(rng() % 4);
            for (int s = 0; s < count; ++s) word += syllables[rng() % syllables.size()];
        } else if (roll < 84) {
            word = acronyms[rng() % acronyms.size()];
        } else if (roll < 90) {
            word = std::to_string(small(rng));
        } else if (roll < 94) {
            // Grouped thousands, as Spanish writes them.
            std::string digits = std::to_string(large(rng));
            // Dots are inserted every three digits from the right, for example "12345678" becomes
            // "12345.678" at 5, then "12.345.678" at 2, and the loop stops at -1.
            for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ".");
            word = digits;
        } else if (roll < 97) {
            // The decimal part is `small % 100` without zero padding, for example "42,7".
            word = std::to_string(small(rng)) + "," + std::to_string(small(rng) % 100);
        } else {
            word = std::to_string(small(rng) % 100) + "%";
        }
        // Only an ASCII a–z first byte is raised (subtracting 32 gives the capital letter); a word
        // starting with an accented letter or a digit is left as it is.
        if (sentenceStart && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = char(word[0] - 32);
        text += word;
        sentenceStart = false;
        // About 12 percent of the words are followed by a pause mark.
        if (percent(rng) < 12) {
            const std::string_view pause = pauses[rng() % pauses.size()];
            text += pause;
            sentenceStart = pause[0] != ',' && pause[0] != ';' && pause[0] != ':';
        } else {
            text += ' ';
        }
    }
    // Cutting at exactly `bytes` can split a multi-byte UTF-8 sequence.
    text.resize(bytes);
    // Never cut a character in half.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    // Trailing continuation bytes are popped first, then their lead byte, so any multi-byte
    // character at the end is dropped whole and the text can come out a few bytes short of
    // `bytes`.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
}

void VerbalizeAndPhonemize(benchmark::State& state) {
    // The requested size only bounds the text; the byte rate uses the real `text.size()`.
    const std::string text = makeText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Each iteration runs both passes and allocates both result strings.
        std::string phonemes = sonaric::SpanishG2P::phonemize(sonaric::verbalizeRomanceNumbers(text, false));
        benchmark::DoNotOptimize(phonemes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    // The requested size is passed as N so that the `oN` fit compares times against length.
    state.SetComplexityN(state.range(0));
}
// With a multiplier of 2 between 256 KiB and 1 MiB, the sizes run are 256 KiB, 512 KiB and 1 MiB.
BENCHMARK(VerbalizeAndPhonemize)
    ->RangeMultiplier(2)
    ->Range(256 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Verbalization alone on 1 MiB, so its share of the combined benchmark can be separated out.
void VerbalizeOnly(benchmark::State& state) {
    const std::string text = makeText(1 << 20);
    for (auto _ : state) {
        std::string verbalized = sonaric::verbalizeRomanceNumbers(text, false);
        benchmark::DoNotOptimize(verbalized);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(VerbalizeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

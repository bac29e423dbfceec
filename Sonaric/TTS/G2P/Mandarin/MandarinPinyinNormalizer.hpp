#pragma once
// Pinyin syllables in the two spellings the Mandarin front end reads: with a tone mark on a vowel
// (the pinyin dictionary) and with a trailing tone digit (the user's custom lexicon).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

namespace MandarinPinyinNormalizer {

struct Syllable {
    // Pinyin letters without tone, ü written as v.
    std::string base;
    // 1 to 4, or 5 for the neutral tone.
    std::int64_t tone = 5;
    // Absorbs a following 儿 (set by erhua merging).
    bool erhua = false;
    // A 儿 that may merge into the syllable before it (set by the pipeline).
    bool isErhuaSuffix = false;

    bool operator==(const Syllable&) const = default;
};

// Reads tone marks ("zhōng" -> zhong, tone 1); a syllable without one has tone 5. Characters are
// matched under canonical equivalence, so "o\u0304" reads as "ō"; anything outside the tone-mark
// table (upper case included) is copied as it stands. Never fails.
Syllable normalize(std::string_view text);

// Reads "zi4" or "LÜ3" (lower-cased, ü as v): letters a-z or ü followed by one ASCII digit 1-5.
// Anything else gives nullopt.
std::optional<Syllable> parseDigitForm(std::string_view text);

}  // namespace MandarinPinyinNormalizer

}  // namespace sonaric

#pragma once
// Tone sandhi of 不 (bu), 一 (yi) and runs of third tones, applied in place to a list of syllables.

#include <cstddef>
#include <string>
#include <vector>

#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonaric {

namespace MandarinToneSandhi {

// Over the whole list, without word boundaries: bu 4 before a fourth tone becomes 2; yi 1 becomes 4
// before tones 1-3 and 2 before a fourth tone; in a run of third tones all but the last become 2.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

}  // namespace MandarinToneSandhi

namespace MandarinToneSandhiPOS {

// A word: the half-open range [lower, upper) of its syllable indices.
struct WordRange {
    std::size_t lower = 0;
    std::size_t upper = 0;
};

// The same changes guided by a tagged word segmentation: an A-not-A 不 (shi bu shi) keeps tone 4, a
// one-syllable 一 tagged "m" (numeral) keeps tone 1, and third-tone runs are resolved inside words
// first, then across word boundaries. Needs one tag per word, at least one word when there are two
// or more syllables, and ranges inside the syllables; anything else is refused with
// std::invalid_argument before any syllable changes.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables, const std::vector<WordRange>& words,
           const std::vector<std::string>& tags);

}  // namespace MandarinToneSandhiPOS

}  // namespace sonaric

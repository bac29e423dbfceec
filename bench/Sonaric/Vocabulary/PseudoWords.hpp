/*
 * Draws each word's piece count uniformly from 1 to maxSyllables with a generator seeded by
 * `seed`, then appends that many two-letter pieces picked from the table. A given count and seed
 * give the same list from run to run.
 */
#pragma once
// Pseudo-English words made of frequent letter pairs, reproducible from a seed.

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vocabbench {

inline std::vector<std::string> pseudoWords(std::size_t count, std::uint32_t seed, int maxSyllables = 4) {
    static const char* syllables[] = {"th", "er", "in", "an", "re", "on", "at", "en", "nd", "ti", "es", "or",
                                      "te", "of", "ed", "is", "it", "al", "ar", "st", "to", "nt", "ng", "se",
                                      "ha", "as", "ou", "io", "le", "ve", "co", "me", "de", "hi", "ri", "ro"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(1, maxSyllables), pick(0, std::size(syllables) - 1);
    std::vector<std::string> words;
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        // A word of n pieces is 2n letters long, and repeated words are kept.
        for (int n = length(rng); n > 0; --n) word += syllables[pick(rng)];
        words.push_back(word);
    }
    return words;
}

}  // namespace vocabbench

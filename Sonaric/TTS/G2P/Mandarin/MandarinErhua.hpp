#pragma once
// Erhua: a word-final 儿 read as a trailing ㄦ of the syllable before it instead of a syllable of
// its own.

#include <string_view>
#include <vector>

#include "Sonaric/TTS/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace sonaric::MandarinErhua {

// Whether the 儿 (or 兒) that ends `word` is an erhua suffix. Both arguments are characters (grapheme
// clusters); `preceding` holds the characters before the word in the current stretch, and a lone 儿
// is judged together with the last two of them. Words such as 女儿 or 婴儿 keep a full 儿.
bool isSuffix(const std::vector<std::string_view>& word, const std::vector<std::string_view>& preceding);

// Folds every "er" marked as a suffix into the syllable before it (which gets `erhua`), walking from
// the end; an "er" never merges into another "er" or into an empty base.
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);

}  // namespace sonaric::MandarinErhua

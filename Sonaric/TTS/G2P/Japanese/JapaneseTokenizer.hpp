#pragma once
// Lattice tokenizer over the MeCab-format dictionary: dictionary words and unknown-word candidates
// grouped by character category, joined by the least-cost (Viterbi) path between the beginning and
// the end of the text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/TTS/G2P/Japanese/JapaneseMecabDictionary.hpp"

namespace sonaric {

class JapaneseTokenizer {
public:
    struct Word {
        std::string surface;
        std::string pron;  // second feature field; empty for unknown words
        std::string kana;  // third feature field; empty for unknown words
        std::int64_t charType = 0;
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary);

    // The words of the best path; empty for empty or whitespace-only text or when no path reaches
    // the end. Never fails.
    std::vector<Word> tokenize(std::string_view text) const;

    const JapaneseMecabDictionary& dictionary() const noexcept { return *dictionary_; }

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
};

}  // namespace sonaric

#pragma once
// Reading of tokenized Japanese text into the IPA phonemes of the Kokoro Japanese voice: numbers
// written out in kana, a kana reading per word, dictionary-word merging, kana read with their
// neighbours as context, and spacing around punctuation and glottal stops.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonaric {

class JapaneseTokenizer;

// Widens half-width katakana (joining a following half-width sound mark) and turns a full-width
// tilde before a decimal digit into the wave dash. Applied to Japanese text before the front end.
std::string normalizeJapaneseWidth(std::string_view text);

struct JapaneseCutlet {
    struct Word {
        std::string surface;
        std::string hira;
        std::int64_t charType = 0;
        bool operator==(const Word&) const = default;
    };
    struct Token {
        std::string surface;
        bool space = false;
        bool operator==(const Token&) const = default;
    };

    static std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer,
                                 const std::unordered_set<std::string>& dictionaryWords);

    static std::string prepareText(std::string_view text);
    static std::string readNumber(std::string_view digits);
    static std::string toHiragana(std::string_view text);
    static std::vector<Token> groupWords(const std::vector<Word>& words,
                                         const std::unordered_set<std::string>& dictionaryWords);
    static std::string wordPhonemes(const Word& word);
    static std::string kanaPhonemes(std::optional<std::string_view> previous, std::string_view current,
                                    std::optional<std::string_view> next);
    static std::string tidyGlottalSpaces(std::string_view text);

    // Kana and symbols to IPA (189 rows).
    static const std::unordered_map<std::string, std::string>& kanaPhonemeTable();
};

}  // namespace sonaric

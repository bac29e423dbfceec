#pragma once
// The English front end of StyleTTS2 (also Prosel's): text to an IPA phoneme string and to StyleTTS2
// symbol ids. Roman numerals and numbers are spelled out first; then every word is looked up in the
// pronunciation lexicon (Misaki notation, diphthong letters expanded to IPA), spelled by letter names
// when it is one of the override words or a short capital acronym, and only otherwise sent to the
// shared neural G2P. A word nothing resolves is passed on as its own letters. Punctuation marks of
// the symbol table stay pieces of their own.
//
// A plain value: copies may phonemize at the same time. The lexicon maps are shared, never copied.
// Words are looked up by canonical equivalence (the lexicon holds NFC keys).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"

namespace sonaric {

class StyleTTS2Phonemizer {
public:
    using Lexicon = LexiconAssetCache::Lexicon;
    using SharedLexicon = LexiconAssetCache::SharedLexicon;
    // One out-of-lexicon word to phoneme tokens (Misaki notation), nothing, or an error.
    using G2P = std::function<std::optional<std::vector<std::string>>(const std::string& word)>;

    // Null maps count as empty (G2P-only mode). Without a G2P the words go to G2PModel::shared().
    StyleTTS2Phonemizer(SharedLexicon wordToPhonemes, SharedLexicon caseSensitiveWordToPhonemes, G2P g2p = {});
    StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, G2P g2p = {});

    // The word and punctuation pieces joined by single spaces; "" for a text of only whitespace.
    // Throws StyleTTS2Error.phonemizationFailed when neither a punctuation piece nor any word was
    // resolved (the message quotes at most the first 40 characters of the text). A failing G2P is
    // logged and its word passed on as graphemes.
    std::string phonemize(std::string_view text) const;
    // StyleTTS2TextCleaner::encode(phonemize(text), true).
    std::vector<std::int32_t> encode(std::string_view text) const;

    // Words (letters, numbers, "'" and "-"), and every other non-whitespace character on its own.
    static std::vector<std::string> tokenize(std::string_view text);
    // The Misaki diphthong letters A I O W Y as "eɪ" "aɪ" "oʊ" "aʊ" "ɔɪ"; everything else as it is.
    static std::string expandDiphthongs(std::string_view phonemes);

    const AppLogger& logger() const noexcept { return logger_; }
    const Lexicon& wordToPhonemes() const noexcept { return *wordToPhonemes_; }
    const Lexicon& caseSensitiveWordToPhonemes() const noexcept { return *caseSensitiveWordToPhonemes_; }

private:
    // The first entry found for the word itself (case-sensitive), then its lexicon key in the
    // case-sensitive and the lower-case maps.
    const std::vector<std::string>* lexiconEntry(const std::string& canonicalWord) const;
    // Each character's case-sensitive entry, expanded and joined by single spaces; nothing when one
    // is missing or empty.
    std::optional<std::string> spellLetterNames(const std::string& canonicalWord) const;

    AppLogger logger_{"StyleTTS2Phonemizer"};
    SharedLexicon wordToPhonemes_;
    SharedLexicon caseSensitiveWordToPhonemes_;
    G2P g2p_;
};

}  // namespace sonaric

#pragma once
// The English lexicon phonemizer of the Kokoro and Ferrady synthesisers: English text (already
// normalised) to the phoneme string their token vocabulary encodes. One element per resolved word,
// separated by single spaces, with the allowed punctuation glued to the element before it.
//
// Each word is looked up along a fixed order of preference: the application's custom lexicon, the
// two letter-name override words, the English lexicon, short all-capital words read letter by
// letter, the possessive and hyphenation rules, and only then the neural model (G2PModel::shared()
// unless a fallback is given).
//
// An immutable value, usable from several threads at once; it holds no lock while the neural model
// works. Words, lexicon keys and punctuation compare by canonical equivalence (all held in NFC).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Sonaric/TTS/FrontEnd/LexiconAssetCache.hpp"

namespace sonaric {

class KokoroAneEnglishPhonemizer {
public:
    using Lexicon = LexiconAssetCache::Lexicon;
    using SharedLexicon = LexiconAssetCache::SharedLexicon;
    // The neural fallback for a lexicon key: phoneme tokens, nothing, or an error.
    using NeuralFallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

    // Null lexicons count as empty. Custom-lexicon keys and punctuation are normalised to NFC here.
    KokoroAneEnglishPhonemizer(SharedLexicon wordToPhonemes, SharedLexicon caseSensitiveWordToPhonemes,
                               std::unordered_map<std::string, std::string> customLexicon = {},
                               std::unordered_set<std::string> allowedPunctuation = {},
                               NeuralFallback neuralFallback = {});

    // The phoneme string of a text. Throws KokoroAneError.inputProcessingFailed for a text that is
    // empty after trimming ("(empty input)") or yields no element ("produced no phonemes for input
    // '<trimmed text>'"); an error of the neural model ends the call unchanged, after a warning.
    std::string phonemize(std::string_view text) const;

    // One word along the order of preference; nothing when nothing resolves it. With allowG2P false
    // the neural model is never consulted.
    std::optional<std::string> phonemizeWord(std::string_view word, bool allowG2P) const;
    // The word's lexicon pronunciation: the case-sensitive map first (word, then key; the first key
    // present decides), then the lower-case map (lower-cased word, then key). Empty lists give nothing.
    std::optional<std::string> lexiconPhonemes(std::string_view word) const;
    // Each character's case-sensitive entry, joined by single spaces; nothing when one is missing or
    // empty, or the word is empty.
    std::optional<std::string> spellLetterNames(std::string_view word) const;

    // The plain apostrophe in place of ’ ‘ ʼ.
    static std::string normalizeApostrophes(std::string text);
    // Words (letters, numbers, "-", inner apostrophes and the leading apostrophe of "'cause", "'em",
    // "'til", "'tis", "'twas", "'twere") and single-character tokens for everything else but whitespace.
    static std::vector<std::string> tokenize(std::string_view text);
    // The phoneme string plus "s" after p t k f θ, "ᵻz" after s z ʃ ʒ ʧ ʤ, "z" otherwise.
    static std::string appendPossessiveSuffix(std::string phonemes);

    // Shared with the StyleTTS2 phonemizer.
    // Lower-cased, keeping only letters, decimal digits and "'" (by scalar); may be empty.
    static std::string lexiconKey(std::string_view word);
    // "AI" and "US": read letter by letter before any lexicon.
    static const std::unordered_set<std::string>& letterNameOverrideWords();
    // 2 to 5 characters, all ASCII capitals A-Z.
    static bool isSpellableAcronym(std::string_view word) noexcept;

    const Lexicon& wordToPhonemes() const noexcept { return *wordToPhonemes_; }
    const Lexicon& caseSensitiveWordToPhonemes() const noexcept { return *caseSensitiveWordToPhonemes_; }
    const std::unordered_map<std::string, std::string>& customLexicon() const noexcept { return customLexicon_; }
    const std::unordered_set<std::string>& allowedPunctuation() const noexcept { return allowedPunctuation_; }

private:
    std::optional<std::string> phonemizeCanonicalWord(const std::string& word, bool allowG2P) const;
    std::optional<std::string> customEntry(const std::string& word, const std::string& key) const;
    std::optional<std::string> hyphenatedPossessivePhonemes(const std::string& word, const std::string& lower) const;
    std::optional<std::string> phonemizeHyphenated(const std::string& word, bool allowG2P) const;
    std::optional<std::string> phonemizePossessive(const std::string& word, const std::string& lower) const;
    std::optional<std::string> neuralPhonemes(const std::string& key) const;

    SharedLexicon wordToPhonemes_;
    SharedLexicon caseSensitiveWordToPhonemes_;
    std::unordered_map<std::string, std::string> customLexicon_;
    std::unordered_set<std::string> allowedPunctuation_;
    NeuralFallback neuralFallback_;
};

}  // namespace sonaric

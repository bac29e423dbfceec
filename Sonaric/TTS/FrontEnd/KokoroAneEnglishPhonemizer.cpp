/*
 * Turns English text into a space-separated phoneme string, one word at a time. phonemize trims
 * the text, canonicalizes it and normalizes its apostrophes, splits it with tokenize, attaches
 * allowed punctuation to the element before it, and sends each word through
 * phonemizeCanonicalWord. That method tries its sources in a fixed order: custom entries,
 * letter-name overrides, the case-sensitive and then the general lexicon, acronym spelling, the
 * hyphen and possessive rules that recurse on parts of the word, and finally the neural model. The
 * two lexicons are shared maps that are never null, and lookups use the canonical form, so custom
 * entries are canonicalized when the object is built.
 */
#include "Sonaric/TTS/FrontEnd/KokoroAneEnglishPhonemizer.hpp"

#include <exception>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger shared("KokoroAneEnglishPhonemizer");
    return shared;
}

bool isASCII(std::string_view text) noexcept {
    return platform::utf8::isASCII(text);
}

using FrontEndText::canonical;

// Unicode default full lower-casing, in NFC.
std::string lowered(std::string_view text) {
    // The ASCII path lowers only A-Z bytes; other text goes through full Unicode lowering and is
    // canonicalized again, so "É" becomes a composed "é".
    if (isASCII(text)) {
        std::string result(text);
        for (char& c : result)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return result;
    }
    return canonical(platform::Unicode::lowercased(text));
}

std::vector<std::string_view> charactersOf(std::string_view text) {
    return FrontEndText::characters(text);
}

bool isLetter(std::string_view character) noexcept {
    return FrontEndText::isLetterCharacter(character);
}

bool isWhitespace(std::string_view character) noexcept {
    return FrontEndText::isWhitespaceCharacter(character);
}

bool isLetterOrNumber(std::string_view character) noexcept {
    return FrontEndText::isLetterOrNumberCharacter(character);
}

std::optional<std::string> joined(const std::vector<std::string>& tokens) {
    // An empty token list gives nothing rather than an empty string, so callers treat it as no
    // pronunciation.
    if (tokens.empty()) return std::nullopt;
    std::string result;
    for (const auto& token : tokens) result += token;
    return result;
}

// The entry of the first probe present in the map (even an empty one decides), or absent.
const std::vector<std::string>* firstPresent(const LexiconAssetCache::Lexicon& lexicon, const std::string& first,
                                             const std::string& second) {
    if (auto it = lexicon.find(first); it != lexicon.end()) return &it->second;
    if (auto it = lexicon.find(second); it != lexicon.end()) return &it->second;
    return nullptr;
}

bool endsWithPossessive(const std::string& lower) noexcept {
    // Compares the last two bytes; "'s" is ASCII, so this works on any UTF-8 string.
    return lower.size() >= 2 && lower.compare(lower.size() - 2, 2, "'s") == 0;
}

// The word without its final "'s" (two one-byte characters), or nothing when that base is empty
// or ends with an apostrophe.
std::optional<std::string> possessiveBase(const std::string& word) {
    if (word.size() < 2) return std::nullopt;
    std::string base = word.substr(0, word.size() - 2);
    // For example "dog's" gives "dog", "'s" gives an empty base and so nothing, and "dogs''s"
    // gives "dogs'", which also yields nothing.
    if (base.empty() || base.back() == '\'') return std::nullopt;
    return base;
}

const LexiconAssetCache::SharedLexicon& emptyLexicon() {
    // A shared empty map stands in for a null lexicon, so lookups never need a null check.
    static const LexiconAssetCache::SharedLexicon empty = std::make_shared<const LexiconAssetCache::Lexicon>();
    return empty;
}

}  // namespace

KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(SharedLexicon wordToPhonemes,
                                                       SharedLexicon caseSensitiveWordToPhonemes,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation,
                                                       NeuralFallback neuralFallback)
    : wordToPhonemes_(wordToPhonemes ? std::move(wordToPhonemes) : emptyLexicon()),
      caseSensitiveWordToPhonemes_(caseSensitiveWordToPhonemes ? std::move(caseSensitiveWordToPhonemes)
                                                               : emptyLexicon()),
      neuralFallback_(std::move(neuralFallback)) {
    // When two keys canonicalize to the same word, only one survives; which one depends on
    // unordered_map iteration order.
    for (auto& [word, phonemes] : customLexicon) customLexicon_.try_emplace(canonical(word), std::move(phonemes));
    // Marks are canonicalized to match the canonicalized tokens they are compared with.
    for (const auto& mark : allowedPunctuation) allowedPunctuation_.insert(canonical(mark));
}

// ----- Shared tables and helpers -----

const std::unordered_set<std::string>& KokoroAneEnglishPhonemizer::letterNameOverrideWords() {
    // Only these exact capitalizations are spelled by letter; "us" or "Us" goes through the normal
    // lookup.
    static const std::unordered_set<std::string> words = {"AI", "US"};
    return words;
}

bool KokoroAneEnglishPhonemizer::isSpellableAcronym(std::string_view word) noexcept {
    // ASCII capitals are one byte and one character each.
    if (word.size() < 2 || word.size() > 5) return false;
    for (const char c : word)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

std::string KokoroAneEnglishPhonemizer::lexiconKey(std::string_view word) {
    const std::string lower = lowered(word);
    std::string key;
    key.reserve(lower.size());
    if (isASCII(lower)) {
        for (const char c : lower)
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'') key += c;
        return key;
    }
    // By scalar: letters (with their marks), decimal digits and the apostrophe stay.
    const auto& letters = platform::CharacterSet::letters();
    const auto& digits = platform::CharacterSet::decimalDigits();
    for (const char32_t scalar : platform::Unicode::scalars(lower))
        if (scalar == U'\'' || letters.contains(scalar) || digits.contains(scalar))
            platform::Unicode::appendUTF8(key, scalar);
    return key;
}

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string text) {
    // ASCII text cannot contain any of the three variants, so it is returned untouched.
    if (isASCII(text)) return text;
    // These are U+2019, U+2018 and U+02BC, each replaced by a plain ASCII apostrophe.
    static constexpr std::string_view variants[] = {"\u2019", "\u2018", "\u02BC"};
    for (const auto variant : variants) {
        // The next search starts just past the one-byte apostrophe that was written.
        for (auto at = text.find(variant); at != std::string::npos; at = text.find(variant, at + 1))
            text.replace(at, variant.size(), "'");
    }
    return text;
}

std::vector<std::string> KokoroAneEnglishPhonemizer::tokenize(std::string_view text) {
    static const std::unordered_set<std::string> leadingApostropheWords = {"'cause", "'em",   "'til",
                                                                           "'tis",   "'twas", "'twere"};
    const auto characters = charactersOf(text);
    std::vector<std::string> tokens;
    std::string buffer;
    const auto flush = [&] {
        // Moving out and then clearing makes the moved-from buffer reliably empty for the next
        // word.
        if (!buffer.empty()) tokens.push_back(std::move(buffer));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const auto character = characters[i];
        if (isWhitespace(character)) {
            flush();
        } else if (isLetterOrNumber(character) || character == "-") {
            buffer += character;
        } else if (character == "'") {
            if (!buffer.empty()) {
                if (i + 1 < characters.size() && isLetterOrNumber(characters[i + 1])) {
                    buffer += '\'';  // "don't"
                } else {
                    // A trailing apostrophe, as in "dogs'", ends the word and becomes its own
                    // token.
                    flush();
                    tokens.emplace_back("'");
                }
                continue;
            }
            std::string run;
            // The run only tests for a contracted word; its letters are still added on later
            // iterations. "'Twas" gives run "Twas", finds "'twas" and starts the buffer with "'".
            for (std::size_t j = i + 1; j < characters.size() && isLetter(characters[j]); ++j) run += characters[j];
            if (leadingApostropheWords.contains("'" + lowered(run)))
                buffer = "'";  // "'Twas" stays one word
            else
                tokens.emplace_back("'");
        } else {
            flush();
            // Any other character becomes a one-character token, which phonemize treats as
            // punctuation.
            tokens.emplace_back(character);
        }
    }
    flush();
    return tokens;
}

std::string KokoroAneEnglishPhonemizer::appendPossessiveSuffix(std::string phonemes) {
    static const std::unordered_set<std::string_view> voiceless = {"p", "t", "k", "f", "\u03B8"};
    static const std::unordered_set<std::string_view> sibilant = {"s", "z", "\u0283", "\u0292", "\u02A7", "\u02A4"};
    const auto characters = charactersOf(phonemes);
    // The last phoneme character chooses the ending: "kæt" gets "s", a final "s" gets U+1D7B plus
    // "z", and anything else, including empty input, gets "z".
    const std::string_view last = characters.empty() ? std::string_view() : characters.back();
    if (voiceless.contains(last)) return phonemes + "s";
    if (sibilant.contains(last)) return phonemes + "\u1D7Bz";
    return phonemes + "z";
}

// ----- Lookups -----

std::optional<std::string> KokoroAneEnglishPhonemizer::lexiconPhonemes(std::string_view word) const {
    const std::string canonicalWord = canonical(word);
    const std::string key = lexiconKey(canonicalWord);
    // The case-sensitive map is probed with the exact canonical form, then the key. A present but
    // empty entry returns nothing without trying the general lexicon.
    if (!caseSensitiveWordToPhonemes_->empty())
        if (const auto* tokens = firstPresent(*caseSensitiveWordToPhonemes_, canonicalWord, key))
            return joined(*tokens);
    // The general lexicon is probed with the lowered form, then the key.
    if (const auto* tokens = firstPresent(*wordToPhonemes_, lowered(canonicalWord), key)) return joined(*tokens);
    return std::nullopt;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::spellLetterNames(std::string_view word) const {
    const std::string canonicalWord = canonical(word);
    if (canonicalWord.empty()) return std::nullopt;
    std::string result;
    bool first = true;
    for (const auto character : charactersOf(canonicalWord)) {
        // Each character is looked up on its own; one missing or empty letter fails the whole
        // spelling, and letters are joined with spaces.
        const auto found = caseSensitiveWordToPhonemes_->find(std::string(character));
        if (found == caseSensitiveWordToPhonemes_->end()) return std::nullopt;
        const auto name = joined(found->second);
        if (!name) return std::nullopt;
        if (!first) result += ' ';
        result += *name;
        first = false;
    }
    return result;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::customEntry(const std::string& word,
                                                                   const std::string& key) const {
    // The exact word is tried before its key.
    if (auto it = customLexicon_.find(word); it != customLexicon_.end()) return it->second;
    if (auto it = customLexicon_.find(key); it != customLexicon_.end()) return it->second;
    return std::nullopt;
}

// ----- Rules -----

std::optional<std::string> KokoroAneEnglishPhonemizer::hyphenatedPossessivePhonemes(const std::string& word,
                                                                                    const std::string& lower) const {
    if (word.find('-') == std::string::npos || !endsWithPossessive(lower)) return std::nullopt;
    const auto base = possessiveBase(word);
    if (!base) return std::nullopt;
    // The whole base, hyphens included, is looked up in the custom and bundled lexicons only,
    // never the neural model; "mother-in-law's" looks up "mother-in-law".
    auto phonemes = customEntry(*base, lexiconKey(*base));
    if (!phonemes) phonemes = lexiconPhonemes(*base);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return appendPossessiveSuffix(std::move(*phonemes));
}

std::optional<std::string> KokoroAneEnglishPhonemizer::phonemizeHyphenated(const std::string& word,
                                                                           bool allowG2P) const {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t at = word.find('-');; at = word.find('-', start)) {
        const auto end = at == std::string::npos ? word.size() : at;
        // Empty pieces from doubled or edge hyphens are dropped: "-a--b-" gives "a" and "b", while
        // "-foo" gives one piece and so nothing.
        if (end > start) pieces.push_back(word.substr(start, end - start));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    std::string result;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Each piece goes through the full chain with the same allowG2P, and one failed piece
        // fails the whole word.
        const auto phonemes = phonemizeCanonicalWord(pieces[i], allowG2P);
        if (!phonemes || phonemes->empty()) return std::nullopt;
        if (i) result += ' ';
        result += *phonemes;
    }
    return result;
}

std::optional<std::string> KokoroAneEnglishPhonemizer::phonemizePossessive(const std::string& word,
                                                                           const std::string& lower) const {
    // More than two characters are required, so a bare "'s" never counts as a possessive.
    if (!endsWithPossessive(lower) || platform::Unicode::characterCount(lower) <= 2) return std::nullopt;
    const auto base = possessiveBase(word);
    if (!base) return std::nullopt;
    // The base never reaches the neural model.
    auto phonemes = phonemizeCanonicalWord(*base, false);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return appendPossessiveSuffix(std::move(*phonemes));
}

std::optional<std::string> KokoroAneEnglishPhonemizer::neuralPhonemes(const std::string& key) const {
    std::optional<std::vector<std::string>> tokens;
    try {
        // An injected fallback replaces the shared model entirely.
        tokens = neuralFallback_ ? neuralFallback_(key) : G2PModel::shared().phonemize(key);
    } catch (...) {
        logger().warning("G2P failed on word '" + key +
                         "': " + platform::localizedDescription(std::current_exception()));
        // The error is logged and rethrown, so it reaches phonemize's caller.
        throw;
    }
    if (!tokens || tokens->empty()) {
        logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
        return std::nullopt;
    }
    return joined(*tokens);
}

// ----- Words and text -----

std::optional<std::string> KokoroAneEnglishPhonemizer::phonemizeWord(std::string_view word, bool allowG2P) const {
    // Canonicalizes once here; the rest of the chain assumes canonical input.
    return phonemizeCanonicalWord(canonical(word), allowG2P);
}

std::optional<std::string> KokoroAneEnglishPhonemizer::phonemizeCanonicalWord(const std::string& word,
                                                                              bool allowG2P) const {
    const std::string key = lexiconKey(word);
    // Custom entries win over everything, including the letter-name overrides.
    if (!customLexicon_.empty())
        if (auto phonemes = customEntry(word, key)) return phonemes;
    if (letterNameOverrideWords().contains(word)) {
        if (auto spelled = spellLetterNames(word)) return spelled;
        // The code falls through to the lexicon lookup below.
        logger().warning("Letter-name override '" + word +
                         "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                         "pronunciation");
    }
    if (auto phonemes = lexiconPhonemes(word)) return phonemes;
    // Spelling is tried only after a lexicon miss, so an acronym the lexicon lists is read as a
    // word.
    if (isSpellableAcronym(word))
        if (auto spelled = spellLetterNames(word)) return spelled;
    const std::string lower = lowered(word);
    // The hyphenated possessive runs before the general split, so "mother-in-law's" is not broken
    // into pieces.
    if (auto phonemes = hyphenatedPossessivePhonemes(word, lower)) return phonemes;
    if (word.find('-') != std::string::npos)
        if (auto phonemes = phonemizeHyphenated(word, allowG2P)) return phonemes;
    if (auto phonemes = phonemizePossessive(word, lower)) return phonemes;
    // The neural model receives the key, not the word, and an empty key such as one from "--"
    // never reaches it.
    if (allowG2P && !key.empty()) return neuralPhonemes(key);
    return std::nullopt;
}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text) const {
    const std::string_view trimmed = platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines());
    // Input that is blank after trimming throws instead of returning an empty string.
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");

    std::vector<std::string> elements;
    for (const auto& token : tokenize(normalizeApostrophes(canonical(trimmed)))) {
        if (token.empty()) continue;
        const auto characters = charactersOf(token);
        if (characters.size() == 1 && !isLetterOrNumber(token)) {
            // Disallowed marks vanish, and allowed ones join the previous element without a space,
            // so "hi, there" gives "<hi>, <there>"; a leading mark starts its own element.
            if (!allowedPunctuation_.contains(token)) continue;
            if (elements.empty())
                elements.push_back(token);
            else
                elements.back() += token;
            continue;
        }
        // Words with no pronunciation are dropped silently, while neural errors still propagate.
        if (auto phonemes = phonemizeCanonicalWord(token, true)) elements.push_back(std::move(*phonemes));
    }

    std::string result;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) result += ' ';
        result += elements[i];
    }
    // Throws when every token was dropped, for example text made only of disallowed punctuation.
    if (result.empty())
        throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + std::string(trimmed) + "'");
    return result;
}

}  // namespace sonaric

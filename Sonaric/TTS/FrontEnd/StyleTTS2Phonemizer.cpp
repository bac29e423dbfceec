/*
 * Turns English text into a space-joined phoneme string, and from that into token ids. phonemize()
 * trims the text, expands Roman numerals and then numbers through EnglishTextNormalizer, and
 * splits the result into word and mark tokens. It resolves each word in a fixed order: letter-name
 * overrides, then the two lexicons, then spellable acronyms, and last the G2P callback; a token
 * that nothing resolves is passed through as written. Lexicon and G2P output goes through
 * expandDiphthongs(), which rewrites the capital codes A, I, O, W and Y to two-symbol IPA
 * diphthongs. The lexicons are shared const maps, and encode() hands phonemize()'s result to
 * StyleTTS2TextCleaner.
 */
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/UTF8.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/FrontEnd/EnglishTextNormalizer.hpp"
#include "Sonaric/TTS/FrontEnd/FrontEndText.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneEnglishPhonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"

namespace sonaric {

namespace {

// The number of input characters quoted in the phonemizationFailed message.
constexpr std::size_t kQuotedInputCharacters = 40;

// A null lexicon becomes an empty one, so the members can always be dereferenced without a check.
StyleTTS2Phonemizer::SharedLexicon orEmpty(StyleTTS2Phonemizer::SharedLexicon lexicon) {
    return lexicon ? std::move(lexicon) : std::make_shared<const StyleTTS2Phonemizer::Lexicon>();
}

// Maps a one-letter diphthong code to its IPA pair, for example 'A' to "eɪ". Any other letter
// gives an empty view, which callers read as "copy the letter unchanged".
std::string_view diphthong(char letter) noexcept {
    switch (letter) {
        case 'A':
            return "e\u026A";
        case 'I':
            return "a\u026A";
        case 'O':
            return "o\u028A";
        case 'W':
            return "a\u028A";
        case 'Y':
            return "\u0254\u026A";
        default:
            return {};
    }
}

// Joins the pieces with no separator, so a multi-piece lexicon or G2P entry becomes a single word.
std::string joined(const std::vector<std::string>& tokens) {
    std::string result;
    for (const auto& token : tokens) result += token;
    return result;
}

// True only when every character, after canonical(), is one of StyleTTS2TextCleaner::punctuation;
// an empty token is false. The mark set is built once, on the first call.
bool isPunctuationToken(std::string_view token) {
    static const std::unordered_set<std::string> marks = [] {
        std::unordered_set<std::string> result;
        for (const auto character : FrontEndText::characters(StyleTTS2TextCleaner::punctuation))
            result.emplace(character);
        return result;
    }();
    const auto characters = FrontEndText::characters(token);
    if (characters.empty()) return false;
    for (const auto character : characters)
        if (!marks.contains(FrontEndText::canonical(character))) return false;
    return true;
}

// The G2P used when the constructor receives none.
std::optional<std::vector<std::string>> sharedG2P(const std::string& word) {
    return G2PModel::shared().phonemize(word);
}

}  // namespace

// An empty g2p callable falls back to sharedG2P, so g2p_ is always callable.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(SharedLexicon wordToPhonemes, SharedLexicon caseSensitiveWordToPhonemes,
                                         G2P g2p)
    : wordToPhonemes_(orEmpty(std::move(wordToPhonemes))),
      caseSensitiveWordToPhonemes_(orEmpty(std::move(caseSensitiveWordToPhonemes))),
      g2p_(g2p ? std::move(g2p) : G2P(sharedG2P)) {}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Lexicon wordToPhonemes, Lexicon caseSensitiveWordToPhonemes, G2P g2p)
    : StyleTTS2Phonemizer(std::make_shared<const Lexicon>(std::move(wordToPhonemes)),
                          std::make_shared<const Lexicon>(std::move(caseSensitiveWordToPhonemes)), std::move(g2p)) {}

std::string StyleTTS2Phonemizer::expandDiphthongs(std::string_view phonemes) {
    std::string result;
    result.reserve(phonemes.size() + 8);
    // On pure ASCII each byte is one character, so the byte-wise lookup gives the same result as
    // the character path below, without segmenting.
    if (platform::utf8::isASCII(phonemes)) {
        for (const char c : phonemes) {
            if (const auto ipa = diphthong(c); !ipa.empty())
                result += ipa;
            else
                result += c;
        }
        return result;
    }
    // By character: "A" with a combining mark is another character and stays as it is.
    for (const auto character : FrontEndText::characters(phonemes)) {
        // Only a single-byte character can be a diphthong code; a letter with a combining mark is
        // longer and is copied unchanged.
        if (character.size() == 1) {
            if (const auto ipa = diphthong(character[0]); !ipa.empty()) {
                result += ipa;
                continue;
            }
        }
        result += character;
    }
    return result;
}

// A word is a run of letters, numbers, apostrophes and hyphens, so "don't" and "well-known" stay
// whole. Whitespace ends a word and is dropped, while any other character ends the word and
// becomes a token of its own. For example, "Hi, Bob!" gives "Hi", ",", "Bob", "!".
std::vector<std::string> StyleTTS2Phonemizer::tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    std::string word;
    const auto flush = [&] {
        if (!word.empty()) tokens.push_back(std::exchange(word, {}));
    };
    for (const auto character : FrontEndText::characters(text)) {
        if (FrontEndText::isWhitespaceCharacter(character)) {
            flush();
        } else if (FrontEndText::isLetterOrNumberCharacter(character) || character == "'" || character == "-") {
            word += character;
        } else {
            flush();
            tokens.emplace_back(character);
        }
    }
    flush();
    return tokens;
}

// Three lookups, first hit wins: the exact word in the case-sensitive lexicon, then its lexiconKey
// form in the case-sensitive lexicon, then the key in the lower-case one. An empty key means no
// entry. The returned pointer points into a shared map and stays valid while this phonemizer holds
// that map.
const std::vector<std::string>* StyleTTS2Phonemizer::lexiconEntry(const std::string& canonicalWord) const {
    const auto& caseSensitive = *caseSensitiveWordToPhonemes_;
    const auto& lower = *wordToPhonemes_;
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(canonicalWord); found != caseSensitive.end()) return &found->second;
    }
    const std::string key = KokoroAneEnglishPhonemizer::lexiconKey(canonicalWord);
    if (key.empty()) return nullptr;
    if (!caseSensitive.empty()) {
        if (const auto found = caseSensitive.find(key); found != caseSensitive.end()) return &found->second;
    }
    if (!lower.empty()) {
        if (const auto found = lower.find(key); found != lower.end()) return &found->second;
    }
    return nullptr;
}

// Every character needs a non-empty case-sensitive entry, otherwise the whole spelling fails. For
// example, "BBC" needs entries for "B" and "C" and yields three space-separated letter readings.
// An empty word gives nullopt.
std::optional<std::string> StyleTTS2Phonemizer::spellLetterNames(const std::string& canonicalWord) const {
    const auto& caseSensitive = *caseSensitiveWordToPhonemes_;
    std::string result;
    bool first = true;
    for (const auto character : FrontEndText::characters(canonicalWord)) {
        const auto found = caseSensitive.find(std::string(character));
        if (found == caseSensitive.end() || found->second.empty()) return std::nullopt;
        if (!std::exchange(first, false)) result += ' ';
        result += expandDiphthongs(joined(found->second));
    }
    if (result.empty()) return std::nullopt;
    return result;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const auto trimmed = platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines());
    if (trimmed.empty()) return {};

    std::string normalized(trimmed);
    const auto candidates = EnglishTextNormalizer::romanNumeralCandidates(normalized);
    if (!candidates.empty()) {
        // acceptAll is true only when more than one Roman numeral candidate was found.
        const bool acceptAll = candidates.size() > 1;
        normalized = EnglishTextNormalizer::expandParenthesizedRomanNumerals(
            normalized, EnglishTextNormalizer::parenthesizedRomanNumeralRegex(), acceptAll);
        normalized = EnglishTextNormalizer::expandRomanListMarkers(
            normalized, EnglishTextNormalizer::romanListMarkerRegex(), acceptAll);
    }
    // Numbers are normalized after the Roman numerals have been expanded.
    normalized = EnglishTextNormalizer::normalizeNumbers(normalized);

    const auto tokens = tokenize(normalized);
    std::vector<std::string> pieces;
    pieces.reserve(tokens.size());
    std::size_t lexiconHits = 0;
    std::size_t g2pHits = 0;
    // Becomes true once any token gets a real result; punctuation counts, while grapheme
    // pass-through does not.
    bool resolved = false;

    for (const auto& token : tokens) {
        if (token.empty()) continue;
        if (isPunctuationToken(token)) {
            pieces.push_back(token);
            resolved = true;
            continue;
        }
        const std::string word = FrontEndText::canonical(token);

        // Override words are spelled as letter names before any lexicon lookup. If the spelling
        // fails, the word falls through to the normal lexicon path.
        if (KokoroAneEnglishPhonemizer::letterNameOverrideWords().contains(word)) {
            if (auto spelled = spellLetterNames(word)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + token +
                           "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                           "pronunciation");
        }

        // An empty entry counts as a miss, so the word goes on to the acronym and G2P steps.
        if (const auto* entry = lexiconEntry(word); entry != nullptr && !entry->empty()) {
            pieces.push_back(expandDiphthongs(joined(*entry)));
            ++lexiconHits;
            resolved = true;
            continue;
        }

        // Checked after the lexicon, so a lexicon pronunciation wins over spelling out the
        // letters.
        if (KokoroAneEnglishPhonemizer::isSpellableAcronym(word)) {
            if (auto spelled = spellLetterNames(word)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }

        // G2P receives the original token, not its canonical form. A nullopt or empty result, or a
        // throw, keeps the token's graphemes; the exception is logged and swallowed, so one bad
        // word cannot abort the sentence.
        try {
            const auto phonemes = g2p_(token);
            if (phonemes && !phonemes->empty()) {
                pieces.push_back(expandDiphthongs(joined(*phonemes)));
                ++g2pHits;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                pieces.push_back(token);
            }
        } catch (...) {
            logger_.warning("G2P failed for '" + token + "': " + platform::describing(std::current_exception()) +
                            "; passing graphemes");
            pieces.push_back(token);
        }
    }

    // The summary is logged only when the lower-case lexicon is non-empty.
    if (!wordToPhonemes_->empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    // Throws when no token resolved, for example when every word fell back to graphemes or no
    // tokens were produced. The message quotes the first 40 characters of the raw input.
    if (!resolved) {
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  std::string(platform::Unicode::prefix(text, kQuotedInputCharacters)) +
                                                  "')");
    }

    // Pieces, punctuation included, are joined with single spaces; "Hi, Bob!" becomes the phonemes
    // of "Hi", a space, then ",".
    std::string result;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) result += ' ';
        result += pieces[i];
    }
    return result;
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    // A phonemizationFailed error from phonemize() propagates out of encode() unchanged.
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace sonaric

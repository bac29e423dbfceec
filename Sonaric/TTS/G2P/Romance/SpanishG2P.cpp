// The sentence half of the Spanish front end: preparation, tokens, stress of function words,
// acronyms, lexicon exceptions, allophones across words and joining.

#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"

#include <algorithm>
#include <array>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2PDetail.hpp"

namespace sonaric::SpanishG2P {

namespace {

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& table, std::string_view text) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

constexpr std::array<std::string_view, 34> unstressedWords{
    "de", "la", "el", "en",  "que",  "y", "los",   "a", "las", "se",  "del", "con", "su", "por", "o",   "al",  "sus",
    "si", "lo", "le", "sin", "tras", "e", "quien", "u", "nos", "mis", "me",  "te",  "mi", "tu",  "tus", "les", "os"};
constexpr std::array<std::string_view, 21> secondaryStressWords{
    "para",   "como",  "entre",    "pero",   "cuando",   "sobre",   "desde",   "hacia",    "hasta", "quienes", "bajo",
    "aunque", "donde", "mientras", "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto"};
constexpr std::array<std::string_view, 15> pausePunctuation{",", ".", "!", "?", ";",  ":", "—", "…",
                                                            "(", ")", "«", "»", "\"", "“", "”"};
constexpr std::array<std::string_view, 10> closingPunctuation{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
constexpr std::array<std::string_view, 5> openingPunctuation{"¿", "¡", "(", "«", "“"};

constexpr std::string_view primaryMark = "ˈ";
constexpr std::string_view secondaryMark = "ˌ";

bool isNasalPhone(char32_t phone) noexcept {
    return phone == U'm' || phone == U'n' || phone == U'ɲ' || phone == U'ŋ';
}

bool isVowelPhone(char32_t phone) noexcept {
    switch (phone) {
        case U'a':
        case U'e':
        case U'i':
        case U'o':
        case U'u':
        case U'ɛ':
        case U'I':
        case U'A':
        case U'W':
        case U'O':
        case U'ɪ':
        case U'ʊ':
            return true;
        default:
            return false;
    }
}

bool isStressMark(char32_t scalar) noexcept {
    return scalar == U'ˈ' || scalar == U'ˌ';
}

// NFC; guillemets as curly quotes; the ASCII apostrophe as a space (other apostrophes stay and
// become punctuation).
std::string prepare(std::string_view text) {
    std::string composed = platform::Unicode::nfc(text);
    std::string out;
    out.reserve(composed.size());
    for (std::size_t i = 0; i < composed.size(); ++i) {
        const std::string_view rest = std::string_view(composed).substr(i);
        if (rest.starts_with("«")) {
            out += "“";
            i += std::string_view("«").size() - 1;
        } else if (rest.starts_with("»")) {
            out += "”";
            i += std::string_view("»").size() - 1;
        } else {
            out += composed[i] == '\'' ? ' ' : composed[i];
        }
    }
    return out;
}

Stress wordStress(std::string_view lower) {
    if (isIn(unstressedWords, lower)) return Stress::none;
    if (isIn(secondaryStressWords, lower)) return Stress::secondary;
    return Stress::primary;
}

// The phones without stress marks.
std::string withoutStressMarks(std::string_view phones) {
    std::string out;
    out.reserve(phones.size());
    for (std::size_t i = 0; i < phones.size();) {
        if (phones.substr(i).starts_with(primaryMark) || phones.substr(i).starts_with(secondaryMark)) {
            i += primaryMark.size();
            continue;
        }
        out += phones[i++];
    }
    return out;
}

std::optional<char32_t> lastScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return platform::Unicode::firstScalar(text.substr(start));
}

// Replaces the last character of `text` when it is `from` (an ASCII letter) with `to`.
bool replaceLastCharacter(std::string& text, char from, std::string_view to) {
    if (!detail::endsWithCharacters(text, std::string_view(&from, 1))) return false;
    text.replace(text.size() - 1, 1, to);
    return true;
}

// The end of the previous word takes the place of the next word's first phone: "un beso" gives
// "um", "con ganas" "koŋ", "usted es" "ustˈeð".
void assimilate(std::string& previous, char32_t first) {
    if ((first == U'p' || first == U'b') && replaceLastCharacter(previous, 'n', "m")) return;
    if ((first == U'ɡ' || first == U'x') && replaceLastCharacter(previous, 'n', "ŋ")) return;
    if (first == U'a' || first == U'e' || first == U'i' || first == U'o' || first == U'u')
        replaceLastCharacter(previous, 'd', "ð");
}

// The tokens of the text handed to `visit` one by one, so that a long text is never held as a
// list of tokens.
template <class Visit>
void forEachToken(std::string_view text, Visit&& visit) {
    std::string word;
    auto endWord = [&] {
        if (word.empty()) return;
        visit(Token{std::move(word), true});
        word.clear();
    };
    detail::forEachCharacter(text, [&](std::string_view character) {
        if (platform::Unicode::isLetter(character)) {
            word += character;
            return;
        }
        endWord();
        if (platform::Unicode::isWhitespace(character) || platform::Unicode::isNumber(character) || character == "_")
            return;
        visit(Token{std::string(character), false});
    });
    endWord();
}

// Output pieces joined as they come: closing punctuation takes the spaces before it away, opening
// punctuation keeps the next piece close, everything else is followed by one space.
class PieceJoiner {
public:
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    void add(bool isWord, std::string_view text) {
        if (!isWord && isIn(closingPunctuation, text)) {
            while (!out_.empty() && out_.back() == ' ') out_.pop_back();
            out_ += text;
            out_ += ' ';
        } else if (!isWord && isIn(openingPunctuation, text)) {
            out_ += text;
        } else {
            out_ += text;
            out_ += ' ';
        }
    }
    std::string finish() && {
        return std::string(platform::trimming(out_, platform::CharacterSet::whitespacesAndNewlines()));
    }

private:
    std::string out_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    forEachToken(text, [&](Token&& token) { tokens.push_back(std::move(token)); });
    return tokens;
}

bool isAcronym(std::string_view token) {
    const std::vector<std::string_view> characters = detail::characters(token);
    // Longer tokens are never spelled; checking first spares the case mappings of ordinary words.
    if (characters.empty() || characters.size() > 5) return false;
    if (!platform::Unicode::canonicallyEqual(token, platform::Unicode::uppercased(token))) return false;
    const std::string lower = detail::lowercased(token);
    if (platform::Unicode::canonicallyEqual(token, lower)) return false;
    const std::string composedLower = platform::Unicode::nfc(lower);
    std::vector<char32_t> letters;
    for (std::string_view character : detail::characters(composedLower)) {
        const std::optional<char32_t> scalar = detail::singleScalar(character);
        if (!scalar || !detail::letterName(*scalar)) return false;
        letters.push_back(*scalar);
    }
    auto vowelLike = [](char32_t letter) { return detail::isVowelLetter(letter) || letter == U'y'; };
    if (characters.size() == 1) return letters.size() == 1 && !vowelLike(letters.front());
    return std::none_of(letters.begin(), letters.end(), vowelLike);
}

std::string applyAllophones(std::string_view phones, std::optional<char32_t> context, bool fromLexicon) {
    const std::u32string scalars = platform::Unicode::scalars(phones);
    // next[k]: the nearest following scalar of the word that is not a stress mark.
    std::vector<char32_t> next(scalars.size(), U'\0');
    for (std::size_t k = scalars.size(); k-- > 1;) next[k - 1] = isStressMark(scalars[k]) ? next[k] : scalars[k];
    std::string out;
    out.reserve(phones.size() + 4);
    bool phoneSeen = false;
    for (std::size_t k = 0; k < scalars.size(); ++k) {
        const char32_t phone = scalars[k];
        if (isStressMark(phone) || (fromLexicon && phoneSeen)) {
            platform::Unicode::appendUTF8(out, phone);
            continue;
        }
        phoneSeen = true;
        const char32_t after = next[k];
        const bool isProtected = !context || isNasalPhone(*context);
        char32_t emitted = phone;
        bool lengthened = false;
        switch (phone) {
            case U'b':
                emitted = isProtected || after == U't' ? U'b' : U'β';
                break;
            case U'd':
            case U'ɡ': {
                const char32_t spirant = phone == U'd' ? U'ð' : U'ɣ';
                if (after == U'\0') break;
                if (isVowelPhone(after)) {
                    if (!isProtected) emitted = spirant;
                } else if (!isProtected &&
                           (after == U'ɾ' || after == U'l' || after == U'w' || after == U'j' || after == U'r')) {
                    emitted = spirant;
                }
                break;
            }
            case U'n':
                if (after == U'b' || after == U'p' || after == U'f')
                    emitted = U'm';
                else if (after == U'ɡ' || after == U'x')
                    emitted = U'ŋ';
                break;
            case U'p':
                lengthened = after == U't';
                break;
            default:
                break;
        }
        platform::Unicode::appendUTF8(out, emitted);
        if (lengthened) out += "ː";
        context = lengthened ? U'ː' : emitted;
    }
    return out;
}

std::string joinPieces(const std::vector<std::pair<bool, std::string>>& pieces) {
    PieceJoiner joiner;
    for (const auto& [isWord, text] : pieces) joiner.add(isWord, text);
    return std::move(joiner).finish();
}

std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon) {
    PieceJoiner joiner;
    // The last piece is held back: the next word may still change its last phone.
    std::optional<std::pair<bool, std::string>> last;
    auto emit = [&](bool isWord, std::string text) {
        if (last) joiner.add(last->first, last->second);
        last.emplace(isWord, std::move(text));
    };
    // The last phone emitted; none at the start and after a pause mark. It crosses word
    // boundaries, so "la vaca" spirantises the b that "un beso" keeps.
    std::optional<char32_t> context;
    auto handle = [&](Token& token, std::string_view following) {
        if (!token.isWord) {
            if (isIn(pausePunctuation, token.text)) context.reset();
            emit(false, std::move(token.text));
            return;
        }
        const std::string lower = detail::lowercased(token.text);
        Stress stress = wordStress(lower);
        // A function word before a pause, or at the end, is said in full.
        if (stress != Stress::primary && isIn(pausePunctuation, following)) stress = Stress::primary;

        std::string phones;
        bool fromLexicon = false;
        if (isAcronym(token.text)) {
            phones = spellAcronym(lower);
        } else {
            std::optional<std::string> entry;
            if (stress == Stress::primary)
                entry = KokoroAneLexicon::lookup(lower, lexicon.lower, lexicon.caseSensitive);
            if (entry) {
                phones = std::move(*entry);
                fromLexicon = true;
            } else if (lower == "y") {
                phones = "i";
            } else {
                phones = phonemizeWord(lower, stress);
            }
        }
        phones = applyAllophones(phones, context, fromLexicon);
        const std::string stripped = withoutStressMarks(phones);
        if (context && last && last->first && !stripped.empty())
            assimilate(last->second, *platform::Unicode::firstScalar(stripped));
        emit(true, std::move(phones));
        if (!stripped.empty()) context = lastScalar(stripped);
    };
    const std::string prepared = prepare(text);
    // Phonemes take about as many bytes as the letters they come from.
    joiner.reserve(prepared.size() + prepared.size() / 4 + 16);
    std::optional<Token> pending;
    forEachToken(prepared, [&](Token&& token) {
        if (pending) handle(*pending, token.text);
        pending = std::move(token);
    });
    if (pending) handle(*pending, ".");
    if (last) joiner.add(last->first, last->second);
    return std::move(joiner).finish();
}

}  // namespace sonaric::SpanishG2P

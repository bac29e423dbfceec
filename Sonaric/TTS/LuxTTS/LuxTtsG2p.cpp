// Choosing one unit's pronunciation, and the phonemizer that cuts text into runs and units.

#include "Sonaric/TTS/LuxTTS/LuxTtsG2p.hpp"

#include <algorithm>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsEnglishNormalizer.hpp"

namespace sonaric {

namespace {

using platform::CharacterSet;
namespace Unicode = platform::Unicode;

// Membership decides where restress puts a stress mark and whether a following sound counts as a
// vowel for linking readings.
constexpr std::u32string_view vowelSymbols = U"aeiouæɑɐɔəɛɜɪʊʌʉɒɚᵻ";
// Endings that take "ɪz" in sibilantSuffixed; "s" and "ʃ" also appear among the voiceless endings,
// but this set is checked first.
constexpr std::u32string_view sibilantEndings = U"szʃʒ";
constexpr std::u32string_view voicelessEndings = U"ptkfθsʃ";
constexpr std::string_view primaryStress = "ˈ";
constexpr char32_t primaryMark = U'ˈ';
constexpr char32_t secondaryMark = U'ˌ';

bool isVowel(char32_t c) {
    return vowelSymbols.find(c) != std::u32string_view::npos;
}
bool isLetter(char32_t c) {
    return CharacterSet::letters().contains(c);
}
bool isUpper(char32_t c) {
    return CharacterSet::uppercaseLetters().contains(c);
}
bool isLower(char32_t c) {
    return CharacterSet::lowercaseLetters().contains(c);
}
bool isAsciiLetter(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Replaces each three-byte UTF-8 right single quote with an ASCII apostrophe; i += 2 plus the
// loop's ++ steps past the whole sequence. compare with a count past the end compares only the
// bytes left, so a short tail never matches.
std::string replacingCurlyApostrophes(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word.compare(i, 3, "\u2019") == 0) {
            out.push_back('\'');
            i += 2;
        } else {
            out.push_back(word[i]);
        }
    }
    return out;
}

std::optional<char32_t> lastScalar(std::string_view text) {
    const std::u32string scalars = Unicode::scalars(text);
    if (scalars.empty()) return std::nullopt;
    return scalars.back();
}

std::string droppingLastScalar(std::string_view text) {
    std::u32string scalars = Unicode::scalars(text);
    if (!scalars.empty()) scalars.pop_back();
    return Unicode::utf8(scalars);
}

std::string joined(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// Countdowns, measured in word items, that convertRun sets when it reads a flag word;
// selectHomographKey consults them for the words that follow.
struct Counters {
    int verbCount = 0;
    int verbsCount = 0;
    int nounCount = 0;
    int pastCount = 0;
};

}  // namespace

// Tries the word with straight apostrophes as written, then lowercased, so an entry with capitals
// is preferred over the lowercase one.
std::optional<LuxTtsG2p::Row> LuxTtsG2p::lookup(std::string_view word) const {
    const std::string key = replacingCurlyApostrophes(word);
    if (auto row = findEntry(key)) return row;
    return findEntry(Unicode::lowercased(key));
}

// The first symbol after any stress marks; convertRun applies it to the next unit's reading. An
// empty or marks-only reading gives nothing.
std::optional<char32_t> LuxTtsG2p::firstSound(std::string_view pronunciation) {
    for (const char32_t c : Unicode::scalars(pronunciation))
        if (c != primaryMark && c != secondaryMark) return c;
    return std::nullopt;
}

// Removes every stress mark and puts mark before the first vowel symbol: "kˌæt" with "ˈ" → "kˈæt".
// With no vowel the mark goes at the end, and an empty reading gives the mark alone.
std::string LuxTtsG2p::restress(std::string_view pronunciation, std::string_view mark) {
    std::u32string scalars = Unicode::scalars(pronunciation);
    std::erase_if(scalars, [](char32_t c) { return c == primaryMark || c == secondaryMark; });
    const auto vowel = std::find_if(scalars.begin(), scalars.end(), isVowel);
    const std::size_t at = static_cast<std::size_t>(vowel - scalars.begin());
    return Unicode::utf8(std::u32string_view(scalars).substr(0, at)) + std::string(mark) +
           Unicode::utf8(std::u32string_view(scalars).substr(at));
}

// Adds a plural or possessive ending by the last sound: "bʌs" → "bʌsɪz", "kæt" → "kæts", "dɔɡ" →
// "dɔɡz". An empty reading comes back unchanged.
std::string LuxTtsG2p::sibilantSuffixed(std::string_view pronunciation) {
    const auto last = lastScalar(pronunciation);
    if (!last) return std::string(pronunciation);
    if (sibilantEndings.find(*last) != std::u32string_view::npos) return std::string(pronunciation) + "ɪz";
    if (voicelessEndings.find(*last) != std::u32string_view::npos) return std::string(pronunciation) + "s";
    return std::string(pronunciation) + "z";
}

// Cuts a word at case changes. An uppercase run that ends the word, or is followed by anything but
// a lowercase letter or apostrophe, stays one piece ("NASA"); otherwise its last capital starts
// the next piece. Examples: "HTMLParser" → "HTML", "Parser"; "McDonald" → "Mc", "Donald"; "O'Neil"
// → "O'", "Neil". Any other character also starts a piece that runs on over lowercase letters and
// apostrophes.
std::vector<std::string> LuxTtsG2p::splitCaseRuns(std::string_view word) {
    const std::u32string w = Unicode::scalars(word);
    std::vector<std::string> pieces;
    const auto continuesPiece = [](char32_t c) { return isLower(c) || c == U'\''; };
    std::size_t i = 0;
    while (i < w.size()) {
        std::size_t pieceStart = i;
        std::size_t next = i + 1;
        if (isUpper(w[i])) {
            std::size_t runEnd = i;
            while (runEnd < w.size() && isUpper(w[runEnd])) ++runEnd;
            if (runEnd == w.size() || !continuesPiece(w[runEnd])) {
                pieces.push_back(Unicode::utf8(w.substr(i, runEnd - i)));
                i = runEnd;
                continue;
            }
            if (runEnd - i >= 2) pieces.push_back(Unicode::utf8(w.substr(i, runEnd - 1 - i)));
            pieceStart = runEnd - 1;
            next = runEnd;
        }
        while (next < w.size() && continuesPiece(w[next])) ++next;
        if (next > pieceStart) pieces.push_back(Unicode::utf8(w.substr(pieceStart, next - pieceStart)));
        i = next;
    }
    return pieces;
}

// Called only when row.unstr is set. Before a vowel, the linking sound of the row's vowel reading
// is carried onto the reduced form. If that reading is mid plus "ɹ" and the reduced form ends as
// mid does, "ɹ" is appended. If it is mid with its last symbol replaced by "ɾ", the reduced form's
// last symbol is replaced the same way. mid is checked non-empty, so last holds a value.
std::string LuxTtsG2p::reducedForm(const Row& row, std::optional<char32_t> nextSound) {
    const std::string reduced(*row.unstr);
    if (row.vowel && nextSound && isVowel(*nextSound) && !row.mid.empty()) {
        const std::string mid(row.mid);
        const auto last = lastScalar(mid);
        std::string lastText;
        Unicode::appendUTF8(lastText, *last);
        if (*row.vowel == mid + "ɹ" && endsWith(reduced, lastText)) return reduced + "ɹ";
        if (*row.vowel == droppingLastScalar(mid) + "ɾ" && endsWith(reduced, lastText))
            return droppingLastScalar(reduced) + "ɾ";
    }
    return reduced;
}

// Priority order: the last unit takes final, else mid. An unstressed form is used when no primary
// stress follows in the run and no break follows. Before a break comes the pause form, before "ɹ"
// the rvar form, and before a vowel the vowel form. The start form applies only to the run's first
// unit when allowStart holds, which pronounceCompound turns off; otherwise mid.
std::string LuxTtsG2p::chooseReading(const Row& row, const UnitContext& context, bool allowStart) {
    if (context.isLast) return std::string(row.final.value_or(row.mid));
    if (row.unstr && !context.stressAhead && !context.breakAfter) return reducedForm(row, context.nextSound);
    if (context.breakAfter) return std::string(row.pause.value_or(row.mid));
    if (context.nextSound == U'ɹ' && row.rvar) return std::string(*row.rvar);
    if (context.nextSound && isVowel(*context.nextSound) && row.vowel) return std::string(*row.vowel);
    if (allowStart && context.isFirst && row.start) return std::string(*row.start);
    return std::string(row.mid);
}

// True for two or more characters that are all letters and already uppercase, unless the
// lowercased word is in allcapsWords_; a listed word is read as a word.
bool LuxTtsG2p::spelledAsCapitals(std::string_view word) const {
    if (Unicode::characterCount(word) < 2 || Unicode::uppercased(word) != word) return false;
    const std::u32string scalars = Unicode::scalars(word);
    if (!std::all_of(scalars.begin(), scalars.end(), isLetter)) return false;
    return !allcapsWords_.contains(Unicode::lowercased(word));
}

// Order: spelled capitals, then the homograph reading for the key convertRun chose, then the
// lexicon row in context, then fallbackPronunciation.
std::string LuxTtsG2p::pronounceWord(std::string_view word, const UnitContext& context) const {
    if (spelledAsCapitals(word)) return spellLetters(word);
    if (context.homographKey) {
        if (const auto entry = homographs_.find(Unicode::lowercased(word)); entry != homographs_.end())
            if (const auto reading = entry->second.find(*context.homographKey); reading != entry->second.end())
                return reading->second;
    }
    if (const auto row = lookup(word)) return chooseReading(*row, context, true);
    return fallbackPronunciation(word);
}

// Whole-phrase readings are tried in priority order: a capitalised start form, the start form, the
// final form, then the rvar or vowel form before a linked next sound, then the mid-position forms.
// When none applies, as at the run's end with no final form, each word is read alone, the last in
// its final form, and the readings are joined with spaces.
std::string LuxTtsG2p::pronouncePhrase(const PhraseEntry& entry, const std::vector<std::string>& words,
                                       const UnitContext& context) const {
    const auto first = words.empty() ? std::nullopt : Unicode::firstScalar(words.front());
    const bool cap = first && isUpper(*first);
    if (context.isFirst && cap && entry.startcap) return *entry.startcap;
    if (context.isFirst && entry.start) return *entry.start;
    if (context.isLast && entry.final) return *entry.final;
    const bool linking = context.nextSound && !context.isLast && !context.breakAfter;
    if (linking && *context.nextSound == U'ɹ' && entry.rvar) return *entry.rvar;
    if (linking && isVowel(*context.nextSound) && entry.vowel) return *entry.vowel;
    if (!context.isLast && cap && entry.midcap) return *entry.midcap;
    if (!context.isLast && entry.mid) return *entry.mid;
    std::vector<std::string> readings;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto row = lookup(words[i]);
        if (!row)
            readings.push_back(fallbackPronunciation(words[i]));
        else if (i + 1 == words.size() && context.isLast)
            readings.emplace_back(row->final.value_or(row->mid));
        else
            readings.emplace_back(row->mid);
    }
    return joined(readings, " ");
}

// A hyphenated whole found in the lexicon is read as one word, but without a homograph key.
// Otherwise the parts are concatenated with no separator: each part before the last takes its mid
// reading or fallback. The last part is spelled if it is in capitals, else it takes its context
// reading with the start form off.
std::string LuxTtsG2p::pronounceCompound(const std::vector<std::string>& parts, const UnitContext& context) const {
    const std::string whole = joined(parts, "-");
    if (lookup(whole)) {
        UnitContext plain = context;
        plain.homographKey.reset();
        return pronounceWord(whole, plain);
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto row = lookup(parts[i]);
        if (i + 1 < parts.size())
            out += row ? std::string(row->mid) : fallbackPronunciation(parts[i]);
        else if (spelledAsCapitals(parts[i]))
            out += spellLetters(parts[i]);
        else
            out += row ? chooseReading(*row, context, false) : fallbackPronunciation(parts[i]);
    }
    return out;
}

// For words the lexicon lacks. First a possessive or plural of a known word is tried: "cats" looks
// up "cat" and adds the ending chosen by the stem's last sound. Then an all-caps word without an
// apostrophe is spelled. Otherwise the word is cut at case changes, and a single piece is spelled.
// With two or more pieces, a lone letter is read as its stressed letter name, a known piece by its
// mid reading, and any other piece by this function again. Each piece is shorter than the word, so
// the recursion ends.
std::string LuxTtsG2p::fallbackPronunciation(std::string_view word) const {
    const std::string v = Unicode::lowercased(replacingCurlyApostrophes(word));
    for (const std::string_view suffix : {std::string_view("'s"), std::string_view("s'")}) {
        if (endsWith(v, suffix))
            if (const auto row = lookup(std::string_view(v).substr(0, v.size() - suffix.size())))
                return sibilantSuffixed(row->mid);
    }
    if (endsWith(v, "s"))
        if (const auto row = lookup(std::string_view(v).substr(0, v.size() - 1))) return sibilantSuffixed(row->mid);
    if (Unicode::characterCount(word) > 1 && Unicode::uppercased(word) == word &&
        word.find('\'') == std::string_view::npos)
        return spellLetters(word);
    const std::vector<std::string> pieces = splitCaseRuns(word);
    if (pieces.size() < 2) return spellLetters(word);
    std::vector<std::string> readings;
    for (const std::string& piece : pieces) {
        const std::u32string scalars = Unicode::scalars(piece);
        if (scalars.size() == 1 && isLetter(scalars[0])) {
            const auto letter = letters_.find(Unicode::lowercased(piece));
            readings.push_back(restress(letter == letters_.end() ? std::string() : letter->second, primaryStress));
        } else if (const auto row = lookup(piece)) {
            readings.emplace_back(row->mid);
        } else {
            readings.push_back(fallbackPronunciation(piece));
        }
    }
    return joined(readings, " ");
}

// Drops non-letters and reads each letter's name from letters_, with secondary stress on every
// name but the last, which takes primary stress. A letter missing from letters_ adds only the
// stress mark.
std::string LuxTtsG2p::spellLetters(std::string_view word) const {
    std::u32string letters = Unicode::scalars(Unicode::lowercased(word));
    std::erase_if(letters, [](char32_t c) { return !isLetter(c); });
    std::string out;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        std::string key;
        Unicode::appendUTF8(key, letters[i]);
        const auto found = letters_.find(key);
        out += restress(found == letters_.end() ? std::string() : found->second, i + 1 == letters.size() ? "ˈ" : "ˌ");
    }
    return out;
}

// ----- The phonemizer -----

namespace {

// Gives the key looked up in the flag sets: the word lowercased, with contractions reduced to the
// word that carries the grammar ("won't" → "will", "didn't" → "did", "we've" → "have", "it's" →
// "is"). A lowercase "i" gives no key.
std::optional<std::string> flagKey(std::string_view word) {
    const std::string v = Unicode::lowercased(replacingCurlyApostrophes(word));
    if (v == "i" && word != "I") return std::nullopt;
    if (v == "won't") return "will";
    if (v == "can't") return "can";
    if (v == "shan't") return "shall";
    if (endsWith(v, "n't")) return v.substr(0, v.size() - 3);
    if (endsWith(v, "'ll")) return "will";
    if (endsWith(v, "'ve")) return "have";
    if (endsWith(v, "'s")) return "is";
    return v;
}

// Verb wins over the rest. An active verbs count selects "verb" only for a word ending in "s";
// then past, then noun. With every count at zero there is no key, and pronounceWord skips the
// homograph table.
std::optional<std::string> selectHomographKey(std::string_view word, const Counters& counters) {
    if (counters.verbCount > 0) return "verb";
    if (counters.verbsCount > 0 && endsWith(Unicode::lowercased(word), "s")) return "verb";
    if (counters.pastCount > 0) return "past";
    if (counters.nounCount > 0) return "noun";
    return std::nullopt;
}

// start and end are scalar indices into the normalized text, end exclusive; textItems compares
// them to tell touching tokens from spaced ones.
struct RawToken {
    std::u32string text;
    std::size_t start;
    std::size_t end;
};

// Whitespace separates tokens and is dropped. A token starting with an ASCII letter runs over
// ASCII letters and apostrophes, so "don't" stays whole. One starting with a decimal digit runs
// over digits. Any other scalar, a non-ASCII letter included, is a token of its own, so every
// token is non-empty.
std::vector<RawToken> tokenize(const std::u32string& text) {
    std::vector<RawToken> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = text[i];
        std::size_t end = i + 1;
        if (Unicode::isWhiteSpace(c)) {
            ++i;
            continue;
        }
        if (isAsciiLetter(c)) {
            while (end < text.size() && ((text[end] <= 0x7F && isLetter(text[end])) || text[end] == U'\'')) ++end;
        } else if (Unicode::decimalDigitValue(c)) {
            while (end < text.size() && Unicode::decimalDigitValue(text[end])) ++end;
        }
        tokens.push_back({text.substr(i, end - i), i, end});
        i = end;
    }
    return tokens;
}

bool startsWithLetter(const RawToken& token) {
    return !token.text.empty() && isLetter(token.text[0]);
}

struct TextItem {
    enum class Kind { word, hyph, punct } kind;
    std::vector<std::string> parts;  // the word, the compound's parts, or the punctuation text
    std::size_t start;
    std::size_t end;
};

// Letter tokens joined by hyphens with no spaces become one compound: "state-of-the-art" gives the
// parts "state", "of", "the" and "art", spanning the first to the last token. A hyphen with a
// space on either side stays punctuation. Other tokens are words if they start with a letter or
// digit, else punctuation.
std::vector<TextItem> textItems(const std::vector<RawToken>& tokens) {
    std::vector<TextItem> items;
    std::size_t k = 0;
    const auto hyphenFollows = [&tokens](std::size_t at) {
        return at + 2 < tokens.size() && tokens[at + 1].text == U"-" && tokens[at + 1].start == tokens[at].end &&
               tokens[at + 2].start == tokens[at + 1].end && startsWithLetter(tokens[at + 2]);
    };
    while (k < tokens.size()) {
        const RawToken& token = tokens[k];
        if (startsWithLetter(token) && hyphenFollows(k)) {
            TextItem item{TextItem::Kind::hyph, {Unicode::utf8(token.text)}, token.start, token.end};
            while (hyphenFollows(k)) {
                // Steps over the hyphen to the next part; hyphenFollows has checked that both
                // exist.
                k += 2;
                item.parts.push_back(Unicode::utf8(tokens[k].text));
                item.end = tokens[k].end;
            }
            items.push_back(std::move(item));
            ++k;
            continue;
        }
        const bool wordLike = startsWithLetter(token) || Unicode::decimalDigitValue(token.text[0]).has_value();
        items.push_back({wordLike ? TextItem::Kind::word : TextItem::Kind::punct,
                         {Unicode::utf8(token.text)},
                         token.start,
                         token.end});
        ++k;
    }
    return items;
}

}  // namespace

// Tries the longest candidate first, from maxPhraseLength_ words (or as many as remain) down to
// two. A candidate must be all plain words, with no break flag after its first word; its key is
// the lowercased words joined by single spaces. A found entry is used when it has a mid-position
// reading, or when it sits at the run's start or end with the matching edge reading. An atEndOnly
// entry's edge readings count only at the end. With no match the result is a null entry and length
// 0.
std::pair<const LuxTtsG2p::PhraseEntry*, std::size_t> LuxTtsG2p::phraseAt(const std::vector<Item>& items,
                                                                          std::size_t first,
                                                                          const std::vector<bool>& breakFlags) const {
    const std::size_t m = items.size();
    const std::size_t j = first;
    const auto breakAt = [&breakFlags](std::size_t index) { return index < breakFlags.size() && breakFlags[index]; };
    const std::size_t longest = std::min(m - j, maxPhraseLength_);
    for (std::size_t n = longest; n >= 2; --n) {
        bool usable = true;
        std::string key;
        for (std::size_t x = j; x < j + n && usable; ++x) {
            if (items[x].kind != Item::Kind::word || (x > j && breakAt(x))) usable = false;
            if (x > j) key += ' ';
            key += Unicode::lowercased(items[x].parts[0]);
        }
        if (!usable) continue;
        const auto found = phrases_.find(key);
        if (found == phrases_.end()) continue;
        const PhraseEntry& entry = found->second;
        const bool atEnd = j + n == m;
        const bool atStart = j == 0;
        const bool midReading = entry.mid || entry.midcap || entry.vowel || entry.rvar;
        const bool edgeReading =
            (!entry.atEndOnly || atEnd) && ((atEnd && entry.final) || (atStart && (entry.start || entry.startcap)));
        if (midReading || edgeReading) return {&entry, n};
    }
    return {nullptr, 0};
}

// Greedy, left to right: compounds and literals are units of one item. At each plain word the
// longest usable phrase is taken before the single word, so no word is read both in a phrase and
// alone.
std::vector<LuxTtsG2p::RunUnit> LuxTtsG2p::planUnits(const std::vector<Item>& items,
                                                     const std::vector<bool>& breakFlags) const {
    std::vector<RunUnit> units;
    for (std::size_t j = 0; j < items.size();) {
        if (items[j].kind == Item::Kind::hyph) {
            units.push_back({RunUnit::Kind::hyph, j, 1});
            ++j;
            continue;
        }
        if (items[j].kind == Item::Kind::literal) {
            units.push_back({RunUnit::Kind::literal, j, 1});
            ++j;
            continue;
        }
        const auto [phrase, length] = phraseAt(items, j, breakFlags);
        if (phrase != nullptr) {
            units.push_back({RunUnit::Kind::phrase, j, length, phrase});
            j += length;
        } else {
            units.push_back({RunUnit::Kind::word, j, 1});
            ++j;
        }
    }
    return units;
}

// Two passes over the planned units. The forward pass needs what came before: homograph keys from
// the flag counters, and pause marks from the distance since the last break. The backward pass
// needs what comes after: each unit is read knowing the first sound of the next unit's finished
// reading, whether a break follows and whether a primary stress lies anywhere ahead.
std::vector<std::string> LuxTtsG2p::convertRun(const std::vector<Item>& items,
                                               const std::vector<bool>& breakFlags) const {
    using Unit = RunUnit;
    const std::size_t m = items.size();
    const auto breakAt = [&breakFlags](std::size_t index) { return index < breakFlags.size() && breakFlags[index]; };
    const std::vector<Unit> units = planUnits(items, breakFlags);

    // Forward: grammatical context and pause marks.
    std::vector<bool> pauseMarks(units.size(), false);
    std::vector<std::optional<std::string>> homographKeys(units.size());
    Counters counters;
    int sincePause = 0;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const Unit& unit = units[u];
        if (breakAt(unit.first)) sincePause = 0;
        if (unit.kind == Unit::Kind::word) {
            const std::string& word = items[unit.first].parts[0];
            // Read before this unit's own flags update the counters, so a flag word affects only
            // the words after it.
            homographKeys[u] = selectHomographKey(word, counters);
            // A listed pause word gets a mark when at least two items have passed since the last
            // break or mark and it is not the run's last item; the mark resets the distance.
            if (sincePause >= 2 && unit.first != m - 1 && pauseWords_.contains(Unicode::lowercased(word))) {
                pauseMarks[u] = true;
                sincePause = 0;
            }
        }
        for (std::size_t x = unit.first; x < unit.first + unit.count; ++x) {
            if (items[x].kind == Item::Kind::word) {
                const auto key = flagKey(items[x].parts[0]);
                if (key) {
                    // The decrement below runs for this same item, so a verb flag's 2 reaches only
                    // the next word item and a past flag's 3 the next two.
                    if (pastf_.contains(*key)) {
                        counters.verbCount = 0;
                        counters.nounCount = 0;
                        counters.pastCount = 3;
                    } else if (verbf_.contains(*key)) {
                        counters.verbCount = 2;
                        counters.verbsCount = 0;
                        counters.nounCount = 0;
                    } else if (verbsf_.contains(*key)) {
                        counters = {0, 2, 0, 0};
                    } else if (nounf_.contains(*key)) {
                        counters = {0, 0, 2, 0};
                    }
                }
                // A word in verbextend_ skips the decrement, carrying the active flags one word
                // further; a word with no key decrements like any other.
                if (!key || !verbextend_.contains(*key)) {
                    for (int* counter :
                         {&counters.verbCount, &counters.verbsCount, &counters.nounCount, &counters.pastCount})
                        if (*counter > 0) --*counter;
                }
            }
            // Every item of the unit counts, words or not, except in a unit that just received a
            // pause mark.
            if (!pauseMarks[u]) ++sincePause;
        }
    }

    // Backward: each unit's reading, knowing what follows it.
    std::vector<std::string> readings(units.size());
    // Built from the right: it becomes true once any later unit's reading holds a primary stress
    // mark, and stays true.
    bool stressAhead = false;
    for (std::size_t u = units.size(); u-- > 0;) {
        const Unit& unit = units[u];
        UnitContext context;
        context.isLast = unit.first + unit.count == m;
        context.isFirst = unit.first == 0;
        if (u + 1 < units.size()) {
            // The next reading is already complete because the loop runs backward.
            context.nextSound = firstSound(readings[u + 1]);
            // A break follows when the next unit got a pause mark or its first item carries a
            // break flag.
            context.breakAfter = pauseMarks[u + 1] || breakAt(units[u + 1].first);
        }
        context.stressAhead = stressAhead;
        // Only single words use homograph keys; phrases and compounds are read without them.
        if (unit.kind == Unit::Kind::word) context.homographKey = homographKeys[u];
        switch (unit.kind) {
            case Unit::Kind::word:
                readings[u] = pronounceWord(items[unit.first].parts[0], context);
                break;
            case Unit::Kind::phrase: {
                std::vector<std::string> words;
                for (std::size_t x = unit.first; x < unit.first + unit.count; ++x) words.push_back(items[x].parts[0]);
                readings[u] = pronouncePhrase(*unit.phrase, words, context);
                break;
            }
            case Unit::Kind::hyph:
                readings[u] = pronounceCompound(items[unit.first].parts, context);
                break;
            case Unit::Kind::literal:
                readings[u] = items[unit.first].parts[0];
                break;
        }
        if (readings[u].find(primaryStress) != std::string::npos) stressAhead = true;
    }
    return readings;
}

// Normalizes the text, cuts it into items and gathers words and compounds into runs that end at
// sentence punctuation. Each run is converted on its own, its readings are joined by spaces, and
// the punctuation is then written after it. Quotes and brackets do not end a run but mark the next
// word with a break flag. Any other punctuation is dropped.
std::string LuxTtsG2p::phonemize(std::string_view text) const {
    const std::u32string normalized = Unicode::scalars(LuxTtsEnglishNormalizer::normalize(text));
    const std::vector<TextItem> items = textItems(tokenize(normalized));

    std::string output;
    std::vector<Item> run;
    std::vector<bool> flags;
    // Set by a quote or bracket met while a run is open, then copied onto the next word item's
    // flag and cleared; a quote before a run's first word sets nothing.
    bool quoteFlag = false;
    const auto endRun = [&] {
        if (!run.empty()) {
            std::vector<std::string> readings = convertRun(run, flags);
            // Empty readings, such as a spelled word with no letters, are removed so joining
            // leaves no doubled spaces.
            std::erase_if(readings, [](const std::string& reading) { return reading.empty(); });
            output += joined(readings, " ");
        }
        run.clear();
        flags.clear();
    };
    for (std::size_t k = 0; k < items.size(); ++k) {
        const TextItem& item = items[k];
        if (item.kind != TextItem::Kind::punct) {
            run.push_back({item.kind == TextItem::Kind::word ? Item::Kind::word : Item::Kind::hyph, item.parts});
            flags.push_back(quoteFlag);
            quoteFlag = false;
            continue;
        }
        std::string t = item.parts[0];
        // Em and en dashes act as semicolons, ending the run with a pause.
        if (t == "\u2014" || t == "\u2013") t = ";";
        // Attached means the punctuation touches the items on both sides with no space between, as
        // in "example.com" or "a,b".
        const bool attached =
            k > 0 && items[k - 1].end == item.start && k + 1 < items.size() && items[k + 1].start == item.end;
        if (t == "," || t == "." || t == "!" || t == "?" || t == ";" || t == ":" || t == "\u2026") {
            // An attached dot or exclamation mark is spoken inside the run as a fixed literal
            // reading. An attached comma is dropped and the run goes on, and an attached question
            // mark ends the run without writing anything.
            if (attached && t == ".") {
                run.push_back({Item::Kind::literal, {"dˈɑːt"}});
                flags.push_back(false);
            } else if (attached && t == "!") {
                run.push_back({Item::Kind::literal, {"ˈɛkskləmˌeɪʃən"}});
                flags.push_back(false);
            } else if (attached && t == ",") {
            } else if (attached && t == "?") {
                endRun();
                quoteFlag = false;
            } else {
                // Other sentence punctuation ends the run and is written out, except the ellipsis,
                // which only ends it; comma, semicolon and colon also get a space after them.
                endRun();
                quoteFlag = false;
                if (t != "\u2026") output += t;
                if (t == "," || t == ";" || t == ":") output += ' ';
            }
        } else if (t == "\"" || t == "'" || t == "(" || t == ")" || t == "[" || t == "]" || t == "\u00AB" ||
                   t == "\u00BB") {
            if (!run.empty()) quoteFlag = true;
        }
    }
    endRun();

    // Collapses each run of spaces to one, then trims spaces and tabs from both ends; text with
    // nothing readable gives an empty string.
    std::string collapsed;
    collapsed.reserve(output.size());
    for (const char c : output)
        if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed.push_back(c);
    const std::size_t first = collapsed.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = collapsed.find_last_not_of(" \t");
    return collapsed.substr(first, last - first + 1);
}

}  // namespace sonaric

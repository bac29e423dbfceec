/*
 * Holds the rewriting rules. normalizePhonemes takes phonemes from overrides, the fallback and
 * elided prefixes through a fixed sequence of steps on the string and its scalars, using the
 * written word to decide several of them. applyLiaison appends or replaces a final consonant
 * according to the word's last letter and last phoneme. captureGroups is a general regex helper.
 * Each rule pattern is compiled lazily, once, in a function-local static, and a pattern that fails
 * to compile only turns its own step into a no-op.
 */
#include <algorithm>
#include <array>
#include <optional>

#include "Platform/Foundation/Regex.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Romance/FrenchPhonology.hpp"

namespace sonaric::FrenchPhonology {

namespace {

namespace uni = platform::Unicode;

// The rule patterns are constants: each is compiled once, and one that does not compile leaves its
// step out instead of failing the word.
std::optional<platform::Regex> compileRule(std::string_view pattern) {
    try {
        return platform::Regex(pattern);
    } catch (...) {
        return std::nullopt;
    }
}

// Each rule becomes a function returning the shared compiled regex, or nullptr when it did not
// compile; the language makes the static's initialization happen once even with concurrent
// callers.
#define SONARIC_FRENCH_RULE(name, text)                                       \
    const platform::Regex* name() {                                           \
        static const std::optional<platform::Regex> rule = compileRule(text); \
        return rule ? &*rule : nullptr;                                       \
    }

// These rules run on the written word: devoicedBInWord, doubledAfterE, doubledAfterO,
// longVowelWord, unlinkedS and linkedT. The others run on the phoneme string.
SONARIC_FRENCH_RULE(devoicedBInWord, "b[tsc]")
SONARIC_FRENCH_RULE(pBeforeVoiceless, "p(?=[tsk])")
SONARIC_FRENCH_RULE(doubledAfterE, "e(ll|ss|tt|nn|mm|rr)")
SONARIC_FRENCH_RULE(doubledAfterO, "o(mm|nn|pp|ll|tt|rr|ff|cc)")
SONARIC_FRENCH_RULE(innerPalatalNasal, "ɲ(?!$)")
SONARIC_FRENCH_RULE(finalPalatalNasal, "(?<=[aeɛ])ɲ$")
SONARIC_FRENCH_RULE(glideAfterCluster, "(?<=[bdfɡkpstv][lʁ])ij(?=[aeiouyøœɛɔɑə])")
SONARIC_FRENCH_RULE(longVowelWord, "[ôû][^aeiouyéèêàâîôû]*e?s?$")
SONARIC_FRENCH_RULE(unlinkedS, "(is|us|és)$")
SONARIC_FRENCH_RULE(linkedT, "(ait|aient|eut|ont)$")

#undef SONARIC_FRENCH_RULE

bool matches(const platform::Regex* pattern, std::string_view text) {
    // A rule that failed to compile never matches.
    return pattern && pattern->containsMatch(text);
}

// A rule that failed to compile leaves the text unchanged.
std::string replacing(const platform::Regex* pattern, const std::string& text, std::string_view templ) {
    return pattern ? pattern->replacingMatches(text, templ) : text;
}

template <std::size_t N>
bool containsWord(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Words that link with z even though the general rule would skip them, e.g. "plus" and "depuis".
constexpr std::array<std::string_view, 19> liaisonZWords = {
    "plus",  "nous", "vous",   "sous",  "dans",     "pas",   "mais", "très", "jamais", "trois",
    "moins", "puis", "depuis", "alors", "toujours", "après", "dès",  "chez", "assez"};
// These add n only when their phonemes end in a nasal vowel, i.e. the last scalar is the combining
// tilde.
constexpr std::array<std::string_view, 13> liaisonNasalWords = {
    "en", "on", "un", "bien", "son", "mon", "ton", "aucun", "rien", "bon", "certain", "plein", "lun"};
constexpr std::array<std::string_view, 24> liaisonTWords = {
    "tout",  "sont",    "ont",    "fait",  "peut", "doit", "vont",   "font", "dont", "quand", "grand", "petit",
    "avant", "pendant", "devant", "était", "est",  "soit", "furent", "sept", "huit", "vingt", "fort",  "trop"};
// Their final s sound becomes z instead of gaining one: "sis" becomes "siz".
constexpr std::array<std::string_view, 2> liaisonNumerals = {"six", "dix"};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The phonemes without their last character (grapheme cluster), then `consonant`.
std::string replacingLastCharacter(std::string_view phonemes, std::string_view consonant) {
    // Used for "sis" with "z", which gives "siz", and "nœf" with "v", which gives "nœv".
    const auto boundaries = uni::characterBoundaries(phonemes);
    const std::size_t keep = boundaries.size() >= 2 ? boundaries[boundaries.size() - 2] : 0;
    std::string out(phonemes.substr(0, keep));
    out += consonant;
    return out;
}

constexpr char32_t combiningTilde = U'\u0303';

// Nasal vowels are left alone. A non-nasal "œ" becomes "ø" before the stressed vowel, and at or
// after it when "v", "p", "t" or "b" follows and the spelling has no "œ". An "ɔ" before the stress
// becomes "o" unless two consonants follow with the second not a liquid or glide, or the spelling
// doubles a consonant after "o".
void normalizeMidVowels(std::u32string& s, std::string_view word) {
    const auto stressed = stressedVowelIndex(s);
    const bool doubledO = matches(doubledAfterO(), word);
    const bool wordHasOe = word.find("œ") != std::string_view::npos;
    const auto beforeStress = [&](std::size_t i) { return stressed && i < *stressed; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool nasal = i + 1 < s.size() && s[i + 1] == combiningTilde;
        if (s[i] == U'œ' && !nasal) {
            if (beforeStress(i))
                s[i] = U'ø';
            else if (i + 1 < s.size() && std::u32string_view(U"vptb").find(s[i + 1]) != std::u32string_view::npos &&
                     !wordHasOe)
                s[i] = U'ø';
        } else if (s[i] == U'ɔ' && !nasal && beforeStress(i)) {
            const bool closed = i + 2 < s.size() && isFrenchConsonant(s[i + 1]) && isFrenchConsonant(s[i + 2]) &&
                                !isFrenchLiquidOrGlide(s[i + 2]);
            if (!closed && !doubledO) s[i] = U'o';
        }
    }
}

// Removes a schwa between a vowel plus consonant and a consonant plus vowel, e.g. "samədi" becomes
// "samdi". A stress mark next to the schwa breaks the pattern, since a mark is neither vowel nor
// consonant.
void deleteSchwas(std::u32string& s) {
    if (s.size() < 5) return;
    for (std::size_t i = 2; i + 2 < s.size(); ++i) {
        if (s[i] == U'ə' && isFrenchConsonant(s[i - 1]) && isFrenchVowel(s[i - 2]) && isFrenchConsonant(s[i + 1]) &&
            isFrenchVowel(s[i + 2]))
            s.erase(i, 1);
    }
}

}  // namespace

// The pattern is compiled on every call. Matches in which group 1 took no part are skipped, and
// any exception discards the captures already collected.
std::vector<std::string> captureGroups(std::string_view pattern, std::string_view text) {
    std::vector<std::string> captures;
    try {
        const platform::Regex regex(pattern);
        for (const auto& match : regex.matches(text))
            if (const auto group = match.group(1)) captures.emplace_back(*group);
    } catch (...) {
        return {};
    }
    return captures;
}

std::string normalizePhonemes(std::string_view phonemes, std::string_view word) {
    // 1. Symbol forms.
    std::u32string s;
    // Latin "g" becomes script "ɡ" and "ɥ" becomes "y"; U+02BC and U+203F are dropped.
    for (char32_t scalar : uni::scalars(phonemes)) {
        if (scalar == U'g')
            s += U'ɡ';
        else if (scalar == U'ɥ')
            s += U'y';
        else if (scalar != U'\u02BC' && scalar != U'\u203F')
            s += scalar;
    }
    std::string out = uni::utf8(s);

    // 2. A written b before a voiceless consonant keeps its voice.
    if (matches(devoicedBInWord(), word)) {
        if (const auto* pattern = pBeforeVoiceless())
            if (const auto match = pattern->firstMatch(out)) out[match->range()->location] = 'b';
    }

    // 3. The schwa of a first syllable "Ce" that the source dropped.
    const auto c = uni::characters(word);
    s = uni::scalars(out);
    // The word must start with a consonant letter, then "e", then a letter that is not a vowel, s,
    // x or z and is not doubled. The phonemes must open with two consonants, the second not a
    // liquid or glide. For "petit" with "pti", the ə is inserted after the first scalar, giving
    // "pəti".
    if (s.size() >= 2 && c.size() >= 3 && c[1] == "e" &&
        std::string_view("aeiouy").find(c[0]) == std::string_view::npos &&
        std::string_view("aeiouysxz").find(c[2]) == std::string_view::npos && (c.size() == 3 || c[2] != c[3])) {
        if (isFrenchConsonant(s[0]) && isFrenchConsonant(s[1]) && !isFrenchLiquidOrGlide(s[1])) {
            s.insert(1, 1, U'ə');
            out = uni::utf8(s);
        }
    }

    // 4. An "e" before a doubled consonant letter is open.
    if (const auto* pattern = doubledAfterE()) {
        // Each doubled pair in the word opens the first "e" plus that consonant in the phonemes
        // ("rr" maps to "ʁ"), so "bel" for "belle" becomes "bɛl". Each match changes only one
        // occurrence.
        for (const auto& match : pattern->matches(word)) {
            const std::string_view capture = match.groupOrEmpty(1);
            const std::string k = capture == "rr" ? "ʁ" : std::string(capture.substr(0, 1));
            const std::string closed = "e" + k;
            if (const auto at = out.find(closed); at != std::string::npos) out.replace(at, closed.size(), "ɛ" + k);
        }
    }

    // 5 and 6. Mid vowels before the stress; schwas between VC and CV.
    s = uni::scalars(out);
    normalizeMidVowels(s, word);
    deleteSchwas(s);
    out = uni::utf8(s);

    // 7 to 9. The palatal nasal and the glide after an obstruent-liquid cluster.
    out = replacing(innerPalatalNasal(), out, "nj");
    out = replacing(finalPalatalNasal(), out, "nj");
    out = replacing(glideAfterCluster(), out, "i");

    // 10. A circumflexed o or u in the last syllable is long.
    if (matches(longVowelWord(), word)) {
        s = uni::scalars(out);
        if (const auto stressed = stressedVowelIndex(s); stressed && (s[*stressed] == U'o' || s[*stressed] == U'y')) {
            s.insert(*stressed + 1, 1, U'\u02D0');
            out = uni::utf8(s);
        }
    }
    return out;
}

// Apostrophes are removed from the word first; an empty word, or phonemes with only stress marks,
// come back unchanged. The branch depends on the last written character, and `f` is the last
// non-mark scalar.
std::string applyLiaison(std::string_view word, std::string_view phonemes) {
    std::string w;
    for (char ch : word)
        if (ch != '\'') w += ch;
    if (w.empty()) return std::string(phonemes);
    const auto position = lastPhonemePosition(phonemes);
    if (!position) return std::string(phonemes);
    const char32_t f = phoneme(*position, phonemes);
    const auto characters = uni::characters(w);
    const std::string_view last = characters.back();
    std::string out(phonemes);

    if (last == "s" || last == "x" || last == "z") {
        // The s or z is already sounded: "six" and "dix" turn it into z, and words ending in "es"
        // add a z.
        if (f == U'z' || f == U's') {
            if (containsWord(liaisonNumerals, w)) return replacingLastCharacter(phonemes, "z");
            if (endsWith(w, "es")) out += 'z';
        } else if (containsWord(liaisonZWords, w)) {
            out += 'z';
        } else if (!matches(unlinkedS(), w)) {
            out += 'z';
        }
    } else if (last == "n") {
        if (containsWord(liaisonNasalWords, w) && f == combiningTilde) out += 'n';
    } else if (last == "t" || last == "d") {
        // A word in "-ent" whose phonemes end in a consonant gains t. Phonemes already ending in t
        // or d are left alone, and otherwise listed words and the ait, aient, eut, ont endings
        // gain t, so "etɛ" for "était" becomes "etɛt".
        if (endsWith(w, "ent") && isFrenchConsonant(f))
            out += 't';
        else if (f == U't' || f == U'd')
            ;
        else if (containsWord(liaisonTWords, w) || matches(linkedT(), w))
            out += 't';
    } else if (last == "f") {
        // The f of "neuf" becomes v instead of gaining a consonant.
        if (w == "neuf" && f == U'f') return replacingLastCharacter(phonemes, "v");
    } else if (last == "p") {
        // Only "trop" and "beaucoup" link with p, and only when the p is not already sounded.
        if ((w == "trop" || w == "beaucoup") && f != U'p') out += 'p';
    }
    return out;
}

}  // namespace sonaric::FrenchPhonology

// The word half of the Spanish front end: letters to segments, glide resolution, syllables, stress
// and assembly, and the acronym speller; with the helpers both halves share.

#include <algorithm>
#include <array>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2P.hpp"
#include "Sonaric/TTS/G2P/Romance/SpanishG2PDetail.hpp"

namespace sonaric::SpanishG2P {

namespace detail {

// Indexes a 26-entry table by the offset from "a", so U'd' - U'a' = 3 gives "de"; "ñ" is checked
// on its own. Upper-case letters, accented vowels and "ü" have no name here, so callers lower-case
// and compose first.
std::optional<std::string_view> letterName(char32_t letter) noexcept {
    static constexpr std::array<std::string_view, 26> names{
        "a",   "be", "ce", "de", "e",   "efe", "ge", "ache", "i",   "jota",     "ka",    "ele",     "eme",
        "ene", "o",  "pe", "cu", "ere", "ese", "te", "u",    "uve", "uvedoble", "equis", "igriega", "zeta"};
    if (letter >= U'a' && letter <= U'z') return names[letter - U'a'];
    if (letter == U'ñ') return "eñe";
    return std::nullopt;
}

// Counts the accented vowels and "ü" as vowels but not "y". letterSegments uses it to decide
// whether a "y" stands before a vowel.
bool isVowelLetter(char32_t letter) noexcept {
    switch (letter) {
        case U'a':
        case U'e':
        case U'i':
        case U'o':
        case U'u':
        case U'á':
        case U'é':
        case U'í':
        case U'ó':
        case U'ú':
        case U'ü':
            return true;
        default:
            return false;
    }
}

// Hands each character the platform finds in the stretch to the type-erased callback. The context
// is the address of the Visit object that forEachCharacter passed in.
void visitComplexCharacters(std::string_view stretch, void (*visit)(void*, std::string_view), void* context) {
    for (std::string_view character : platform::Unicode::characters(stretch)) visit(context, character);
}

// The views point into `text`, so the caller's string must outlive the returned vector.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    forEachCharacter(text, [&](std::string_view character) { out.push_back(character); });
    return out;
}

// Works out the UTF-8 length from the lead byte and accepts the character only when its byte size
// matches that length. "é" (lead 0xC3, 2 bytes) gives U+00E9; "e" followed by U+0301 is 3 bytes
// against a length of 1, so it gives nothing.
std::optional<char32_t> singleScalar(std::string_view character) noexcept {
    if (character.empty()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(character[0]);
    const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    if (character.size() != length) return std::nullopt;
    return platform::Unicode::firstScalar(character);
}

bool endsWithCharacters(std::string_view text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    const std::size_t start = text.size() - suffix.size();
    // ASCII letters never combine with what follows them; only a scalar before the suffix could
    // join its first letter (a prepended mark), so look at the boundaries only then.
    if (start == 0 || static_cast<unsigned char>(text[start - 1]) < 0x80) return true;
    // The boundaries come back sorted, so a binary search tells whether the suffix's first letter
    // starts a character of its own or is joined to the scalar before it.
    const std::vector<std::size_t> boundaries = platform::Unicode::characterBoundaries(text);
    return std::binary_search(boundaries.begin(), boundaries.end(), start);
}

// ASCII-only text is lower-cased by adding 32 to each of A to Z. Any byte at or above 0x80 sends
// the whole text through the platform's full case mapping instead.
std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (!ascii) return platform::Unicode::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Skips building an NFC copy when the text is already in NFC.
std::string composedLowercase(std::string_view text) {
    if (platform::Unicode::isNFC(text)) return lowercased(text);
    return lowercased(platform::Unicode::nfc(text));
}

}  // namespace detail

namespace {

// Accepts only lower-case scalars: a to z (including k and w), the five acute vowels, "ü" and "ñ".
// Callers lower-case before they get here.
bool isSpanishLetter(char32_t c) noexcept {
    if (c < 0x80) return c >= U'a' && c <= U'z';
    switch (c) {
        case U'á':
        case U'é':
        case U'í':
        case U'ó':
        case U'ú':
        case U'ü':
        case U'ñ':
            return true;
        default:
            return false;
    }
}

// These four letters select the soft readings of c (θ) and g (x) and make the "u" in "gue"/"gui"
// silent.
bool isFrontVowelLetter(char32_t c) noexcept {
    return c == U'e' || c == U'i' || c == U'é' || c == U'í';
}

// The Spanish letters of the word's characters (see normalizeWord), as scalars.
std::u32string normalizedLetters(const std::vector<std::string_view>& characters) {
    // Gathers the letters of each character in turn. A character that is already a Spanish letter
    // is kept as it is; any other character is either folded to letters or dropped.
    std::u32string letters;
    letters.reserve(characters.size());
    for (std::string_view character : characters) {
        const std::optional<char32_t> scalar = detail::singleScalar(character);
        if (scalar && isSpanishLetter(*scalar)) {
            letters.push_back(*scalar);
            continue;
        }
        // An ASCII character is its own decomposition and no Spanish letter.
        if (scalar && *scalar < 0x80) continue;
        // The character is decomposed and its diacritics are removed, and the result is kept only
        // when every remaining scalar is a Spanish letter. For example, "â" becomes "a" plus
        // U+0302, then "a", which is kept; a character that folds to nothing or to other scalars
        // adds nothing.
        const std::u32string folded = platform::Unicode::scalars(stripDiacritics(platform::Unicode::nfd(character)));
        if (!folded.empty() && std::all_of(folded.begin(), folded.end(), isSpanishLetter)) letters += folded;
    }
    return letters;
}

Segment consonant(std::string phone) {
    return {std::move(phone), SegmentKind::consonant, false};
}

bool isConsonant(const std::vector<Segment>& segments, std::size_t i) {
    return segments[i].kind == SegmentKind::consonant;
}

// Compares the two phones with each cluster without joining them into a new string. The 4-byte
// limit fits the longest cluster, "ɡɾ" (2 + 2 bytes). For example, "p" + "ɾ" is 1 + 2 = 3 bytes,
// and "pɾ" starts with "p" and its rest is "ɾ".
bool isOnsetCluster(std::string_view first, std::string_view second) {
    static constexpr std::array<std::string_view, 13> clusters{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ",
                                                               "pl", "bl", "kl", "ɡl", "fl", "tl"};
    if (first.size() + second.size() > 4) return false;
    for (std::string_view cluster : clusters)
        if (cluster.size() == first.size() + second.size() && cluster.starts_with(first) &&
            cluster.substr(first.size()) == second)
            return true;
    return false;
}

// Falling diphthongs (vowel then glide) and Kokoro's symbols for them.
std::optional<std::string_view> diphthongSymbol(std::string_view vowel, std::string_view glide) {
    struct Entry {
        std::string_view vowel, glide, symbol;
    };
    // Only a full vowel followed by a glide is looked up. Glide phones are "i" or "u", so "u"+"i"
    // gives "uj", and a pair not in the table, such as "a"+"a", gives nothing.
    static constexpr std::array<Entry, 7> entries{{{"a", "i", "I"},
                                                   {"a", "u", "W"},
                                                   {"e", "i", "A"},
                                                   {"o", "i", "oɪ"},
                                                   {"e", "u", "eʊ"},
                                                   {"u", "i", "uj"},
                                                   {"o", "u", "oʊ"}}};
    for (const Entry& entry : entries)
        if (entry.vowel == vowel && entry.glide == glide) return entry.symbol;
    return std::nullopt;
}

// Glides are written as "j" or "w". Their phone is only ever "i" or "u", so anything other than
// "i" becomes "w".
std::string_view nucleusPhone(const Segment& segment) {
    if (segment.kind != SegmentKind::glide) return segment.phone;
    return segment.phone == "i" ? "j" : "w";
}

// Declared here because it is defined after the public functions whose helpers it uses.
std::string phonemizeComposedWord(std::string_view w, Stress stress);

}  // namespace

char32_t baseVowel(char32_t letter) noexcept {
    switch (letter) {
        case U'á':
            return U'a';
        case U'é':
            return U'e';
        case U'í':
            return U'i';
        case U'ó':
            return U'o';
        case U'ú':
        case U'ü':
            return U'u';
        default:
            return letter;
    }
}

// Decodes to scalars, drops each one the platform marks as Diacritic, and re-encodes the rest as
// UTF-8.
std::string stripDiacritics(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t scalar : platform::Unicode::scalars(text))
        if (!platform::Unicode::isDiacritic(scalar)) platform::Unicode::appendUTF8(out, scalar);
    return out;
}

// Splits the word into characters, reduces them to letter scalars and writes those back as UTF-8.
std::string normalizeWord(std::string_view word) {
    return platform::Unicode::utf8(normalizedLetters(detail::characters(word)));
}

std::vector<Segment> letterSegments(std::u32string_view letters) {
    std::vector<Segment> segments;
    segments.reserve(letters.size() + 2);
    const std::size_t count = letters.size();
    for (std::size_t i = 0; i < count; ++i) {
        const char32_t letter = letters[i];
        const bool last = i + 1 == count;
        // On the last letter `next` is U'\0'. That matches none of the tests below, so "ch", "ll",
        // "rr", "qu" and the front-vowel rules cannot fire at the end of the word.
        const char32_t next = last ? U'\0' : letters[i + 1];
        switch (letter) {
            case U'a':
            case U'e':
            case U'o':
            case U'á':
            case U'é':
            case U'ó': {
                std::string phone;
                platform::Unicode::appendUTF8(phone, baseVowel(letter));
                // Only á, é and ó lie at 0x80 or above here, so only they are marked as accented.
                segments.push_back({std::move(phone), SegmentKind::vowel, letter >= 0x80});
                break;
            }
            // "í" and "ú" are full vowels from the start, which forces a hiatus. In "día" both í
            // and a are vowels, which gives two nuclei.
            case U'í':
                segments.push_back({"i", SegmentKind::vowel, true});
                break;
            case U'ú':
                segments.push_back({"u", SegmentKind::vowel, true});
                break;
            // Plain "i" and "u" start out as glides; syllabify later turns the ones that carry a
            // syllable into vowels.
            case U'i':
                segments.push_back({"i", SegmentKind::glide, false});
                break;
            case U'u':
            case U'ü':
                segments.push_back({"u", SegmentKind::glide, false});
                break;
            case U'y':
                // A final "y" after "u" makes the u a vowel and adds the consonant "j". For "muy"
                // this gives m, u, j: one syllable with j in its coda, written "mˈuj".
                if (last && !segments.empty() && segments.back().phone == "u") {
                    segments.back().kind = SegmentKind::vowel;
                    segments.push_back(consonant("j"));
                } else if (!last && detail::isVowelLetter(next)) {
                    segments.push_back(consonant("ʝ"));
                } else {
                    // Otherwise "y" acts as the glide "i". In "rey", the e plus that glide later
                    // become one diphthong symbol, "rˈA".
                    segments.push_back({"i", SegmentKind::glide, false});
                }
                break;
            case U'c':
                if (next == U'h') {
                    segments.push_back(consonant("ʧ"));
                    ++i;
                } else {
                    segments.push_back(consonant(isFrontVowelLetter(next) ? "θ" : "k"));
                }
                break;
            case U'q':
                segments.push_back(consonant("k"));
                // "qu" always drops the u, whatever letter follows it.
                if (next == U'u') ++i;
                break;
            case U'g':
                // A final g after n turns that n into ŋ and adds no segment of its own.
                if (last && !segments.empty() && segments.back().phone == "n") {
                    segments.back().phone = "ŋ";
                } else if (isFrontVowelLetter(next)) {
                    segments.push_back(consonant("x"));
                } else if (next == U'u' && i + 2 < count && isFrontVowelLetter(letters[i + 2])) {
                    segments.push_back(consonant("ɡ"));
                    ++i;
                } else {
                    segments.push_back(consonant("ɡ"));
                }
                break;
            case U'j':
                segments.push_back(consonant("x"));
                break;
            case U'h':
                // Silent; inside a word it still separates vowels, so it stays as an empty consonant.
                if (i != 0 && !last) segments.push_back(consonant(""));
                break;
            case U'l':
                if (next == U'l') {
                    segments.push_back(consonant("ʎ"));
                    ++i;
                } else {
                    segments.push_back(consonant("l"));
                }
                break;
            case U'r':
                if (next == U'r') {
                    segments.push_back(consonant("r"));
                    // A single r is a trill at the start of a word or after n, l or s; anywhere
                    // else it is a tap.
                    ++i;
                } else if (i == 0 ||
                           (!segments.empty() && (segments.back().phone == "n" || segments.back().phone == "l" ||
                                                  segments.back().phone == "s"))) {
                    segments.push_back(consonant("r"));
                } else {
                    segments.push_back(consonant("ɾ"));
                }
                break;
            case U'ñ':
                segments.push_back(consonant("ɲ"));
                break;
            case U'v':
                segments.push_back(consonant("b"));
                break;
            case U'z':
                segments.push_back(consonant("θ"));
                break;
            case U'x':
                segments.push_back(consonant("k"));
                segments.push_back(consonant("s"));
                break;
            // The remaining letters (b, d, f, k, m, n, p, s, t, w) use their own scalar as the
            // phone.
            default: {
                std::string phone;
                platform::Unicode::appendUTF8(phone, letter);
                segments.push_back(consonant(std::move(phone)));
                break;
            }
        }
    }
    return segments;
}

std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments) {
    const std::size_t count = segments.size();
    // An empty word has no syllables. letterSegments is empty, for example, for a word that was
    // only "h".
    if (count == 0) return std::nullopt;
    auto isGlide = [&](std::size_t i) { return segments[i].kind == SegmentKind::glide; };
    auto makeVowel = [&](std::size_t i) { segments[i].kind = SegmentKind::vowel; };

    // Glides between consonants, or at an edge next to one, carry the syllable themselves.
    if (isGlide(0) && (count == 1 || isConsonant(segments, 1))) makeVowel(0);
    // For example, in "mil" the i lies between m and l and so becomes the nucleus.
    for (std::size_t k = 1; k < count; ++k) {
        if (!isGlide(k)) continue;
        const bool lastIndex = k + 1 == count;
        if ((!lastIndex && isConsonant(segments, k - 1) && isConsonant(segments, k + 1)) ||
            (lastIndex && isConsonant(segments, k - 1)))
            makeVowel(k);
    }
    // After a liquid that follows a consonant (or starts the word), or after the trill, "i"/"u"
    // before a vowel is in hiatus: cli.en.te, ri.el, but va.rios.
    if (count >= 2) {
        for (std::size_t i = 1; i + 1 < count; ++i) {
            const std::string& before = segments[i - 1].phone;
            if (isGlide(i) && segments[i + 1].kind == SegmentKind::vowel &&
                (before == "l" || before == "r" || before == "ɾ") &&
                (i == 1 || isConsonant(segments, i - 2) || before == "r"))
                makeVowel(i);
        }
        // Of two glides in a row, the second becomes the vowel. In "cuidar" this gives the nucleus
        // u (glide) + i (vowel), written "wi".
        for (std::size_t i = 1; i < count; ++i)
            if (isGlide(i - 1) && isGlide(i)) makeVowel(i);
    }

    std::vector<std::vector<std::size_t>> nuclei;
    std::vector<std::size_t> current;
    bool currentHasVowel = false;
    // Consonants close the current group, and a second full vowel starts a new group. Glides join
    // whichever group is open, so the segments a, i, a group as [a, i] and [a].
    for (std::size_t i = 0; i < count; ++i) {
        if (isConsonant(segments, i)) {
            if (!current.empty()) {
                nuclei.push_back(std::move(current));
                current.clear();
                currentHasVowel = false;
            }
            continue;
        }
        const bool vowel = segments[i].kind == SegmentKind::vowel;
        if (vowel && currentHasVowel) {
            nuclei.push_back(std::move(current));
            current.clear();
        }
        current.push_back(i);
        if (vowel) currentHasVowel = true;
    }
    if (!current.empty()) nuclei.push_back(std::move(current));
    // A word made only of consonants has no nucleus, so it gets no syllables.
    if (nuclei.empty()) return std::nullopt;

    std::vector<Syllable> syllables(nuclei.size());
    for (std::size_t i = 0; i < nuclei.front().front(); ++i) syllables.front().onset.push_back(i);
    for (std::size_t n = 0; n < nuclei.size(); ++n) {
        syllables[n].nucleus = std::move(nuclei[n]);
        if (n == 0) continue;
        // One consonant between nuclei goes to the next onset. With two or more, the last two form
        // the onset if they are a cluster, otherwise only the last one does, and the rest is coda.
        // In "hombre" (o m b ɾ e), b ɾ is the onset and m the coda; in "perla", ɾ is the coda and
        // l the onset. A silent h counts as a consonant here, so "ahora" splits as a.(h)o.ɾa.
        const std::size_t from = syllables[n - 1].nucleus.back() + 1, to = syllables[n].nucleus.front();
        const std::size_t between = to - from;
        std::size_t onsetStart = from;
        if (between >= 2) {
            onsetStart = isOnsetCluster(segments[to - 2].phone, segments[to - 1].phone) ? to - 2 : to - 1;
        }
        for (std::size_t i = from; i < onsetStart; ++i) syllables[n - 1].coda.push_back(i);
        for (std::size_t i = onsetStart; i < to; ++i) syllables[n].onset.push_back(i);
    }
    for (std::size_t i = syllables.back().nucleus.back() + 1; i < count; ++i) syllables.back().coda.push_back(i);
    return syllables;
}

std::size_t stressedSyllableIndex(std::string_view word, const std::vector<Segment>& segments,
                                  const std::vector<Syllable>& syllables) {
    // The first nucleus that holds an accented letter wins, before the ending rule is tried.
    for (std::size_t i = 0; i < syllables.size(); ++i) {
        for (std::size_t index : syllables[i].nucleus)
            if (segments[index].accented) return i;
    }
    if (syllables.size() <= 1) return 0;
    // The endings are tested against the word's own characters, not against its segments. "casa"
    // gives index 0 of 2, "papel" gives the last syllable, and "hoy" (ending in y) gives the last
    // syllable.
    for (std::string_view ending : {"a", "e", "i", "o", "u", "n", "s"})
        if (detail::endsWithCharacters(word, ending)) return syllables.size() - 2;
    return syllables.size() - 1;
}

std::pair<std::string, std::string> nucleusParts(const std::vector<std::size_t>& nucleus,
                                                 const std::vector<Segment>& segments) {
    std::pair<std::string, std::string> parts;
    if (nucleus.empty()) return parts;
    const std::size_t size = nucleus.size();
    // When the nucleus ends in a vowel plus a glide that have a symbol, everything before those
    // two becomes the prefix and the symbol becomes the core. For example, "peine" gives the core
    // "A", written "pˈAne".
    if (size >= 2 && segments[nucleus[size - 1]].kind == SegmentKind::glide &&
        segments[nucleus[size - 2]].kind == SegmentKind::vowel) {
        if (const auto symbol = diphthongSymbol(segments[nucleus[size - 2]].phone, segments[nucleus[size - 1]].phone)) {
            for (std::size_t k = 0; k + 2 < size; ++k) parts.first += nucleusPhone(segments[nucleus[k]]);
            parts.second = *symbol;
            return parts;
        }
    }
    // If no vowel is found, the last segment becomes the core. "bueno" splits into the prefix "w"
    // and the core "e", written "bwˈeno".
    std::size_t firstVowel = size - 1;
    for (std::size_t k = 0; k < size; ++k) {
        if (segments[nucleus[k]].kind == SegmentKind::vowel) {
            firstVowel = k;
            break;
        }
    }
    for (std::size_t k = 0; k < size; ++k)
        (k < firstVowel ? parts.first : parts.second) += nucleusPhone(segments[nucleus[k]]);
    return parts;
}

namespace {

// Expects the word already in NFC and lower case, as phonemizeWord supplies it.
std::string phonemizeComposedWord(std::string_view w, Stress stress) {
    std::vector<std::string_view> characters = detail::characters(w);
    // An adverb in "-mente" keeps its base's own stress and adds one on the suffix; the suffix is
    // taken off as often as it repeats, in a loop, so a long run of them cannot exhaust the stack.
    std::size_t suffixes = 0;
    if (stress == Stress::primary) {
        static constexpr std::array<std::string_view, 5> mente{"m", "e", "n", "t", "e"};
        // At least 7 characters are required, so the base keeps at least two. Each character of
        // "mente" is a single ASCII byte here, so removing 5 characters from `characters` matches
        // removing 5 bytes from `w`.
        while (characters.size() >= 7 && std::equal(mente.begin(), mente.end(), characters.end() - 5)) {
            characters.resize(characters.size() - 5);
            w.remove_suffix(5);
            ++suffixes;
        }
    }
    if (suffixes != 0) {
        // Recurses at most one level: the stripped base either has fewer than 7 characters or does
        // not end in "mente", so the inner call strips nothing. For example, "rápidamente" gives
        // "rˈapida" + "mˈente".
        std::string out = phonemizeComposedWord(w, stress);
        for (std::size_t i = 0; i < suffixes; ++i) out += "mˈente";
        return out;
    }
    std::vector<Segment> segments = letterSegments(normalizedLetters(characters));
    const std::optional<std::vector<Syllable>> syllables = syllabify(segments);
    std::string out;
    // Without syllables, the phones are joined with no stress marks.
    if (!syllables) {
        for (const Segment& segment : segments) out += segment.phone;
        return out;
    }
    const std::size_t stressed = stressedSyllableIndex(w, segments, *syllables);
    for (std::size_t i = 0; i < syllables->size(); ++i) {
        const Syllable& syllable = (*syllables)[i];
        for (std::size_t index : syllable.onset) out += segments[index].phone;
        auto [prefix, core] = nucleusParts(syllable.nucleus, segments);
        out += prefix;
        if (i == stressed) {
            // The primary mark goes after any on-glide prefix, directly before the core. A
            // secondary-stress word gets only "ˌ" here, and a word with no stress gets no marks at
            // all.
            if (stress == Stress::primary) {
                out += "ˈ";
                // Before a closing nasal the stressed e opens: cuento, but también.
                if (core == "e" && !syllable.coda.empty() && segments[syllable.coda.front()].phone == "n") {
                    const bool nextHasOnset = i + 1 < syllables->size() && !(*syllables)[i + 1].onset.empty();
                    if (syllable.coda.size() >= 2 || nextHasOnset) core = "ɛ";
                }
            } else if (stress == Stress::secondary) {
                out += "ˌ";
            }
        } else if (stress == Stress::primary && i % 2 == 0 && i + 1 < stressed) {
            out += "ˌ";
        }
        out += core;
        for (std::size_t index : syllable.coda) out += segments[index].phone;
    }
    return out;
}

}  // namespace

std::string phonemizeWord(std::string_view word, Stress stress) {
    // Composing first turns a decomposed accent into the single scalar that the letter rules
    // recognise.
    return phonemizeComposedWord(detail::composedLowercase(word), stress);
}

// Each character that is one scalar with a letter name contributes its name, phonemized as a word
// with primary stress. Characters without a name, such as digits or accented vowels, are skipped.
// The names are joined with no space.
std::string spellAcronym(std::string_view token) {
    const std::string lower = detail::composedLowercase(token);
    std::vector<std::string> parts;
    for (std::string_view character : detail::characters(lower)) {
        const std::optional<char32_t> scalar = detail::singleScalar(character);
        if (!scalar) continue;
        if (const auto name = detail::letterName(*scalar)) parts.push_back(phonemizeWord(*name, Stress::primary));
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i + 1 == parts.size()) {
            out += parts[i];
            break;
        }
        // Only the last letter keeps the primary stress.
        std::string_view part = parts[i];
        // Every primary mark in a name other than the last becomes secondary, so "PP" gives
        // "pˌepˈe".
        for (std::size_t at; (at = part.find("ˈ")) != std::string_view::npos;) {
            out += part.substr(0, at);
            out += "ˌ";
            part.remove_prefix(at + std::string_view("ˈ").size());
        }
        out += part;
    }
    return out;
}

}  // namespace sonaric::SpanishG2P

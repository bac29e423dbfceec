/*
 * Turns French text into one IPA phoneme string. FrenchPhonology::phonemize tokenizes normalized
 * text and folds fixed phrases into one item. It spells acronyms, splits off elided prefixes,
 * picks each word's stress level from the word lists and phonemizes the word (hyphenated compounds
 * piece by piece) through a caller-supplied lookup. It then adds liaison between neighbouring
 * words and joins the result. FrenchG2P::phonemize runs that pass twice: first only to collect the
 * words the lookup missed, then, after asking the fallback about each letter-only miss and caching
 * the answers, again with the cache behind the lexicon. The only shared state is fallbackCache_,
 * guarded by mutex_.
 */
#include "Sonaric/TTS/G2P/Romance/FrenchG2P.hpp"

#include <algorithm>
#include <array>

#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Core/StringUtils.hpp"

namespace sonaric {

namespace FrenchPhonology {

namespace {

namespace uni = platform::Unicode;

// A fixed phrase spoken as one unit; only the first `count` entries of `words` are compared, and
// unused slots stay empty.
struct PhraseRow {
    std::array<std::string_view, 3> words;
    std::size_t count;
    std::string_view phonemes;
};

// Rows are tried in order and the first full match wins. A single-token row such as "c'est-à-dire"
// can match because the tokenizer keeps letters joined by inner hyphens and apostrophes in one
// token.
constexpr std::array<PhraseRow, 5> phraseTable = {{
    {{"tout", "le", "monde"}, 3, "tulmˈɔ̃d"},
    {{"parce", "que"}, 2, "paʁskˌə"},
    {{"est-ce", "que"}, 2, "ɛs kə"},
    {{"c'est-à-dire"}, 1, "sɛtadˈiʁ"},
    {{"etc"}, 1, "ɛtseteʁˈa"},
}};

// Words spoken without stress, unless a pause follows them; the first piece of a compound is also
// left unstressed when it is listed here.
constexpr std::array<std::string_view, 107> functionWords = {
    "de",    "les",    "la",     "et",     "le",    "des",    "à",      "un",   "est", "du",     "en",     "une",
    "que",   "qui",    "a",      "il",     "pour",  "dans",   "plus",   "sur",  "au",  "ce",     "ou",     "se",
    "qu",    "leur",   "aux",    "par",    "comme", "mais",   "autres", "vous", "ne",  "tout",   "y",      "ils",
    "on",    "leurs",  "peu",    "tous",   "son",   "elle",   "cette",  "car",  "ces", "sa",     "autre",  "elles",
    "toute", "ses",    "chaque", "sans",   "sous",  "nous",   "entre",  "très", "nos", "dont",   "où",     "vos",
    "tel",   "quand",  "lors",   "vers",   "eu",    "toutes", "tels",   "près", "non", "celles", "furent", "me",
    "ceux",  "notre",  "quel",   "cet",    "telle", "quelle", "je",     "ni",   "mes", "chez",   "ça",     "quant",
    "dès",   "votre",  "faut",   "sommes", "l",     "d",      "j",      "m",    "n",   "s",      "t",      "c",
    "jusqu", "lorsqu", "puisqu", "te",     "tu",    "mon",    "ma",     "ton",  "ta",  "pas",    "contre"};

// Words given secondary stress instead of primary, again unless a pause follows.
constexpr std::array<std::string_view, 33> secondaryStressWords = {
    "avec",   "aussi",  "plusieurs", "cela",    "ainsi",    "beaucoup", "après",   "plupart",   "quelques",
    "encore", "soit",   "assez",     "parmi",   "toujours", "afin",     "presque", "alors",     "avant",
    "mieux",  "durant", "tandis",    "rien",    "depuis",   "comment",  "quelque", "néanmoins", "jamais",
    "loin",   "autour", "toutefois", "lorsque", "puisque",  "lui"};

// A following token from this list (or the end of the text) promotes a word's stress to primary;
// guillemets appear here although phonemize rewrites them to curly quotes beforehand.
constexpr std::array<std::string_view, 15> pausePunctuation = {",", ".", "!", "?", ";", ":", "—", "…",
                                                               "(", ")", "«", "»", "“", "”", "\""};

using Row = std::pair<std::string_view, std::string_view>;

// Consulted before the lexicon; lookup marks these as derived, so phonemizeWord passes them
// through normalizePhonemes like fallback answers.
constexpr std::array<Row, 18> pronunciationOverrides = {{
    {"est", "ɛ"},
    {"plus", "ply"},
    {"tous", "tu"},
    {"un", "œ̃"},
    {"six", "sis"},
    {"dix", "dis"},
    {"fils", "fis"},
    {"y", "i"},
    {"os", "ɔs"},
    {"ai", "e"},
    {"es", "ɛ"},
    {"as", "a"},
    {"eu", "y"},
    {"eus", "y"},
    {"eut", "y"},
    {"août", "ut"},
    {"ces", "se"},
    {"pays", "pɛi"},
}};

// Written elided forms and their phonemes, used both for a token ending in an apostrophe ("qu'")
// and for the head before an inner apostrophe ("l'homme" gives "l" and "homme"); keys are compared
// whole, so row order does not matter.
constexpr std::array<Row, 13> elisionPrefixes = {{
    {"jusqu", "ʒysk"},
    {"lorsqu", "lɔʁsk"},
    {"puisqu", "pɥisk"},
    {"quoiqu", "kwak"},
    {"qu", "k"},
    {"l", "l"},
    {"d", "d"},
    {"j", "ʒ"},
    {"m", "m"},
    {"n", "n"},
    {"s", "s"},
    {"t", "t"},
    {"c", "s"},
}};

// After a hyphen, "je" and "ce" shrink to a bare consonant, so "est-ce" ends in "s".
constexpr std::array<Row, 2> hyphenClitics = {{{"je", "ʒ"}, {"ce", "s"}}};

// Pronouns after a hyphen (inversion, imperative) are spoken unstressed.
constexpr std::array<std::string_view, 13> hyphenPronouns = {"il", "ils", "on", "vous", "nous", "tu",  "le",
                                                             "la", "les", "en", "y",    "lui",  "leur"};

// Linear scan; the lists are short constants.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// The value of the first row whose key equals `key` exactly, or nothing.
template <std::size_t N>
std::optional<std::string_view> rowFor(const std::array<Row, N>& rows, std::string_view key) {
    for (const auto& [word, phonemes] : rows)
        if (word == key) return phonemes;
    return std::nullopt;
}

// Liaison applies before a vowel or one of the glides w and j.
bool startsWithLiaisonOnset(std::string_view phonemes) {
    const auto first = firstPhoneme(phonemes);
    return first && (isFrenchVowel(*first) || *first == U'w' || *first == U'j');
}

// Used only for hyphenated tokens that get primary stress; empty pieces from doubled or edge
// hyphens are dropped, so `parts` and `spoken` stay index-aligned.
WordPhonemes phonemizeCompound(std::string_view stem, const Lookup& lookup) {
    std::vector<std::string> parts;
    for (const auto part : uni::split(stem, "-"))
        if (!part.empty()) parts.emplace_back(part);
    std::vector<WordPhonemes> spoken;
    spoken.reserve(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::string& p = parts[k];
        if (k == 0) {
            spoken.push_back(
                phonemizeWord(p, contains(functionWords, p) ? StressLevel::none : StressLevel::primary, lookup));
        } else if (p == "t") {
            spoken.push_back({"t", false});
        } else if (const auto clitic = rowFor(hyphenClitics, p)) {
            spoken.push_back({std::string(*clitic), false});
        } else if (contains(hyphenPronouns, p)) {
            spoken.push_back(phonemizeWord(p, StressLevel::none, lookup));
        } else if (p == "moi" || p == "toi") {
            spoken.push_back(phonemizeWord(p, StressLevel::secondary, lookup));
        } else {
            spoken.push_back(phonemizeWord(p, StressLevel::primary, lookup));
        }
    }
    WordPhonemes result;
    // Liaison between pieces uses the written piece parts[k] with its phonemes, only when the next
    // piece starts with a vowel or glide and is not h aspiré.
    for (std::size_t k = 0; k < spoken.size(); ++k) {
        std::string phonemes = spoken[k].phonemes;
        if (k + 1 < spoken.size() && !spoken[k + 1].hAspire && startsWithLiaisonOnset(spoken[k + 1].phonemes))
            phonemes = applyLiaison(parts[k], phonemes);
        result.phonemes += phonemes;
    }
    // The compound's h aspiré comes from its first piece, since that is what the previous word's
    // liaison checks.
    result.hAspire = !spoken.empty() && spoken.front().hAspire;
    return result;
}

// One output unit before liaison: `word` is the lower-case written form that applyLiaison reads
// (the last word for a phrase), and `hAspire` blocks liaison from the item before.
struct Item {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

}  // namespace

// An override always wins over the lexicon and is marked derived. The h aspiré list is checked
// with the lower-cased word, so case in the text does not affect it.
std::optional<LookupResult> lookup(std::string_view word, const KokoroAneLexicon& lexicon) {
    if (const auto override = rowFor(pronunciationOverrides, word))
        return LookupResult{std::string(*override), LookupResult::Origin::derived};
    auto phonemes = KokoroAneLexicon::lookup(word, lexicon.lower, lexicon.caseSensitive);
    if (!phonemes) return std::nullopt;
    const bool hAspire = lexicon.hAspireWords.find(uni::lowercased(word)) != lexicon.hAspireWords.end();
    return LookupResult{std::move(*phonemes),
                        hAspire ? LookupResult::Origin::lexiconHAspire : LookupResult::Origin::lexicon};
}

// Three paths: an unknown word is spoken from its pieces or not at all, a derived answer is
// normalized, and a lexicon entry keeps or rebuilds its marks.
WordPhonemes phonemizeWord(const std::string& word, StressLevel stress, const Lookup& lookup) {
    const auto r = lookup(word);
    if (!r) {
        // An unknown word without "-" or "'" yields empty phonemes, and joinEntries then drops it
        // from the output.
        if (word.find_first_of("-'") == std::string::npos) return {};
        std::string joined;
        // The pieces are joined unstressed and stress is placed once on the whole, so only the
        // last piece's stressed vowel is marked.
        for (const auto& piece : splitOnHyphensAndApostrophes(word))
            joined += phonemizeWord(piece, StressLevel::none, lookup).phonemes;
        return {applyStress(joined, stress), false};
    }
    if (r->origin == LookupResult::Origin::derived)
        return {applyStress(normalizePhonemes(r->phonemes, word), stress), r->phonemes.starts_with("ʼ")};
    const bool hAspire = r->origin == LookupResult::Origin::lexiconHAspire;
    // A lexicon entry that already has a primary mark is kept as is for primary stress. Otherwise
    // its marks are stripped and the requested level is placed anew; for `none` this leaves no
    // marks.
    if (stress == StressLevel::primary && r->phonemes.find("ˈ") != std::string::npos) return {r->phonemes, hAspire};
    return {applyStress(stripStressMarks(r->phonemes), stress), hAspire};
}

// A row that would run past the last token is skipped, and every matched token must be a word, so
// punctuation inside a phrase prevents the match.
std::optional<PhraseMatch> matchPhrase(const std::vector<Token>& tokens, std::size_t at) {
    for (const auto& row : phraseTable) {
        if (at + row.count > tokens.size()) continue;
        bool matches = true;
        for (std::size_t k = 0; k < row.count && matches; ++k) {
            const Token& token = tokens[at + k];
            matches = token.isWord && uni::lowercased(token.text) == row.words[k];
        }
        if (matches) return PhraseMatch{row.count, std::string(row.phonemes)};
    }
    return std::nullopt;
}

// Curly apostrophes become straight ones so the tokenizer joins elisions; guillemets become curly
// quotes.
std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon, const Lookup& lookup) {
    std::string normalized = uni::nfc(text);
    normalized = StringUtils::replacingAll(std::move(normalized), "’", "'");
    normalized = StringUtils::replacingAll(std::move(normalized), "«", "“");
    normalized = StringUtils::replacingAll(std::move(normalized), "»", "”");
    const auto tokens = tokenize(normalized);
    if (tokens.empty()) return {};

    std::vector<Item> items;
    items.reserve(tokens.size());
    // The number of tokens still to skip because a phrase consumed them.
    std::size_t skip = 0;
    for (std::size_t m = 0; m < tokens.size(); ++m) {
        if (skip > 0) {
            --skip;
            continue;
        }
        const Token& t = tokens[m];
        if (!t.isWord) {
            // Punctuation passes through as its own text in the phonemes slot.
            items.push_back({false, t.text, "", false, t.spaceBefore});
            continue;
        }
        if (const auto phrase = matchPhrase(tokens, m)) {
            // The phrase's liaison is decided by its last word, e.g. "monde" for "tout le monde",
            // and `skip` hides the other words.
            items.push_back(
                {true, phrase->phonemes, uni::lowercased(tokens[m + phrase->count - 1].text), false, t.spaceBefore});
            skip = phrase->count - 1;
            continue;
        }
        std::string lower = uni::lowercased(t.text);
        // The tokenizer allows one trailing apostrophe; it marks an elided form that stood apart
        // from the next word, and it is removed before the lookups.
        const bool elided = lower.ends_with('\'');
        while (lower.ends_with('\'')) lower.pop_back();
        // The acronym test uses the token as written, because it depends on capitals; the spelling
        // uses the lower-cased form.
        if (isAcronym(t.text)) {
            items.push_back({true, spellAcronym(lower), lower, false, t.spaceBefore});
            continue;
        }

        std::string_view prefix;
        std::string stem = lower;
        // A whole elided token such as "qu'" becomes only a prefix, leaving an empty stem and key.
        if (const auto elision = elided ? rowFor(elisionPrefixes, lower) : std::nullopt) {
            prefix = *elision;
            stem.clear();
        } else if (const auto apostrophe = lower.find('\'');
                   apostrophe != std::string::npos &&
                   !KokoroAneLexicon::lookup(lower, lexicon.lower, lexicon.caseSensitive)) {
            if (const auto head = rowFor(elisionPrefixes, std::string_view(lower).substr(0, apostrophe))) {
                prefix = *head;
                stem = lower.substr(apostrophe + 1);
            }
        }
        // When the stem still carries an elision head (a lexicon-known token), the stress class
        // and liaison use the word after the apostrophe.
        std::string key = stem;
        if (const auto apostrophe = stem.find('\'');
            apostrophe != std::string::npos && rowFor(elisionPrefixes, std::string_view(stem).substr(0, apostrophe)))
            key = stem.substr(apostrophe + 1);

        StressLevel level = contains(functionWords, key)          ? StressLevel::none
                            : contains(secondaryStressWords, key) ? StressLevel::secondary
                                                                  : StressLevel::primary;
        // The end of the text counts as ".", so the last word always gets primary stress.
        const std::string_view next = m + 1 < tokens.size() ? std::string_view(tokens[m + 1].text) : ".";
        if (level != StressLevel::primary && contains(pausePunctuation, next)) level = StressLevel::primary;

        WordPhonemes spoken;
        // Compound splitting applies only to primary-stressed stems; other hyphenated stems go
        // whole to phonemizeWord, which splits them only if the lookup fails.
        if (stem.find('-') != std::string::npos && level == StressLevel::primary)
            spoken = phonemizeCompound(stem, lookup);
        else if (!stem.empty())
            spoken = phonemizeWord(stem, level, lookup);
        // The prefix is normalized without a word and prepended unstressed, so "l'" plus "ɔm"
        // gives "lɔm" (if the stem has no marks).
        if (!prefix.empty()) spoken.phonemes = normalizePhonemes(prefix, "") + spoken.phonemes;
        // The stem's h aspiré is stored so the previous item's liaison can be blocked.
        items.push_back({true, std::move(spoken.phonemes), std::move(key), spoken.hAspire, t.spaceBefore});
    }

    std::vector<OutputEntry> entries;
    entries.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& item = items[k];
        // Liaison needs two adjacent word items; a punctuation item between them blocks it.
        if (item.isWord && k + 1 < items.size() && items[k + 1].isWord && !items[k + 1].hAspire &&
            startsWithLiaisonOnset(items[k + 1].phonemes))
            item.phonemes = applyLiaison(item.word, item.phonemes);
        entries.push_back({item.isWord, std::move(item.phonemes), item.spaceBefore});
    }
    return joinEntries(entries);
}

}  // namespace FrenchPhonology

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

// The first pass's result is discarded; it runs only to record misses, which may repeat and may
// include the pieces of hyphenated or apostrophized words.
std::string FrenchG2P::phonemize(std::string_view text) {
    using FrenchPhonology::LookupResult;
    std::vector<std::string> misses;
    {
        std::lock_guard lock(mutex_);
        FrenchPhonology::phonemize(text, lexicon_, [&](const std::string& word) {
            auto found = FrenchPhonology::lookup(word, lexicon_);
            if (!found) misses.push_back(word);
            return found;
        });
    }
    for (const auto& word : misses) {
        {
            std::lock_guard lock(mutex_);
            // Any cached word, including one whose answer was empty, is not asked again.
            if (fallbackCache_.contains(word)) continue;
        }
        const auto characters = platform::Unicode::characters(word);
        // Words with any non-letter, or no characters, are never sent to the fallback or cached,
        // so they are skipped again on each call.
        if (characters.empty() ||
            !std::all_of(characters.begin(), characters.end(), [](auto c) { return platform::Unicode::isLetter(c); }))
            continue;
        // The fallback is a wait: the cache stays open to other calls meanwhile.
        auto answer = fallback_ ? fallback_(word) : std::nullopt;
        std::lock_guard lock(mutex_);
        // An empty string records "no answer". If the fallback throws, the exception leaves before
        // this write, and answers stored for earlier words remain.
        fallbackCache_[word] = answer.value_or(std::string());
    }
    std::lock_guard lock(mutex_);
    // The second pass prefers overrides and the lexicon, then uses non-empty cached answers as
    // derived, so they are normalized like overrides.
    return FrenchPhonology::phonemize(text, lexicon_, [&](const std::string& word) -> std::optional<LookupResult> {
        if (auto found = FrenchPhonology::lookup(word, lexicon_)) return found;
        const auto cached = fallbackCache_.find(word);
        if (cached == fallbackCache_.end() || cached->second.empty()) return std::nullopt;
        return LookupResult{cached->second, LookupResult::Origin::derived};
    });
}

}  // namespace sonaric

/*
 * Implements the text helpers and the candidate search behind the vocabulary rescorer. Transcript
 * words and vocabulary terms pass through normalizeForMatching before stringSimilarity compares
 * them, and preserveCase carries a word's leading capital onto its replacement. wordTimings folds
 * subword token timings into timed words with optional token ranges; tokenRange merges those
 * ranges across adjoining words, and nearestWordIndex finds a word by time. Term forms gather a
 * term's text and the aliases of every entry with the same lower-cased text into deduplicated
 * normalised forms. findCandidates queries the BK-tree when the rescorer holds one and is set to
 * use it, otherwise scans the vocabulary, and in both cases returns the matches sorted best first.
 */
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/CharacterDistance.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

namespace sonaric {

namespace {

// U+2581 takes three bytes in UTF-8, so size() here is 3, not 1; markerLength relies on that byte
// count to strip the whole marker.
constexpr std::string_view wordMarker = "\u2581";

// The byte length of a leading marker ("▁" or a space), 0 when there is none.
std::size_t markerLength(std::string_view s) noexcept {
    // Either marker counts as a word start; a token starting with neither has length 0 and is left
    // intact by stripWordBoundaryPrefix.
    if (s.starts_with(wordMarker)) return wordMarker.size();
    if (s.starts_with(' ')) return 1;
    return 0;
}

// Counts maximal runs of non-space bytes, with only ' ' acting as a separator: "a  b" gives 2 and
// "" gives 0. Callers pass normalised text, where runs are already single spaces.
std::int64_t spaceSeparatedWordCount(std::string_view s) {
    std::int64_t count = 0;
    bool inWord = false;
    for (char c : s) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

bool isWordBoundary(std::string_view s) noexcept {
    return markerLength(s) > 0;
}

std::string_view stripWordBoundaryPrefix(std::string_view s) noexcept {
    return s.substr(markerLength(s));
}

std::string normalizeForMatching(std::string_view s) {
    const std::u32string scalars = platform::Unicode::scalars(platform::Unicode::lowercased(s));
    const platform::CharacterSet& alphanumerics = platform::CharacterSet::alphanumerics();
    std::string out;
    out.reserve(s.size());
    // Starting as true means leading whitespace never emits a space, so the output cannot begin
    // with one.
    bool lastWasSpace = true;
    for (char32_t scalar : scalars) {
        if (scalar == U'\'' || scalar == U'-' || alphanumerics.contains(scalar)) {
            platform::Unicode::appendUTF8(out, scalar);
            lastWasSpace = false;
        } else if (scalar == U' ' || scalar == U'\t' || scalar == U'\n') {
            if (!lastWasSpace && !out.empty()) {
                out.push_back(' ');
                lastWasSpace = true;
            }
        }
    }
    // Removes the single space left behind when the input ends in whitespace, e.g. "ab " → "ab ",
    // which is trimmed to "ab".
    return std::string(platform::trimming(out, platform::CharacterSet::whitespacesAndNewlines()));
}

float stringSimilarity(std::string_view a, std::string_view b) {
    // For plain ASCII, byte length equals character length, so the lower-casing and
    // character-counting passes of the general path are skipped.
    if (vocabulary::isPlainAscii(a) && vocabulary::isPlainAscii(b)) {
        const std::size_t longer = std::max(a.size(), b.size());
        // Both empty: similarity 1 rather than a division by zero.
        if (longer < 1) return 1.0f;
        const auto distance = vocabulary::characterDistance(a, b, true);
        return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
    }
    const std::string lowerA = platform::Unicode::lowercased(a);
    const std::string lowerB = platform::Unicode::lowercased(b);
    const std::size_t longer =
        std::max(platform::Unicode::characterCount(lowerA), platform::Unicode::characterCount(lowerB));
    if (longer < 1) return 1.0f;
    const auto distance = vocabulary::characterDistance(lowerA, lowerB);
    // Example: "kat" and "cat" have edit distance 1 and longer length 3, giving 1 - 1/3 ≈ 0.667.
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

std::string preserveCase(std::string_view word, std::string_view replacement) {
    const std::string_view wordFirst = platform::Unicode::prefix(word, 1);
    const std::string_view replacementFirst = platform::Unicode::prefix(replacement, 1);
    // An empty word or an empty replacement gives the replacement back as is.
    if (wordFirst.empty() || replacementFirst.empty()) return std::string(replacement);
    // A character is upper-case (or lower-case) by its base scalar; marks that follow do not change it.
    const char32_t wordBase = platform::Unicode::scalars(wordFirst).front();
    const char32_t replacementBase = platform::Unicode::scalars(replacementFirst).front();
    if (!platform::CharacterSet::uppercaseLetters().contains(wordBase) ||
        !platform::CharacterSet::lowercaseLetters().contains(replacementBase)) {
        return std::string(replacement);
    }
    // Only the first character is upper-cased, and the rest is appended byte for byte: word
    // "Iphone" with replacement "iPhone" gives "IPhone".
    std::string out = platform::Unicode::uppercased(replacementFirst);
    // Slicing by the byte size of the first character keeps any marks that follow it inside the
    // upper-cased part.
    out.append(replacement.substr(replacementFirst.size()));
    return out;
}

// ----- Configuration -----

VocabularyRescorer::Config::Config(bool useAdaptiveThresholds, std::int64_t referenceTokenCount,
                                   std::int64_t shortTermCbwTaperPivot, float shortTermCbwTaperExponent,
                                   float spotterRescueMinSimilarity, float spotterRescueMultiWordMinSimilarity,
                                   bool spotterRescueEnabled) noexcept
    : useAdaptiveThresholds_(useAdaptiveThresholds),
      referenceTokenCount_(referenceTokenCount),
      shortTermCbwTaperPivot_(shortTermCbwTaperPivot),
      shortTermCbwTaperExponent_(shortTermCbwTaperExponent),
      spotterRescueMinSimilarity_(spotterRescueMinSimilarity),
      spotterRescueMultiWordMinSimilarity_(spotterRescueMultiWordMinSimilarity),
      spotterRescueEnabled_(spotterRescueEnabled) {}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    namespace constants = ContextBiasingConstants;
    // A function-local static is initialised once, and that initialisation is thread-safe under
    // the C++ standard.
    static const Config value(constants::defaultUseAdaptiveThresholds, constants::defaultReferenceTokenCount,
                              constants::defaultShortTermCbwTaperPivot(), constants::defaultShortTermCbwTaperExponent(),
                              constants::defaultSpotterRescueMinSimilarity(),
                              constants::defaultSpotterRescueMultiWordMinSimilarity(),
                              constants::defaultSpotterRescueEnabled());
    return value;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const noexcept {
    if (!useAdaptiveThresholds_) return baseCbw;
    const std::int64_t pivot = shortTermCbwTaperPivot_;
    // The taper is checked first, so a token count below the pivot is tapered even when the pivot
    // exceeds the reference count. A pivot below 2 turns the taper off.
    if (pivot >= 2 && tokenCount < pivot) {
        // A count of 0 or less is clamped to 1. Example: pivot 4, exponent 0.5, one token gives
        // ratio 0.25 and a weight of base × 0.5.
        const float ratio = static_cast<float>(std::max<std::int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(ratio, shortTermCbwTaperExponent_);
    }
    if (tokenCount > referenceTokenCount_) {
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount_);
        // Example: reference 8 and 16 tokens give ratio 2 and log2 = 1, so the weight is base ×
        // 1.3.
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

// ----- Enumerations -----

namespace {
// The names follow the enumerators' declaration order, because rawValue indexes by the enum's
// underlying value and enumFromRaw casts the found index back.
constexpr std::array<std::string_view, 4> originNames = {"wordCentric", "termCentricSingleWord", "termCentricMultiWord",
                                                         "spotterRescue"};
constexpr std::array<std::string_view, 4> outcomeNames = {"applied", "rejectedByComparison", "unavailableEvidence",
                                                          "supersededByOverlap"};

template <class Enum, std::size_t N>
std::optional<Enum> enumFromRaw(const std::array<std::string_view, N>& names, std::string_view raw) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        // The lookup is an exact, case-sensitive comparison; any other string gives nullopt.
        if (names[i] == raw) return static_cast<Enum>(i);
    }
    return std::nullopt;
}
}  // namespace

std::string_view VocabularyRescorer::rawValue(CandidateOrigin origin) noexcept {
    return originNames[static_cast<std::size_t>(origin)];
}

std::string_view VocabularyRescorer::rawValue(LegacyApplicationOutcome outcome) noexcept {
    return outcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<VocabularyRescorer::CandidateOrigin> VocabularyRescorer::candidateOrigin(std::string_view raw) noexcept {
    return enumFromRaw<CandidateOrigin>(originNames, raw);
}

std::optional<VocabularyRescorer::LegacyApplicationOutcome> VocabularyRescorer::legacyApplicationOutcome(
    std::string_view raw) noexcept {
    return enumFromRaw<LegacyApplicationOutcome>(outcomeNames, raw);
}

// ----- Construction -----

VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree,
                                       std::optional<BKTree> bkTree, std::int64_t bkTreeMaxDistance)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      useBKTree_(useBKTree),
      bkTree_(std::move(bkTree)),
      bkTreeMaxDistance_(bkTreeMaxDistance),
      config_(config) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const std::filesystem::path directory =
        ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::defaultModelDirectory();
    auto tokenizer = CtcTokenizer::load(directory);
    // No tree is passed, so findCandidates on a rescorer built here always takes the linear scan,
    // whatever useBkTree holds.
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config,
                              ContextBiasingConstants::useBkTree, std::nullopt,
                              ContextBiasingConstants::bkTreeMaxDistance);
}

// ----- Word timings -----

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::wordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    std::string text;
    std::int64_t firstIndex = 0;
    // The index of the last token appended to the open word; the next kept token must follow it
    // directly for the word's token range to stay contiguous.
    std::int64_t lastKeptIndex = 0;
    double startTime = 0;
    double endTime = 0;
    bool contiguous = true;
    bool open = false;

    // Drops words that are empty after trimming, such as one made of a lone "▁" token, so such a
    // token leaves no word behind.
    auto close = [&] {
        if (!open) return;
        open = false;
        const std::string_view trimmed = platform::trimming(text, platform::CharacterSet::whitespaces());
        if (trimmed.empty()) return;
        std::optional<IndexRange> range;
        // The range is half-open. Tokens "▁ca","t" at 0 and 1 give {0,2}; "▁ca","<blank>","t" give
        // "cat" with no range, because index 2 does not follow 0.
        if (contiguous) range = IndexRange{firstIndex, lastKeptIndex + 1};
        words.push_back(WordTiming{std::string(trimmed), startTime, endTime, range});
    };

    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const TokenTiming& token = tokens[i];
        // Skipped tokens neither open nor close a word, so a blank between two subwords joins them
        // into one word.
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const auto index = static_cast<std::int64_t>(i);
        // A token without a marker opens a new word when nothing is open yet, for example the
        // first token or the token after a lone "▁".
        if (!isWordBoundary(token.token) && !text.empty()) {
            text += token.token;
            endTime = token.endTime;
            if (index != lastKeptIndex + 1) contiguous = false;
            lastKeptIndex = index;
            continue;
        }
        close();
        text = std::string(stripWordBoundaryPrefix(token.token));
        firstIndex = index;
        lastKeptIndex = index;
        startTime = token.startTime;
        endTime = token.endTime;
        contiguous = true;
        open = true;
    }
    // Flushes the last open word, which no following marker closed.
    close();
    return words;
}

std::optional<VocabularyRescorer::IndexRange> VocabularyRescorer::tokenRange(
    const std::vector<std::int64_t>& wordIndices, const std::vector<WordTiming>& words) {
    if (wordIndices.empty()) return std::nullopt;
    const auto count = static_cast<std::int64_t>(words.size());
    for (std::int64_t index : wordIndices) {
        // A single out-of-range index makes the whole result absent, not just that word's part.
        if (index < 0 || index >= count) return std::nullopt;
    }
    const auto& first = words[static_cast<std::size_t>(wordIndices.front())].tokenRange;
    if (!first) return std::nullopt;
    IndexRange running = *first;
    for (std::size_t k = 1; k < wordIndices.size(); ++k) {
        // The indices must ascend by exactly one, and each word's range must start where the
        // previous one ended: ranges {0,2} and {2,5} for indices [0,1] give {0,5}, while [1,0]
        // gives none.
        if (wordIndices[k] != wordIndices[k - 1] + 1) return std::nullopt;
        const auto& next = words[static_cast<std::size_t>(wordIndices[k])].tokenRange;
        if (!next || next->lowerBound != running.upperBound) return std::nullopt;
        running.upperBound = next->upperBound;
    }
    return running;
}

std::optional<VocabularyRescorer::NearestWord> VocabularyRescorer::nearestWordIndex(
    double time, const std::vector<WordTiming>& words) {
    // Stays empty when `words` is empty.
    std::optional<NearestWord> best;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Distance to the word's midpoint: words spanning [0,1] and [1,3] at time 1.5 give 1.0 and
        // 0.5, so index 1 wins.
        const double distance = std::abs((words[i].startTime + words[i].endTime) * 0.5 - time);
        // A NaN distance never wins over a number, and the first word wins ties.
        if (!best || distance < best->distance || (std::isnan(best->distance) && !std::isnan(distance))) {
            best = NearestWord{static_cast<std::int64_t>(i), distance};
        }
    }
    return best;
}

// ----- Forms -----

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    std::string_view text, const std::vector<std::string>& aliases) {
    std::vector<NormalizedSource> sources;
    sources.reserve(aliases.size() + 1);
    // The canonical text comes first, so it wins over an alias with the same normalised form and
    // leaves matchedAlias empty.
    sources.push_back({normalizeForMatching(text), std::nullopt});
    // The alias is stored as written, not normalised, for reporting.
    for (const auto& alias : aliases) sources.push_back({normalizeForMatching(alias), alias});
    return formsFromNormalized(std::move(sources));
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::formsFromNormalized(
    std::vector<NormalizedSource> sources) {
    std::vector<NormalizedForm> forms;
    for (auto& [normalized, alias] : sources) {
        if (normalized.empty()) continue;
        // A linear check against the forms kept so far, so the first source keeps its place and
        // later duplicates are dropped.
        const bool repeated = std::any_of(
            forms.begin(), forms.end(),
            [&normalized = normalized](const NormalizedForm& form) { return form.normalized == normalized; });
        if (repeated) continue;
        const std::int64_t wordCount = spaceSeparatedWordCount(normalized);
        forms.push_back(NormalizedForm{std::move(normalized), wordCount, std::move(alias)});
    }
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::termForms(const CustomVocabularyTerm& term) const {
    std::vector<std::string> aliases;
    // Includes `term` itself when it is in the vocabulary, so its aliases can appear twice;
    // formsFromNormalized drops the repeats after normalising.
    for (const auto& entry : vocabulary_.terms) {
        if (entry.textLowercased == term.textLowercased && entry.aliases) {
            aliases.insert(aliases.end(), entry.aliases->begin(), entry.aliases->end());
        }
    }
    // These come after the aliases gathered from the vocabulary, so on a duplicate the
    // vocabulary's alias is the one recorded.
    if (term.aliases) aliases.insert(aliases.end(), term.aliases->begin(), term.aliases->end());
    return normalizedForms(term.text, aliases);
}

std::unordered_set<std::string> VocabularyRescorer::vocabularyNormalizedTexts() const {
    std::unordered_set<std::string> texts;
    auto add = [&](std::string_view source) {
        std::string normalized = normalizeForMatching(source);
        // The set also merges a term and an alias that normalise alike.
        if (!normalized.empty()) texts.insert(std::move(normalized));
    };
    for (const auto& term : vocabulary_.terms) {
        add(term.text);
        if (term.aliases) {
            for (const auto& alias : *term.aliases) add(alias);
        }
    }
    return texts;
}

// ----- Candidate search -----

namespace {

float thresholdOf(const CustomVocabularyTerm& term, float minSimilarity) {
    // A term's own minimum replaces the caller's, whether it is higher or lower.
    return term.minSimilarity.value_or(minSimilarity);
}

// Scales the similarity of a glued string down by how far its length is from the term's.
float lengthPenalty(std::string_view glued, std::string_view term) {
    const auto a = static_cast<float>(platform::Unicode::characterCount(glued));
    const auto b = static_cast<float>(platform::Unicode::characterCount(term));
    const float longer = std::max(a, b);
    // Example: a 7-character glue against a 3-character term gives sqrt(3/7) ≈ 0.65. Two empty
    // strings give 1.
    return longer > 0 ? std::sqrt(std::min(a, b) / longer) : 1.0f;
}

// min(cap, trunc(product)), or none when no search should run. The similarity floor comes from the
// environment and may be any float: a NaN product skips the search, a product beyond the cap (or
// infinite) uses the cap, and a product of -1 or less (a negative radius, which finds nothing)
// skips it; no non-finite value reaches the integer conversion.
std::optional<std::int64_t> searchRadius(float product, std::int64_t cap) {
    if (std::isnan(product) || product <= -1.0f) return std::nullopt;
    if (product >= static_cast<float>(cap)) return cap;
    // Truncation toward zero: product 2.7 with cap 3 gives 2, and -0.5 gives 0.
    return std::min(cap, static_cast<std::int64_t>(product));
}

// `count` must not exceed following.size(). Example: "new", ["york","city"], count 1 gives "new
// york".
std::string joinedPhrase(std::string_view word, const std::vector<std::string>& following, std::size_t count) {
    std::string phrase(word);
    for (std::size_t i = 0; i < count; ++i) {
        phrase += ' ';
        phrase += following[i];
    }
    return phrase;
}

void sortBestFirst(std::vector<VocabularyRescorer::CandidateMatch>& matches) {
    // Stable, so matches tied on both similarity and span keep their search order, which is
    // vocabulary order in the linear scan.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
}

}  // namespace

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidates(
    std::string_view word, const std::vector<std::string>& following, std::optional<float> searchFloor,
    float minSimilarity) const {
    return findCandidates(word, following, searchFloor, minSimilarity, nullptr);
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidates(
    std::string_view word, const std::vector<std::string>& following, std::optional<float> searchFloor,
    float minSimilarity, const std::vector<std::string>* normalizedTerms) const {
    // An empty word yields no candidates on either search path.
    if (word.empty()) return {};
    std::vector<CandidateMatch> matches;
    if (useBKTree_ && bkTree_) {
        matches = treeCandidates(*bkTree_, word, following, searchFloor, minSimilarity);
    } else {
        matches = linearCandidates(word, following, minSimilarity, normalizedTerms);
    }
    sortBestFirst(matches);
    return matches;
}

// `normalizedTerms`, when given, holds each term's text normalised for matching, in vocabulary order,
// so that a pass over many words normalises every term once.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::linearCandidates(
    std::string_view word, const std::vector<std::string>& following, float minSimilarity,
    const std::vector<std::string>* normalizedTerms) const {
    std::vector<CandidateMatch> matches;
    for (std::size_t index = 0; index < vocabulary_.terms.size(); ++index) {
        const auto& term = vocabulary_.terms[index];
        // When given, `normalizedTerms` is indexed by vocabulary position and must hold an entry
        // for every term.
        const std::string normalized = normalizedTerms ? (*normalizedTerms)[index] : normalizeForMatching(term.text);
        if (normalized.empty()) continue;
        const float threshold = thresholdOf(term, minSimilarity);
        const std::int64_t words = spaceSeparatedWordCount(normalized);
        // A one-word term is tried against the word alone (span 1) and against it glued to one or
        // two following words (spans 2 and 3). Only the glued scores carry the length penalty.
        if (words == 1) {
            const float single = stringSimilarity(word, normalized);
            if (single >= threshold) matches.push_back(CandidateMatch{term, single, 1});
            // An empty next word means there is nothing to glue, so only the single-word score can
            // match.
            if (!following.empty() && !following[0].empty()) {
                const std::string glued = std::string(word) + following[0];
                const float score = stringSimilarity(glued, normalized) * lengthPenalty(glued, normalized);
                if (score >= threshold) matches.push_back(CandidateMatch{term, score, 2});
            }
            if (following.size() >= 2 && !following[0].empty() && !following[1].empty()) {
                const std::string glued = std::string(word) + following[0] + following[1];
                // The three-word glue is skipped when it is under 6 characters.
                if (platform::Unicode::characterCount(glued) >= 6) {
                    const float score = stringSimilarity(glued, normalized) * lengthPenalty(glued, normalized);
                    if (score >= threshold) matches.push_back(CandidateMatch{term, score, 3});
                }
            }
        } else {
            // A multi-word term is never compared with the word alone, only with phrases of 1 to 3
            // following words. For example, "new" with "york city" against "new york" matches "new
            // york" at span 2 with similarity 1.
            const std::size_t phrases = std::min<std::size_t>(3, following.size());
            for (std::size_t i = 1; i <= phrases; ++i) {
                const float score = stringSimilarity(joinedPhrase(word, following, i), normalized);
                if (score >= threshold) {
                    matches.push_back(CandidateMatch{term, score, static_cast<std::int64_t>(i) + 1});
                }
            }
        }
    }
    return matches;
}

std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::treeCandidates(
    const BKTree& tree, std::string_view word, const std::vector<std::string>& following,
    std::optional<float> searchFloor, float minSimilarity) const {
    std::vector<CandidateMatch> matches;
    const float floor = searchFloor.value_or(minSimilarity);
    // The lower of the two values sets the radius, so a searchFloor below minSimilarity widens the
    // search while a higher one has no effect. Example: 0.8 and 0.6 give looseness 0.4, so a
    // 5-character word gets radius trunc(2.0) = 2.
    const float looseness = 1.0f - std::min(minSimilarity, floor);
    auto lengthOf = [](std::string_view s) { return static_cast<float>(platform::Unicode::characterCount(s)); };

    // Searches with `query` and keeps every result whose rescored similarity reaches its threshold.
    auto collect = [&](std::string_view query, std::optional<std::int64_t> radius, std::int64_t span, bool penalised) {
        if (!radius) return;
        // The tree only narrows the search by distance. Each result is rescored and thresholded
        // exactly as in the linear scan.
        for (const auto& result : tree.search(query, *radius)) {
            float score = stringSimilarity(query, result.normalizedText);
            if (penalised) score *= lengthPenalty(query, result.normalizedText);
            if (score >= thresholdOf(result.term, minSimilarity)) {
                matches.push_back(CandidateMatch{result.term, score, span});
            }
        }
    };

    // The length is raised to at least 3, so short words still get a usable radius; looseness 0.2
    // then gives trunc(0.6) = 0.
    collect(word, searchRadius(looseness * std::max(lengthOf(word), 3.0f), bkTreeMaxDistance_), 1, false);
    // With no following words, only the single-word search runs.
    if (following.empty()) return matches;
    if (!following[0].empty()) {
        const std::string glued = std::string(word) + following[0];
        collect(glued, searchRadius(looseness * std::max(lengthOf(glued), 3.0f), bkTreeMaxDistance_), 2, true);
    }
    if (following.size() >= 2 && !following[0].empty() && !following[1].empty()) {
        const std::string glued = std::string(word) + following[0] + following[1];
        // This uses the same 6-character minimum as the linear scan, but the radius has no
        // 3-character floor here.
        if (lengthOf(glued) > 5) collect(glued, searchRadius(looseness * lengthOf(glued), bkTreeMaxDistance_), 3, true);
    }
    // The phrase radius is one wider: a phrase differs from a one-word term at least by its spaces.
    const std::int64_t phraseCap =
        bkTreeMaxDistance_ < std::numeric_limits<std::int64_t>::max() ? bkTreeMaxDistance_ + 1 : bkTreeMaxDistance_;
    // Phrases join 1 to 3 following words, giving spans 2 to 4. Unlike the linear scan, they are
    // searched for every term whatever its word count, so one term can appear at several spans.
    const std::size_t last = std::min<std::size_t>(following.size() + 1, 4);
    for (std::size_t i = 2; i <= last; ++i) {
        const std::string phrase = joinedPhrase(word, following, i - 1);
        collect(phrase, searchRadius(looseness * std::max(lengthOf(phrase), 3.0f), phraseCap),
                static_cast<std::int64_t>(i), false);
    }
    // Returned unsorted; findCandidates orders the list.
    return matches;
}

}  // namespace sonaric

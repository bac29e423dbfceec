// Evidence of an evaluation run: each evaluated candidate as a record, located in the transcript.

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {

namespace {

using IndexRange = VocabularyRescorer::IndexRange;

// Quote characters trimmed from the start of a located word. Each entry is one whole character, so
// a quote with a mark attached does not match.
constexpr std::array<std::string_view, 6> leadingQuoteCharacters = {"\"",     "\u201C", "\u00AB",
                                                                    "\u2039", "\u300C", "\u300E"};
// Closing quote characters trimmed from the end of a located word. They are stripped in the same
// loop as the trailing punctuation below, in any interleaving.
constexpr std::array<std::string_view, 6> trailingQuoteCharacters = {"\"",     "\u201D", "\u00BB",
                                                                     "\u203A", "\u300D", "\u300F"};
constexpr std::array<std::string_view, 7> trailingPunctuationCharacters = {".",      ",",      ";",     "\u2026",
                                                                           "\u3002", "\u3001", "\uFF1B"};
// Symbols that count as token characters by exact match. This is in addition to letters, numbers
// and the math and currency symbol sets.
constexpr std::array<std::string_view, 14> tokenSymbolCharacters = {"#",  ".", "@", "%", "&", "*",      "/",
                                                                    "\\", "_", "-", "`", "'", "\u2019", "^"};

// Linear scan comparing whole characters. A character only matches an entry that is byte for byte
// identical.
template <std::size_t N>
bool isMember(const std::array<std::string_view, N>& set, std::string_view character) {
    for (std::string_view member : set) {
        if (member == character) return true;
    }
    return false;
}

// Letters and numbers by the character's first scalar (a base followed by its marks).
const platform::CharacterSet& letterOrNumberBases() {
    // Built once on first use. Marks are removed so that only a character's base scalar can make
    // it a letter or number.
    static const platform::CharacterSet set =
        platform::CharacterSet::alphanumerics().subtracting(platform::CharacterSet::nonBaseCharacters());
    return set;
}

const platform::CharacterSet& tokenSymbols() {
    // Math and currency symbols. isTokenCharacter accepts a character built from these, optionally
    // followed by marks.
    static const platform::CharacterSet set =
        platform::CharacterSet::mathSymbols().united(platform::CharacterSet::currencySymbols());
    return set;
}

bool isLetterOrNumber(std::string_view character) {
    // Decides by the first scalar only. For example, "e" followed by a combining accent counts as
    // a letter; an empty string does not.
    const std::u32string scalars = platform::Unicode::scalars(character);
    return !scalars.empty() && letterOrNumberBases().contains(scalars.front());
}

bool isTokenCharacter(std::string_view character) {
    if (isLetterOrNumber(character) || isMember(tokenSymbolCharacters, character)) return true;
    // Reached for characters that are neither letters nor listed symbols. The result is true only
    // when every scalar is a symbol or a mark and at least one is a symbol. A character made only
    // of marks gives false.
    bool sawSymbol = false;
    for (char32_t scalar : platform::Unicode::scalars(character)) {
        if (tokenSymbols().contains(scalar)) {
            sawSymbol = true;
        } else if (!platform::CharacterSet::nonBaseCharacters().contains(scalar)) {
            return false;
        }
    }
    return sawSymbol;
}

// The text's characters as byte boundaries: character k spans bounds[k]..<bounds[k+1].
struct Characters {
    std::string_view text;
    // Byte offsets holding one more entry than there are characters. The last entry is the text's
    // end, which is why count() subtracts one.
    std::vector<std::size_t> bounds;
    std::size_t count() const { return bounds.size() - 1; }
    std::string_view at(std::size_t k) const { return text.substr(bounds[k], bounds[k + 1] - bounds[k]); }
};

// Turns a half-open range of character positions into byte offsets. It first drops leading quotes,
// then trailing quotes and punctuation; it gives nullopt if nothing is left or either end is not a
// token character. For example, the characters of "Hello," followed by a closing quote lose the
// opening quote, then the closing quote and the comma, leaving Hello.
std::optional<IndexRange> trimmedUTF8Range(std::size_t lower, std::size_t upper, const Characters& chars) {
    if (lower >= upper) return std::nullopt;
    while (isMember(leadingQuoteCharacters, chars.at(lower))) {
        if (++lower >= upper) return std::nullopt;
    }
    // Each round drops one trailing quote or punctuation character, stopping at the first
    // character that is neither.
    for (;;) {
        const std::string_view last = chars.at(upper - 1);
        if (!isMember(trailingQuoteCharacters, last) && !isMember(trailingPunctuationCharacters, last)) break;
        if (lower >= --upper) return std::nullopt;
    }
    // A remaining end such as "!" is neither trimmed nor a token character, so the word gets no
    // range at all rather than a partly trimmed one.
    if (!isTokenCharacter(chars.at(lower)) || !isTokenCharacter(chars.at(upper - 1))) return std::nullopt;
    return IndexRange{static_cast<std::int64_t>(chars.bounds[lower]), static_cast<std::int64_t>(chars.bounds[upper])};
}

// Checks caller-supplied byte offsets: non-negative, ordered, within the text, and both falling on
// character boundaries. binary_search relies on the boundaries being ascending.
std::optional<std::string_view> utf8Substring(std::string_view text, std::int64_t lower, std::int64_t upper) {
    if (lower < 0 || upper < lower || upper > static_cast<std::int64_t>(text.size())) return std::nullopt;
    const auto bounds = platform::Unicode::characterBoundaries(text);
    auto onBoundary = [&](std::int64_t offset) {
        return std::binary_search(bounds.begin(), bounds.end(), static_cast<std::size_t>(offset));
    };
    if (!onBoundary(lower) || !onBoundary(upper)) return std::nullopt;
    return text.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower));
}

std::string evidenceReason(const std::string& reason, bool performed, bool passed) {
    // Only reasons quoting a score comparison contain " > " or " <= " (see the reason built by
    // evaluateCandidate). Those quote a score that was not finite, so they are replaced; any other
    // reason is kept as it is.
    if (reason.find(" > ") == std::string::npos && reason.find(" <= ") == std::string::npos) return reason;
    if (!performed) return "CTC comparison unavailable: required finite score evidence was missing";
    return std::string("CTC comparison ") + (passed ? "passed" : "rejected") + ": " +
           "one or more finite diagnostic scores were unavailable";
}

template <class T>
std::optional<T> finite(std::optional<T> value) {
    // NaN and infinities become nullopt, so evidence never carries a non-finite score.
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
}

}  // namespace

// Places the words in order in the text as literal byte matches that start and end on character
// boundaries. Only non-letter, non-number characters may lie before, between and after them. The
// result is one trimmed range per word, or all nullopt when any word is empty or the placement is
// not unique. For example, "Hi there" with words Hi and there gives character spans 0..2 and 3..8.
std::vector<std::optional<IndexRange>> VocabularyRescorer::wordUTF8Ranges(std::string_view text,
                                                                          const std::vector<std::string>& words) {
    const std::size_t n = words.size();
    std::vector<std::optional<IndexRange>> none(n);
    if (n == 0) return {};
    for (const auto& word : words) {
        if (word.empty()) return none;
    }
    const Characters chars{text, platform::Unicode::characterBoundaries(text)};
    const std::size_t end = chars.count();
    // nextAlnum[p]: the first position at or after p holding a letter or number, else the end.
    std::vector<std::size_t> nextAlnum(end + 1, end);
    // Built backwards, so each entry reuses the one after it; the end position itself maps to end.
    for (std::size_t p = end; p-- > 0;) nextAlnum[p] = isLetterOrNumber(chars.at(p)) ? p : nextAlnum[p + 1];
    // The position where `word` ends when it stands literally at position p and ends on a boundary.
    auto matchEnd = [&](const std::string& word, std::size_t p) -> std::optional<std::size_t> {
        const std::size_t offset = chars.bounds[p];
        if (text.substr(offset).substr(0, word.size()) != word) return std::nullopt;
        const auto it = std::lower_bound(chars.bounds.begin(), chars.bounds.end(), offset + word.size());
        if (it == chars.bounds.end() || *it != offset + word.size()) return std::nullopt;
        return static_cast<std::size_t>(it - chars.bounds.begin());
    };

    struct Frame {
        std::size_t word;
        std::size_t cursor;
        std::size_t limit;
        std::optional<std::size_t> next;
        int alignmentsAtEntry;
    };
    // A frame tries the start positions from its cursor up to limit. limit is the next letter or
    // number, so a word may skip only non-alphanumeric characters. The root frame starts at
    // position 0 and has no path entry.
    std::vector<Frame> stack{Frame{0, 0, nextAlnum[0], 0, 0}};
    std::vector<std::pair<std::size_t, std::size_t>> path;
    std::vector<std::pair<std::size_t, std::size_t>> alignment;
    int alignments = 0;
    // Memo of (word, cursor) states whose subtree produced no placement. This keeps the
    // backtracking from re-exploring them.
    std::unordered_set<std::size_t> dead;  // word index x (end + 1) + cursor
    auto key = [&](std::size_t word, std::size_t cursor) { return word * (end + 1) + cursor; };

    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.word == n) {
            // All words placed. The placement counts only if no letter or number follows the last
            // word.
            if (frame.limit == end) {
                if (alignments > 0) return none;  // a second placement: ambiguous
                alignment = path;
                alignments = 1;
            }
            stack.pop_back();
            // Removes the path entry that was pushed when this frame was created.
            path.pop_back();
            continue;
        }
        if (frame.next && *frame.next < end) {
            const std::size_t p = *frame.next;
            // The position equal to limit is the last one tried; after it, next becomes nullopt.
            frame.next = p < frame.limit ? std::optional<std::size_t>(p + 1) : std::nullopt;
            const auto e = matchEnd(words[frame.word], p);
            // A child state already known to fail is not pushed again.
            if (e && !dead.contains(key(frame.word + 1, *e))) {
                path.emplace_back(p, *e);
                const std::size_t nextWord = frame.word + 1;
                stack.push_back(Frame{nextWord, *e, nextAlnum[*e], *e, alignments});
            }
            continue;
        }
        // Exhausted. If no placement was found while this frame was open, the state is recorded as
        // dead.
        if (alignments == frame.alignmentsAtEntry) dead.insert(key(frame.word, frame.cursor));
        stack.pop_back();
        // The root frame has no path entry, hence the guard.
        if (!path.empty()) path.pop_back();
    }
    // No placement at all also leaves every word without a range.
    if (alignments != 1) return none;
    std::vector<std::optional<IndexRange>> ranges;
    ranges.reserve(n);
    // Ranges are trimmed one by one, so single entries may still be nullopt within a unique
    // placement.
    for (const auto& [lower, upper] : alignment) ranges.push_back(trimmedUTF8Range(lower, upper, chars));
    return ranges;
}

std::optional<std::int64_t> VocabularyRescorer::recordEvidence(const CTCMatchCandidate& candidate,
                                                               const CTCMatchResult& result,
                                                               EvidenceCollector* collector) {
    // Without a collector nothing is recorded, and the caller gets no candidate ID.
    if (collector == nullptr) return std::nullopt;
    // The ID is the record's index in collector->candidates, which markLegacyOutcomes matches
    // against applied IDs.
    const auto candidateID = static_cast<std::int64_t>(collector->candidates.size());

    IndexRange wordRange;
    std::optional<IndexRange> textRange;
    const auto& indices = candidate.spanIndices;
    bool consecutive = !indices.empty();
    // A text range is only sought for a non-empty run of consecutive word indices. Otherwise
    // wordRange stays default-constructed.
    for (std::size_t k = 1; consecutive && k < indices.size(); ++k) consecutive = indices[k] == indices[k - 1] + 1;
    if (consecutive) {
        const std::int64_t first = indices.front();
        const std::int64_t last = indices.back();
        wordRange = IndexRange{first, last + 1};
        const auto& ranges = collector->wordUTF8Ranges;
        // Bounds check before indexing: the last word must exist in ranges.
        bool located = first >= 0 && static_cast<std::int64_t>(ranges.size()) >= last + 1;
        for (std::int64_t w = first; located && w <= last; ++w)
            located = ranges[static_cast<std::size_t>(w)].has_value();
        if (located) {
            const std::int64_t lo = ranges[static_cast<std::size_t>(first)]->lowerBound;
            const std::int64_t hi = ranges[static_cast<std::size_t>(last)]->upperBound;
            const auto substring = utf8Substring(collector->baseText, lo, hi);
            // The phrase joins the words with single spaces while the transcript may differ in
            // spacing or punctuation, so both are normalised before the located text is accepted.
            if (substring && normalizeForMatching(*substring) == normalizeForMatching(candidate.originalPhrase)) {
                textRange = IndexRange{lo, hi};
            }
        }
    }

    const auto vocabularyScore = finite(result.rawVocabularyCTCScore);
    const auto originalScore = finite(result.rawOriginalCTCScore);
    const auto boost = finite(result.effectiveBoost);
    const bool passed = result.comparisonWasPerformed && result.shouldReplace;
    // applied here only means the comparison passed. markLegacyOutcomes later turns it into
    // supersededByOverlap when the proposal lost to an overlapping one.
    const LegacyApplicationOutcome outcome = !result.comparisonWasPerformed
                                                 ? LegacyApplicationOutcome::unavailableEvidence
                                             : passed ? LegacyApplicationOutcome::applied
                                                      : LegacyApplicationOutcome::rejectedByComparison;
    std::string reason = result.reason;
    // The reason is only rewritten when some score or the boost is missing.
    if (!vocabularyScore || !originalScore || !boost) {
        reason = evidenceReason(reason, result.comparisonWasPerformed, passed);
    }
    collector->candidates.push_back(CandidateEvidence{
        candidateID, candidate.origin, candidate.originalPhrase, candidate.vocabTerm, candidate.matchedAlias,
        candidate.similarity, vocabularyScore, originalScore, boost, wordRange, candidate.tokenRange, textRange,
        finite(std::optional<double>(candidate.spanStartTime)), finite(std::optional<double>(candidate.spanEndTime)),
        passed, outcome, std::move(reason)});
    return candidateID;
}

void VocabularyRescorer::markLegacyOutcomes(std::vector<CandidateEvidence>& records,
                                            const std::unordered_set<std::int64_t>& appliedCandidateIDs) {
    // Records whose comparison failed or was not performed keep their outcome.
    for (auto& record : records) {
        if (!record.comparisonPassed) continue;
        record.legacyOutcome = appliedCandidateIDs.contains(record.candidateID)
                                   ? LegacyApplicationOutcome::applied
                                   : LegacyApplicationOutcome::supersededByOverlap;
    }
}

}  // namespace sonaric

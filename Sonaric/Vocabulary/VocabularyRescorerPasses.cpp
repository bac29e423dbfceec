// The rescoring passes: the acoustic evaluation of one proposal, the term-centric passes with the
// spotter rescue, the word-centric pass, the reconciliation of accepted proposals, and the two entry
// points that run one pass.
//
// Every pass compares normalised words and forms many times (terms x words x forms), so each call
// normalises the transcript words, the spans they form and the vocabulary's texts and aliases once,
// up front, and the passes only look them up.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {

namespace {

namespace constants = ContextBiasingConstants;

// Original score recorded when evaluation stops before comparing.
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
// A multi-word span is never judged below this similarity.
constexpr float spanSimilarityFloor = 0.55f;
// A next word this similar to the term is the term itself: it is proposed on its own, not glued.
constexpr float nextWordIsTermSimilarity = 0.9f;
// Longest span in words. normalizedSpans is built up to it; rescue spans and word-centric
// candidates are capped by it.
constexpr std::size_t longestSpan = 4;
// Lowest detection score the keyword search is asked to return for the rescue.
constexpr float rescueMinScore = -10.0f;
// Largest distance in seconds from a detection's midpoint to the nearest word's, used when no word
// overlaps the detection.
constexpr double rescueMaxGapSeconds = 0.5;
constexpr float bucketWidth = 0.05f;

template <class T>
std::optional<T> finiteOrNone(T value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

// Counts characters, not bytes.
std::int64_t characterCount(std::string_view text) {
    return static_cast<std::int64_t>(platform::Unicode::characterCount(text));
}

// "threshold when above 0.55, otherwise 0.55": a NaN threshold falls back to the floor too.
float spanThreshold(float threshold) {
    // For example, 0.5 becomes 0.55 and 0.7 stays 0.7.
    return threshold > spanSimilarityFloor ? threshold : spanSimilarityFloor;
}

// A short word (at most 4 characters) much shorter than the term needs at least 0.8.
float lengthAdjustedThreshold(std::string_view word, std::string_view vocabTerm, float threshold) {
    // A term with no characters gives an infinite or NaN ratio, which fails the comparison and
    // leaves the threshold unchanged.
    const float ratio = static_cast<float>(characterCount(word)) / static_cast<float>(characterCount(vocabTerm));
    if (ratio < constants::lengthRatioThreshold && characterCount(word) <= constants::shortWordMaxLength) {
        return std::max(threshold, constants::shortWordSimilarity);
    }
    return threshold;
}

const std::vector<std::int64_t>* tokensOf(const CustomVocabularyTerm& term) {
    // ctcTokenIds wins whenever present. If it is present but empty, the result is nullptr without
    // falling back to tokenIds.
    const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
    if (!tokens || tokens->empty()) return nullptr;
    return &*tokens;
}

// Gives first, first + 1, ..., first + count - 1.
std::vector<std::int64_t> indexRun(std::size_t first, std::size_t count) {
    std::vector<std::int64_t> indices(count);
    for (std::size_t k = 0; k < count; ++k) indices[k] = static_cast<std::int64_t>(first + k);
    return indices;
}

// A frame index that stays far from the integer limits, so that adding a margin cannot overflow.
bool convertsToFrame(double quotient) {
    constexpr double limit = 4.611686018427387904e18;  // 2^62
    return std::isfinite(quotient) && std::abs(quotient) < limit;
}

// The frame conversions of the evaluation need a positive, finite frame duration and times whose
// quotients are frame indices; a call that breaks this is treated like one without frames.
bool framesConvertible(const std::vector<VocabularyRescorer::WordTiming>& words, double frameDuration,
                       double marginSeconds) {
    // Zero, negative, NaN or infinite frame durations are refused.
    if (!std::isfinite(frameDuration) || frameDuration <= 0) return false;
    if (!convertsToFrame(marginSeconds / frameDuration)) return false;
    // Every word's start and end must convert; one bad timing disables the whole pass.
    return std::all_of(words.begin(), words.end(), [&](const auto& word) {
        return convertsToFrame(word.startTime / frameDuration) && convertsToFrame(word.endTime / frameDuration);
    });
}

// spanStopwords cuts this list at "go", "thought" and "just", so those words must stay present and
// in this order.
const std::vector<std::string>& stopwordList() {
    static const std::vector<std::string> list = {
        "a",     "an",      "the",   "some",  "any",  "no",    "every", "each",  "all",   "and",    "or",      "but",
        "so",    "if",      "then",  "than",  "as",   "in",    "on",    "at",    "to",    "for",    "of",      "with",
        "by",    "from",    "up",    "down",  "out",  "about", "into",  "over",  "after", "before", "between", "under",
        "is",    "are",     "was",   "were",  "be",   "been",  "being", "am",    "have",  "has",    "had",     "do",
        "does",  "did",     "will",  "would", "can",  "could", "go",    "goes",  "went",  "come",   "comes",   "came",
        "get",   "got",     "take",  "took",  "make", "made",  "say",   "said",  "see",   "saw",    "know",    "knew",
        "think", "thought", "i",     "you",   "he",   "she",   "it",    "we",    "they",  "me",     "him",     "her",
        "us",    "them",    "my",    "your",  "his",  "its",   "our",   "their", "this",  "that",   "these",   "those",
        "who",   "what",    "which", "where", "when", "how",   "why",   "just",  "also",  "only",   "even",    "still",
        "now",   "here",    "there", "very",  "well", "back",  "way",   "own",   "new",   "old",    "good",    "great",
        "first", "last"};
    return list;
}

}  // namespace

const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    // The full list, used for single words and for the rescue's all-stopwords check.
    static const std::unordered_set<std::string> set(stopwordList().begin(), stopwordList().end());
    return set;
}

const std::unordered_set<std::string>& VocabularyRescorer::spanStopwords() {
    // Without the twenty verbs "go" to "thought" and the nineteen words "just" to "last": they are
    // too often part of a name to make a span suspicious.
    static const std::unordered_set<std::string> set = [] {
        const auto& list = stopwordList();
        const auto at = [&](std::string_view word) { return std::find(list.begin(), list.end(), word); };
        // Takes the entries before "go", then those after "thought" up to but not including
        // "just". Everything from "just" to the end is dropped.
        std::unordered_set<std::string> words(list.begin(), at("go"));
        words.insert(at("thought") + 1, at("just"));
        return words;
    }();
    return set;
}

// ----- One call's working data -----

struct VocabularyRescorer::Pass {
    // A vocabulary term as the term-centric passes compare it.
    struct TermView {
        const CustomVocabularyTerm* term = nullptr;
        std::string normalized;  // the canonical text normalised for matching
        // The canonical text and aliases as normalised forms, built by formsFromNormalized in
        // prepare.
        std::vector<NormalizedForm> forms;
        // The normalised texts of forms, so blocked() can tell this term's forms from other
        // terms'.
        std::unordered_set<std::string> ownForms;
        // Character count of the term's text, compared with minTermLength and with the gluing
        // lengths 4 and 8.
        std::int64_t characters = 0;
    };

    // Returned unchanged when a pass cannot run.
    std::string_view transcript;
    std::vector<WordTiming> words;
    // Held by reference: the Pass must not outlive the caller's matrix.
    const LogProbMatrix& logProbs;
    double frameDuration = 0;
    float cbw = 0;
    double marginSeconds = 0;
    float minSimilarity = 0;

    // Per word: its text normalised for matching (empty for punctuation), and per span length n
    // (index n - 2) and start word the normalised words of the span joined by single spaces.
    std::vector<std::string> normalizedWords;
    // Covers spans of two to longestSpan words, with no more words than the transcript has.
    std::vector<std::vector<std::string>> normalizedSpans;
    std::vector<TermView> terms;                   // in vocabulary order
    std::vector<std::string> normalizedTermTexts;  // in vocabulary order, for the candidate search
    // Every term's normalised text and alias, empty ones excluded. A span equal to one of these
    // that is not the current term's own form is left alone.
    std::unordered_set<std::string> allForms;

    // count must be between 1 and longestSpan, and first + count must not exceed the word count.
    const std::string& normalizedSpan(std::size_t first, std::size_t count) const {
        return count == 1 ? normalizedWords[first] : normalizedSpans[count - 2][first];
    }
    // The original word texts joined by single spaces, not a slice of the transcript.
    std::string phrase(std::size_t first, std::size_t count) const {
        std::string text = words[first].word;
        for (std::size_t k = first + 1; k < first + count; ++k) {
            text += ' ';
            text += words[k].word;
        }
        return text;
    }
    // The span's time runs from its first word's start to its last word's end. These times drive
    // the frame window in evaluateCandidate.
    CTCMatchCandidate candidate(CandidateOrigin origin, const CustomVocabularyTerm& term,
                                const std::vector<std::int64_t>& tokens, std::optional<std::string> alias,
                                float similarity, std::size_t first, std::size_t count) const {
        CTCMatchCandidate c;
        c.origin = origin;
        c.originalPhrase = phrase(first, count);
        c.vocabTerm = term.text;
        c.matchedAlias = std::move(alias);
        c.vocabTokens = tokens;
        c.similarity = similarity;
        c.spanLength = static_cast<std::int64_t>(count);
        c.spanIndices = indexRun(first, count);
        c.tokenRange = tokenRange(c.spanIndices, words);
        c.spanStartTime = words[first].startTime;
        c.spanEndTime = words[first + count - 1].endTime;
        return c;
    }
    // Uses the narrower spanStopwords set, not stopwords().
    bool anyInSpanStopwords(std::size_t first, std::size_t count) const {
        const auto& set = spanStopwords();
        for (std::size_t k = first; k < first + count; ++k) {
            if (set.contains(normalizedWords[k])) return true;
        }
        return false;
    }
    // Builds the words and normalises every transcript word, span and vocabulary text once.
    Pass(const VocabularyRescorer& rescorer, std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
         const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds, float minSimilarity)
        : transcript(transcript),
          words(wordTimings(tokenTimings)),
          logProbs(logProbs),
          frameDuration(frameDuration),
          cbw(cbw),
          marginSeconds(marginSeconds),
          minSimilarity(minSimilarity) {
        // Runs after every member initialiser, so words is already filled.
        prepare(rescorer);
    }

private:
    void prepare(const VocabularyRescorer& rescorer);

public:
    // Copies the span's normalised words, for the stopword log message.
    std::vector<std::string> spanWords(std::size_t first, std::size_t count) const {
        return {normalizedWords.begin() + static_cast<std::ptrdiff_t>(first),
                normalizedWords.begin() + static_cast<std::ptrdiff_t>(first + count)};
    }
};

namespace {

// Normalising a span's text gives its words' normalisations joined by single spaces (the space that
// separates two words also ends any context of the case mapping), so spans are built from the words.
std::string joinNonEmpty(const std::vector<std::string>& parts, std::size_t first, std::size_t count) {
    // Empty parts are skipped, so punctuation words and words cleared by a replacement leave no
    // double spaces. For example, a, empty, b gives "a b".
    std::string joined;
    for (std::size_t k = first; k < first + count; ++k) {
        if (parts[k].empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += parts[k];
    }
    return joined;
}

}  // namespace

void VocabularyRescorer::Pass::prepare(const VocabularyRescorer& rescorer) {
    const std::size_t wordCount = words.size();
    normalizedWords.reserve(wordCount);
    for (const auto& word : words) normalizedWords.push_back(normalizeForMatching(word.word));
    // normalizedSpans[n - 2] holds one entry per start word.
    for (std::size_t n = 2; n <= longestSpan && n <= wordCount; ++n) {
        auto& spans = normalizedSpans.emplace_back();
        for (std::size_t i = 0; i + n <= wordCount; ++i) spans.push_back(joinNonEmpty(normalizedWords, i, n));
    }

    const auto& vocabulary = rescorer.vocabulary_.terms;
    // Caches each distinct source string, so repeated texts and aliases are normalised once.
    std::unordered_map<std::string, std::string> normalizedOf;
    const auto normalized = [&](const std::string& source) -> const std::string& {
        auto [it, inserted] = normalizedOf.try_emplace(source);
        if (inserted) it->second = normalizeForMatching(source);
        return it->second;
    };
    normalizedTermTexts.reserve(vocabulary.size());
    for (const auto& term : vocabulary) {
        normalizedTermTexts.push_back(normalized(term.text));
        // Empty normalisations are never added, so an empty span cannot be blocked by them.
        if (!normalizedTermTexts.back().empty()) allForms.insert(normalizedTermTexts.back());
        if (!term.aliases) continue;
        for (const auto& alias : *term.aliases) {
            if (!normalized(alias).empty()) allForms.insert(normalized(alias));
        }
    }
    // The word-centric pass compares through the candidate search and needs no term views.
    if (rescorer.useBKTree_) return;

    // A term's forms take the aliases of every entry with its lower-cased text, then its own.
    std::unordered_map<std::string, std::vector<const std::string*>> aliasesOfText;
    // Groups aliases by lower-cased text, so entries differing only in case share their aliases.
    for (const auto& term : vocabulary) {
        auto& aliases = aliasesOfText[term.textLowercased];
        if (term.aliases) {
            for (const auto& alias : *term.aliases) aliases.push_back(&alias);
        }
    }
    terms.reserve(vocabulary.size());
    for (std::size_t index = 0; index < vocabulary.size(); ++index) {
        const CustomVocabularyTerm& term = vocabulary[index];
        // The sources are, in order: the canonical text, the aliases of every entry with the same
        // lower-cased text (this one's included), then this entry's own aliases again.
        std::vector<NormalizedSource> sources{{normalizedTermTexts[index], std::nullopt}};
        for (const std::string* alias : aliasesOfText[term.textLowercased]) {
            sources.push_back({normalized(*alias), *alias});
        }
        if (term.aliases) {
            for (const auto& alias : *term.aliases) sources.push_back({normalized(alias), alias});
        }
        TermView view;
        view.term = &term;
        view.normalized = normalizedTermTexts[index];
        view.forms = formsFromNormalized(std::move(sources));
        for (const auto& form : view.forms) view.ownForms.insert(form.normalized);
        view.characters = characterCount(term.text);
        terms.push_back(std::move(view));
    }
}

// ----- Evaluation -----

VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCandidate(const CTCMatchCandidate& candidate,
                                                                         const LogProbMatrix& logProbs,
                                                                         double frameDuration, float cbw,
                                                                         double marginSeconds) const {
    // The entry points have checked that these quotients are finite frame indices.
    const auto marginFrames = static_cast<std::int64_t>(marginSeconds / frameDuration);
    // Times become frame indices by truncation. For example, a frame duration of 0.04 and a margin
    // of 0.2 give 5 margin frames. A span from 1.0 to 1.5 s then becomes frames 25 to 37, widened
    // to 20..42.
    const auto startFrame = static_cast<std::int64_t>(candidate.spanStartTime / frameDuration);
    const auto endFrame = static_cast<std::int64_t>(candidate.spanEndTime / frameDuration);
    const std::int64_t lo = std::max<std::int64_t>(0, startFrame - marginFrames);
    // The window is clamped to the matrix: from 0 to logProbs.size().
    const std::int64_t hi = std::min(endFrame + marginFrames, static_cast<std::int64_t>(logProbs.size()));
    const auto score = [&](const std::vector<std::int64_t>& tokens) {
        return spotter_.constrainedCtcScore(logProbs, tokens, lo, hi);
    };

    // Scored before the tokenizer check, so skipped results still carry the vocabulary score.
    float vocabScore = score(candidate.vocabTokens);
    auto skipped = [&](std::string reason) {
        CTCMatchResult result;
        // A skipped result keeps the default comparison flags; it only fills the scores and the
        // reason.
        result.originalScore = negativeInfinity;
        result.boostedVocabScore = vocabScore;
        result.rawVocabularyCTCScore = finiteOrNone(vocabScore);
        result.replacement = candidate.vocabTerm;
        result.reason = std::move(reason);
        return result;
    };
    if (!ctcTokenizer_) return skipped("No tokenizer available");

    std::size_t chosenCount = candidate.vocabTokens.size();
    const std::vector<std::int64_t> unmarked = ctcTokenizer_->encodeWithoutBoundary(candidate.vocabTerm);
    // The encoding without the word-boundary marker is tried when it differs. The better score is
    // kept, and its token count then feeds adaptiveCbw.
    if (!unmarked.empty() && unmarked != candidate.vocabTokens) {
        const float unmarkedScore = score(unmarked);
        if (unmarkedScore > vocabScore) {
            vocabScore = unmarkedScore;
            chosenCount = unmarked.size();
        }
    }
    const std::vector<std::int64_t> originalTokens = ctcTokenizer_->encode(candidate.originalPhrase);
    if (originalTokens.empty()) return skipped("Empty tokens for original phrase");

    const float originalScore = score(originalTokens);
    const float boost = config_.adaptiveCbw(cbw, static_cast<std::int64_t>(chosenCount));
    const float boosted = vocabScore + boost;
    // Strictly below: a tie keeps the original words.
    const bool replace = originalScore < boosted;

    std::string_view firstWord = candidate.originalPhrase;
    // Finds the first non-empty space-separated word, whose case preserveCase copies. For example,
    // "  foo bar" gives foo; a phrase of spaces only keeps the whole phrase.
    for (std::size_t at = 0; at < candidate.originalPhrase.size();) {
        const std::size_t end = std::min(candidate.originalPhrase.find(' ', at), candidate.originalPhrase.size());
        if (end > at) {
            firstWord = std::string_view(candidate.originalPhrase).substr(at, end - at);
            break;
        }
        at = end + 1;
    }

    CTCMatchResult result;
    result.shouldReplace = replace;
    result.comparisonWasPerformed = true;
    result.originalScore = originalScore;
    result.boostedVocabScore = boosted;
    result.rawVocabularyCTCScore = finiteOrNone(vocabScore);
    result.rawOriginalCTCScore = finiteOrNone(originalScore);
    result.effectiveBoost = finiteOrNone(boost);
    result.replacement = preserveCase(firstWord, candidate.vocabTerm);
    // The " > " or " <= " in this text is what evidenceReason looks for when it rewrites a reason
    // whose scores were not finite.
    result.reason = std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
                    candidate.vocabTerm + "'=" + platform::NumberText::fixed(boosted, 2) + " " +
                    (replace ? ">" : "<=") + " '" + candidate.originalPhrase +
                    "'=" + platform::NumberText::fixed(originalScore, 2);
    return result;
}

void VocabularyRescorer::propose(const Pass& pass, CTCMatchCandidate candidate, PendingList& pending,
                                 EvidenceCollector* evidence) const {
    CTCMatchResult result =
        evaluateCandidate(candidate, pass.logProbs, pass.frameDuration, pass.cbw, pass.marginSeconds);
    // Every evaluation is recorded when collecting, including rejected ones. The ID is nullopt
    // without a collector.
    const auto candidateID = recordEvidence(candidate, result, evidence);
    // Only accepted comparisons reach reconciliation.
    if (!result.shouldReplace) return;
    const float similarity = candidate.similarity;
    pending.push_back(PendingReplacement{candidateID, std::move(candidate), std::move(result), similarity});
}

void VocabularyRescorer::logSpanStopword(const std::vector<std::string>& normalizedWords, float threshold) const {
    std::string span;
    for (const auto& word : normalizedWords) {
        if (!span.empty()) span += ' ';
        span += word;
    }
    logger_.debug("Span '" + span + "' contains a stopword; similarity threshold raised to " +
                  platform::NumberText::fixed(threshold, 2));
}

// ----- Application -----

VocabularyRescorer::RescoreOutput VocabularyRescorer::applyPendingReplacements(PendingList pending,
                                                                               std::vector<std::string> words,
                                                                               EvidenceCollector* evidence) const {
    // Best first: the 0.05-wide similarity bucket, then the shorter span, then the higher similarity.
    const auto bucket = [](float similarity) { return std::round(similarity / bucketWidth); };
    // Example: 0.88 (bucket 18, one word) against 0.91 (bucket 18, two words): the single word
    // wins despite its lower similarity. 0.93 (bucket 19) beats both. stable_sort keeps proposal
    // order on full ties.
    std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
        const float bucketA = bucket(a.similarity);
        const float bucketB = bucket(b.similarity);
        if (bucketA != bucketB) return bucketA > bucketB;
        if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
        return a.similarity > b.similarity;
    });

    std::unordered_set<std::int64_t> used;
    std::unordered_set<std::int64_t> appliedIDs;
    std::vector<RescoringResult> replacements;
    for (const auto& proposal : pending) {
        const auto& indices = proposal.candidate.spanIndices;
        // Greedy reconciliation: a proposal touching any word already replaced is dropped.
        const bool overlaps = std::any_of(indices.begin(), indices.end(), [&](auto i) { return used.contains(i); });
        if (overlaps || indices.empty()) continue;
        used.insert(indices.begin(), indices.end());
        // The replacement goes into the first word and the other words are cleared. joinNonEmpty
        // then leaves them out of the text.
        words[static_cast<std::size_t>(indices.front())] = proposal.result.replacement;
        for (std::size_t k = 1; k < indices.size(); ++k) words[static_cast<std::size_t>(indices[k])].clear();
        replacements.push_back(RescoringResult{proposal.candidate.originalPhrase, proposal.result.originalScore,
                                               proposal.result.replacement, proposal.result.boostedVocabScore, true,
                                               proposal.result.reason});
        if (proposal.candidateID) appliedIDs.insert(*proposal.candidateID);
    }
    // Passed records whose ID was not applied become supersededByOverlap.
    if (evidence) markLegacyOutcomes(evidence->candidates, appliedIDs);
    return RescoreOutput(joinNonEmpty(words, 0, words.size()), std::move(replacements));
}

// ----- Term-centric passes -----

// One term's search through a pass: the word spans against its forms of several words, then single
// words (glued to the next one or two when the term is long enough) against its one-word forms. The
// per-word buffers are the caller's, reused from term to term.
class VocabularyRescorer::TermSearch {
public:
    TermSearch(const VocabularyRescorer& rescorer, const Pass& pass, PendingList& pending, EvidenceCollector* evidence,
               std::vector<float>& bestOfWord, std::vector<const std::optional<std::string>*>& aliasOfWord)
        : rescorer_(rescorer),
          pass_(pass),
          pending_(pending),
          evidence_(evidence),
          bestOfWord_(bestOfWord),
          aliasOfWord_(aliasOfWord) {}

    void run(const Pass::TermView& view) {
        const CustomVocabularyTerm& term = *view.term;
        // Terms shorter than minTermLength or without tokens propose nothing.
        if (view.characters < rescorer_.vocabulary_.minTermLength) return;
        const auto* tokens = tokensOf(term);
        if (!tokens) return;
        const float threshold = term.minSimilarity.value_or(pass_.minSimilarity);
        std::vector<const NormalizedForm*> multiForms;
        std::vector<const NormalizedForm*> singleForms;
        for (const auto& form : view.forms) {
            // A form with a word count below one lands in neither list and is never compared.
            if (form.wordCount >= 2) multiForms.push_back(&form);
            if (form.wordCount == 1) singleForms.push_back(&form);
        }
        // Forms of five or more words are beyond every span: such a term is left out altogether.
        if (!multiForms.empty() && !searchSpans(view, *tokens, multiForms, threshold)) return;
        if (!singleForms.empty()) searchWords(view, *tokens, singleForms, threshold);
    }

private:
    // A span or word that is exactly another term's form belongs to that term.
    bool blocked(const Pass::TermView& view, const std::string& normalized) const {
        // A span equal to the term's canonical text needs no correction. One equal to a form of
        // another term, not shared with this one, is left to that term.
        return normalized == view.normalized ||
               (pass_.allForms.contains(normalized) && !view.ownForms.contains(normalized));
    }

    // False when the forms are all too long for any span.
    bool searchSpans(const Pass::TermView& view, const std::vector<std::int64_t>& tokens,
                     const std::vector<const NormalizedForm*>& forms, float threshold) {
        const Pass& pass = pass_;
        const std::size_t wordCount = pass.words.size();
        std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
        std::int64_t largest = 0;
        for (const auto* form : forms) {
            smallest = std::min(smallest, form->wordCount);
            largest = std::max(largest, form->wordCount);
        }
        // Spans run from max(2, smallest) to min(largest + 1, longestSpan) words. For example,
        // forms of 2 and 3 words search spans of 2 to 4 words. A lone 5-word form gives 5 > 4, so
        // the search returns false.
        const auto maxSpan = static_cast<std::size_t>(std::min<std::int64_t>(largest + 1, longestSpan));
        const auto minSpan = static_cast<std::size_t>(std::max<std::int64_t>(2, smallest));
        if (minSpan > maxSpan) return false;
        for (std::size_t n = minSpan; n <= std::min(maxSpan, wordCount); ++n) {
            for (std::size_t i = 0; i + n <= wordCount; ++i) {
                const std::string& normalized = pass.normalizedSpan(i, n);
                if (normalized.empty() || blocked(view, normalized)) continue;
                std::optional<std::string> matchedAlias;
                // Starts at 0, so only a positive similarity picks a form. On ties the first
                // form's alias is kept.
                float best = 0;
                for (const auto* form : forms) {
                    const float similarity = stringSimilarity(normalized, form->normalized);
                    if (similarity > best) {
                        best = similarity;
                        matchedAlias = form->matchedAlias;
                    }
                }
                // Written negated so that a NaN similarity is rejected.
                if (!(best >= spanThreshold(threshold))) continue;
                rescorer_.propose(pass,
                                  pass.candidate(CandidateOrigin::termCentricMultiWord, *view.term, tokens,
                                                 std::move(matchedAlias), best, i, n),
                                  pending_, evidence_);
            }
        }
        return true;
    }

    void searchWords(const Pass::TermView& view, const std::vector<std::int64_t>& tokens,
                     const std::vector<const NormalizedForm*>& forms, float threshold) {
        const Pass& pass = pass_;
        const std::size_t wordCount = pass.words.size();
        // Held in locals, so that the similarity calls need not be assumed to move them.
        float* const bestOfWord = bestOfWord_.data();
        const std::optional<std::string>** const aliasOfWord = aliasOfWord_.data();
        const auto& words = pass.normalizedWords;
        // Each word's best single form, computed once: the gluing checks read the next words' too.
        for (std::size_t k = 0; k < wordCount; ++k) {
            bestOfWord[k] = 0;
            aliasOfWord[k] = nullptr;
            if (words[k].empty()) continue;
            for (const auto* form : forms) {
                const float similarity = stringSimilarity(words[k], form->normalized);
                if (similarity > bestOfWord[k]) {
                    bestOfWord[k] = similarity;
                    aliasOfWord[k] = &form->matchedAlias;
                }
            }
        }
        // Gluing only replaces the single-word result when strictly better. best, span and alias
        // change together.
        const auto bestGlued = [&](const std::string& glued, float& best, std::size_t& span, std::size_t gluedSpan,
                                   const std::optional<std::string>*& alias) {
            for (const auto* form : forms) {
                const float similarity = stringSimilarity(glued, form->normalized);
                if (similarity > best) {
                    best = similarity;
                    span = gluedSpan;
                    alias = &form->matchedAlias;
                }
            }
        };
        const auto& stopwordSet = stopwords();
        for (std::size_t k = 0; k < wordCount; ++k) {
            const std::string& word = words[k];
            if (word.empty() || blocked(view, word)) continue;
            float best = bestOfWord[k];
            std::size_t span = 1;
            const std::optional<std::string>* alias = aliasOfWord[k];
            // A following word that is punctuation (normalised to empty) stops the gluing.
            const bool hasNext1 = k + 1 < wordCount && !words[k + 1].empty();
            const bool hasNext2 = hasNext1 && k + 2 < wordCount && !words[k + 2].empty();
            // Gluing two words needs a term of at least 4 characters, and the next word must not
            // itself look like the term. For example, sun + flower can be compared as sunflower.
            if (hasNext1 && view.characters >= 4 && bestOfWord[k + 1] < nextWordIsTermSimilarity) {
                bestGlued(word + words[k + 1], best, span, 2, alias);
            }
            if (hasNext2 && view.characters >= 8 && bestOfWord[k + 1] < nextWordIsTermSimilarity &&
                bestOfWord[k + 2] < nextWordIsTermSimilarity) {
                bestGlued(word + words[k + 1] + words[k + 2], best, span, 3, alias);
            }

            float effective = threshold;
            if (span == 1) {
                effective = lengthAdjustedThreshold(word, view.term->text, threshold);
                // A single stopword is never proposed, whatever its similarity.
                if (stopwordSet.contains(word)) continue;
            } else {
                effective = spanThreshold(threshold);
                // A glued span containing a stopword must reach at least the stopword span
                // similarity.
                if (pass.anyInSpanStopwords(k, span)) {
                    effective = std::max(constants::stopwordSpanSimilarity, effective);
                    rescorer_.logSpanStopword(pass.spanWords(k, span), effective);
                }
            }
            if (!(best >= effective)) continue;
            rescorer_.propose(pass,
                              pass.candidate(CandidateOrigin::termCentricSingleWord, *view.term, tokens,
                                             alias ? *alias : std::nullopt, best, k, span),
                              pending_, evidence_);
        }
    }

    const VocabularyRescorer& rescorer_;
    const Pass& pass_;
    PendingList& pending_;
    EvidenceCollector* evidence_;
    std::vector<float>& bestOfWord_;
    std::vector<const std::optional<std::string>*>& aliasOfWord_;
};

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(const Pass& pass,
                                                                         EvidenceCollector* evidence) const {
    const std::size_t wordCount = pass.words.size();
    PendingList pending;
    // Per-word buffers allocated once and overwritten by each term's searchWords.
    std::vector<float> bestOfWord(wordCount);
    std::vector<const std::optional<std::string>*> aliasOfWord(wordCount);
    TermSearch search(*this, pass, pending, evidence, bestOfWord, aliasOfWord);
    for (const Pass::TermView& view : pass.terms) search.run(view);

    // All terms' proposals and the rescue's share one pending list, so they are reconciled
    // together.
    if (config_.spotterRescueEnabled() &&
        static_cast<std::int64_t>(vocabulary_.terms.size()) <= constants::largeVocabThreshold) {
        spotterRescue(pass, pending, evidence);
    }
    std::vector<std::string> words;
    words.reserve(wordCount);
    // The original word texts, into which the accepted replacements are written.
    for (const auto& word : pass.words) words.push_back(word.word);
    return applyPendingReplacements(std::move(pending), std::move(words), evidence);
}

// ----- Spotter rescue -----

namespace {

// The words a detection covers: the first run of consecutive overlapping words, or else the word
// whose midpoint is nearest the detection's when it is within `maxGap`.
std::vector<std::int64_t> wordIndices(const std::vector<VocabularyRescorer::WordTiming>& words, double start,
                                      double end, double maxGap) {
    // Nothing for an empty transcript or a detection whose end is not after its start.
    if (words.empty() || !(start < end)) return {};
    std::vector<std::int64_t> overlapping;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Touching counts as overlapping. The loop stops at the first word starting after the
        // detection, so it expects words in time order.
        if (words[i].endTime < start) continue;
        if (words[i].startTime > end) break;
        overlapping.push_back(static_cast<std::int64_t>(i));
    }
    if (!overlapping.empty()) {
        std::size_t run = 1;
        while (run < overlapping.size() && overlapping[run] == overlapping[run - 1] + 1) ++run;
        overlapping.resize(run);
        return overlapping;
    }
    const auto nearest = VocabularyRescorer::nearestWordIndex((start + end) / 2, words);
    // Without overlap, the nearest word counts only when within maxGap.
    if (nearest && nearest->distance <= maxGap) return {nearest->index};
    return {};
}

}  // namespace

void VocabularyRescorer::spotterRescue(const Pass& pass, PendingList& pending, EvidenceCollector* evidence) const {
    std::vector<CtcKeywordSpotter::KeywordDetection> detections;
    try {
        // A failed search leaves the term-centric proposals already pending untouched.
        detections = spotter_.searchTerms(pass.logProbs, pass.frameDuration, vocabulary_, rescueMinScore);
    } catch (const std::exception& e) {
        // The search stops only when the calling task is cancelled; the proposals made so far stand.
        logger_.warning(std::string("Spotter rescue skipped: ") + e.what());
        return;
    }
    if (detections.empty()) return;
    // Highest score first, so the first detection of a term over given words is its best.
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.score > b.score; });

    const auto& stopwordSet = stopwords();
    std::unordered_set<std::string> seen;
    for (const auto& detection : detections) {
        const CustomVocabularyTerm& term = detection.term;
        if (characterCount(term.text) < vocabulary_.minTermLength) continue;
        const auto span = wordIndices(pass.words, detection.startTime, detection.endTime, rescueMaxGapSeconds);
        // Spans longer than longestSpan words are not rescued.
        if (span.empty() || span.size() > longestSpan) continue;
        const auto first = static_cast<std::size_t>(span.front());
        const std::size_t count = span.size();
        // Only the best detection of a term over the same words is considered, whatever becomes of it.
        const std::string key = term.textLowercased + ":" + std::to_string(first) + ":" + std::to_string(count);
        if (!seen.insert(key).second) continue;

        const std::string& normalizedPhrase = pass.normalizedSpan(first, count);
        const auto forms = termForms(term);
        std::unordered_set<std::string> ownForms;
        for (const auto& form : forms) ownForms.insert(form.normalized);
        // Words that are another term's exact form belong to that term.
        if (pass.allForms.contains(normalizedPhrase) && !ownForms.contains(normalizedPhrase)) continue;
        // Words already reading as the term or one of its forms need no rescue.
        if (normalizedPhrase == normalizeForMatching(term.text) || ownForms.contains(normalizedPhrase)) continue;
        const auto* tokens = tokensOf(term);
        if (!tokens) continue;
        std::size_t stopwordCount = 0;
        for (std::size_t k = first; k < first + count; ++k)
            stopwordCount += stopwordSet.contains(pass.normalizedWords[k]);
        // A span made only of stopwords is skipped.
        if (stopwordCount == count) continue;

        float best = 0;
        std::optional<std::string> alias;
        for (const auto& form : forms) {
            const float similarity = stringSimilarity(normalizedPhrase, form.normalized);
            if (similarity > best) {
                best = similarity;
                alias = form.matchedAlias;
            }
        }
        const float spanFloor =
            count == 1 ? config_.spotterRescueMinSimilarity() : config_.spotterRescueMultiWordMinSimilarity();
        // The configured floor for single or multi-word spans, raised by the term's own
        // minSimilarity when it is higher.
        const float floor = std::max(spanFloor, term.minSimilarity.value_or(0.0f));
        if (best < floor) continue;
        propose(pass,
                pass.candidate(CandidateOrigin::spotterRescue, term, *tokens, std::move(alias), best, first, count),
                pending, evidence);
    }
}

// ----- Word-centric pass -----

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(const Pass& pass,
                                                                         EvidenceCollector* evidence) const {
    const std::size_t wordCount = pass.words.size();
    // The lowest threshold any term may use, so the candidate search returns every term that could
    // pass. Each match is later checked against its own threshold.
    float searchFloor = pass.minSimilarity;
    for (const auto& term : vocabulary_.terms) {
        if (term.minSimilarity) searchFloor = std::min(searchFloor, *term.minSimilarity);
    }
    const auto& stopwordSet = stopwords();
    PendingList pending;
    for (std::size_t i = 0; i < wordCount; ++i) {
        const std::string& word = pass.normalizedWords[i];
        if (word.empty()) continue;
        std::vector<std::string> following;
        // Up to three following words, stopping at the first punctuation word.
        for (std::size_t k = i + 1; k < std::min(i + longestSpan, wordCount); ++k) {
            if (pass.normalizedWords[k].empty()) break;
            following.push_back(pass.normalizedWords[k]);
        }
        const auto candidates =
            findCandidates(word, following, searchFloor, pass.minSimilarity, &pass.normalizedTermTexts);
        for (const auto& match : candidates) {
            const CustomVocabularyTerm& term = match.term;
            if (characterCount(term.text) < vocabulary_.minTermLength) continue;
            const auto* tokens = tokensOf(term);
            if (!tokens) continue;
            const auto count = static_cast<std::size_t>(match.spanLength);
            // Guards against a match span reaching past the transcript.
            if (count < 1 || i + count > wordCount) continue;
            const std::string& normalizedSpan = pass.normalizedSpan(i, count);
            if (normalizedSpan == normalizeForMatching(term.text)) continue;
            // A span equal to some form is kept only when that form is this term's own.
            if (pass.allForms.contains(normalizedSpan)) {
                bool own = false;
                for (const auto& form : termForms(term)) own = own || form.normalized == normalizedSpan;
                if (!own) continue;
            }
            float threshold = term.minSimilarity.value_or(pass.minSimilarity);
            // Spans of several words are lifted to the span floor first.
            if (count >= 2) threshold = spanThreshold(threshold);
            if (count == 1) {
                threshold = lengthAdjustedThreshold(word, term.text, threshold);
                if (stopwordSet.contains(word)) continue;
            } else if (pass.anyInSpanStopwords(i, count)) {
                threshold = std::max(threshold, constants::stopwordSpanSimilarity);
                logSpanStopword(pass.spanWords(i, count), threshold);
            }
            if (match.similarity < threshold) continue;
            // Word-centric proposals carry no alias.
            propose(
                pass,
                pass.candidate(CandidateOrigin::wordCentric, term, *tokens, std::nullopt, match.similarity, i, count),
                pending, evidence);
        }
    }
    std::vector<std::string> words;
    words.reserve(wordCount);
    for (const auto& word : pass.words) words.push_back(word.word);
    return applyPendingReplacements(std::move(pending), std::move(words), evidence);
}

// ----- Entry points -----

VocabularyRescorer::RescoreOutput VocabularyRescorer::runPass(const Pass& pass, EvidenceCollector* evidence) const {
    // With no words, no frames or unusable timings, the transcript is returned unchanged. When
    // collecting, the evidence stays empty.
    if (pass.words.empty() || pass.logProbs.empty() ||
        !framesConvertible(pass.words, pass.frameDuration, pass.marginSeconds)) {
        return RescoreOutput(std::string(pass.transcript), {});
    }
    // useBKTree_ selects the word-centric pass, for which prepare built no term views.
    return useBKTree_ ? rescoreWordCentric(pass, evidence) : rescoreTermCentric(pass, evidence);
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(std::string_view transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
    // Rescoring without evidence: propose gets a null collector and records nothing.
    const Pass pass(*this, transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    return runPass(pass, nullptr);
}

VocabularyRescorer::CandidateEvidenceOutput VocabularyRescorer::ctcTokenEvaluateCandidates(
    std::string_view transcript, const std::vector<TokenTiming>& tokenTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
    // The evidence entry point runs the same pass but returns only the evidence, not the rescored
    // text.
    const Pass pass(*this, transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    EvidenceCollector collector;
    collector.baseText = std::string(transcript);
    for (const auto& word : pass.words) collector.baseWords.push_back(word.word);
    // Word ranges are located before the pass, because recordEvidence reads them for each
    // candidate.
    collector.wordUTF8Ranges = wordUTF8Ranges(collector.baseText, collector.baseWords);
    runPass(pass, &collector);
    return CandidateEvidenceOutput{std::move(collector.baseText), std::move(collector.baseWords),
                                   std::move(collector.candidates)};
}

}  // namespace sonaric

#pragma once
// The vocabulary rescorer: rewrites a transcript by replacing words that sound like custom-vocabulary
// terms. This header holds what the rescorer is made of, the records through which it reports, its
// word timings and the text operations its passes compare with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/BKTree.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

class CtcTokenizer;

// True when `s` begins with the word marker "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view s) noexcept;
// `s` without one leading marker ("▁" or a space); `s` itself when it has none.
std::string_view stripWordBoundaryPrefix(std::string_view s) noexcept;
// Lower-cased; letters, marks, digits, "'" and "-" kept; runs of space, tab and line feed become one
// space; everything else dropped without a space; trimmed.
std::string normalizeForMatching(std::string_view s);
// 1 - (character edit distance of the lower-cased texts) / (longer length in characters); 1 when both
// are empty.
float stringSimilarity(std::string_view a, std::string_view b);
// `replacement` with its first character upper-cased when `word` starts with an upper-case character
// and `replacement` with a lower-case one; `replacement` unchanged otherwise.
std::string preserveCase(std::string_view word, std::string_view replacement);

class VocabularyRescorer {
public:
    // A half-open range of indices.
    struct IndexRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
        bool operator==(const IndexRange&) const = default;
    };

    class Config {
    public:
        Config(bool useAdaptiveThresholds, std::int64_t referenceTokenCount, std::int64_t shortTermCbwTaperPivot,
               float shortTermCbwTaperExponent, float spotterRescueMinSimilarity,
               float spotterRescueMultiWordMinSimilarity, bool spotterRescueEnabled) noexcept;

        // Built once per process from the environment at the first call; later changes of the
        // environment do not reach it.
        static const Config& defaultConfig();

        bool useAdaptiveThresholds() const noexcept { return useAdaptiveThresholds_; }
        std::int64_t referenceTokenCount() const noexcept { return referenceTokenCount_; }
        std::int64_t shortTermCbwTaperPivot() const noexcept { return shortTermCbwTaperPivot_; }
        float shortTermCbwTaperExponent() const noexcept { return shortTermCbwTaperExponent_; }
        float spotterRescueMinSimilarity() const noexcept { return spotterRescueMinSimilarity_; }
        float spotterRescueMultiWordMinSimilarity() const noexcept { return spotterRescueMultiWordMinSimilarity_; }
        bool spotterRescueEnabled() const noexcept { return spotterRescueEnabled_; }

        // The context-biasing weight for a term of `tokenCount` CTC tokens: tapered below the pivot
        // (when the pivot is 2 or more), grown logarithmically above the reference count. A reference
        // count of 0 or less gives a non-finite weight, which is passed on.
        float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const noexcept;

        bool operator==(const Config&) const = default;

    private:
        bool useAdaptiveThresholds_;
        std::int64_t referenceTokenCount_;
        std::int64_t shortTermCbwTaperPivot_;
        float shortTermCbwTaperExponent_;
        float spotterRescueMinSimilarity_;
        float spotterRescueMultiWordMinSimilarity_;
        bool spotterRescueEnabled_;
    };

    enum class CandidateOrigin { wordCentric, termCentricSingleWord, termCentricMultiWord, spotterRescue };
    enum class LegacyApplicationOutcome { applied, rejectedByComparison, unavailableEvidence, supersededByOverlap };

    static std::string_view rawValue(CandidateOrigin origin) noexcept;
    static std::string_view rawValue(LegacyApplicationOutcome outcome) noexcept;
    static std::optional<CandidateOrigin> candidateOrigin(std::string_view rawValue) noexcept;
    static std::optional<LegacyApplicationOutcome> legacyApplicationOutcome(std::string_view rawValue) noexcept;

    struct CandidateEvidence {
        std::int64_t candidateID = 0;
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string basePhrase;
        std::string canonicalTerm;
        std::optional<std::string> matchedAlias;
        float similarity = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        IndexRange wordRange;
        std::optional<IndexRange> tokenRange;
        std::optional<IndexRange> baseTextUTF8Range;
        std::optional<double> startTime;
        std::optional<double> endTime;
        bool comparisonPassed = false;
        LegacyApplicationOutcome legacyOutcome = LegacyApplicationOutcome::unavailableEvidence;
        std::string reason;

        bool operator==(const CandidateEvidence&) const = default;
    };

    struct CandidateEvidenceOutput {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<CandidateEvidence> candidates;

        bool operator==(const CandidateEvidenceOutput&) const = default;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;

        bool operator==(const RescoringResult&) const = default;
    };

    class RescoreOutput {
    public:
        RescoreOutput(std::string text, std::vector<RescoringResult> replacements)
            : text_(std::move(text)), replacements_(std::move(replacements)) {}

        const std::string& text() const noexcept { return text_; }
        const std::vector<RescoringResult>& replacements() const noexcept { return replacements_; }
        bool wasModified() const noexcept { return !replacements_.empty(); }

        // Empty unless a caller fills it.
        std::vector<std::string> detectedTerms;

    private:
        std::string text_;
        std::vector<RescoringResult> replacements_;
    };

    // One transcript word as the rescorer sees it; not the batch recogniser's word timing.
    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        // Indices into the token timings the word was built from; absent when a skipped token lies
        // inside the word.
        std::optional<IndexRange> tokenRange;

        bool operator==(const WordTiming&) const = default;
    };

    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        std::optional<std::string> matchedAlias;

        bool operator==(const NormalizedForm&) const = default;
    };

    // Everything as given; `create` is the ordinary way to build one (without the tree search).
    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config, bool useBKTree = false,
                       std::optional<BKTree> bkTree = std::nullopt, std::int64_t bkTreeMaxDistance = 3);

    // Loads the CTC tokenizer from `ctcModelDirectory` (the tokenizer's default folder when absent);
    // the tokenizer's errors are rethrown unchanged.
    static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                     const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

    const AppLogger& logger() const noexcept { return logger_; }
    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const std::shared_ptr<const CtcTokenizer>& ctcTokenizer() const noexcept { return ctcTokenizer_; }
    bool useBKTree() const noexcept { return useBKTree_; }
    const std::optional<BKTree>& bkTree() const noexcept { return bkTree_; }
    std::int64_t bkTreeMaxDistance() const noexcept { return bkTreeMaxDistance_; }
    const Config& config() const noexcept { return config_; }

    // Words from subword token timings: markers open words, blank and padding tokens are skipped.
    static std::vector<WordTiming> wordTimings(const std::vector<TokenTiming>& tokens);
    // The token range covered by consecutive words whose token ranges adjoin; absent otherwise.
    static std::optional<IndexRange> tokenRange(const std::vector<std::int64_t>& wordIndices,
                                                const std::vector<WordTiming>& words);
    struct NearestWord {
        std::int64_t index = 0;
        double distance = 0;
        bool operator==(const NearestWord&) const = default;
    };
    // The word whose midpoint is closest to `time` (the first on ties).
    static std::optional<NearestWord> nearestWordIndex(double time, const std::vector<WordTiming>& words);

    // The text, then each alias, normalised; empty and repeated forms left out (the first wins).
    static std::vector<NormalizedForm> normalizedForms(std::string_view text, const std::vector<std::string>& aliases);
    // The forms of `term` with the aliases of every vocabulary entry of the same lower-cased text.
    std::vector<NormalizedForm> termForms(const CustomVocabularyTerm& term) const;
    // Every term's text and aliases, normalised, without empty ones.
    std::unordered_set<std::string> vocabularyNormalizedTexts() const;

    // ----- Working records of the rescoring passes -----

    // One proposal: replace the words at `spanIndices` (consecutive, ascending) by a term.
    struct CTCMatchCandidate {
        CandidateOrigin origin = CandidateOrigin::wordCentric;
        std::string originalPhrase;  // the replaced words as written, joined by single spaces
        std::string vocabTerm;       // the term's canonical text
        std::optional<std::string> matchedAlias;
        std::vector<std::int64_t> vocabTokens;
        float similarity = 0;
        std::int64_t spanLength = 0;
        std::vector<std::int64_t> spanIndices;
        std::optional<IndexRange> tokenRange;
        double spanStartTime = 0;
        double spanEndTime = 0;
        bool operator==(const CTCMatchCandidate&) const = default;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        bool comparisonWasPerformed = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::optional<float> rawVocabularyCTCScore;
        std::optional<float> rawOriginalCTCScore;
        std::optional<float> effectiveBoost;
        std::string replacement;
        std::string reason;
        bool operator==(const CTCMatchResult&) const = default;
    };

    // An accepted proposal awaiting reconciliation with the others of its pass.
    struct PendingReplacement {
        std::optional<std::int64_t> candidateID;  // its evidence record, when evidence is collected
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    // What an evaluation run gathers: one record per evaluated candidate.
    struct EvidenceCollector {
        std::string baseText;
        std::vector<std::string> baseWords;
        std::vector<std::optional<IndexRange>> wordUTF8Ranges;  // per base word, byte offsets in baseText
        std::vector<CandidateEvidence> candidates;
    };

    // Where each word stands in `text`, as UTF-8 offsets: the words must appear in order, literally,
    // at character boundaries, with nothing but characters other than letters and numbers between and
    // around them, and in exactly one way; otherwise every range is absent. Surrounding quotes and
    // closing punctuation are trimmed from each range.
    static std::vector<std::optional<IndexRange>> wordUTF8Ranges(std::string_view text,
                                                                 const std::vector<std::string>& words);
    // Appends the evidence of one evaluated candidate and returns its id; none without a collector.
    static std::optional<std::int64_t> recordEvidence(const CTCMatchCandidate& candidate, const CTCMatchResult& result,
                                                      EvidenceCollector* collector);
    // Settles the records whose comparison passed: applied, or superseded by an overlapping one.
    static void markLegacyOutcomes(std::vector<CandidateEvidence>& records,
                                   const std::unordered_set<std::int64_t>& appliedCandidateIDs);

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        std::int64_t spanLength = 1;  // transcript words covered, from the query word on (1 to 4)
        bool operator==(const CandidateMatch&) const = default;
    };

    // The vocabulary terms that `word` (normalised for matching), alone, glued to the next one or
    // two of `following` (at most three normalised words) or as a phrase with them, resembles well
    // enough, best first (higher similarity, then longer span). A term's own minimum similarity
    // overrides `minSimilarity`. Searches the BK-tree when the rescorer has one and uses it
    // (`searchFloor` widens its radius), else scans the vocabulary.
    std::vector<CandidateMatch> findCandidates(std::string_view word, const std::vector<std::string>& following,
                                               std::optional<float> searchFloor, float minSimilarity) const;

    // ----- Entry points -----

    using LogProbMatrix = CtcKeywordSpotter::LogProbMatrix;

    // Rewrites `transcript` toward the vocabulary: words that resemble a term are replaced where the
    // CTC frames score the term, boosted by `cbw`, above the words themselves. Runs the word-centric
    // pass when the rescorer uses its BK-tree, else the term-centric pass (with the spotter rescue for
    // vocabularies of at most 10 terms when the configuration enables it). The text comes back
    // re-joined from the timed words. Without timed words or frames, or when the frame duration is not
    // positive and finite or a time does not convert to a frame index, `transcript` comes back
    // unchanged. Never throws (except when memory runs out).
    RescoreOutput ctcTokenRescore(std::string_view transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                  float minSimilarity) const;
    // The same pass, returning the evidence of every proposal it evaluated instead of the text.
    CandidateEvidenceOutput ctcTokenEvaluateCandidates(std::string_view transcript,
                                                       const std::vector<TokenTiming>& tokenTimings,
                                                       const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                       double marginSeconds, float minSimilarity) const;

    // Lower-case words that never stand alone as a replaced word (122), and the smaller set (83) that
    // raises the threshold of a multi-word span. Built once per process.
    static const std::unordered_set<std::string>& stopwords();
    static const std::unordered_set<std::string>& spanStopwords();

private:
    // A form's normalised text with the alias it came from (none for the canonical text).
    struct NormalizedSource {
        std::string normalized;
        std::optional<std::string> alias;
    };
    // The forms of already normalised sources: empty and repeated ones left out (the first wins).
    static std::vector<NormalizedForm> formsFromNormalized(std::vector<NormalizedSource> sources);

    struct Pass;
    using PendingList = std::vector<PendingReplacement>;
    class TermSearch;

    RescoreOutput runPass(const Pass& pass, EvidenceCollector* evidence) const;
    RescoreOutput rescoreTermCentric(const Pass& pass, EvidenceCollector* evidence) const;
    RescoreOutput rescoreWordCentric(const Pass& pass, EvidenceCollector* evidence) const;
    void spotterRescue(const Pass& pass, PendingList& pending, EvidenceCollector* evidence) const;
    // Evaluates, records the evidence and keeps the proposal when the comparison favours the term.
    void propose(const Pass& pass, CTCMatchCandidate candidate, PendingList& pending,
                 EvidenceCollector* evidence) const;
    CTCMatchResult evaluateCandidate(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                     double frameDuration, float cbw, double marginSeconds) const;
    RescoreOutput applyPendingReplacements(PendingList pending, std::vector<std::string> words,
                                           EvidenceCollector* evidence) const;
    void logSpanStopword(const std::vector<std::string>& normalizedWords, float threshold) const;

    std::vector<CandidateMatch> linearCandidates(std::string_view word, const std::vector<std::string>& following,
                                                 float minSimilarity,
                                                 const std::vector<std::string>* normalizedTerms = nullptr) const;
    std::vector<CandidateMatch> findCandidates(std::string_view word, const std::vector<std::string>& following,
                                               std::optional<float> searchFloor, float minSimilarity,
                                               const std::vector<std::string>* normalizedTerms) const;
    std::vector<CandidateMatch> treeCandidates(const BKTree& tree, std::string_view word,
                                               const std::vector<std::string>& following,
                                               std::optional<float> searchFloor, float minSimilarity) const;

    AppLogger logger_{"VocabularyRescorer"};
    CtcKeywordSpotter spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer_;
    bool useBKTree_;
    std::optional<BKTree> bkTree_;
    std::int64_t bkTreeMaxDistance_;
    Config config_;
};

}  // namespace sonaric

/*
 * Corrects a transcript with custom vocabulary terms that a CTC keyword spotter finds in the same
 * audio. boost gives each term that lacks CTC token ids a set from the BPE tokenizer, runs the
 * spotter at minScore, and passes the detections to apply. apply keeps one detection per
 * lowercased term text and skips terms already present in the text. For every other term it
 * replaces the most similar run of words when the similarity lies in [minSimilarity,
 * maxSimilarity), or, if insertOnMiss allows, inserts the term at a position proportional to its
 * start time. The text is split on single spaces and rejoined with single spaces, so runs of
 * spaces collapse to one.
 */
#include "Sonaric/ASR/Canary/CanaryKeywordBooster.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {

namespace {

constexpr std::int64_t spotterBlankId = 1024;
// The upper similarity bound that load passes: a window scoring at or above it is not replaced.
constexpr float defaultMaxSimilarity = 0.97f;
// Samples per second, used to turn the sample count into seconds when placing inserted terms.
constexpr double sampleRate = 16000.0;

// Pieces between U+0020 characters, empty pieces dropped.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    // Using `<=` lets the loop take the piece after the last space. A missing space is clamped to
    // the end, and start then passes the end and stops the loop. For example, "a  b" gives "a" and
    // "b".
    while (start <= text.size()) {
        const std::size_t space = std::min(text.find(' ', start), text.size());
        if (space > start) result.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    return result;
}

std::string joined(std::span<const std::string> pieces) {
    std::string result;
    for (const auto& piece : pieces) {
        if (!result.empty()) result += ' ';
        result += piece;
    }
    return result;
}

std::string withoutPunctuation(std::string_view text) {
    std::string result;
    // The text is split at punctuation characters and the pieces are concatenated, which removes
    // the punctuation.
    for (const auto piece : platform::components(text, platform::CharacterSet::punctuationCharacters()))
        result += piece;
    return result;
}

struct Entry {
    // Points into the detections span, so an entry is valid only while apply runs.
    const CustomVocabularyTerm* term;
    std::string key;  // the lowercased text
    float score;
    double startTime;
    std::size_t wordCount;
};

}  // namespace

CanaryKeywordBooster::CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer,
                                           float minScore, float minSimilarity, float maxSimilarity, bool insertOnMiss,
                                           float insertScoreFloor)
    : spotter(std::move(spotter)),
      tokenizer(std::move(tokenizer)),
      minScore(minScore),
      minSimilarity(minSimilarity),
      maxSimilarity(maxSimilarity),
      insertOnMiss(insertOnMiss),
      insertScoreFloor(insertScoreFloor) {}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto directory = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    auto models = CtcModels::load(directory, CtcModelVariant::ctc110m);
    auto tokenizer = CtcTokenizer::load();
    return CanaryKeywordBooster(CtcKeywordSpotter(std::move(models), spotterBlankId), std::move(tokenizer), minScore,
                                minSimilarity, defaultMaxSimilarity, insertOnMiss, insertScoreFloor);
}

CustomVocabularyContext CanaryKeywordBooster::preparedVocabulary(const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext prepared = vocabulary;
    for (auto& term : prepared.terms) {
        // Terms that already have CTC ids are kept unchanged. The rest are rebuilt with BPE ids
        // that have a word boundary prepended, or with no ids when there is no tokenizer.
        if (term.ctcTokenIds && !term.ctcTokenIds->empty()) continue;
        std::vector<std::int64_t> ids;
        if (tokenizer && tokenizer->bpeTokenizer)
            ids = tokenizer->bpeTokenizer->encode(term.text, {.addSpecialTokens = false, .prependWordBoundary = true});
        term = CustomVocabularyTerm(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids), std::nullopt);
    }
    return prepared;
}

std::size_t CanaryKeywordBooster::insertionIndex(double startTime, double duration, std::size_t wordCount) noexcept {
    // The fraction of the audio elapsed at the detection, clamped to [0, 1] and scaled by the word
    // count. For example, a start at 3 s of 10 s over 7 words gives round(2.1) = 2, so the term
    // goes before the third word.
    double r = startTime / duration;
    if (!(r >= 0.0)) r = 0.0;  // negative or NaN
    if (r > 1.0) r = 1.0;
    const double position = std::round(r * static_cast<double>(wordCount));
    return std::min(static_cast<std::size_t>(position), wordCount);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(std::string_view transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    const auto spotted = spotter.spotKeywordsWithLogProbs(audioSamples, preparedVocabulary(vocabulary), minScore);
    return apply(transcript, static_cast<std::int64_t>(audioSamples.size()), spotted.detections);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::apply(
    std::string_view transcript, std::int64_t sampleCount,
    std::span<const CtcKeywordSpotter::KeywordDetection> detections) const {
    // One entry per lowercased text, in first-detection order; a later detection replaces it only
    // with a strictly higher score. A NaN score never counts (it would also break the ordering).
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> byKey;
    for (const auto& detection : detections) {
        if (!(detection.score >= minScore)) continue;
        std::string key = platform::Unicode::lowercased(detection.term.text);
        // Records the index the new entry will take; when the key exists, found holds its entry's
        // index instead.
        const auto [found, inserted] = byKey.try_emplace(key, entries.size());
        if (inserted) {
            entries.push_back({&detection.term, std::move(key), detection.score, detection.startTime,
                               words(detection.term.text).size()});
        } else if (detection.score > entries[found->second].score) {
            auto& entry = entries[found->second];
            entry.term = &detection.term;
            entry.score = detection.score;
            entry.startTime = detection.startTime;
            entry.wordCount = words(detection.term.text).size();
        }
    }

    Result result;
    // Lists every kept term, sorted by text, whether or not it ends up changing the text.
    for (const auto& entry : entries) result.detected.push_back(entry.term->text);
    std::sort(result.detected.begin(), result.detected.end());
    // With no detections above minScore, the transcript is returned untouched, including its
    // original spacing.
    if (entries.empty()) {
        result.text = std::string(transcript);
        return result;
    }

    // Longer terms go first, so multi-word terms claim their words before shorter terms can
    // rewrite them. Equal word counts are ordered by descending score, and the stable sort keeps
    // first-detection order among full ties.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });

    std::vector<std::string> w = words(transcript);
    // Duration in seconds, held at 1 ms or more so the division in insertionIndex never divides by
    // zero. A negative sample count counts as 0.
    const double duration = std::max(static_cast<double>(std::max<std::int64_t>(sampleCount, 0)) / sampleRate, 0.001);
    for (const auto& entry : entries) {
        // Checked against the current words, including changes made by earlier terms. This is a
        // plain substring test, so a match inside a longer word also counts as present.
        if (platform::Unicode::lowercased(joined(w)).find(entry.key) != std::string::npos) continue;
        const std::vector<std::string> termWords = words(entry.term->text);
        // k is at least 1, so a term with no words still compares against one-word windows.
        const std::size_t k = std::max<std::size_t>(termWords.size(), 1);

        float best = 0.0f;
        std::optional<std::size_t> bestStart;
        if (w.size() >= k) {
            // Each window of k consecutive words is lowercased and stripped of punctuation before
            // it is compared with the key. Because only a strictly greater score moves bestStart,
            // the first of equal maxima wins, and a window scoring 0 never qualifies.
            for (std::size_t start = 0; start + k <= w.size(); ++start) {
                const std::string window =
                    withoutPunctuation(platform::Unicode::lowercased(joined(std::span(w).subspan(start, k))));
                const float score = stringSimilarity(window, entry.key);
                if (score > best) {
                    best = score;
                    bestStart = start;
                }
            }
        }
        // A window scoring at or above maxSimilarity is not replaced, and its term falls through
        // to the insertion branch below.
        if (bestStart && minSimilarity <= best && best < maxSimilarity) {
            const auto first = w.begin() + static_cast<std::ptrdiff_t>(*bestStart);
            // The k matched words are replaced by the term's own words, whose count may differ
            // from k.
            w.erase(first, first + static_cast<std::ptrdiff_t>(k));
            w.insert(w.begin() + static_cast<std::ptrdiff_t>(*bestStart), termWords.begin(), termWords.end());
            result.applied.push_back(entry.term->text);
        } else if (insertOnMiss && entry.score >= insertScoreFloor && !w.empty()) {
            const std::size_t position = insertionIndex(entry.startTime, duration, w.size());
            w.insert(w.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(), termWords.end());
            result.applied.push_back(entry.term->text);
        }
    }
    result.text = joined(w);
    return result;
}

}  // namespace sonaric

/*
 * Builds a vocabulary boosting session and runs its rescoring. Construction first makes sure every
 * vocabulary term carries CTC token ids, then builds the keyword spotter and the rescorer over the
 * same models folder, and derives size-dependent settings from the number of usable terms. rescore
 * runs the spotter over a piece's audio and passes its log probabilities to the rescorer with the
 * wider margin and a similarity floor. It then attaches the spotted terms, deduplicated and in
 * order of time. Any exception during rescoring is logged and turned into no result.
 */
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"

namespace sonaric {

namespace {

// The vocabulary with CTC ids on every term: terms that lack them are encoded with the tokenizer of
// `directory`, which is released again (the rescorer loads its own).
CustomVocabularyContext withCtcTokens(const AppLogger& logger, CustomVocabularyContext vocabulary,
                                      const std::filesystem::path& directory) {
    // When every term already has non-empty ids, the tokenizer is never loaded; an empty
    // vocabulary also counts as complete.
    const bool complete = std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(),
                                      [](const auto& term) { return term.ctcTokenIds && !term.ctcTokenIds->empty(); });
    if (!complete) {
        const CtcTokenizer tokenizer(directory);
        auto tokenized = vocabulary.tokenizingTerms(tokenizer);
        logger.info("Tokenized " + std::to_string(tokenized.tokenizedCount) +
                    " vocabulary term(s) with the CTC tokenizer");
        for (const auto& dropped : tokenized.droppedTerms) {
            logger.warning("Vocabulary term '" + dropped + "' produced no CTC tokens; dropped");
        }
        // Terms that encoded to nothing are gone here, so the session's vocabulary may be smaller
        // than the one given.
        vocabulary = std::move(tokenized.context);
    }
    if (vocabulary.terms.empty()) {
        logger.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
    }
    return vocabulary;
}

}  // namespace

VocabularyBoostingSession::VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config)
    : VocabularyBoostingSession(std::move(vocabulary), ctcModels, config,
                                CtcModels::defaultCacheDirectory(ctcModels.variant)) {}

// Members initialise in declaration order: logger_ first so that withCtcTokens can log, then
// vocabulary_ before spotter_ and rescorer_, which use the finished vocabulary. vocabSizeConfig_
// counts terms only after the dropped ones are gone.
VocabularyBoostingSession::VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config,
                                                     const std::filesystem::path& ctcModelDirectory)
    : vocabulary_(withCtcTokens(logger_, std::move(vocabulary), ctcModelDirectory)),
      spotter_(ctcModels, static_cast<std::int64_t>(ctcModels.vocabulary.size())),
      rescorer_(VocabularyRescorer::create(
          spotter_, vocabulary_, config.value_or(VocabularyRescorer::Config::defaultConfig()), ctcModelDirectory)),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()))) {}

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    namespace constants = ContextBiasingConstants;
    static const VocabularyRescorer::Config value(
        constants::defaultUseAdaptiveThresholds, constants::defaultReferenceTokenCount,
        constants::defaultShortTermCbwTaperPivot(), constants::defaultShortTermCbwTaperExponent(), 0.3f, 0.5f,
        constants::defaultSpotterRescueEnabled());
    return value;
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    std::string_view text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples) const {
    // Checked before the spotter runs, so the CTC model never runs on empty input.
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    try {
        const auto spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_);
        if (spotted.logProbs.empty()) {
            logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
            return std::nullopt;
        }
        // The stricter of the two floors wins; for example, 0.5 from the vocabulary and 0.6 from
        // the size config gives 0.6.
        const float minSimilarity = std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity());
        auto output = rescorer_.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration,
                                                vocabSizeConfig_.cbw(), marginSeconds, minSimilarity);

        // Stable, so detections that start at the same time keep the spotter's order, and that
        // order decides which spelling survives the deduplication below.
        auto detections = spotted.detections;
        std::stable_sort(detections.begin(), detections.end(),
                         [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
        std::vector<std::string> detected;
        std::unordered_set<std::string> seen;
        for (const auto& detection : detections) {
            // Deduplicated by lower-cased text while keeping the original spelling; for example,
            // "iOS" at 1.2 s and "IOS" at 3.0 s give only "iOS".
            if (seen.insert(detection.term.textLowercased).second) detected.push_back(detection.term.text);
        }

        if (output.wasModified()) {
            // The count covers every replacement the rescorer reports, while the debug lines show
            // only those marked shouldReplace.
            logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements().size()) +
                         " replacement(s)");
            for (const auto& replacement : output.replacements()) {
                if (!replacement.shouldReplace) continue;
                logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                              replacement.replacementWord.value_or("") + "'");
            }
            output.detectedTerms = std::move(detected);
            return output;
        }
        if (detected.empty()) return std::nullopt;
        // When nothing changed, a fresh output keeps the original text and the rescorer's
        // replacements, so callers still receive the detected terms.
        VocabularyRescorer::RescoreOutput unchanged(std::string(text), output.replacements());
        unchanged.detectedTerms = std::move(detected);
        return unchanged;
    } catch (...) {
        // The spotter's model errors, cancellation while it runs, or running out of memory: rescoring
        // is an improvement the recogniser can do without.
        logger_.warning("Vocabulary rescoring failed: " + platform::localizedDescription(std::current_exception()));
        return std::nullopt;
    }
}

}  // namespace sonaric

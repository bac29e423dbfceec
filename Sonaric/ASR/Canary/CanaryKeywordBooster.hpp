#pragma once
// Corrects a finished transcript (such as the Canary recogniser's, which has no vocabulary biasing of
// its own) toward a custom vocabulary. A separate CTC keyword spotter runs over the same audio; each
// vocabulary term it hears that the transcript lacks is written in, replacing the run of transcript
// words that resembles it most, or, when none resembles it closely enough, inserted at the place in
// the word sequence that matches the time at which it was heard.
//
// Terms are tried longest first (more words), then by higher spotter score; terms equal in both keep
// the order in which the spotter first reported them (the vocabulary's order). Words are split at
// U+0020 only, so tabs and line breaks stay inside words, and the corrected text has single spaces
// between words. A plain immutable value: `boost` may run on several threads at once.
//
//   auto booster = sonaric::CanaryKeywordBooster::load(-6.0f, 0.7f, true, -4.0f);
//   auto result = booster.boost(canaryText, samples, vocabulary);
//   std::puts(result.text.c_str());

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"

namespace sonaric {

struct CanaryKeywordBooster {
    struct Result {
        std::string text;
        // The texts of all terms that passed `minScore`, one per term (by lowercased text), in
        // ascending byte order.
        std::vector<std::string> detected;
        // The texts of the terms written in (replaced or inserted), in the order applied.
        std::vector<std::string> applied;
        bool operator==(const Result&) const = default;
    };

    CtcKeywordSpotter spotter;
    std::shared_ptr<const CtcTokenizer> tokenizer;  // gives terms without CTC ids their ids
    float minScore;                                 // lowest spotter score at which a detection counts
    float minSimilarity;                            // lowest similarity at which a transcript window is replaced
    float maxSimilarity;                            // similarity from which a window counts as already right
    bool insertOnMiss;                              // whether a term without a replaceable window may be inserted
    float insertScoreFloor;                         // lowest spotter score for an insertion

    CanaryKeywordBooster(CtcKeywordSpotter spotter, std::shared_ptr<const CtcTokenizer> tokenizer, float minScore,
                         float minSimilarity, float maxSimilarity, bool insertOnMiss, float insertScoreFloor);

    // The 110M CTC models (downloaded unless present, then loaded), the CTC tokenizer of the default
    // model folder and a spotter with blank id 1024; `maxSimilarity` is 0.97. Errors of every step
    // are thrown unchanged.
    static CanaryKeywordBooster load(float minScore, float minSimilarity, bool insertOnMiss, float insertScoreFloor);

    // Spots the vocabulary in the 16 kHz samples and corrects the transcript. Errors of the spotter
    // are thrown unchanged (among them its refusal of audio holding a NaN or infinite sample). When no detection reaches `minScore` the transcript comes back exactly as
    // given; otherwise the text is rebuilt from its words with single spaces.
    Result boost(std::string_view transcript, std::span<const float> audioSamples,
                 const CustomVocabularyContext& vocabulary) const;

    // The vocabulary as spotted: terms with CTC ids stay; every other term gets the ids of its text
    // (BPE, leading word boundary, no special tokens), a recomputed lowercased text and no
    // per-term minimum similarity.
    CustomVocabularyContext preparedVocabulary(const CustomVocabularyContext& vocabulary) const;

    // The correction itself, from the spotter's detections (in the order it reported them) and the
    // number of samples they were found in.
    Result apply(std::string_view transcript, std::int64_t sampleCount,
                 std::span<const CtcKeywordSpotter::KeywordDetection> detections) const;

    // The word position for a term heard at `startTime` in audio of `duration` seconds: the
    // fraction of the audio (NaN or negative as 0, above 1 as 1) times the word count, rounded half
    // away from zero.
    static std::size_t insertionIndex(double startTime, double duration, std::size_t wordCount) noexcept;
};

}  // namespace sonaric

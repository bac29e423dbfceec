#pragma once
// What a live recogniser holds once it is given a custom vocabulary: the vocabulary with CTC token ids
// on every term, a keyword spotter over the CTC models and a rescorer, built once. Each finished piece
// of transcript is then corrected against the vocabulary with `rescore`, which runs the CTC model over
// the piece's audio and never fails towards its caller. Immutable: one session may serve any number of
// calls at once.
//
//   VocabularyBoostingSession session(vocabulary, ctcModels, VocabularyBoostingSession::itnDefaultConfig());
//   if (auto output = session.rescore(text, tokenTimings, samples16kMono)) text = output->text();

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CustomVocabulary.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {

class VocabularyBoostingSession {
public:
    // Terms without CTC ids are encoded with the tokenizer of the variant's default models folder
    // (where "tokenizer.json" is read, also for the rescorer); the spotter's blank id is the number of
    // entries of the models' CTC vocabulary; without `config` the rescorer uses
    // `VocabularyRescorer::Config::defaultConfig()`. Throws CtcTokenizerError, or the error of finding
    // the models folder.
    VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                              std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // The configuration the unified recognisers use when their caller gives none: the default one with
    // the spotter rescue's similarity floors at 0.3 (one word) and 0.5 (several words), not read from
    // the environment. Built once per process at the first call.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // `text` rewritten toward the vocabulary, given its token timings and its 16 kHz mono samples.
    // No result without timings or samples, when the spotter fails (logged) or gives no frames, and
    // when nothing was replaced and no term was heard. When only terms were heard, `text` comes back
    // unchanged with them. Detected terms are the spotter's, in order of time, each spelling once
    // (case-insensitively; the earliest spelling wins).
    std::optional<VocabularyRescorer::RescoreOutput> rescore(std::string_view text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             std::span<const float> audioSamples) const;

    const AppLogger& logger() const noexcept { return logger_; }
    const CustomVocabularyContext& vocabulary() const noexcept { return vocabulary_; }
    const CtcKeywordSpotter& spotter() const noexcept { return spotter_; }
    const VocabularyRescorer& rescorer() const noexcept { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const noexcept { return vocabSizeConfig_; }

    // The margin around a word's span that rescoring scores: wider than the rescorer's default, since
    // live recognisers' token times lag the audio.
    static constexpr double marginSeconds = 0.5;

private:
    VocabularyBoostingSession(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                              const std::optional<VocabularyRescorer::Config>& config,
                              const std::filesystem::path& ctcModelDirectory);

    AppLogger logger_{"VocabBoosting"};
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonaric

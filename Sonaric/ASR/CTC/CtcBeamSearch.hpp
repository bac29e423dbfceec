#pragma once
// Prefix beam search over the frame-by-frame log-probabilities of a CTC head, optionally rescoring
// each completed word with an ARPA bigram model and rewarding it with a bonus. Pure functions: the
// model is only read, so one model may serve concurrent searches.
//
//   const auto lm = sonaric::ARPALanguageModel::load(arpaPath);
//   const std::string text = sonaric::ctcBeamSearch(rows, vocabulary, &lm, 10, 0.5f, 1.0f, 0, 10);
//
// A word is scored when the next piece starting with U+2581 arrives, and at the end. The beam set keeps
// its beams in insertion order (the next frame's set in the order the current beams and their
// candidates create them), so beams of equal total keep that order through the stable pruning sort and
// the final choice takes the first of them: results are deterministic.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/CTC/ARPALanguageModel.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"

namespace sonaric {

// m + ln(e^(a−m) + e^(b−m)) with m the larger, in 32-bit floats; −∞ on either side gives the other.
float logAddExp(float a, float b) noexcept;

// One hypothesis: its collapsed prefix (also its key) and the log-probabilities of its alignments.
struct CtcBeam {
    std::vector<std::int64_t> prefix;
    float pBlank = 0;
    float pNonBlank = 0;
    float lmScore = 0;
    std::vector<std::string> wordPieces;
    std::optional<std::string> prevWord;

    float totalAcoustic() const noexcept { return logAddExp(pBlank, pNonBlank); }
    float total() const noexcept { return totalAcoustic() + lmScore; }
    std::optional<std::int64_t> lastToken() const noexcept {
        if (prefix.empty()) return std::nullopt;
        return prefix.back();
    }
};

// Rows of V log-probabilities, one per frame (V is the first row's length). `lm` may be null.
// Throws ASRError.processingFailed for a row shorter than the first row or a negative beam width or
// candidate count, which would otherwise be read out of bounds.
std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates);

// The surviving beams after the last frame (the last word closed), in the set's order; the text
// above is that of the first beam with the highest total. Empty for no frames or an empty first row.
std::vector<CtcBeam> ctcBeamSearchBeams(const std::vector<std::vector<float>>& logProbs,
                                        const TokenVocabulary& vocabulary, const ARPALanguageModel* lm,
                                        std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                                        std::int64_t tokenCandidates);

// A [batch, T, V] Float32 tensor (first batch entry, read through its strides). Throws
// ASRError.processingFailed for a rank below 3 or another element type, and as above.
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const TokenVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates);

}  // namespace sonaric

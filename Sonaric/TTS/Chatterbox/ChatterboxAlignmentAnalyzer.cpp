/*
 * Follows the attention of speech tokens across the text span and edits each step's logits. step
 * reduces the new attention rows to the text columns and follows their peak as a text position. It
 * latches completion near the end of the text, then suppresses or forces the stop logit. All state
 * accumulates across calls, so one analyzer serves one generation, with one step per generated
 * token, in order.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxAlignmentAnalyzer.hpp"

#include <algorithm>
#include <limits>

namespace sonaric {

namespace {
constexpr std::size_t tokenHistoryLimit = 8;
}

// A negative textStart is clamped to 0, and the width never goes below 0: textStart -2 with
// textEnd 10 gives columns 0..9, width 10.
ChatterboxAlignmentAnalyzer::ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd,
                                                         std::int64_t eosIndex)
    : textStart_(std::max<std::int64_t>(textStart, 0)),
      textEnd_(textEnd),
      eosIndex_(eosIndex),
      width_(std::max<std::int64_t>(textEnd - textStart_, 0)) {}

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, std::span<const std::span<const float>> newRows,
                                       std::optional<std::int64_t> nextToken) {
    const auto S = static_cast<std::size_t>(width_);
    for (const auto row : newRows) {
        std::vector<float> reduced(S, 0.0f);
        const auto length = static_cast<std::int64_t>(row.size());
        const std::int64_t end = std::min(textEnd_, length);
        for (std::int64_t k = textStart_; k < end; ++k) {
            const std::int64_t column = k - textStart_;
            // Columns past the frame counter stay zero: the first call keeps only column 0, the
            // second keeps columns 0 and 1, and so on.
            if (column > currFramePos_) break;
            reduced[static_cast<std::size_t>(column)] = row[static_cast<std::size_t>(k)];
        }
        alignment_.push_back(std::move(reduced));
    }

    // Peak column of the last row; the first index wins a tie.
    std::int64_t peak = 0;
    if (!newRows.empty() && S > 0) {
        const auto& last = alignment_.back();
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < S; ++i) {
            if (last[i] > best) {
                best = last[i];
                peak = static_cast<std::int64_t>(i);
            }
        }
    }

    const std::int64_t jump = peak - textPosition_;
    // The position follows the peak only for moves from 3 back to 6 ahead. From position 4, a peak
    // at 12 is ignored.
    if (jump >= -3 && jump <= 6) textPosition_ = peak;

    if (!complete_) complete_ = textPosition_ >= width_ - 3;
    // completedAt is the row count at the moment completion latches, so the tail sums below only
    // add rows from later calls.
    if (complete_ && !completedAt_) completedAt_ = static_cast<std::int64_t>(alignment_.size());

    bool longTail = false;
    bool alignmentRepetition = false;
    if (complete_) {
        const auto from = static_cast<std::size_t>(*completedAt_);
        float tail[3] = {0.0f, 0.0f, 0.0f};
        float repetition = 0.0f;
        for (std::size_t r = from; r < alignment_.size(); ++r) {
            const auto& row = alignment_[r];
            const std::size_t start = row.size() >= 3 ? row.size() - 3 : 0;
            for (std::size_t i = start; i < row.size(); ++i) tail[i - start] += row[i];
            if (width_ > 5) {
                float rowMax = 0.0f;
                // Each later row's maximum over all but the last five columns is summed. A total
                // above 5 counts as alignment repetition.
                for (std::size_t i = 0; i < S - 5; ++i) rowMax = std::max(rowMax, row[i]);
                repetition += rowMax;
            }
        }
        longTail = std::max({tail[0], tail[1], tail[2]}) >= 5.0f;
        alignmentRepetition = width_ > 5 && repetition > 5.0f;
    }

    if (nextToken) {
        generatedTokens_.push_back(*nextToken);
        if (generatedTokens_.size() > tokenHistoryLimit)
            generatedTokens_.erase(generatedTokens_.begin(),
                                   generatedTokens_.end() - static_cast<std::ptrdiff_t>(tokenHistoryLimit));
    }
    const std::size_t n = generatedTokens_.size();
    const bool tokenRepetition = n >= 3 && generatedTokens_[n - 1] == generatedTokens_[n - 2];

    const bool eosInside = eosIndex_ >= 0 && eosIndex_ < static_cast<std::int64_t>(logits.size());
    // This uses this call's peak, not the followed position. The stop token stays suppressed while
    // that peak is more than three columns short of the end.
    if (width_ > 5 && peak < width_ - 3 && eosInside) logits[static_cast<std::size_t>(eosIndex_)] = suppressedLogit;

    if (longTail || alignmentRepetition || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), suppressedLogit);
        if (eosInside) logits[static_cast<std::size_t>(eosIndex_)] = forcedLogit;
    }
    // The counter advances once per call, however many rows the call brought.
    ++currFramePos_;
}

}  // namespace sonaric

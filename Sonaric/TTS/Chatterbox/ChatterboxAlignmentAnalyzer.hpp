#pragma once
// Decides when a multilingual Chatterbox generation ends, from the attention the speech tokens pay to
// the text and from the tokens themselves: it holds the stop token back until the attention reaches
// the end of the text, and forces it when the speech runs on past the text or starts repeating.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonaric {

class ChatterboxAlignmentAnalyzer {
public:
    ChatterboxAlignmentAnalyzer(std::int64_t textStart, std::int64_t textEnd, std::int64_t eosIndex);

    // One step before sampling: stores the new attention rows (at least one; each at least textStart
    // long) reduced to the text columns, then edits `logits` in place. Rows shorter than textStart
    // count as empty; an eosIndex outside `logits` leaves the stop logit alone.
    void step(std::span<float> logits, std::span<const std::span<const float>> newRows,
              std::optional<std::int64_t> nextToken);

    std::int64_t textStart() const noexcept { return textStart_; }
    std::int64_t textEnd() const noexcept { return textEnd_; }
    std::int64_t eosIndex() const noexcept { return eosIndex_; }
    const std::vector<std::vector<float>>& alignment() const noexcept { return alignment_; }
    std::int64_t currFramePos() const noexcept { return currFramePos_; }
    std::int64_t textPosition() const noexcept { return textPosition_; }
    bool complete() const noexcept { return complete_; }
    std::optional<std::int64_t> completedAt() const noexcept { return completedAt_; }
    const std::vector<std::int64_t>& generatedTokens() const noexcept { return generatedTokens_; }

    static constexpr float suppressedLogit = -32768.0f;
    static constexpr float forcedLogit = 32768.0f;

private:
    std::int64_t textStart_;
    std::int64_t textEnd_;
    std::int64_t eosIndex_;
    std::int64_t width_;
    std::vector<std::vector<float>> alignment_;
    std::int64_t currFramePos_ = 0;
    std::int64_t textPosition_ = 0;
    bool complete_ = false;
    std::optional<std::int64_t> completedAt_;
    std::vector<std::int64_t> generatedTokens_;
};

}  // namespace sonaric

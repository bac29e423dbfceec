#pragma once
// The Chatterbox Tindel token sampler: temperature, top-k, top-p and the repetition penalty, in this
// order, then one draw from the synthesis' random state. Its order differs from the multilingual
// sampler's (which penalises first and filters by min-p), so the two are kept apart.
//
// All arithmetic is in single precision except the uniform draw. NaN logits never reach an
// ordering: top-k orders only the comparable values, top-p only the positive weights, so a model
// that emits NaN gets a defined (if useless) token instead of undefined behaviour.

#include <cstdint>
#include <span>
#include <vector>

#include "Sonaric/TTS/Chatterbox/ChatterboxTindelConstants.hpp"

namespace sonaric {

// The recommended values by default. A temperature of 0 or below, or 1, leaves the logits as they
// are; topK outside 1 ..< logit count and topP of 1 or more switch their step off; a penalty of 1
// does too.
struct ChatterboxTindelSamplingParameters {
    float temperature = ChatterboxTindelConstants::temperature;
    std::int64_t topK = ChatterboxTindelConstants::topK;
    float topP = ChatterboxTindelConstants::topP;
    float repetitionPenalty = ChatterboxTindelConstants::repetitionPenalty;
};

// Keeps its working buffers from token to token; one per synthesis (not shared between threads).
class ChatterboxTindelSampler {
public:
    explicit ChatterboxTindelSampler(const ChatterboxTindelSamplingParameters& parameters = {})
        : parameters_(parameters) {}

    // Samples one id from `logits` (changed in place by the four steps) and advances `state` by
    // exactly one draw. History ids outside the logits are ignored. No logit with a positive weight
    // gives 0.
    std::int64_t sampleToken(std::span<float> logits, std::span<const std::int64_t> history, std::uint64_t& state);

    const ChatterboxTindelSamplingParameters& parameters() const noexcept { return parameters_; }

private:
    // exp(l − max) over the logits that are neither −∞ nor NaN (max: the largest non-NaN logit), 0
    // for the others; returns their sum.
    float weigh(std::span<const float> logits);
    void applyTopK(std::span<float> logits);
    void applyTopP(std::span<float> logits);
    void applyRepetitionPenalty(std::span<float> logits, std::span<const std::int64_t> history);
    // Sorts keys of `keyBits` significant bits into descending order.
    void sortDescending(std::vector<std::uint64_t>& keys, std::uint32_t keyBits);

    ChatterboxTindelSamplingParameters parameters_;
    std::vector<float> weights_;
    std::vector<float> comparable_;
    std::vector<std::uint64_t> candidates_;
    std::vector<std::uint64_t> sortBuffer_;
    std::vector<std::uint32_t> bucketCounts_;
    std::vector<std::uint32_t> digitCounts_;
    std::vector<std::uint8_t> seen_;
};

}  // namespace sonaric

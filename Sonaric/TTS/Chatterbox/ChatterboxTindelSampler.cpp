#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSampler.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"

namespace sonaric {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

}  // namespace

float ChatterboxTindelSampler::weigh(std::span<const float> logits) {
    float max = negativeInfinity;
    for (const float v : logits)
        if (v > max) max = v;
    weights_.resize(logits.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        const float v = logits[i];
        // −∞ and NaN weigh nothing (a NaN comparison is false); so does everything when the largest
        // logit is −∞.
        const float w = v > negativeInfinity ? std::exp(v - max) : 0.0f;
        weights_[i] = w;
        sum += w;
    }
    return sum;
}

void ChatterboxTindelSampler::applyTopK(std::span<float> logits) {
    const std::int64_t topK = parameters_.topK;
    if (topK < 1 || static_cast<std::uint64_t>(topK) >= logits.size()) return;
    // Only comparable values are ordered (ordering NaN is undefined behaviour); with fewer of them
    // than k there is no k-th largest and nothing is masked.
    comparable_.clear();
    for (const float v : logits)
        if (!std::isnan(v)) comparable_.push_back(v);
    const auto k = static_cast<std::size_t>(topK);
    if (comparable_.size() < k) return;
    std::nth_element(comparable_.begin(), comparable_.begin() + static_cast<std::ptrdiff_t>(k - 1), comparable_.end(),
                     std::greater<float>());
    const float kth = comparable_[k - 1];
    // Ties with the k-th value stay, and so does a NaN (it is not below anything).
    for (float& v : logits)
        if (v < kth) v = negativeInfinity;
}

void ChatterboxTindelSampler::applyTopP(std::span<float> logits) {
    const float topP = parameters_.topP;
    if (!(topP < 1.0f)) return;
    const float sum = weigh(logits);
    // Ids of weight 0 (masked, NaN, or underflowed) add nothing to the running sum, so only the
    // positive weights need an order: largest first, equal weights in ascending id order.
    candidates_.clear();
    for (std::size_t i = 0; i < weights_.size(); ++i)
        if (weights_[i] > 0.0f) candidates_.push_back({weights_[i], static_cast<std::uint32_t>(i)});
    std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
        return a.weight > b.weight || (a.weight == b.weight && a.id < b.id);
    });
    float running = 0.0f;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < candidates_.size(); ++j) {
        running += candidates_[j].weight / sum;
        if (running >= topP) {
            kept = j + 1;
            break;
        }
    }
    // Never reached: nothing is masked. Reached: every id after the cut in the order goes, the
    // zero-weight ids (which come last) included.
    if (kept == 0) return;
    comparable_.resize(kept);
    for (std::size_t j = 0; j < kept; ++j) comparable_[j] = logits[candidates_[j].id];
    std::fill(logits.begin(), logits.end(), negativeInfinity);
    for (std::size_t j = 0; j < kept; ++j) logits[candidates_[j].id] = comparable_[j];
}

void ChatterboxTindelSampler::applyRepetitionPenalty(std::span<float> logits, std::span<const std::int64_t> history) {
    const float penalty = parameters_.repetitionPenalty;
    if (penalty == 1.0f) return;
    // Each distinct id once, however often it was sampled.
    seen_.assign(logits.size(), 0);
    for (const std::int64_t id : history) {
        if (id < 0 || static_cast<std::uint64_t>(id) >= logits.size()) continue;
        const auto index = static_cast<std::size_t>(id);
        if (seen_[index]) continue;
        seen_[index] = 1;
        float& v = logits[index];
        if (!std::isfinite(v)) continue;
        v = v >= 0.0f ? v / penalty : v * penalty;
    }
}

std::int64_t ChatterboxTindelSampler::sampleToken(std::span<float> logits, std::span<const std::int64_t> history,
                                                  std::uint64_t& state) {
    const float temperature = parameters_.temperature;
    if (temperature > 0.0f && temperature != 1.0f) {
        const float scale = 1.0f / temperature;
        for (float& v : logits) v *= scale;
    }
    applyTopK(logits);
    applyTopP(logits);
    applyRepetitionPenalty(logits, history);

    const float sum = weigh(logits);
    const float u = static_cast<float>(chatterboxUniform(state));
    float target = sum * u;
    std::int64_t lastPositive = -1;
    for (std::size_t i = 0; i < weights_.size(); ++i) {
        if (!(weights_[i] > 0.0f)) continue;
        lastPositive = static_cast<std::int64_t>(i);
        target -= weights_[i];
        if (target <= 0.0f) return lastPositive;
    }
    return lastPositive < 0 ? 0 : lastPositive;
}

}  // namespace sonaric

#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"

namespace sonaric {

namespace {

constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Top-k's histogram: the leading 12 bits of the ordered key.
constexpr std::uint32_t bucketShift = 20;
constexpr std::uint32_t bucketCount = 1u << (32 - bucketShift);

// The float's bits made to order like its value as an unsigned integer (NaN excluded).
std::uint32_t orderedKey(float v) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace

void ChatterboxTindelSampler::sortDescending(std::vector<std::uint64_t>& keys, std::uint32_t keyBits) {
    // Least significant digit first, 11 bits a pass; a pass whose digit is the same for every key
    // changes nothing and is skipped.
    constexpr std::uint32_t digitBits = 11;
    constexpr std::size_t digits = std::size_t{1} << digitBits;
    if (keys.size() < 2) return;
    sortBuffer_.resize(keys.size());
    for (std::uint32_t shift = 0; shift < keyBits; shift += digitBits) {
        digitCounts_.assign(digits, 0);
        for (const std::uint64_t key : keys) ++digitCounts_[(key >> shift) & (digits - 1)];
        if (digitCounts_[(keys.front() >> shift) & (digits - 1)] == keys.size()) continue;
        // Descending: the largest digit's keys go first.
        std::size_t position = 0;
        for (std::size_t d = digits; d-- > 0;) {
            const std::size_t count = digitCounts_[d];
            digitCounts_[d] = static_cast<std::uint32_t>(position);
            position += count;
        }
        for (const std::uint64_t key : keys) sortBuffer_[digitCounts_[(key >> shift) & (digits - 1)]++] = key;
        keys.swap(sortBuffer_);
    }
}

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
    // than k there is no k-th largest and nothing is masked. The k-th largest is found by its key's
    // leading bits first (a histogram), then among the few values that share them.
    bucketCounts_.assign(bucketCount, 0);
    std::size_t comparableCount = 0;
    for (const float v : logits) {
        if (std::isnan(v)) continue;
        ++bucketCounts_[orderedKey(v) >> bucketShift];
        ++comparableCount;
    }
    const auto k = static_cast<std::size_t>(topK);
    if (comparableCount < k) return;
    std::size_t above = 0;
    std::uint32_t bucket = bucketCount - 1;
    while (above + bucketCounts_[bucket] < k) above += bucketCounts_[bucket--];
    comparable_.clear();
    for (const float v : logits)
        if (!std::isnan(v) && (orderedKey(v) >> bucketShift) == bucket) comparable_.push_back(v);
    const std::size_t rank = k - 1 - above;
    std::nth_element(comparable_.begin(), comparable_.begin() + static_cast<std::ptrdiff_t>(rank), comparable_.end(),
                     std::greater<float>());
    const float kth = comparable_[rank];
    // Ties with the k-th value stay, and so does a NaN (it is not below anything).
    for (float& v : logits)
        if (v < kth) v = negativeInfinity;
}

void ChatterboxTindelSampler::applyTopP(std::span<float> logits) {
    const float topP = parameters_.topP;
    if (!(topP < 1.0f)) return;
    const float sum = weigh(logits);
    // Ids of weight 0 (masked, NaN, or underflowed) add nothing to the running sum, so only the
    // positive weights need an order: largest first, equal weights in ascending id order. A positive
    // float's bits order like its value, so weight and inverted id make one integer key, and a radix
    // sort puts the keys in descending order.
    const auto idBits = static_cast<std::uint32_t>(std::bit_width(logits.size()));
    const std::uint64_t idMask = (std::uint64_t{1} << idBits) - 1;
    candidates_.clear();
    for (std::size_t i = 0; i < weights_.size(); ++i)
        if (weights_[i] > 0.0f)
            candidates_.push_back((std::uint64_t{std::bit_cast<std::uint32_t>(weights_[i])} << idBits) |
                                  (idMask - static_cast<std::uint64_t>(i)));
    sortDescending(candidates_, 32 + idBits);
    const auto weightOf = [&](std::uint64_t key) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(key >> idBits));
    };
    const auto idOf = [&](std::uint64_t key) { return static_cast<std::size_t>(idMask - (key & idMask)); };
    float running = 0.0f;
    std::size_t kept = 0;
    for (std::size_t j = 0; j < candidates_.size(); ++j) {
        running += weightOf(candidates_[j]) / sum;
        if (running >= topP) {
            kept = j + 1;
            break;
        }
    }
    // Never reached: nothing is masked. Reached: every id after the cut in the order goes, the
    // zero-weight ids (which come last) included.
    if (kept == 0) return;
    comparable_.resize(kept);
    for (std::size_t j = 0; j < kept; ++j) comparable_[j] = logits[idOf(candidates_[j])];
    std::fill(logits.begin(), logits.end(), negativeInfinity);
    for (std::size_t j = 0; j < kept; ++j) logits[idOf(candidates_[j])] = comparable_[j];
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

/*
 * Implements the seeded uniform draw and the speech-token sampler. The sampler rewrites the logit
 * vector in place, stage by stage: repetition penalty, temperature, softmax, min-p and top-p,
 * renormalising after each cut. It then walks the vector, subtracting probabilities from one
 * uniform number until that number reaches zero.
 */
#include "Sonaric/TTS/Chatterbox/ChatterboxSampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Sonaric/Core/SplitMix64.hpp"

namespace sonaric {

double chatterboxUniform(std::uint64_t& state) noexcept {
    // The top 53 bits times 2^-53 give an evenly spaced double in [0, 1); the largest output maps
    // to 1 − 2^-53.
    return static_cast<double>(splitMix64Next(state) >> 11) * 0x1.0p-53;
}

namespace {

void applyRepetitionPenalty(std::span<float> g, std::span<const std::int64_t> history, float penalty) {
    // A token sampled several times is penalised once: remember what was already touched.
    std::vector<std::int64_t> seen(history.begin(), history.end());
    // Sorting and then unique leave each id once, so a history of {5, 3, 5} penalises ids 3 and 5
    // once each.
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (const std::int64_t id : seen) {
        if (id < 0 || id >= static_cast<std::int64_t>(g.size())) continue;
        float& v = g[static_cast<std::size_t>(id)];
        // Both branches lower the token's chance: with penalty 2, a logit of 4 becomes 2 and a
        // logit of −4 becomes −8.
        v = v >= 0.0f ? v / penalty : v * penalty;
    }
}

void normalise(std::span<float> p, float sum) {
    // A zero or NaN sum leaves the values as they are rather than dividing by it.
    if (!(sum > 0.0f)) return;
    for (float& x : p) x /= sum;
}

}  // namespace

std::int64_t chatterboxSampleToken(std::span<float> g, std::span<const std::int64_t> history, std::uint64_t& state,
                                   const ChatterboxSamplingParameters& parameters) {
    // The draw is taken first so that the state advances by one whatever decides the result.
    const float u0 = static_cast<float>(chatterboxUniform(state));
    // An empty vector still uses up its draw, so later random numbers of the synthesis stay in the
    // same sequence.
    if (g.empty()) return 0;

    if (parameters.repetitionPenalty != 1.0f) applyRepetitionPenalty(g, history, parameters.repetitionPenalty);

    if (parameters.temperature != 1.0f) {
        // Temperatures at or below 1e-6 are clamped so the scale stays finite; such tiny values
        // make the choice almost greedy.
        const float tau = parameters.temperature <= 1e-6f ? 1e-6f : parameters.temperature;
        const float scale = 1.0f / tau;
        for (float& v : g) v *= scale;
    }

    // Subtracting the maximum keeps exp from overflowing, and the largest logit becomes exp(0) =
    // 1.
    float m = -std::numeric_limits<float>::infinity();
    for (const float v : g) m = std::max(m, v);
    float sum = 0.0f;
    for (float& v : g) {
        v = std::exp(v - m);
        sum += v;
    }
    normalise(g, sum);

    if (parameters.minP > 0.0f) {
        float pmax = 0.0f;
        for (const float p : g) pmax = std::max(pmax, p);
        // With minP 0.05 and a top probability of 0.6, every probability under 0.03 is zeroed.
        const float floor = parameters.minP * pmax;
        float kept = 0.0f;
        for (float& p : g) {
            if (p < floor) p = 0.0f;
            kept += p;
        }
        normalise(g, kept);
    }

    if (parameters.topP < 1.0f) {
        std::vector<std::uint32_t> order(g.size());
        std::iota(order.begin(), order.end(), 0u);
        // stable_sort keeps tied probabilities in index order, so the cut among ties is
        // deterministic.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return g[a] > g[b]; });
        float running = 0.0f;
        std::size_t cut = order.size();
        for (std::size_t k = 0; k < order.size(); ++k) {
            running += g[order[k]];
            // The smallest prefix whose mass reaches topP survives: with 0.5, 0.3, 0.2 and topP
            // 0.7, the first two are kept and divided by 0.8.
            if (running >= parameters.topP) {
                cut = k + 1;
                break;
            }
        }
        for (std::size_t k = cut; k < order.size(); ++k) g[order[k]] = 0.0f;
        normalise(g, running);
    }

    float u = u0;
    std::int64_t lastPositive = -1;
    for (std::size_t i = 0; i < g.size(); ++i) {
        // Zeroed entries are skipped. If rounding leaves u above zero after the last entry, the
        // last positive id is returned, or 0 when no entry is positive.
        if (!(g[i] > 0.0f)) continue;
        lastPositive = static_cast<std::int64_t>(i);
        u -= g[i];
        if (u <= 0.0f) return lastPositive;
    }
    return lastPositive < 0 ? 0 : lastPositive;
}

}  // namespace sonaric

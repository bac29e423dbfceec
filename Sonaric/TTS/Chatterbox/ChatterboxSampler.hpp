#pragma once
// The seeded random state of one multilingual Chatterbox synthesis and the token sampler that turns
// one guided logit vector into one speech token. Every random number of a synthesis (sampling, flow
// noise, vocoder phases and noise) comes from the one state, so equal seeds give equal audio.

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric {

// Advances the state by one SplitMix64 step and returns a double in [0, 1).
double chatterboxUniform(std::uint64_t& state) noexcept;

struct ChatterboxSamplingParameters {
    float temperature = 0.8f;
    float repetitionPenalty = 2.0f;
    float minP = 0.05f;
    float topP = 1.0f;
};

// Samples one id from `logits` (changed in place): repetition penalty over the distinct ids of
// `history`, temperature, softmax, min-p, top-p, then one draw. Always advances `state` by exactly one
// draw. History ids outside the vector are ignored. An empty vector yields 0.
std::int64_t chatterboxSampleToken(std::span<float> logits, std::span<const std::int64_t> history, std::uint64_t& state,
                                   const ChatterboxSamplingParameters& parameters);

}  // namespace sonaric

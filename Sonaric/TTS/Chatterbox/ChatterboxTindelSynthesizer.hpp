#pragma once
// One Chatterbox Tindel synthesis from text to samples: byte-level tokens, the prompt of the voice's
// conditioning rows, the text rows and the start token, one prefill, the cache transfer into the
// decode model's state, token-by-token sampling within the capacity's budget, three silence tokens,
// then the flow and vocoder stages at the capacity's sizes. One seed fixes the whole synthesis.
//
// Model outputs are checked before they are read: logits of at least 6563 values (the first 6563 are
// sampled), caches of 12 × 1,179,648 values into state arrays of 1,179,648 fp16 elements, and a flow
// mel of 80 × the capacity's frames.

#include <cstdint>
#include <string_view>

#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelModels.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxTindelSampler.hpp"

namespace sonaric {

// Values of one layer's key or value cache: 12 heads × 1536 positions × 64.
inline constexpr std::int64_t chatterboxTindelCacheLayerElements =
    ChatterboxTindelConstants::kvHeads * ChatterboxTindelConstants::maxContext * ChatterboxTindelConstants::headDim;

struct ChatterboxTindelSynthesizer {
    using Result = ChatterboxSynthesisResult;

    ChatterboxTindelModels models;

    // Throws ChatterboxError (textTooLong before any prediction, generationTooLong as soon as the
    // speech tokens exceed the capacity's budget, processingFailed for missing or unusable outputs and
    // for no speech tokens), the tokenizer's errors, prediction errors and platform::CancellationError
    // (checked between decode steps) unchanged.
    Result synthesize(std::string_view text, std::uint64_t seed,
                      const ChatterboxTindelSamplingParameters& parameters = {}) const;
};

}  // namespace sonaric

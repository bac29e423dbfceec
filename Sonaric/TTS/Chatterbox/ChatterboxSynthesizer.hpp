#pragma once
// One multilingual Chatterbox synthesis from text to samples: tokenisation, the prefill over the
// prompt, the cache transfer into the decode model's state, guided token sampling under the
// alignment analyzer, then the flow and vocoder stages. One seed fixes the whole synthesis.
//
// Model outputs are checked before they are read: logits of 2 × 8194, attention covering the
// positions read, caches of 30 × 2,097,152 and state arrays of 2,097,152 fp16 elements.

#include <cstdint>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLState.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxModels.hpp"
#include "Sonaric/TTS/Chatterbox/ChatterboxSynthesisResult.hpp"

namespace sonaric {

struct ChatterboxSynthesisParameters {
    float cfgWeight = 0.5f;
    float temperature = 0.8f;
    float repetitionPenalty = 2.0f;
    float minP = 0.05f;
    float topP = 1.0f;
    std::uint64_t seed = 0;
};

struct ChatterboxSynthesizer {
    using Result = ChatterboxSynthesisResult;

    ChatterboxModels models;

    // Throws ChatterboxError (unsupportedLanguage, textTooLong, processingFailed, generationTooLong),
    // the tokenizer's errors, prediction errors and platform::CancellationError (checked between
    // decode steps) unchanged.
    Result synthesize(std::string_view text, std::string_view language,
                      const ChatterboxSynthesisParameters& parameters = {}) const;
};

// Elements of one layer's key or value cache: 2 batch rows × 16 heads × 1024 positions × 64.
inline constexpr std::int64_t chatterboxCacheLayerElements = 2 * 16 * 1024 * 64;

// Moves the prefill's key and value caches (30 layers each, Float16 or Float32) into the decode
// state arrays "kv_k_<layer>" and "kv_v_<layer>", keys before values. Both caches are checked before
// the first write; a short or mistyped cache or state array is ChatterboxError::processingFailed.
void chatterboxTransferCaches(const coreml::MLMultiArray& keys, const coreml::MLMultiArray& values,
                              coreml::MLState& state);

}  // namespace sonaric

#pragma once
// Scripted Cohere encoders and cache-external decoders for the pipeline tests, and the model front
// end's configuration.
//
// The decoder records what every step receives (token, position, masks and their element types,
// whether the caches are fresh or the previous step's outputs) and answers the scores its plan gives
// for (window, step); a window begins whenever position 0 arrives. Every step answers new cache
// arrays, so a pipeline that copied or kept stale caches is caught by identity.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "Sonaric/ASR/Cohere/CoherePipeline.hpp"

namespace coheretest {

inline constexpr std::int64_t vocabulary = 1024;

sonaric::CohereMelSpectrogram::Config modelConfig(std::int64_t winLength = 400);

// A tone, a chirp and noise at 16 kHz.
std::vector<float> speechLike(std::size_t count);

// Scores with 1 at `token` and 0 elsewhere.
std::vector<float> oneHot(std::int64_t token);

struct DecoderPlan {
    bool v1 = false;
    // The declared element type of the caches; none: "k_cache_0" declares no type.
    std::optional<coreml::MLMultiArrayDataType> cacheType = coreml::MLMultiArrayDataType::Float16;
    coreml::MLMultiArrayDataType logitsType = coreml::MLMultiArrayDataType::Float16;
    bool stridedLogits = false;  // logits in a padded [1, 1, V] array
    bool withLogits = true;
    std::string missingCacheOutput;  // an output left out of the description
    // Scores of (window, step); by default the end token.
    std::function<std::vector<float>(std::int64_t window, std::int64_t step)> scores;
};

struct EncoderSeen {
    std::vector<std::int32_t> featureLengths;
    std::vector<std::vector<float>> features;  // each call's input, flattened
    std::shared_ptr<coreml::MLMultiArray> lastOutput;
};

struct DecoderSeen {
    std::vector<std::int32_t> inputIds, positions;
    std::vector<std::vector<float>> selfMasks;
    std::vector<coreml::MLMultiArrayDataType> selfMaskTypes, cacheTypes, crossMaskTypes;
    std::vector<std::vector<float>> crossMasks;  // one per window
    std::int64_t windows = 0;
    bool cachesFresh = true;                // every position 0 sees zero caches
    bool cachesChained = true;              // every later step sees the previous step's output arrays
    bool hiddenStatesPassedThrough = true;  // the encoder's own output array, when `encoder` is set
    std::shared_ptr<const EncoderSeen> encoder;
    std::array<std::shared_ptr<coreml::MLMultiArray>, 16> lastOutputs;
};

// Inputs and outputs of a cache-external decoder as the plan declares them (masks, caches and logits
// types, the variant's self-attention mask, outputs left out).
coreml::MLModelDescription decoderDescription(const DecoderPlan& plan, std::int64_t vocabularySize);

std::shared_ptr<coreml::MLModel> scriptedDecoder(std::shared_ptr<const DecoderPlan> plan,
                                                 std::shared_ptr<DecoderSeen> seen);

struct EncoderPlan {
    std::int64_t frames = 438;
    std::string outputName = "hidden_states";
    std::vector<std::int64_t> outputShape;  // replaces [1, frames, 4]
    bool keepFeatures = false;
};

std::shared_ptr<coreml::MLModel> scriptedEncoder(std::shared_ptr<const EncoderPlan> plan,
                                                 std::shared_ptr<EncoderSeen> seen);

}  // namespace coheretest

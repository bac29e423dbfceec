#pragma once
// One generated frame is three predictions: the flow-LM step over the KV cache (transformer state and
// end-of-speech logit), the fused flow decoder (state plus Gaussian noise to a 32-value latent) and the
// streaming Mimi decoder (latent to 1920 samples, carrying its own recurrent state). The frame loop of a
// chunk wraps them with the end-of-speech rule shared by every front end.
//
// Model outputs are untrusted: values are read only from 16- or 32-bit float arrays holding at least
// the values wanted, anything else fails with PocketTTSError::processingFailed.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonaric/TTS/PocketTTS/PocketTtsKVCache.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelKeys.hpp"
#include "Sonaric/TTS/PocketTTS/SeededRNG.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

// The Mimi decoder's recurrent state of one continuous audio stream, by state input name.
struct PocketTtsMimiState {
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>, std::less<>> tensors;

    // Zero tensors, each replaced by <languageRoot>/constants_bin/mimi_init_state/<name>.bin when that is
    // a regular file of exactly 4 bytes per element (little-endian Float32, row-major).
    static PocketTtsMimiState loadInitial(
        const std::filesystem::path& languageRoot,
        const std::map<std::string, std::vector<std::int64_t>, std::less<>>& stateShapes);
};

namespace PocketTtsGeneration {

using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;

struct FlowLMStepResult {
    ArrayPtr transformerOut;
    float eosLogit = 0.0f;
};

// The first `count` values as floats; only Float16 and Float32 arrays with enough elements.
std::vector<float> readFloats(const coreml::MLMultiArray& array, std::int64_t count);

// 32 Box-Muller values from 64 draws (u1 then u2 per value), scaled by sqrt(temperature).
std::array<float, 32> flowNoise(SeededRNG& rng, float temperature);

FlowLMStepResult runFlowLMStep(const ArrayPtr& sequence, const ArrayPtr& bosEmbedding, PocketTtsKVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& keys);
std::vector<float> runFlowDecoder(const coreml::MLMultiArray& transformerOut, const coreml::MLModel& model,
                                  SeededRNG& rng, float temperature);
std::vector<float> decodeMimiFrame(std::span<const float> latent, PocketTtsMimiState& state,
                                   const coreml::MLModel& model, const PocketTtsMimiKeys& keys);

// The 32-value model inputs every front end builds. Lists shorter than 32 values are refused.
ArrayPtr latentArray(std::span<const float> values);        // [1, 1, 32]
ArrayPtr nanLatentArray();                                  // [1, 1, 32] of quiet NaN
ArrayPtr bosEmbeddingArray(std::span<const float> values);  // [32]

// A chunk's models and sampling settings.
struct FrameModels {
    const coreml::MLModel& flowLM;
    const PocketTtsLayerKeys& flowLMKeys;
    const coreml::MLModel& flowDecoder;
    const coreml::MLModel& mimiDecoder;
    const PocketTtsMimiKeys& mimiKeys;
    // The pack's BOS embedding, 32 values.
    std::span<const float> bosEmbedding;
    float temperature = 0.7f;
};

struct ChunkOutcome {
    std::int64_t framesProduced = 0;
    std::int64_t stepsRun = 0;
    std::optional<std::int64_t> eosStep;
    bool cancelled = false;
};

struct ChunkHooks {
    // Asked before every flow-LM step and once after the loop; a cancelled chunk ends quietly.
    std::function<bool()> isCancelled;
    // The step whose logit first marked the end of speech (for the front end's log line).
    std::function<void(std::int64_t step)> onEndOfSpeech;
    std::function<void(std::vector<float> frame, std::int64_t step)> onFrame;
};

// Runs a prefilled chunk to its end: at most min(512 - position, frameBudget) steps, each frame
// (1920 samples) handed to `onFrame` with its step. `framesAfterEos` counts the frames kept from the
// detecting step on. Throws when the cache ran out before the text was spoken.
ChunkOutcome generateChunk(const FrameModels& models, PocketTtsKVCacheState& cache, PocketTtsMimiState& mimi,
                           SeededRNG& rng, std::int64_t frameBudget, std::int64_t framesAfterEos,
                           const ChunkHooks& hooks);

}  // namespace PocketTtsGeneration

}  // namespace sonaric

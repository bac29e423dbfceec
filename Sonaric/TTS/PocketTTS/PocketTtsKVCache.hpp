#pragma once
// The flow language model's per-layer key/value cache, held outside the models: every conditioning or
// flow-LM prediction takes the current tensors as inputs and returns the updated ones, which replace
// them. Copies of a cache share their tensors; only deepCopy() and a snapshot restore copy bytes.
//
// Failures are PocketTTSError::processingFailed; CoreML errors of array creation and predictions pass
// through unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelKeys.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

struct PocketTtsKVCacheState {
    using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;
    using FeatureMap = coreml::MLDictionaryFeatureProvider::Dictionary;

    static constexpr std::int64_t heads = 16;
    static constexpr std::int64_t headDim = 64;
    // One layer's keys (or values): 512 positions of 16 x 64.
    static constexpr std::int64_t layerHalfElements = 512 * heads * headDim;

    // Combined layout: [2, 1, 512, 16, 64] per layer; split layout: the keys, [1, 512, 16, 64].
    std::vector<ArrayPtr> caches;
    // Split layout only: the values of each layer.
    std::optional<std::vector<ArrayPtr>> vCaches;
    // [1] per layer; element 0 is the number of positions in use.
    std::vector<ArrayPtr> positions;

    static PocketTtsKVCacheState empty(std::int64_t layers, bool splitLayout);
    static PocketTtsKVCacheState fromVoiceSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers,
                                                   bool splitLayout);

    // Fresh tensors of the same shapes and element types, bytes copied.
    PocketTtsKVCacheState deepCopy() const;
    // The position shared by all layers. A counter that is empty, not finite or outside the integer
    // range fails instead of converting.
    std::int64_t currentPosition() const;
    // Throws when `adding` more positions do not fit at `position`.
    static void checkCapacity(std::int64_t position, std::int64_t adding);

    void addInputs(FeatureMap& inputs, std::int64_t layers) const;
    // Replaces the tensors with a prediction's outputs, layer by layer; a failure leaves the layers
    // before the failing one replaced.
    void update(const coreml::MLDictionaryFeatureProvider& outputs, const PocketTtsLayerKeys& keys,
                const std::string& modelName);
};

namespace PocketTtsConditioning {

using ArrayPtr = PocketTtsKVCacheState::ArrayPtr;

// A [1, 1, count] Float32 array of values[start ..< start + count]; a range outside `values` fails.
ArrayPtr conditioningRow(std::span<const float> values, std::int64_t start, std::int64_t count);

// One cond_step call with a row of 1024 values.
void runCondStep(std::span<const float> row, PocketTtsKVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& keys);

// Feeds `count` rows, given flat, in batches of up to 256 rows.
void runCondPrefill(std::span<const float> rows, std::int64_t count, PocketTtsKVCacheState& state,
                    const coreml::MLModel& model, const PocketTtsLayerKeys& keys);

// The voice-then-text prefilled cache for one chunk. The prefill path is taken when `useCondPrefill`
// is set and both the prefill model and its keys are given.
// The voice step alone: the cache restored from the voice's snapshot, or the bos_before_voice row and
// the voice's prompt rows conditioned into an empty cache.
PocketTtsKVCacheState prefillVoice(const PocketTtsVoiceData& voice,
                                   const std::optional<std::vector<float>>& bosBeforeVoice,
                                   const coreml::MLModel& condStepModel, const PocketTtsLayerKeys& condKeys,
                                   const coreml::MLModel* condPrefillModel,
                                   const std::optional<PocketTtsLayerKeys>& condPrefillKeys, bool useCondPrefill);

// Text rows conditioned into `state`: one batched call when batched conditioning is used, else one
// cond_step per row; nothing for no rows.
void conditionTextRows(const std::vector<std::vector<float>>& textRows, PocketTtsKVCacheState& state,
                       const coreml::MLModel& condStepModel, const PocketTtsLayerKeys& condKeys,
                       const coreml::MLModel* condPrefillModel,
                       const std::optional<PocketTtsLayerKeys>& condPrefillKeys, bool useCondPrefill);

PocketTtsKVCacheState prefillKVCache(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& textRows,
                                     const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const coreml::MLModel& condStepModel, const PocketTtsLayerKeys& condKeys,
                                     const coreml::MLModel* condPrefillModel,
                                     const std::optional<PocketTtsLayerKeys>& condPrefillKeys, bool useCondPrefill);

}  // namespace PocketTtsConditioning

}  // namespace sonaric

/*
 * Holds the flow LM's per-layer attention cache and position counters as model-ready arrays and
 * fills them from a voice and text before generation. Each layer has either one combined array [2,
 * 1, capacity, heads, headDim] or, in the split layout, separate key and value arrays [1,
 * capacity, heads, headDim], plus a one-element position counter. addInputs hands the arrays to a
 * prediction under per-layer names and update swaps in its outputs, so calls go add, predict,
 * update. Conditioning runs voice rows before text rows, one row per cond_step prediction or
 * batched through cond_prefill.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsKVCache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonaric/TTS/Runtime/KokoroAneMultiArray.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = PocketTtsKVCacheState::ArrayPtr;

constexpr std::int64_t cacheCapacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t rowSize = PocketTtsConstants::embeddingDim;
constexpr std::int64_t positionElements = PocketTtsKVCacheState::heads * PocketTtsKVCacheState::headDim;

using pockettts_detail::failure;

ArrayPtr zeroArray(std::vector<std::int64_t> shape) {
    return pockettts_detail::float32Array(std::move(shape));
}

// One-element Float32 array, used for each layer's position counter and for cond_prefill's
// valid_len.
ArrayPtr counter(float value) {
    auto array = zeroArray({1});
    static_cast<float*>(array->dataPointer())[0] = value;
    return array;
}

void copyInto(MLMultiArray& destination, std::int64_t elementOffset, std::span<const float> values) {
    pockettts_detail::copyFloatsInto(destination, elementOffset, values);
}

// Rebuilds an array by data type: Float16 and Float32 through the plain-array helpers, any other
// type element by element into a new array of the same shape and type. A null pointer stays null.
ArrayPtr copyTensor(const ArrayPtr& source) {
    if (!source) return nullptr;
    namespace K = KokoroAneMultiArray;
    switch (source->dataType()) {
        case MLMultiArrayDataType::Float16:
            return K::plainFloat16Array(source->shape(), *source);
        case MLMultiArrayDataType::Float32:
            return K::plainFloat32Array(source->shape(), *source);
        default: {
            auto copy = std::make_shared<MLMultiArray>(source->shape(), source->dataType());
            K::copyElementsThroughNumbers(*source, *copy, source->count());
            return copy;
        }
    }
}

std::vector<ArrayPtr> copyTensors(const std::vector<ArrayPtr>& tensors) {
    std::vector<ArrayPtr> copies;
    copies.reserve(tensors.size());
    for (const auto& tensor : tensors) copies.push_back(copyTensor(tensor));
    return copies;
}

// A finite value inside the int64 range is truncated toward zero by the cast, e.g. 3.7 becomes 3
// and -2.5 becomes -2.
std::int64_t positionOf(const ArrayPtr& counterArray) {
    if (!counterArray || counterArray->count() < 1) throw failure("PocketTTS KV cache position counter is empty");
    const double value = counterArray->get(0).floatValue();
    // 2^63 is exactly representable; anything at or past it (or NaN, or infinite) has no integer.
    if (!std::isfinite(value) || value >= 9223372036854775808.0 || value < -9223372036854775808.0) {
        throw failure("PocketTTS KV cache position counter is not a whole number in range: " + std::to_string(value));
    }
    return static_cast<std::int64_t>(value);
}

std::int64_t layerCount(const PocketTtsLayerKeys& keys) {
    return static_cast<std::int64_t>(keys.cacheKeys.size());
}

}  // namespace

// Every layer starts at full capacity with a counter of 0; vCaches exists only in the split
// layout, which is how addInputs and update tell the layouts apart.
PocketTtsKVCacheState PocketTtsKVCacheState::empty(std::int64_t layers, bool splitLayout) {
    PocketTtsKVCacheState state;
    if (splitLayout) state.vCaches.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        if (splitLayout) {
            state.caches.push_back(zeroArray({1, cacheCapacity, heads, headDim}));
            state.vCaches->push_back(zeroArray({1, cacheCapacity, heads, headDim}));
        } else {
            state.caches.push_back(zeroArray({2, 1, cacheCapacity, heads, headDim}));
        }
        state.positions.push_back(counter(0.0f));
    }
    return state;
}

// Each snapshot layer holds keys then values, seqLen positions each, flat. Example: seqLen 10
// needs 20 × heads × headDim floats, the first 10 × heads × headDim being keys. Only the first
// seqLen positions are written, and the counter comes from layer.offset, not seqLen.
PocketTtsKVCacheState PocketTtsKVCacheState::fromVoiceSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot,
                                                               std::int64_t layers, bool splitLayout) {
    const auto snapshotLayers = static_cast<std::int64_t>(snapshot.layers.size());
    if (snapshotLayers != layers) {
        throw failure("voice snapshot layer count " + std::to_string(snapshotLayers) + " != model layer count " +
                      std::to_string(layers));
    }
    const std::int64_t seqLen = snapshot.cacheSeqLen;
    // Keeping seqLen within 0 to capacity keeps half inside one array and its product from
    // overflowing.
    if (seqLen > cacheCapacity) {
        throw failure("voice snapshot seqLen " + std::to_string(seqLen) + " exceeds model capacity " +
                      std::to_string(cacheCapacity));
    }
    // A negative length would make every layer's expected size negative; no layer can match it.
    if (seqLen < 0) throw failure("voice snapshot seqLen " + std::to_string(seqLen) + " is negative");
    const std::int64_t half = seqLen * positionElements;

    PocketTtsKVCacheState state;
    if (splitLayout) state.vCaches.emplace();
    for (std::int64_t i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
        const auto count = static_cast<std::int64_t>(layer.cache.size());
        if (count != 2 * half) {
            throw failure("voice snapshot layer " + std::to_string(i) + " has " + std::to_string(count) +
                          " floats, expected " + std::to_string(2 * half));
        }
        const std::span<const float> all(layer.cache);
        const auto keys = all.first(static_cast<std::size_t>(half));
        const auto values = all.subspan(static_cast<std::size_t>(half));
        if (splitLayout) {
            auto k = zeroArray({1, cacheCapacity, heads, headDim});
            auto v = zeroArray({1, cacheCapacity, heads, headDim});
            copyInto(*k, 0, keys);
            copyInto(*v, 0, values);
            state.caches.push_back(std::move(k));
            state.vCaches->push_back(std::move(v));
        } else {
            auto kv = zeroArray({2, 1, cacheCapacity, heads, headDim});
            copyInto(*kv, 0, keys);
            // In the combined layout both halves share one array: keys from element 0, values from
            // layerHalfElements.
            copyInto(*kv, layerHalfElements, values);
            state.caches.push_back(std::move(kv));
        }
        state.positions.push_back(counter(static_cast<float>(layer.offset)));
    }
    return state;
}

// Rebuilds every cache, v-cache and counter array through copyTensor; vCaches is copied only when
// present, so the copy keeps the layout.
PocketTtsKVCacheState PocketTtsKVCacheState::deepCopy() const {
    PocketTtsKVCacheState copy;
    copy.caches = copyTensors(caches);
    if (vCaches) copy.vCaches = copyTensors(*vCaches);
    copy.positions = copyTensors(positions);
    return copy;
}

// All layers advance together, so every counter must agree; the first layer's value is returned,
// and disagreement or an empty list throws.
std::int64_t PocketTtsKVCacheState::currentPosition() const {
    if (positions.empty()) throw failure("PocketTTS KV cache state has no position counters");
    const std::int64_t first = positionOf(positions.front());
    for (std::size_t i = 1; i < positions.size(); ++i) {
        if (positionOf(positions[i]) != first) throw failure("PocketTTS KV cache layer positions are inconsistent");
    }
    return first;
}

// The test uses capacity minus position once position ≤ capacity is known, so a huge `adding`
// cannot overflow a sum. Example with capacity C: at C−1 adding 1 passes and adding 2 throws;
// adding 0 passes even at C.
void PocketTtsKVCacheState::checkCapacity(std::int64_t position, std::int64_t adding) {
    if (position <= cacheCapacity && adding >= 0 && cacheCapacity - position >= adding) return;
    throw failure("PocketTTS KV cache capacity exceeded: position " + std::to_string(position) + ", requested " +
                  std::to_string(adding) + " additional position(s), capacity " + std::to_string(cacheCapacity));
}

// Split layout gives k_cache<i> and v_cache<i>, combined gives cache<i>, and both give
// position<i>, for layers 0 to layers−1; insert_or_assign replaces any same-named input.
void PocketTtsKVCacheState::addInputs(FeatureMap& inputs, std::int64_t layers) const {
    const auto put = [&inputs](const std::string& name, const ArrayPtr& array) {
        inputs.insert_or_assign(name, coreml::MLFeatureValue(array));
    };
    // A layer count beyond what the state holds would index past its lists.
    const auto available = static_cast<std::int64_t>(std::min(caches.size(), positions.size()));
    if (layers > available || (vCaches && layers > static_cast<std::int64_t>(vCaches->size()))) {
        throw failure("PocketTTS KV cache holds " + std::to_string(available) + " layers, " + std::to_string(layers) +
                      " requested");
    }
    for (std::int64_t i = 0; i < layers; ++i) {
        const auto index = std::to_string(i);
        const auto layer = static_cast<std::size_t>(i);
        if (vCaches) {
            put("k_cache" + index, caches[layer]);
            put("v_cache" + index, (*vCaches)[layer]);
        } else {
            put("cache" + index, caches[layer]);
        }
        put("position" + index, positions[layer]);
    }
}

// One layer per cacheKeys entry, with positionKeys and vCacheKeys matched by index; the lists grow
// when keys name more layers than the state holds. A v-cache output is required whenever keys list
// v-cache names but is stored only when this state has vCaches. A missing output throws after
// earlier layers were replaced.
void PocketTtsKVCacheState::update(const coreml::MLDictionaryFeatureProvider& outputs, const PocketTtsLayerKeys& keys,
                                   const std::string& modelName) {
    for (std::size_t i = 0; i < keys.cacheKeys.size(); ++i) {
        auto cache = outputs.multiArray(keys.cacheKeys[i]);
        if (!cache) throw failure("Missing " + modelName + " cache output: " + keys.cacheKeys[i]);
        const std::string positionName = i < keys.positionKeys.size() ? keys.positionKeys[i] : std::string();
        auto position = outputs.multiArray(positionName);
        if (!position) throw failure("Missing " + modelName + " position output: " + positionName);
        if (i >= caches.size()) caches.resize(i + 1);
        if (i >= positions.size()) positions.resize(i + 1);
        caches[i] = std::move(cache);
        positions[i] = std::move(position);
        if (keys.vCacheKeys) {
            const std::string vName = i < keys.vCacheKeys->size() ? (*keys.vCacheKeys)[i] : std::string();
            auto values = outputs.multiArray(vName);
            if (!values) throw failure("Missing " + modelName + " v-cache output: " + vName);
            if (vCaches) {
                if (i >= vCaches->size()) vCaches->resize(i + 1);
                (*vCaches)[i] = std::move(values);
            }
        }
    }
}

namespace PocketTtsConditioning {

// Checked as count > size − start so start + count cannot overflow. Example: with 10 values, start
// 8 and count 3 is refused since only 2 remain.
ArrayPtr conditioningRow(std::span<const float> values, std::int64_t start, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(values.size());
    if (start < 0 || count < 0 || start > size || count > size - start) {
        throw failure("conditioning row " + std::to_string(start) + " + " + std::to_string(count) + " is outside " +
                      std::to_string(size) + " values");
    }
    auto row = zeroArray({1, 1, count});
    copyInto(*row, 0, values.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(count)));
    return row;
}

// Uses only the first rowSize values of row; a shorter row throws through conditioningRow.
void runCondStep(std::span<const float> row, PocketTtsKVCacheState& state, const coreml::MLModel& model,
                 const PocketTtsLayerKeys& keys) {
    PocketTtsKVCacheState::checkCapacity(state.currentPosition(), 1);
    PocketTtsKVCacheState::FeatureMap inputs;
    inputs.insert_or_assign("conditioning", coreml::MLFeatureValue(conditioningRow(row, 0, rowSize)));
    state.addInputs(inputs, layerCount(keys));
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    state.update(*outputs, keys, "cond_step");
}

// Each batch of at most condPrefillMaxTokens rows gets a fresh [1, maxRows, rowSize] array with
// its rows at the front, and valid_len says how many are real. Example: maxRows M and count M + 3
// run two predictions, the second with valid_len 3. Capacity is checked for all rows before any
// batch runs.
void runCondPrefill(std::span<const float> rows, std::int64_t count, PocketTtsKVCacheState& state,
                    const coreml::MLModel& model, const PocketTtsLayerKeys& keys) {
    if (count < 1) return;
    PocketTtsKVCacheState::checkCapacity(state.currentPosition(), count);
    constexpr std::int64_t maxRows = PocketTtsConstants::condPrefillMaxTokens;
    const auto available = static_cast<std::int64_t>(rows.size());
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t batch = std::min(count - done, maxRows);
        auto conditioning = zeroArray({1, maxRows, rowSize});
        // from and take are clipped to the values present, so a span shorter than count × rowSize
        // copies only what exists.
        const std::int64_t from = std::min(done * rowSize, available);
        const std::int64_t take = std::min(available - from, batch * rowSize);
        copyInto(*conditioning, 0, rows.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(take)));
        PocketTtsKVCacheState::FeatureMap inputs;
        inputs.insert_or_assign("conditioning", coreml::MLFeatureValue(std::move(conditioning)));
        inputs.insert_or_assign("valid_len", coreml::MLFeatureValue(counter(static_cast<float>(batch))));
        state.addInputs(inputs, layerCount(keys));
        const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
        state.update(*outputs, keys, "cond_prefill");
        done += batch;
    }
}

// A snapshot, when present, is used as is and no model runs. Otherwise the cache starts empty and,
// for promptLength of at least 1, takes the bos_before_voice row then promptLength prompt rows, in
// one cond_prefill pass of promptLength + 1 rows or one cond_step per row.
PocketTtsKVCacheState prefillVoice(const PocketTtsVoiceData& voice,
                                   const std::optional<std::vector<float>>& bosBeforeVoice,
                                   const coreml::MLModel& condStepModel, const PocketTtsLayerKeys& condKeys,
                                   const coreml::MLModel* condPrefillModel,
                                   const std::optional<PocketTtsLayerKeys>& condPrefillKeys, bool useCondPrefill) {
    const std::int64_t layers = layerCount(condKeys);
    const bool split = condKeys.vCacheKeys.has_value();
    // The batched path needs the flag, its keys and its model together; missing any one falls back
    // to per-row steps.
    const bool prefillPath = useCondPrefill && condPrefillKeys.has_value() && condPrefillModel != nullptr;

    PocketTtsKVCacheState state;
    if (voice.cacheSnapshot) {
        state = PocketTtsKVCacheState::fromVoiceSnapshot(*voice.cacheSnapshot, layers, split);
    } else {
        state = PocketTtsKVCacheState::empty(layers, split);
        if (voice.promptLength >= 1) {
            if (!bosBeforeVoice) {
                throw failure(
                    "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language "
                    "pack to get constants_bin/bos_before_voice.bin.");
            }
            if (static_cast<std::int64_t>(bosBeforeVoice->size()) != rowSize) {
                throw failure("bos_before_voice has " + std::to_string(bosBeforeVoice->size()) + " floats, expected " +
                              std::to_string(rowSize));
            }
            // The voice's initialiser is public: its prompt may hold fewer rows than it claims.
            const auto promptValues = static_cast<std::int64_t>(voice.audioPrompt.size());
            // Checked by division so promptLength × rowSize cannot overflow. Example: with rowSize
            // R, 2R + 5 values hold 2 whole rows, so promptLength 3 is refused.
            if (voice.promptLength > promptValues / rowSize) {
                throw failure("voice audioPrompt has " + std::to_string(promptValues) + " floats, expected at least " +
                              std::to_string(voice.promptLength) + " x " + std::to_string(rowSize));
            }
            const std::span<const float> prompt(voice.audioPrompt);
            if (prefillPath) {
                std::vector<float> rows;
                rows.reserve(static_cast<std::size_t>((voice.promptLength + 1) * rowSize));
                rows.insert(rows.end(), bosBeforeVoice->begin(), bosBeforeVoice->end());
                rows.insert(rows.end(), prompt.begin(), prompt.begin() + voice.promptLength * rowSize);
                runCondPrefill(rows, voice.promptLength + 1, state, *condPrefillModel, *condPrefillKeys);
            } else {
                runCondStep(*bosBeforeVoice, state, condStepModel, condKeys);
                for (std::int64_t r = 0; r < voice.promptLength; ++r) {
                    runCondStep(prompt.subspan(static_cast<std::size_t>(r * rowSize), rowSize), state, condStepModel,
                                condKeys);
                }
            }
        }
    }
    return state;
}

// The batched path concatenates rows and reads them back in rowSize strides, so each row is
// expected to be rowSize long; the step path uses each row's first rowSize values. No rows means
// no prediction.
void conditionTextRows(const std::vector<std::vector<float>>& textRows, PocketTtsKVCacheState& state,
                       const coreml::MLModel& condStepModel, const PocketTtsLayerKeys& condKeys,
                       const coreml::MLModel* condPrefillModel,
                       const std::optional<PocketTtsLayerKeys>& condPrefillKeys, bool useCondPrefill) {
    const bool prefillPath = useCondPrefill && condPrefillKeys.has_value() && condPrefillModel != nullptr;
    if (!textRows.empty()) {
        if (prefillPath) {
            std::vector<float> rows;
            for (const auto& row : textRows) rows.insert(rows.end(), row.begin(), row.end());
            runCondPrefill(rows, static_cast<std::int64_t>(textRows.size()), state, *condPrefillModel,
                           *condPrefillKeys);
        } else {
            for (const auto& row : textRows) runCondStep(row, state, condStepModel, condKeys);
        }
    }
}

PocketTtsKVCacheState prefillKVCache(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& textRows,
                                     const std::optional<std::vector<float>>& bosBeforeVoice,
                                     const coreml::MLModel& condStepModel, const PocketTtsLayerKeys& condKeys,
                                     const coreml::MLModel* condPrefillModel,
                                     const std::optional<PocketTtsLayerKeys>& condPrefillKeys, bool useCondPrefill) {
    auto state =
        prefillVoice(voice, bosBeforeVoice, condStepModel, condKeys, condPrefillModel, condPrefillKeys, useCondPrefill);
    // Text rows are conditioned after the voice, so they take the positions that follow it.
    conditionTextRows(textRows, state, condStepModel, condKeys, condPrefillModel, condPrefillKeys, useCondPrefill);
    // The logged position is 0 when the state has no counters.
    const std::int64_t position = state.positions.empty() ? 0 : positionOf(state.positions.front());
    pockettts_detail::synthesizerLogger().info("KV cache prefilled to position " + std::to_string(position));
    return state;
}

}  // namespace PocketTtsConditioning

}  // namespace sonaric

/*
 * Tests for PocketTtsKVCacheState and PocketTtsConditioning. The combined layout keeps one [2, 1,
 * 512, 16, 64] tensor per layer, with keys first and values in the second half. The split layout
 * keeps separate k and v tensors of [1, 512, 16, 64] per layer. The state tests cover empty
 * caches, voice-snapshot restore, shallow versus deep copies, the shared position counter, the
 * 512-position capacity rule and the mapping of caches to model inputs and outputs. The
 * conditioning tests drive a scripted model that advances its counters by the rows it takes and
 * logs the first value of each row, which lets them check batching, feed order and that every
 * validation failure happens before any prediction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsKVCache.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsErrorExpectations.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace {

using coreml::MLMultiArrayDataType;
using coreml::testing::arrayFeature;
using coreml::testing::describe;
using State = PocketTtsKVCacheState;
using Shape = std::vector<std::int64_t>;

// Flat offset at which the value half of a combined-layout layer begins; the restore test reads
// the restored values there.
constexpr std::int64_t half = State::layerHalfElements;

using pockettts_testing::processingMessage;

// index is a flat offset into the whole tensor, whatever its shape.
float at(const State::ArrayPtr& array, std::int64_t index) {
    return array->get(index).floatValue();
}

TEST(PocketTtsKVCacheState, EmptyCacheInBothLayouts) {
    // false selects the combined layout, so vCaches stays an empty optional instead of holding an
    // empty list.
    const auto combined = State::empty(2, false);
    ASSERT_EQ(combined.caches.size(), 2u);
    EXPECT_FALSE(combined.vCaches.has_value());
    EXPECT_EQ(combined.caches[1]->shape(), (Shape{2, 1, 512, 16, 64}));
    EXPECT_EQ(combined.caches[1]->dataType(), MLMultiArrayDataType::Float32);
    EXPECT_EQ(combined.positions[1]->shape(), Shape{1});
    EXPECT_EQ(combined.currentPosition(), 0);

    const auto split = State::empty(3, true);
    ASSERT_TRUE(split.vCaches.has_value());
    EXPECT_EQ(split.vCaches->size(), 3u);
    // In the split layout each k (and v) tensor drops the leading dimension of 2 that the combined
    // tensor uses for keys and values.
    EXPECT_EQ(split.caches[0]->shape(), (Shape{1, 512, 16, 64}));

    // With zero layers there are no counters, so currentPosition() throws instead of returning 0.
    const auto none = State::empty(0, false);
    EXPECT_TRUE(none.caches.empty());
    EXPECT_EQ(processingMessage([&] { (void)none.currentPosition(); }),
              "PocketTTS KV cache state has no position counters");
}

// Each layer holds seqLen * 2048 floats: seqLen * 1024 keys, then seqLen * 1024 values. For
// example, seqLen 3 gives 6144 floats. Every value is (j % 1000) + 1, which is never zero, so
// restored data can always be told apart from the zero fill.
PocketTtsVoiceCacheSnapshot snapshot(int layers, std::int64_t seqLen, std::int64_t offset) {
    PocketTtsVoiceCacheSnapshot s;
    s.cacheSeqLen = seqLen;
    for (int i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.resize(static_cast<std::size_t>(seqLen * 2048));
        for (std::size_t j = 0; j < layer.cache.size(); ++j) layer.cache[j] = static_cast<float>(j % 1000) + 1.0f;
        layer.offset = offset;
        s.layers.push_back(std::move(layer));
    }
    return s;
}

TEST(PocketTtsKVCacheState, RestoresSnapshotKeysAndValuesIntoPlace) {
    // Two layers, three positions and offset 3, so each half of the snapshot holds 3 * 1024 = 3072
    // floats.
    const auto snap = snapshot(2, 3, 3);
    const auto combined = State::fromVoiceSnapshot(snap, 2, false);
    const std::int64_t keys = 3 * 1024;
    // Keys at the start, values at the start of the second half, zero behind both.
    EXPECT_EQ(at(combined.caches[1], 0), 1.0f);
    EXPECT_EQ(at(combined.caches[1], keys - 1), snap.layers[1].cache[keys - 1]);
    // Slots past the snapshot's three positions, up to the 512 capacity, stay zero.
    EXPECT_EQ(at(combined.caches[1], keys), 0.0f);
    // The snapshot's values begin at cache[3072] and land at `half`, the start of the tensor's
    // second half.
    EXPECT_EQ(at(combined.caches[1], half), snap.layers[1].cache[keys]);
    EXPECT_EQ(at(combined.caches[1], half + keys - 1), snap.layers[1].cache[2 * keys - 1]);
    EXPECT_EQ(at(combined.caches[1], half + keys), 0.0f);
    // The counters take the layer offset 3, not a value derived from seqLen.
    EXPECT_EQ(combined.currentPosition(), 3);

    const auto split = State::fromVoiceSnapshot(snap, 2, true);
    // In the split layout the snapshot's value half goes to the start of the separate v tensor.
    EXPECT_EQ(at((*split.vCaches)[0], 0), snap.layers[0].cache[keys]);
    EXPECT_EQ(at(split.caches[0], keys - 1), snap.layers[0].cache[keys - 1]);
    EXPECT_EQ(at(split.caches[0], keys), 0.0f);
}

TEST(PocketTtsKVCacheState, SnapshotRestoreErrors) {
    // The snapshot's layer count must equal the model's layer count exactly.
    EXPECT_EQ(processingMessage([] { State::fromVoiceSnapshot(snapshot(2, 1, 1), 6, false); }),
              "voice snapshot layer count 2 != model layer count 6");
    // 513 positions exceed the 512-slot capacity.
    EXPECT_EQ(processingMessage([] { State::fromVoiceSnapshot(snapshot(1, 513, 1), 1, false); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    auto bad = snapshot(3, 2, 2);
    // One float short: 2 * 2048 - 1 = 4095 against the expected seqLen * 2048 = 4096. Layer 1 is
    // the one named in the error.
    bad.layers[1].cache.pop_back();
    EXPECT_EQ(processingMessage([&] { State::fromVoiceSnapshot(bad, 3, true); }),
              "voice snapshot layer 1 has 4095 floats, expected 4096");
    // The full capacity restores.
    EXPECT_EQ(State::fromVoiceSnapshot(snapshot(1, 512, 512), 1, false).currentPosition(), 512);
}

TEST(PocketTtsKVCacheState, CopiesShareTensorsDeepCopiesDoNotAndKeepElementTypes) {
    State state = State::empty(1, true);
    state.caches[0] = coreml::testing::halfArray({1, 4}, {1.5f, -2.0f, 0.25f, 7.0f});
    state.positions[0] = coreml::testing::floatArray({1}, {4.0f});

    // Plain copying shares the array pointers, so both states see later writes.
    const State shared = state;
    EXPECT_EQ(shared.caches[0].get(), state.caches[0].get());

    // deepCopy gives new arrays for caches, vCaches and positions, keeps the Float16 element type,
    // and copies the values.
    const State deep = state.deepCopy();
    EXPECT_NE(deep.caches[0].get(), state.caches[0].get());
    EXPECT_NE((*deep.vCaches)[0].get(), (*state.vCaches)[0].get());
    EXPECT_EQ(deep.caches[0]->dataType(), MLMultiArrayDataType::Float16);
    EXPECT_EQ(coreml::testing::values(*deep.caches[0]), (std::vector<float>{1.5f, -2.0f, 0.25f, 7.0f}));
    EXPECT_EQ(deep.currentPosition(), 4);

    // Writing to the original after the deep copy changes neither the copy's cache nor its
    // position.
    state.caches[0]->set(0, 9.0f);
    state.positions[0]->set(0, 5.0f);
    EXPECT_EQ(at(deep.caches[0], 0), 1.5f);
    EXPECT_EQ(deep.currentPosition(), 4);
}

TEST(PocketTtsKVCacheState, PositionMustAgreeAcrossLayersAndBeARealInteger) {
    State state = State::empty(3, false);
    // Writes element 0 of the first values.size() counters only and leaves the rest as they were.
    const auto set = [&](std::vector<float> values) {
        for (std::size_t i = 0; i < values.size(); ++i) state.positions[i]->set(0, values[i]);
    };
    set({37.0f, 37.0f, 37.0f});
    EXPECT_EQ(state.currentPosition(), 37);
    set({37.0f, 37.0f, 38.0f});
    EXPECT_EQ(processingMessage([&] { (void)state.currentPosition(); }),
              "PocketTTS KV cache layer positions are inconsistent");
    // NaN and infinity are not whole numbers. 1e30 is integral but lies far above the int64 range
    // (about 9.2e18), and it is rejected all the same.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e30f}) {
        set({bad, bad, bad});
        EXPECT_NE(processingMessage([&] { (void)state.currentPosition(); }).find("not a whole number"),
                  std::string::npos);
    }
    // Layer 1 gets a zero-length counter; layer 2 still holds 1e30 from the loop, yet the
    // empty-counter error is the one reported.
    state.positions[1] = coreml::testing::floatArray({0}, {});
    set({1.0f});
    EXPECT_EQ(processingMessage([&] { (void)state.currentPosition(); }),
              "PocketTTS KV cache position counter is empty");
}

TEST(PocketTtsKVCacheState, CapacityRule) {
    struct Case {
        std::int64_t position, adding;
        bool fits;
    };
    // Fits when 0 <= adding and position + adding <= 512. For example, 512 + 0 fits, 300 + 213 =
    // 513 fails, a start of 513 fails even when adding 0, and a negative request fails.
    for (const Case c : {Case{0, 512, true}, Case{511, 1, true}, Case{512, 0, true}, Case{512, 1, false},
                         Case{300, 213, false}, Case{513, 0, false}, Case{0, -1, false}}) {
        if (c.fits) {
            EXPECT_NO_THROW(State::checkCapacity(c.position, c.adding));
        } else {
            EXPECT_EQ(processingMessage([&] { State::checkCapacity(c.position, c.adding); }),
                      "PocketTTS KV cache capacity exceeded: position " + std::to_string(c.position) + ", requested " +
                          std::to_string(c.adding) + " additional position(s), capacity 512");
        }
    }
}

TEST(PocketTtsKVCacheState, FeedsInputsByLayoutAndReadsOutputsBack) {
    State split = State::empty(2, true);
    State::FeatureMap inputs;
    // The pre-inserted k_cache0 is overwritten by addInputs: 2 layers times (k, v, position) gives
    // 6 entries, not 7.
    inputs.insert_or_assign("k_cache0", coreml::MLFeatureValue(coreml::testing::floatArray({1}, {9.0f})));
    split.addInputs(inputs, 2);
    EXPECT_EQ(inputs.size(), 6u);
    // Inputs hold the state's own arrays, not copies.
    EXPECT_EQ(inputs.at("k_cache0").multiArrayValue().get(), split.caches[0].get());
    EXPECT_EQ(inputs.at("v_cache1").multiArrayValue().get(), (*split.vCaches)[1].get());
    EXPECT_EQ(inputs.at("position1").multiArrayValue().get(), split.positions[1].get());
    // Asking for 3 layers from a 2-layer state throws.
    EXPECT_THROW(split.addInputs(inputs, 3), PocketTTSError);

    State::FeatureMap combinedInputs;
    // The combined layout feeds inputs named cache<i> and position<i>.
    State::empty(1, false).addInputs(combinedInputs, 1);
    EXPECT_TRUE(combinedInputs.contains("cache0"));
    EXPECT_TRUE(combinedInputs.contains("position0"));

    // Split-layout output names are new_k_cache<i>, new_v_cache<i> and new_position<i>.
    const auto keys = PocketTtsLayerKeys::splitLayout(2, false);
    const auto k0 = coreml::testing::floatArray({1}, {1.0f});
    const auto p0 = coreml::testing::floatArray({1}, {5.0f});
    coreml::MLDictionaryFeatureProvider partial(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"new_k_cache0", k0}, {"new_position0", p0}});
    // Layer 0 lacks its v-cache output: its cache and counter are replaced already, then the call fails.
    EXPECT_EQ(processingMessage([&] { split.update(partial, keys, "cond_step"); }),
              "Missing cond_step v-cache output: new_v_cache0");
    EXPECT_EQ(split.caches[0].get(), k0.get());
    EXPECT_EQ(split.positions[0].get(), p0.get());

    coreml::MLDictionaryFeatureProvider noPosition(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"new_k_cache0", k0}});
    // Here both the position and the v-cache are missing, and the position error wins. The next
    // check, with everything missing, reports the k-cache, so each layer is checked in k,
    // position, v order.
    EXPECT_EQ(processingMessage([&] { split.update(noPosition, keys, "flowlm_step"); }),
              "Missing flowlm_step position output: new_position0");
    EXPECT_EQ(processingMessage([&] { split.update(coreml::MLDictionaryFeatureProvider(), keys, "cond_prefill"); }),
              "Missing cond_prefill cache output: new_k_cache0");
}

TEST(PocketTtsConditioning, ConditioningRowIsBoundsChecked) {
    const std::vector<float> values = {1, 2, 3, 4, 5};
    // The second argument is a starting float offset, not a row number: offset 1 with width 3
    // takes {2, 3, 4}. Offset 3 would need indices 3 to 5 of five values and throws, and so does a
    // negative offset.
    const auto row = PocketTtsConditioning::conditioningRow(values, 1, 3);
    EXPECT_EQ(row->shape(), (Shape{1, 1, 3}));
    EXPECT_EQ(coreml::testing::values(*row), (std::vector<float>{2, 3, 4}));
    EXPECT_THROW(PocketTtsConditioning::conditioningRow(values, 3, 3), PocketTTSError);
    EXPECT_THROW(PocketTtsConditioning::conditioningRow(values, -1, 1), PocketTTSError);
}

// A conditioning model of the combined layout: each call advances every counter by the rows it takes
// ("valid_len" for the prefill model, 1 for the step model) and records the first value of each row.
struct ConditioningModel {
    std::shared_ptr<coreml::MLModel> model;
    // Both logs are shared_ptrs, so the copy captured by the scripted model's lambda and the
    // returned struct see the same vectors.
    std::shared_ptr<std::vector<float>> batches = std::make_shared<std::vector<float>>();
    std::shared_ptr<std::vector<float>> firstValues = std::make_shared<std::vector<float>>();
    // Discovered from the scripted model itself, as cond_prefill with no flow-LM outputs required.
    PocketTtsLayerKeys keys;
};

ConditioningModel conditioningModel(int layers, bool prefill) {
    ConditioningModel result;
    // The prefill model takes a fixed 256-row window and reads how many rows are real from
    // valid_len; the step model takes one row.
    const std::int64_t rows = prefill ? 256 : 1;
    std::vector<coreml::MLFeatureDescription> inputs = {
        arrayFeature("conditioning", MLMultiArrayDataType::Float32, {1, rows, 1024})};
    if (prefill) inputs.push_back(arrayFeature("valid_len", MLMultiArrayDataType::Float32, {1}));
    std::vector<coreml::MLFeatureDescription> outputs;
    for (int i = 0; i < layers; ++i) {
        const auto index = std::to_string(i);
        inputs.push_back(arrayFeature("cache" + index, MLMultiArrayDataType::Float32, {2, 1, 512, 16, 64}));
        inputs.push_back(arrayFeature("position" + index, MLMultiArrayDataType::Float32, {1}));
        // Cache outputs use odd numbers (2i + 1), the naming the combined-layout discovery sorts
        // by halving.
        outputs.push_back(arrayFeature("new_cache_" + std::to_string(2 * i + 1) + "_kv", MLMultiArrayDataType::Float32,
                                       {2, 1, 512, 16, 64}));
        outputs.push_back(arrayFeature("new_position_" + index, MLMultiArrayDataType::Float32, {1}));
    }
    auto batches = result.batches;
    auto firstValues = result.firstValues;
    result.model = coreml::testing::makeScriptedModel(
        describe(inputs, outputs), [=](const coreml::testing::ScriptInputs& in, coreml::MLState*) {
            const auto conditioning = in.multiArray("conditioning");
            // Only the first `taken` rows are logged, so padding in a partly filled prefill window
            // never shows up.
            const float taken = prefill ? in.multiArray("valid_len")->get(0).floatValue() : 1.0f;
            batches->push_back(taken);
            for (std::int64_t r = 0; r < static_cast<std::int64_t>(taken); ++r)
                firstValues->push_back(conditioning->get(r * 1024).floatValue());
            coreml::testing::ScriptOutputs out;
            for (int i = 0; i < layers; ++i) {
                const auto index = std::to_string(i);
                // Caches are echoed back unchanged; only the counters advance, so
                // currentPosition() equals the total number of rows fed.
                out["new_cache_" + std::to_string(2 * i + 1) + "_kv"] = in.multiArray("cache" + index);
                out["new_position_" + index] =
                    coreml::testing::floatArray({1}, {in.multiArray("position" + index)->get(0).floatValue() + taken});
            }
            return out;
        });
    result.keys = PocketTtsLayerKeys::discover(*result.model, layers, false, "cond_prefill");
    return result;
}

// Row r of a flat list whose first value is `base + r`.
std::vector<float> rowsStartingAt(float base, std::int64_t count) {
    // Every other entry is 0.5, so a row is identified only by its first value.
    std::vector<float> rows(static_cast<std::size_t>(count * 1024), 0.5f);
    for (std::int64_t r = 0; r < count; ++r) rows[static_cast<std::size_t>(r * 1024)] = base + static_cast<float>(r);
    return rows;
}

TEST(PocketTtsConditioning, ClonedVoiceThroughPrefillGoesIn256PlusRemainder) {
    auto step = conditioningModel(2, false);
    auto prefill = conditioningModel(2, true);
    PocketTtsVoiceData voice;
    voice.promptLength = 299;
    voice.audioPrompt = rowsStartingAt(1.0f, 299);
    const std::vector<float> bos(1024, 0.0f);
    const std::vector<std::vector<float>> text = {rowsStartingAt(1000.0f, 1), rowsStartingAt(2000.0f, 1)};

    const auto state = PocketTtsConditioning::prefillKVCache(voice, text, bos, *step.model, step.keys,
                                                             prefill.model.get(), prefill.keys, true);
    // bos plus 299 prompt rows make 300 rows, sent as 256 and then 44. The two text rows then go
    // together in a batch of 2. That is 302 rows in all, matching the final position.
    EXPECT_EQ(*prefill.batches, (std::vector<float>{256, 44, 2}));
    // With the switch on and prefill keys given, the step model is never called.
    EXPECT_TRUE(step.batches->empty());
    ASSERT_EQ(prefill.firstValues->size(), 302u);
    EXPECT_EQ((*prefill.firstValues)[0], 0.0f);  // bos_before_voice first
    EXPECT_EQ((*prefill.firstValues)[1], 1.0f);  // then the prompt rows in order
    EXPECT_EQ((*prefill.firstValues)[299], 299.0f);
    EXPECT_EQ((*prefill.firstValues)[300], 1000.0f);
    EXPECT_EQ((*prefill.firstValues)[301], 2000.0f);
    EXPECT_EQ(state.currentPosition(), 302);
}

TEST(PocketTtsConditioning, StepPathFeedsOneRowPerCall) {
    auto step = conditioningModel(1, false);
    PocketTtsVoiceData voice;
    voice.promptLength = 2;
    voice.audioPrompt = rowsStartingAt(1.0f, 2);
    const std::vector<float> bos(1024, -1.0f);
    // The switch is on but no prefill keys: the step model does the work.
    const auto state = PocketTtsConditioning::prefillKVCache(voice, {rowsStartingAt(7.0f, 1)}, bos, *step.model,
                                                             step.keys, step.model.get(), std::nullopt, true);
    // The order is bos (-1), then the prompt rows (1, 2), then the text row (7): four calls, so
    // position 4.
    EXPECT_EQ(*step.firstValues, (std::vector<float>{-1.0f, 1.0f, 2.0f, 7.0f}));
    EXPECT_EQ(state.currentPosition(), 4);
}

TEST(PocketTtsConditioning, SnapshotVoiceFeedsOnlyText) {
    auto step = conditioningModel(1, false);
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = snapshot(1, 10, 10);
    voice.promptLength = 5;  // ignored: the snapshot already holds the voice
    // No bos is needed when the voice comes from a snapshot; only the single text row is fed, on
    // top of position 10.
    const auto state = PocketTtsConditioning::prefillKVCache(voice, {rowsStartingAt(3.0f, 1)}, std::nullopt,
                                                             *step.model, step.keys, nullptr, std::nullopt, false);
    EXPECT_EQ(*step.firstValues, std::vector<float>{3.0f});
    EXPECT_EQ(state.currentPosition(), 11);
}

TEST(PocketTtsConditioning, PrefillFailuresComeBeforeAnyPrediction) {
    auto step = conditioningModel(1, false);
    auto prefill = conditioningModel(1, true);
    PocketTtsVoiceData voice;
    voice.promptLength = 3;
    voice.audioPrompt = rowsStartingAt(1.0f, 3);
    const auto run = [&](const std::optional<std::vector<float>>& bos) {
        return processingMessage([&] {
            PocketTtsConditioning::prefillKVCache(voice, {}, bos, *step.model, step.keys, prefill.model.get(),
                                                  prefill.keys, true);
        });
    };
    EXPECT_EQ(run(std::nullopt),
              "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack "
              "to get constants_bin/bos_before_voice.bin.");
    // bos_before_voice must hold exactly 1024 floats.
    EXPECT_EQ(run(std::vector<float>(1023)), "bos_before_voice has 1023 floats, expected 1024");
    voice.audioPrompt.pop_back();
    // Three prompt rows need 3 * 1024 = 3072 floats, and one fewer is refused.
    EXPECT_EQ(run(std::vector<float>(1024)), "voice audioPrompt has 3071 floats, expected at least 3 x 1024");
    voice.audioPrompt = rowsStartingAt(1.0f, 3);
    // A snapshot at 510 plus three text rows would reach 513, which is past the capacity of 512.
    voice.cacheSnapshot = snapshot(1, 510, 510);
    voice.promptLength = 0;
    EXPECT_EQ(processingMessage([&] {
                  PocketTtsConditioning::prefillKVCache(
                      voice, {rowsStartingAt(0, 1), rowsStartingAt(0, 1), rowsStartingAt(0, 1)}, std::nullopt,
                      *step.model, step.keys, prefill.model.get(), prefill.keys, true);
              }),
              "PocketTTS KV cache capacity exceeded: position 510, requested 3 additional position(s), capacity 512");
    // Neither model logged a call across all the failing runs, so every check runs before the
    // first prediction.
    EXPECT_TRUE(step.batches->empty());
    EXPECT_TRUE(prefill.batches->empty());
}

}  // namespace
}  // namespace sonaric

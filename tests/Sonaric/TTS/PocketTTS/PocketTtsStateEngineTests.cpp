/*
 * Tests that drive PocketTtsStateEngine through scripted Core ML models and one tiny real
 * two-function bundle. Prefill splits rows into batches of at most 256 and advances the position.
 * Generate reads the key/value state that prefill wrote and stops at the 512-position capacity.
 * Snapshot, restore and reset move per-layer half-precision key and value buffers, and voice-cache
 * snapshots convert into those buffers. Failures are checked either as StateError values through
 * stateError or as message text through processingMessage. Each test builds its own model and
 * engine, so no state carries over between tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsErrorExpectations.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsTinyPack.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace sonaric {
namespace state_engine_tests {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using coreml::testing::arrayFeature;
using coreml::testing::describe;
using coreml::testing::floatArray;
using coreml::testing::stateFeature;
using Engine = PocketTtsStateEngine;
using Words = std::vector<std::uint16_t>;
using pockettts_testing::processingMessage;

// Engine::bufferElements cast to size_t so that buffer sizes and indexes compare without sign
// mismatches.
constexpr std::size_t bufferSize = static_cast<std::size_t>(Engine::bufferElements);

// Runs body and returns the StateError it throws, so tests can compare the exact error value
// rather than only its message.
template <typename F>
Engine::StateError stateError(F&& body) {
    try {
        body();
    } catch (const Engine::StateError& error) {
        return error;
    } catch (const std::exception& error) {
        // A different exception type is a failure, not a match, and falls through to return the
        // placeholder.
        ADD_FAILURE() << "other error: " << error.what();
    }
    // Reached when body returned normally or threw some other exception; the placeholder keeps the
    // caller's EXPECT_EQ compiling and running.
    ADD_FAILURE() << "no StateError thrown";
    return Engine::StateError::missingOutput("");
}

using pockettts_testing::ScriptedStateModel;
using pockettts_testing::StateModelOptions;

// Builds count rows of 1024 floats that are zero except for the first element of each row, which
// holds the row number plus one. For example, rows(3) puts 1, 2 and 3 at indexes 0, 1024 and 2048,
// which lets the scripted model report which row opened each batch.
std::vector<float> rows(std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count * 1024));
    for (std::int64_t r = 0; r < count; ++r) values[static_cast<std::size_t>(r * 1024)] = static_cast<float>(r + 1);
    return values;
}

// Builds one buffer of bufferSize words per layer, every word equal to word; 0 is half-precision
// zero and 0x3C00 is half-precision 1.0.
std::vector<Words> uniformBuffers(int layers, std::uint16_t word) {
    return std::vector<Words>(static_cast<std::size_t>(layers), Words(bufferSize, word));
}

// In the 600-row case, batches of 256, 256 and 88 start at positions -88, 168 and 424, and their
// first rows carry 1, 257 and 513. The run ends at -88 + 600 = 512, exactly the capacity.
TEST(PocketTtsStateEngine, PrefillBatchesRowsIn256AndAdvancesThePosition) {
    struct Case {
        std::int64_t count;
        float start;
        std::vector<float> valid;
        std::vector<float> positions;
        std::vector<float> firstValues;
    };
    // At position 0 the cache holds 512 rows, so the three-batch case starts from a restored -88.
    const std::vector<Case> cases = {
        {600, -88.0f, {256, 256, 88}, {-88, 168, 424}, {1, 257, 513}},
        {300, 0.0f, {256, 44}, {0, 256}, {1, 257}},
        {1, 0.0f, {1}, {0}, {1}},
        {0, 0.0f, {}, {}, {}},
    };
    // Each case gets a fresh model and engine so the recorded batches belong to that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ScriptedStateModel model(1);
        Engine engine(model.models, 1);
        // Restoring zero buffers is the only way these cases set a starting position other than 0.
        engine.restore(uniformBuffers(1, 0), uniformBuffers(1, 0), c.start);
        engine.prefill(rows(c.count), c.count);
        ASSERT_EQ(model.batches->size(), c.valid.size());
        for (std::size_t i = 0; i < c.valid.size(); ++i) {
            EXPECT_EQ((*model.batches)[i].validLength, c.valid[i]);
            EXPECT_EQ((*model.batches)[i].position, c.positions[i]);
            EXPECT_EQ((*model.batches)[i].firstValue, c.firstValues[i]);
        }
        // The count-0 case expects no batch and an unchanged position.
        EXPECT_EQ(engine.position(), c.start + static_cast<float>(c.count));
    }
}

TEST(PocketTtsStateEngine, PrefillTakesTheModelsNewPositionAndChecksCapacityFirst) {
    ScriptedStateModel model(1, {.returnNewPosition = true});
    Engine engine(model.models, 1);
    // A short sequence fills what it has and leaves the rest of the batch zero.
    engine.prefill(std::vector<float>(1024 + 10, 2.0f), 3);
    ASSERT_EQ(model.batches->size(), 1u);
    // The expected 1003 is not 0 + 3, which shows the engine took the position from the model's
    // output.
    EXPECT_EQ(engine.position(), 1003.0f);

    ScriptedStateModel fresh(1);
    Engine full(fresh.models, 1);
    // 513 rows at position 0 need one more position than the 512 capacity allows.
    EXPECT_EQ(processingMessage([&] { full.prefill(rows(513), 513); }),
              "PocketTTS KV cache capacity exceeded: position 0, requested 513 additional position(s), capacity 512");
    // No batch reaches the model and the position stays at 0, so the capacity check comes before
    // any prediction.
    EXPECT_TRUE(fresh.batches->empty());
    EXPECT_EQ(full.position(), 0.0f);
}

TEST(PocketTtsStateEngine, GenerateSharesTheStateAndStopsAtCapacity) {
    ScriptedStateModel model(2);
    Engine engine(model.models, 2);
    engine.prefill(std::vector<float>(1024, 5.0f), 1);
    std::vector<float> sequence(32, 0.5f);
    std::vector<float> noise(32, 0.25f);
    const auto step = engine.generate(sequence, noise);
    ASSERT_EQ(step.latent.size(), 32u);
    // k_cache0[0] was written by the prefill function through the shared state.
    EXPECT_EQ(step.latent[31], 5.75f);
    // The scripted model reports the step's starting position as the EOS logit: 1 here and 511
    // after the restore below.
    EXPECT_EQ(step.eosLogit, 1.0f);
    EXPECT_EQ(engine.position(), 2.0f);

    engine.restore(uniformBuffers(2, 0), uniformBuffers(2, 0), 511.0f);
    // Position 511 leaves room for one step, which moves the engine to 512.
    EXPECT_EQ(engine.generate(sequence, noise).eosLogit, 511.0f);
    EXPECT_EQ(processingMessage([&] { engine.generate(sequence, noise); }),
              "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), capacity 512");
    // The failed step leaves the position at 512.
    EXPECT_EQ(engine.position(), 512.0f);
}

TEST(PocketTtsStateEngine, GenerateReportsMissingOutputs) {
    // Each pass omits exactly one of the two outputs.
    for (const bool latentMissing : {true, false}) {
        ScriptedStateModel model(1, {.omitLatent = latentMissing, .omitEos = !latentMissing});
        Engine engine(model.models, 1);
        const auto error = stateError([&] { engine.generate(std::vector<float>(32), std::vector<float>(32)); });
        EXPECT_EQ(error, Engine::StateError::missingOutput(latentMissing ? "latent_final" : "is_eos"));
        // The position stays at 0, so generate advances only after both outputs are read.
        EXPECT_EQ(engine.position(), 0.0f);
    }
}

TEST(PocketTtsStateEngine, SnapshotRestoreRoundTripAndReset) {
    ScriptedStateModel model(2);
    Engine engine(model.models, 2);
    // rows(3) writes first value 1 into k_cache0[0], which the snapshot then shows as half 1.0.
    engine.prefill(rows(3), 3);
    auto kv = uniformBuffers(2, 0);
    // Marks the last word of layer 1; it is passed as the value list below, so it must appear in
    // vBuffers.
    kv[1][bufferSize - 1] = 0x3C00;
    const auto first = engine.snapshot();
    ASSERT_EQ(first.kBuffers.size(), 2u);
    EXPECT_EQ(first.position, 3.0f);
    EXPECT_EQ(coreml::halfToFloat(first.kBuffers[0][0]), 1.0f);

    engine.restore(uniformBuffers(2, 0), kv, 40.0f);
    const auto changed = engine.snapshot();
    EXPECT_EQ(changed.vBuffers[1][bufferSize - 1], 0x3C00);
    EXPECT_EQ(changed.position, 40.0f);

    // Restoring the first snapshot brings back both buffer lists and the position 3.
    engine.restore(first);
    const auto again = engine.snapshot();
    EXPECT_EQ(again.kBuffers, first.kBuffers);
    EXPECT_EQ(again.vBuffers, first.vBuffers);
    EXPECT_EQ(again.position, first.position);

    // Reset zeroes every key and value buffer and returns the position to 0.
    engine.reset();
    const auto cleared = engine.snapshot();
    EXPECT_EQ(cleared.kBuffers, uniformBuffers(2, 0));
    EXPECT_EQ(cleared.vBuffers, uniformBuffers(2, 0));
    EXPECT_EQ(cleared.position, 0.0f);
}

TEST(PocketTtsStateEngine, RestoreRefusesShortListsAndWrongBuffers) {
    ScriptedStateModel model(2);
    Engine engine(model.models, 2);
    // The list lengths are checked before any buffer is written.
    EXPECT_EQ(processingMessage([&] { engine.restore(uniformBuffers(1, 0), uniformBuffers(2, 0), 9.0f); }),
              "state snapshot holds 1 key and 2 value buffers, expected 2");
    // A wrong-sized layer stops the loop after the layers before it; the position stays.
    auto keys = uniformBuffers(2, 0x3C00);
    keys[1].resize(100);
    EXPECT_EQ(stateError([&] { engine.restore(keys, uniformBuffers(2, 0x3C00), 9.0f); }),
              Engine::StateError::stateBufferMismatch("k_cache1", 100, Engine::bufferElements));
    EXPECT_EQ(engine.position(), 0.0f);
    // Layer 0's value buffer was already overwritten with 1.0 when k_cache1 failed.
    EXPECT_EQ(engine.snapshot().vBuffers[0][7], 0x3C00);

    // A Float32 state is rejected; the error names k_cache0, the first buffer the engine visits.
    ScriptedStateModel wide(1, {.stateType = MLMultiArrayDataType::Float32});
    Engine wideEngine(wide.models, 1);
    EXPECT_EQ(stateError([&] { wideEngine.reset(); }), Engine::StateError::unsupportedStateLayout("k_cache0"));
    EXPECT_EQ(stateError([&] { (void)wideEngine.snapshot(); }), Engine::StateError::unsupportedStateLayout("k_cache0"));
}

TEST(PocketTtsStateEngine, StridedBuffersAreCopiedElementByElement) {
    // A padded [1, 2, 3, 4] half-precision buffer: rows of 4 in slots of 8, planes of 3 rows in 32.
    MLMultiArray padded({1, 2, 3, 4}, MLMultiArrayDataType::Float16, {64, 32, 8, 1});
    ASSERT_FALSE(padded.isContiguous());
    Words words(24);
    // Word i holds i + 1 in logical row-major order, so the expected value at (b, c, d) is 12b +
    // 4c + d + 1.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = coreml::floatToHalf(static_cast<float>(i + 1));
    Engine::writeStateBuffer(padded, "k_cache0", words);
    for (std::int64_t b = 0; b < 2; ++b)
        for (std::int64_t c = 0; c < 3; ++c)
            for (std::int64_t d = 0; d < 4; ++d)
                EXPECT_EQ(padded.get({0, b, c, d}).floatValue(), static_cast<float>(b * 12 + c * 4 + d + 1));
    // The padding is untouched.
    EXPECT_EQ(static_cast<const std::uint16_t*>(padded.dataPointer())[4], 0);
    // Reading walks the same strides, so it returns the words in logical order.
    EXPECT_EQ(Engine::readStateBuffer(padded, "k_cache0"), words);

    MLMultiArray contiguous({1, 2, 3, 4}, MLMultiArrayDataType::Float16);
    Engine::writeStateBuffer(contiguous, "v_cache3", words);
    EXPECT_EQ(Engine::readStateBuffer(contiguous, "v_cache3"), words);
    // 23 words against 24 elements fail, and the error uses the name the caller passed.
    EXPECT_EQ(stateError([&] { Engine::writeStateBuffer(contiguous, "v_cache3", Words(23)); }),
              Engine::StateError::stateBufferMismatch("v_cache3", 23, 24));
    MLMultiArray floats({1, 2, 3, 4}, MLMultiArrayDataType::Float32);
    EXPECT_EQ(stateError([&] { (void)Engine::readStateBuffer(floats, "k_cache2"); }),
              Engine::StateError::unsupportedStateLayout("k_cache2"));
}

// Every layer holds seqLen × 2048 floats of 0.1, and layer i gets offset + i, so only layer 0
// carries the base offset.
PocketTtsVoiceCacheSnapshot voiceSnapshot(int layers, std::int64_t seqLen, std::int64_t offset) {
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = seqLen;
    for (int i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.assign(static_cast<std::size_t>(seqLen * 2048), 0.1f);
        layer.offset = offset + i;
        snapshot.layers.push_back(std::move(layer));
    }
    return snapshot;
}

TEST(PocketTtsStateEngine, VoiceSnapshotsBecomeHalfPrecisionBuffers) {
    auto voice = voiceSnapshot(2, 2, 17);
    // Keys start at 0, values at S x 1024 = 2048. Ties round to even.
    voice.layers[1].cache[0] = 1.0f + 0x1p-11f;
    // 1 + 2⁻¹¹ lies halfway between 0x3C00 and 0x3C01 and rounds to the even 0x3C00. 1 + 3·2⁻¹¹
    // lies halfway between 0x3C01 and 0x3C02 and rounds to the even 0x3C02.
    voice.layers[1].cache[1] = 1.0f + 0x3p-11f;
    voice.layers[1].cache[2048] = -2.0f;
    const Engine::Fp16Snapshot snapshot(voice, 2);
    ASSERT_EQ(snapshot.kBuffers.size(), 2u);
    EXPECT_EQ(snapshot.kBuffers[1][0], 0x3C00);
    EXPECT_EQ(snapshot.kBuffers[1][1], 0x3C02);
    // 0x2E66 is 0.1 rounded to half precision. Index 2047 is the last key of a two-row cache, and
    // index 2048 onward stays zero.
    EXPECT_EQ(snapshot.kBuffers[0][2047], 0x2E66);
    EXPECT_EQ(snapshot.kBuffers[0][2048], 0);
    // Cache index 2048 is the first value, so -2.0 becomes 0xC000 at value index 0.
    EXPECT_EQ(snapshot.vBuffers[1][0], 0xC000);
    EXPECT_EQ(snapshot.vBuffers[1].size(), bufferSize);
    // The position comes from layer 0's offset of 17, not from layer 1's 18.
    EXPECT_EQ(snapshot.position, 17.0f);

    // seqLen 0 restores to all-zero buffers at layer 0's offset.
    ScriptedStateModel model(2);
    Engine engine(model.models, 2);
    // Filling with 1.0 first proves that the zero result below comes from overwriting.
    engine.restore(uniformBuffers(2, 0x3C00), uniformBuffers(2, 0x3C00), 3.0f);
    engine.restore(Engine::Fp16Snapshot(voiceSnapshot(2, 0, 6), 2));
    const auto restored = engine.snapshot();
    EXPECT_EQ(restored.kBuffers, uniformBuffers(2, 0));
    EXPECT_EQ(restored.vBuffers, uniformBuffers(2, 0));
    EXPECT_EQ(restored.position, 6.0f);

    auto shortLayer = voiceSnapshot(2, 2, 0);
    shortLayer.layers[1].cache.pop_back();
    struct Failure {
        PocketTtsVoiceCacheSnapshot voice;
        std::string message;
    };
    const std::vector<Failure> failures = {
        {voiceSnapshot(3, 1, 0), "voice snapshot layer count 3 != model layer count 2"},
        {voiceSnapshot(2, 513, 0), "voice snapshot seqLen 513 exceeds capacity 512"},
        {shortLayer, "voice snapshot layer 1 has 4095 floats, expected 4096"},
    };
    for (const auto& failure : failures)
        EXPECT_EQ(processingMessage([&] { Engine::Fp16Snapshot(failure.voice, 2); }), failure.message);
}

TEST(PocketTtsStateEngine, RunsATinyRealMultifunctionBundle) {
    testing::TemporaryDirectory folder;
    const auto bundle = pockettts_testing::tinypack::writePocketState(folder / "pocket_state.mlmodelc");
    coreml::MLModelConfiguration configuration;
    // Both functions load from one compiled bundle and differ only in functionName.
    configuration.functionName = "prefill";
    PocketTtsStateModels models;
    models.prefill = coreml::MLModel::load(bundle, configuration);
    configuration.functionName = "generate";
    models.generate = coreml::MLModel::load(bundle, configuration);

    Engine engine(models, 1);
    // Two rows of 0.5 each: the keys hold them twice over, so their sum is 2 x 2048 x 0.5.
    engine.prefill(std::vector<float>(2048, 0.5f), 2);
    EXPECT_EQ(engine.position(), 2.0f);
    const auto step = engine.generate(std::vector<float>(32, 1.0f), std::vector<float>(32, 0.25f));
    ASSERT_EQ(step.latent.size(), 32u);
    // 2048 is the key sum from the prefill, plus 1.0 from the sequence and 0.25 from the noise.
    EXPECT_FLOAT_EQ(step.latent[0], 2048.0f + 1.25f);
    EXPECT_EQ(step.eosLogit, 2.0f);
    EXPECT_EQ(engine.position(), 3.0f);

    const auto snapshot = engine.snapshot();
    EXPECT_EQ(snapshot.vBuffers[0], Words(bufferSize, 0x3C00));
    // 0x3800 is half-precision 0.5, the value the prefill rows carried.
    EXPECT_EQ(snapshot.kBuffers[0][1023], 0x3800);
    engine.reset();
    // With zeroed state and zero inputs the latent is zero, which shows reset cleared the cache
    // that generate reads.
    EXPECT_EQ(engine.generate(std::vector<float>(32), std::vector<float>(32)).latent[5], 0.0f);
    engine.restore(snapshot);
    EXPECT_EQ(engine.snapshot().kBuffers, snapshot.kBuffers);
}

}  // namespace state_engine_tests
}  // namespace sonaric

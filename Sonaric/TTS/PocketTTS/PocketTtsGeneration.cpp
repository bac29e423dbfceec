/*
 * Runs one audio frame as three predictions and loops them over a chunk. runFlowLMStep feeds the
 * current sequence with the KV cache and gets a transformer state and an end-of-speech logit.
 * runFlowDecoder turns that state plus seeded noise into a latent, and decodeMimiFrame turns the
 * latent into samples while replacing the Mimi recurrent tensors. generateChunk reads its start
 * position from an already conditioned cache, and each step replaces both cache and Mimi state, so
 * chunks of one stream must share them in order.
 */
#include "Sonaric/TTS/PocketTTS/PocketTtsGeneration.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Sonaric/Core/MLMultiArrayOperations.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsArrays.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonaric {

namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using ArrayPtr = PocketTtsGeneration::ArrayPtr;

constexpr std::int64_t latentDim = PocketTtsConstants::latentDim;
constexpr std::int64_t transformerDim = PocketTtsConstants::transformerDim;
constexpr std::int64_t samplesPerFrame = PocketTtsConstants::samplesPerFrame;
constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;

using pockettts_detail::failure;
using pockettts_detail::float32Array;

}  // namespace

// Builds one Float32 tensor per stateShapes entry and fills it from a file only when every check
// passes; a missing or wrong-sized file is skipped without error and the tensor stays as freshly
// made. Example: shape [2, 3] gives count 6, so <name>.bin must be exactly 24 bytes.
PocketTtsMimiState PocketTtsMimiState::loadInitial(
    const std::filesystem::path& languageRoot,
    const std::map<std::string, std::vector<std::int64_t>, std::less<>>& stateShapes) {
    PocketTtsMimiState state;
    const auto folder = languageRoot / "constants_bin" / "mimi_init_state";
    for (const auto& [name, shape] : stateShapes) {
        auto tensor = std::make_shared<MLMultiArray>(shape, MLMultiArrayDataType::Float32);
        // When elementCount has no value the count becomes -1; that and a count of 0 both skip the
        // file.
        const std::int64_t count = sonaric::elementCount(shape).value_or(-1);
        if (count > 0) {
            const auto file = folder / (name + ".bin");
            std::error_code error;
            // Only a regular file of exactly the tensor's size is read; its size is known before reading,
            // so a hostile file cannot make us allocate or read more than the tensor holds.
            if (std::filesystem::is_regular_file(file, error) &&
                std::filesystem::file_size(file, error) == static_cast<std::uintmax_t>(count) * 4 && !error) {
                // Read through the bounded reader all the same: the file may have been swapped for a
                // FIFO or device since it was looked at.
                const std::string bytes = platform::FileIO::readRegularFile(file, static_cast<std::size_t>(count) * 4);
                // A short read after the size check passed still throws rather than leaving a
                // part-filled tensor.
                if (bytes.size() != static_cast<std::size_t>(count) * 4) {
                    throw failure("cannot read Mimi initial state file " + file.string());
                }
                // Little-endian on every platform this builds for.
                std::memcpy(tensor->dataPointer(), bytes.data(), bytes.size());
            }
        }
        state.tensors.insert_or_assign(name, std::move(tensor));
    }
    return state;
}

namespace PocketTtsGeneration {

// Only contiguous Float32 arrays are copied as raw memory; Float16 or strided arrays go value by
// value through get(i). The count check makes an output smaller than expected fail instead of
// being over-read.
std::vector<float> readFloats(const MLMultiArray& array, std::int64_t count) {
    const auto type = array.dataType();
    if (type != MLMultiArrayDataType::Float16 && type != MLMultiArrayDataType::Float32) {
        throw failure("PocketTTS expected a 16- or 32-bit float array, got " + std::string(coreml::name(type)));
    }
    if (count < 0 || count > array.count()) {
        throw failure("PocketTTS array holds " + std::to_string(array.count()) + " values, " + std::to_string(count) +
                      " needed");
    }
    std::vector<float> values(static_cast<std::size_t>(count));
    if (values.empty()) return values;  // an empty vector's data may be null, undefined for memcpy
    if (type == MLMultiArrayDataType::Float32 && array.isContiguous()) {
        std::memcpy(values.data(), array.dataPointer(), values.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = array.get(i).floatValue();
    }
    return values;
}

// Each call advances rng by exactly 64 draws, so one seed reproduces the same noise. With
// temperature 0.7 the scale is sqrt(0.7) ≈ 0.837.
std::array<float, 32> flowNoise(SeededRNG& rng, float temperature) {
    const float scale = std::sqrt(temperature);
    constexpr float tiny = std::numeric_limits<float>::denorm_min();  // 2^-149
    std::array<float, 32> noise{};
    for (auto& value : noise) {
        const float u1 = rng.nextUnitFloat();
        const float u2 = rng.nextUnitFloat();
        // Adding denorm_min keeps the log finite if u1 is 0: ln(2^-149) ≈ -103.3 bounds the radius
        // at about 14.4 before scaling.
        value = scale * (std::sqrt(-2.0f * std::log(u1 + tiny)) * std::cos(6.283185f * u2));
    }
    return noise;
}

// The capacity check comes first, so a full cache throws before any prediction. The layer count
// sent to addInputs comes from keys.cacheKeys, matching what update reads back.
FlowLMStepResult runFlowLMStep(const ArrayPtr& sequence, const ArrayPtr& bosEmbedding, PocketTtsKVCacheState& state,
                               const coreml::MLModel& model, const PocketTtsLayerKeys& keys) {
    PocketTtsKVCacheState::checkCapacity(state.currentPosition(), 1);
    if (!keys.transformerOut || !keys.eosLogit) throw failure("flowlm_step layer keys missing transformer/eos outputs");
    PocketTtsKVCacheState::FeatureMap inputs;
    inputs.insert_or_assign("sequence", coreml::MLFeatureValue(sequence));
    // Only the combined-cache model takes bos_emb; the split-cache model gets the BOS embedding as
    // its first sequence instead.
    if (!keys.vCacheKeys) inputs.insert_or_assign("bos_emb", coreml::MLFeatureValue(bosEmbedding));
    state.addInputs(inputs, static_cast<std::int64_t>(keys.cacheKeys.size()));
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    auto transformer = outputs->multiArray(*keys.transformerOut);
    if (!transformer) throw failure("Missing flowlm_step transformer output");
    const auto logit = outputs->multiArray(*keys.eosLogit);
    if (!logit) throw failure("Missing flowlm_step EOS logit");
    const float eos = readFloats(*logit, 1)[0];
    // Transformer and logit outputs are checked before update replaces the cache arrays, so a
    // missing one leaves the state as it was.
    state.update(*outputs, keys, "flowlm_step");
    return {std::move(transformer), eos};
}

// Noise is drawn before the prediction, so the RNG advances even if the model then fails.
// transformerOut is re-read into a fresh [1, transformerDim] Float32 array, so a Float16 or
// strided LM output can feed the decoder.
std::vector<float> runFlowDecoder(const MLMultiArray& transformerOut, const coreml::MLModel& model, SeededRNG& rng,
                                  float temperature) {
    const auto noise = flowNoise(rng, temperature);
    PocketTtsKVCacheState::FeatureMap inputs;
    inputs.insert_or_assign("transformer_out", coreml::MLFeatureValue(float32Array(
                                                   {1, transformerDim}, readFloats(transformerOut, transformerDim))));
    inputs.insert_or_assign("latent_init", coreml::MLFeatureValue(float32Array({1, latentDim}, noise)));
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    auto latent = outputs->multiArray("latent_final");
    if (!latent) {
        // Any output will do; the first one declared keeps the choice stable.
        const auto& declared = model.modelDescription().outputDescriptions();
        if (!declared.empty()) latent = outputs->multiArray(declared.front().name);
    }
    if (!latent) throw failure("Missing fused flow decoder latent_final output");
    return readFloats(*latent, latentDim);
}

// keys.stateMapping pairs each state input with the output carrying its next value. Each mapped
// input must already be in state.tensors; after the prediction it is replaced by its output, so
// the next call continues the same audio stream.
std::vector<float> decodeMimiFrame(std::span<const float> latent, PocketTtsMimiState& state,
                                   const coreml::MLModel& model, const PocketTtsMimiKeys& keys) {
    if (static_cast<std::int64_t>(latent.size()) < latentDim) throw failure("Mimi latent needs 32 values");
    PocketTtsKVCacheState::FeatureMap inputs;
    inputs.insert_or_assign("latent", coreml::MLFeatureValue(float32Array({1, latentDim}, latent.first(latentDim))));
    for (const auto& [input, output] : keys.stateMapping) {
        const auto tensor = state.tensors.find(input);
        if (tensor == state.tensors.end()) throw failure("Mimi state missing tensor '" + input + "'");
        inputs.insert_or_assign(input, coreml::MLFeatureValue(tensor->second));
    }
    const auto outputs = model.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));
    const auto audio = outputs->multiArray(keys.audioOutput);
    if (!audio) throw failure("Missing Mimi audio output");
    auto samples = readFloats(*audio, samplesPerFrame);
    for (const auto& [input, output] : keys.stateMapping) {
        auto next = outputs->multiArray(output);
        if (!next) throw failure("Missing Mimi state output: " + output + " (for " + input + ")");
        state.tensors.insert_or_assign(input, std::move(next));
    }
    return samples;
}

ArrayPtr latentArray(std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) < latentDim) {
        throw failure("PocketTTS latent has " + std::to_string(values.size()) + " floats, expected 32");
    }
    return float32Array({1, 1, latentDim}, values.first(latentDim));
}

// All-NaN starting sequence for the combined-cache flow LM, which gets the BOS embedding through
// bos_emb instead.
ArrayPtr nanLatentArray() {
    const std::vector<float> nan(latentDim, std::numeric_limits<float>::quiet_NaN());
    return float32Array({1, 1, latentDim}, nan);
}

ArrayPtr bosEmbeddingArray(std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) < latentDim) {
        throw failure("PocketTTS BOS embedding has " + std::to_string(values.size()) + " floats, expected 32");
    }
    return float32Array({latentDim}, values.first(latentDim));
}

ChunkOutcome generateChunk(const FrameModels& models, PocketTtsKVCacheState& cache, PocketTtsMimiState& mimi,
                           SeededRNG& rng, std::int64_t frameBudget, std::int64_t framesAfterEos,
                           const ChunkHooks& hooks) {
    const auto cancelled = [&hooks] { return hooks.isCancelled && hooks.isCancelled(); };
    const std::int64_t position = cache.currentPosition();
    const std::int64_t cacheSteps = std::max<std::int64_t>(0, capacity - position);
    // Example: if 12 positions remain in the cache, at most 12 steps run even with frameBudget
    // 100; a negative budget runs none.
    const std::int64_t steps = std::min(cacheSteps, std::max<std::int64_t>(0, frameBudget));
    const auto bos = bosEmbeddingArray(models.bosEmbedding);
    // After each kept frame the sequence becomes that frame's latent.
    ArrayPtr sequence = models.flowLMKeys.vCacheKeys ? latentArray(models.bosEmbedding) : nanLatentArray();

    ChunkOutcome outcome;
    bool endedByRule = false;
    for (std::int64_t s = 0; s < steps; ++s) {
        if (cancelled()) {
            outcome.cancelled = true;
            break;
        }
        const auto step = runFlowLMStep(sequence, bos, cache, models.flowLM, models.flowLMKeys);
        ++outcome.stepsRun;
        // A NaN logit compares false, so it never marks the end.
        if (!outcome.eosStep && step.eosLogit > PocketTtsConstants::eosThreshold) {
            outcome.eosStep = s;
            if (hooks.onEndOfSpeech) hooks.onEndOfSpeech(s);
        }
        // The step meeting this rule still ran the flow LM and counts in stepsRun, but yields no
        // frame. Example: EOS at step 10 with framesAfterEos 3 gives frames at steps 10, 11 and 12
        // and stops at step 13; with framesAfterEos 0 the detecting step yields none.
        if (outcome.eosStep && s >= *outcome.eosStep + framesAfterEos) {
            endedByRule = true;
            break;
        }
        auto latent = runFlowDecoder(*step.transformerOut, models.flowDecoder, rng, models.temperature);
        auto frame = decodeMimiFrame(latent, mimi, models.mimiDecoder, models.mimiKeys);
        sequence = latentArray(latent);
        ++outcome.framesProduced;
        if (hooks.onFrame) hooks.onFrame(std::move(frame), s);
    }
    // A cancel arriving during the last step is still reported, and a cancelled chunk skips the
    // exhaustion check.
    if (!outcome.cancelled && cancelled()) outcome.cancelled = true;
    if (!endedByRule && !outcome.cancelled) {
        // boundByCache means the cache, not frameBudget, limited the loop. Example with 12
        // positions left: EOS at step 10 with framesAfterEos 2 needs 12, fits and returns; EOS at
        // step 11 needs 13 and throws, as does no EOS. A loop limited by frameBudget returns
        // quietly.
        const bool boundByCache = steps == capacity - position || (position > capacity && steps == 0);
        const bool eosFits = outcome.eosStep && capacity - position >= *outcome.eosStep + framesAfterEos;
        if (boundByCache && !eosFits) {
            throw failure(
                "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at "
                "position " +
                std::to_string(position) + ", capacity " + std::to_string(capacity));
        }
    }
    return outcome;
}

}  // namespace PocketTtsGeneration

}  // namespace sonaric

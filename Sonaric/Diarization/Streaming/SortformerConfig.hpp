#pragma once
// The geometry and thresholds of the streaming Sortformer diarizer: speaker count, embedding width,
// the chunk and its context in model frames, the capacities of the speaker cache and the FIFO, the
// audio front end, and the thresholds of speaker-cache compression.
//
// Each model variant on the hub has a preset of the same name. A configuration must match the
// geometry of the model it runs with; `isCompatible` says which differences are harmless.

#include <cstdint>
#include <optional>
#include <string>

#include "Sonaric/Hub/Catalogue/SortformerModelNames.hpp"

namespace sonaric {

struct SortformerConfig {
    using Variant = ModelNames::Sortformer::Variant;
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    // Shared by every configuration.
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t preEncoderDims = 512;   // width of one pre-encoder embedding frame
    static constexpr std::int64_t subsamplingFactor = 8;  // mel frames per model frame
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t maxIndex = 99999;  // marks an empty slot during cache selection

    // The values of the `fastV2` preset.
    SortformerConfig() = default;

    // Normalises, in this order: chunkLen to at least 1; spkcacheLen to at least
    // (spkcacheSilFramesPerSpk + 1) x 4, so every speaker keeps a slot besides its silence slots;
    // spkcacheUpdatePeriod into [chunkLen, fifoLen + chunkLen]. Everything else is stored as given.
    // Note that silenceThreshold comes before spkcacheSilFramesPerSpk.
    SortformerConfig(std::optional<Variant> modelVariant, ModelPrecision precision, std::int64_t chunkLen,
                     std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                     std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                     std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold, float scoresBoostLatest,
                     float strongBoostRate, float weakBoostRate, float minPosScoresRate, bool debugMode);

    // The hub bundle this configuration belongs to; absent when no bundle is known for it.
    const std::optional<Variant>& modelVariant() const noexcept { return modelVariant_; }

    // Assigning these later does not normalise them.
    ModelPrecision precision = ModelPrecision::fp16;
    std::int64_t chunkLen = 6;           // core model frames per chunk
    std::int64_t chunkLeftContext = 1;   // model frames before the core
    std::int64_t chunkRightContext = 7;  // look-ahead model frames after the core
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;

    // subsamplingFactor x melStride / sampleRate in single precision: 0.08 s.
    float frameDurationSeconds() const noexcept {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // (chunkLen + chunkLeftContext + chunkRightContext) x subsamplingFactor: mel frames of a chunk.
    std::int64_t chunkMelFrames() const noexcept {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    // chunkLen x subsamplingFactor: mel frames of the core.
    std::int64_t coreFrames() const noexcept { return chunkLen * subsamplingFactor; }

    // Same chunkMelFrames, fifoLen and spkcacheLen; nothing else is compared, so a different split
    // of the same chunk between core and contexts is compatible.
    bool isCompatible(const SortformerConfig& other) const noexcept {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    bool operator==(const SortformerConfig&) const = default;

    // Presets, each made once on first use and handed out as a copy. `defaultConfig()` is the
    // `fastV2_1` geometry.
    static SortformerConfig defaultConfig();
    static SortformerConfig fastV2();
    static SortformerConfig fastV2_1();
    static SortformerConfig balancedV2();
    static SortformerConfig balancedV2_1();
    static SortformerConfig highContextV2();
    static SortformerConfig highContextV2_1();
    static SortformerConfig efficientV2_1();

private:
    std::optional<Variant> modelVariant_ = Variant::fastV2;
};

// What the catalogue's Sortformer variants offer about configurations.
namespace ModelNames::Sortformer {

// A copy of the preset of the same name.
SortformerConfig defaultConfiguration(Variant variant);

// Whether `config` is compatible with the variant's preset.
bool isCompatible(Variant variant, const SortformerConfig& config);

// The bundle of the configuration's variant in its precision; no value without a variant.
std::optional<std::string> bundle(const SortformerConfig& config);

}  // namespace ModelNames::Sortformer

}  // namespace sonaric

/*
 * Builds SortformerConfig values. The full constructor normalises a few lengths, a shared helper
 * fills the thresholds common to all presets, and each named preset is built once in a
 * function-local static and returned by copy. The catalogue helpers map a variant to its preset,
 * compare a configuration against that preset, and name the bundle for a configuration's variant
 * and precision.
 */
#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"

#include <algorithm>

namespace sonaric {

// Worked example: chunkLen 0, fifoLen 40, spkcacheLen 10, spkcacheUpdatePeriod 100 and 3 silence
// frames give chunkLen 1, spkcacheLen (3 + 1) x 4 = 16, and an update period of max(1, min(41,
// 100)) = 41. The period uses the normalised chunkLen but the raw fifoLen.
SortformerConfig::SortformerConfig(std::optional<Variant> modelVariant, ModelPrecision precision, std::int64_t chunkLen,
                                   std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                                   std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                   std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                   float minPosScoresRate, bool debugMode)
    : precision(precision),
      chunkLen(std::max<std::int64_t>(chunkLen, 1)),
      chunkLeftContext(chunkLeftContext),
      chunkRightContext(chunkRightContext),
      fifoLen(fifoLen),
      spkcacheLen(std::max<std::int64_t>(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers)),
      spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
      debugMode(debugMode),
      silenceThreshold(silenceThreshold),
      predScoreThreshold(predScoreThreshold),
      scoresBoostLatest(scoresBoostLatest),
      strongBoostRate(strongBoostRate),
      weakBoostRate(weakBoostRate),
      minPosScoresRate(minPosScoresRate),
      modelVariant_(modelVariant) {
    // With the normalised chunk length: at least one chunk, at most one FIFO plus one chunk.
    this->spkcacheUpdatePeriod = std::max(this->chunkLen, std::min(fifoLen + this->chunkLen, spkcacheUpdatePeriod));
}

namespace {

// The presets share everything but the variant, the geometry and the update period.
SortformerConfig preset(SortformerConfig::Variant variant, std::int64_t chunkLen, std::int64_t chunkRightContext,
                        std::int64_t fifoLen, std::int64_t spkcacheUpdatePeriod) {
    // Fixed for every preset: fp16, left context 1, spkcacheLen 188, silenceThreshold 0.2, three
    // silence frames per speaker, predScoreThreshold 0.25, then the boost and rate values, with
    // debug off. 188 is already above the minimum of 16, and each preset's update period lies
    // inside its allowed range, so the constructor changes none of them.
    return SortformerConfig(variant, SortformerConfig::ModelPrecision::fp16, chunkLen, 1, chunkRightContext, fifoLen,
                            188, spkcacheUpdatePeriod, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
}

}  // namespace

SortformerConfig SortformerConfig::defaultConfig() {
    // Same variant and values as fastV2_1, so the two compare equal.
    static const SortformerConfig value = preset(Variant::fastV2_1, 6, 7, 40, 31);
    return value;
}

SortformerConfig SortformerConfig::fastV2() {
    static const SortformerConfig value = preset(Variant::fastV2, 6, 7, 40, 31);
    return value;
}

SortformerConfig SortformerConfig::fastV2_1() {
    static const SortformerConfig value = preset(Variant::fastV2_1, 6, 7, 40, 31);
    return value;
}

SortformerConfig SortformerConfig::balancedV2() {
    // Uses the fast chunk, (6 + 1 + 7) x 8 = 112 mel frames, but fifoLen 188. It is therefore not
    // compatible with the fast presets.
    static const SortformerConfig value = preset(Variant::balancedV2, 6, 7, 188, 144);
    return value;
}

SortformerConfig SortformerConfig::balancedV2_1() {
    static const SortformerConfig value = preset(Variant::balancedV2_1, 6, 7, 188, 144);
    return value;
}

SortformerConfig SortformerConfig::highContextV2() {
    // (340 + 1 + 40) x 8 = 3048 mel frames per chunk. An update period of 340 is the smallest
    // value the constructor allows for this chunk.
    static const SortformerConfig value = preset(Variant::highContextV2, 340, 40, 40, 340);
    return value;
}

SortformerConfig SortformerConfig::highContextV2_1() {
    static const SortformerConfig value = preset(Variant::highContextV2_1, 340, 40, 40, 340);
    return value;
}

SortformerConfig SortformerConfig::efficientV2_1() {
    // (25 + 1 + 7) x 8 = 264 mel frames per chunk.
    static const SortformerConfig value = preset(Variant::efficientV2_1, 25, 7, 40, 31);
    return value;
}

namespace ModelNames::Sortformer {

SortformerConfig defaultConfiguration(Variant variant) {
    switch (variant) {
        case Variant::fastV2:
            return SortformerConfig::fastV2();
        case Variant::fastV2_1:
            return SortformerConfig::fastV2_1();
        case Variant::balancedV2:
            return SortformerConfig::balancedV2();
        case Variant::balancedV2_1:
            return SortformerConfig::balancedV2_1();
        case Variant::highContextV2:
            return SortformerConfig::highContextV2();
        case Variant::highContextV2_1:
            return SortformerConfig::highContextV2_1();
        case Variant::efficientV2_1:
            return SortformerConfig::efficientV2_1();
    }
    // Reached only for a Variant value outside the listed cases.
    return SortformerConfig::defaultConfig();
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
    // Only geometry is compared, so fastV2 and fastV2_1 are compatible, while balancedV2 against
    // fastV2 fails on fifoLen.
    return defaultConfiguration(variant).isCompatible(config);
}

std::optional<std::string> bundle(const SortformerConfig& config) {
    // A configuration without a variant gets no bundle, even when its geometry matches a preset.
    if (!config.modelVariant()) return std::nullopt;
    return fileName(*config.modelVariant(), config.precision);
}

}  // namespace ModelNames::Sortformer

}  // namespace sonaric

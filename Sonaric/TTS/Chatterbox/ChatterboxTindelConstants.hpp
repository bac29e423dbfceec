#pragma once
// The fixed numbers of the Chatterbox Tindel model. The flow and vocoder widths of the extended
// capacity are those of ChatterboxTindelOutputCapacity.

#include <cstdint>
#include <string_view>

#include "Sonaric/Hub/Catalogue/ChatterboxTindelOutputCapacity.hpp"

namespace sonaric::ChatterboxTindelConstants {

inline constexpr std::int64_t sampleRate = 24000;
inline constexpr std::int64_t samplesPerMelFrame = 480;
inline constexpr std::int64_t prefillLength = 512;
inline constexpr std::int64_t maxContext = 1536;
inline constexpr std::int64_t hiddenSize = 768;
inline constexpr std::int64_t layerCount = 12;
inline constexpr std::int64_t kvHeads = 12;
// One layer's cache holds kvHeads × maxContext × headDim = 1,179,648 values.
inline constexpr std::int64_t headDim = 64;
inline constexpr std::int64_t textVocabSize = 50276;
inline constexpr std::int64_t startSpeechToken = 6561;
inline constexpr std::int64_t stopSpeechToken = 6562;
// Ids below this are speech tokens that reach the flow model.
inline constexpr std::int64_t speechVocabSize = 6561;
inline constexpr std::int64_t outputVocabSize = 6563;
inline constexpr std::int64_t silenceToken = 4299;
inline constexpr std::int64_t silenceTokenCount = 3;
inline constexpr std::int64_t flowTokenBucket = sonaric::flowTokenBucket(ChatterboxTindelOutputCapacity::standard);
inline constexpr std::int64_t melFrameBucket = sonaric::melFrameBucket(ChatterboxTindelOutputCapacity::standard);
inline constexpr std::int64_t hiftHarmonics = 9;

// Recommended sampling parameters.
inline constexpr float temperature = 0.8f;
inline constexpr std::int64_t topK = 1000;
inline constexpr float topP = 0.95f;
inline constexpr float repetitionPenalty = 1.2f;
inline constexpr std::int64_t maxNewTokens = 1000;
inline constexpr std::string_view defaultVoice = "default";

}  // namespace sonaric::ChatterboxTindelConstants

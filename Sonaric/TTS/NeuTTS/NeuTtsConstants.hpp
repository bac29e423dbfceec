#pragma once
// The fixed numbers and vocabularies of the NeuTTS speech-language-model engine.

#include <array>
#include <cstdint>
#include <string_view>

namespace sonaric::NeuTtsConstants {

inline constexpr std::int64_t sampleRate = 24000;
// Audio samples per codec code: 50 codes per second.
inline constexpr std::int64_t hopLength = 480;
// Codec codes lie in 0 ..< codebookSize.
inline constexpr std::int64_t codebookSize = 65536;
// Width of the prefill model's token input, and so the longest prompt.
inline constexpr std::int64_t prefillLength = 768;
// Length of the decode model's key/value cache.
inline constexpr std::int64_t maxContext = 2048;
// Most codes handed to the codec decoder in one call.
inline constexpr std::int64_t maxCodecCodes = 2000;
inline constexpr float temperature = 1.0f;
inline constexpr std::int64_t topK = 50;
// Generated tokens before the stop token may be sampled.
inline constexpr std::int64_t minNewTokens = 50;

// Preset speakers, in the order errors list them and samples are fetched; each has a reference sample.
inline constexpr std::array<std::string_view, 4> speakers{"emily", "paul", "sophie", "steven"};
inline constexpr std::array<std::string_view, 7> emotions{"angry",   "disgusted", "fearful",  "happy",
                                                          "neutral", "sad",       "surprised"};
inline constexpr std::string_view defaultSpeaker = "emily";
inline constexpr std::string_view defaultEmotion = "neutral";

// The language model: one key and one value cache per layer.
inline constexpr std::int64_t layerCount = 28;
inline constexpr std::int64_t kvHeads = 4;
inline constexpr std::int64_t headDim = 128;
// Values of one layer's key (or value) cache: kvHeads × maxContext × headDim.
inline constexpr std::int64_t layerCacheElements = kvHeads * maxContext * headDim;

}  // namespace sonaric::NeuTtsConstants

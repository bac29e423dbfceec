#pragma once
// The fixed numbers of the multilingual Chatterbox model: its audio rate, model windows and
// vocabularies, the special tokens, the standard sampling parameters and the languages it speaks.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace sonaric::ChatterboxConstants {

inline constexpr std::int64_t sampleRate = 24000;
// 20 ms; one speech token covers two mel frames.
inline constexpr std::int64_t samplesPerMelFrame = 480;
inline constexpr std::int64_t prefillLength = 256;
inline constexpr std::int64_t maxContext = 1024;
inline constexpr std::int64_t hiddenSize = 1024;
inline constexpr std::int64_t layerCount = 30;
inline constexpr std::int64_t kvHeads = 16;
inline constexpr std::int64_t headDim = 64;
inline constexpr std::int64_t condLength = 34;
inline constexpr std::int64_t textVocabSize = 2454;
inline constexpr std::int64_t startTextToken = 255;
inline constexpr std::int64_t stopTextToken = 0;
inline constexpr std::int64_t startSpeechToken = 6561;
inline constexpr std::int64_t stopSpeechToken = 6562;
// Real speech codes are 0 ..< speechVocabSize.
inline constexpr std::int64_t speechVocabSize = 6561;
inline constexpr std::int64_t outputVocabSize = 8194;
inline constexpr std::int64_t flowTokenBucket = 500;
inline constexpr std::int64_t melFrameBucket = 1000;
inline constexpr std::int64_t hiftHarmonics = 9;

// What a caller passes when it has no preference of its own.
inline constexpr float cfgWeight = 0.5f;
inline constexpr float temperature = 0.8f;
inline constexpr float repetitionPenalty = 2.0f;
inline constexpr float minP = 0.05f;
// 1.0 switches nucleus filtering off.
inline constexpr float topP = 1.0f;
inline constexpr std::int64_t maxNewTokens = 1000;
inline constexpr std::string_view defaultLanguage = "en";
inline constexpr std::string_view defaultVoice = "default";

// The 18 codes synthesis accepts, "ar" to "tr". Made once, on first use.
const std::set<std::string>& supportedLanguages();
// Codes published as not supported yet ("zh", "ja", "he", "ko", "ru"). Synthesis never reads this:
// it refuses them like any other code outside supportedLanguages().
const std::set<std::string>& unsupportedLanguages();

}  // namespace sonaric::ChatterboxConstants

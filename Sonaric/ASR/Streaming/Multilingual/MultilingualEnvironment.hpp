#pragma once
// The environment switches of the multilingual recogniser, each read by its own rule:
//   SONARIC_VAD_RMS_THRESHOLD       once per process; a C-locale float strictly between 0 and 1, else 0 (gate off)
//   SONARIC_VAD_HANGOVER_CHUNKS     once per process; a decimal integer of at least 1, else 2
//   SONARIC_ENABLE_SMART_SPECULATIVE at every chunk; off for "0", "false" or "no" in any case
//   SONARIC_DISABLE_TOKEN_PREALLOC  at every frame; present (any value, empty included) turns it off
//   SONARIC_DISABLE_TRIPLE_STAGE    at every prefetch; present turns the prefetch off
//   SONARIC_DISABLE_BLANK_RESCUE    once per process; present turns the rescue off unless it reads "0",
//                                   "false" or "no" in any case
//   SONARIC_RESCUE_RMS_THRESHOLD    once per process; a C-locale float taken as it is, else 0.0025
//   SONARIC_BIAS_LOG                once per process; on when set, not empty, not "0" and not "false"
//                                   in any case

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonaric::MultilingualEnvironment {

struct VoiceGate {
    float rmsThreshold = 0;  // 0: the gate is off
    std::int64_t hangoverChunks = 2;
};

// The process's gate settings, read at the first call.
VoiceGate voiceGate();
// Reads the gate settings again (tests change the environment between cases).
void rereadVoiceGate();
// The parsing rules, for values already read; nullopt is an absent variable.
float parseRmsThreshold(std::optional<std::string_view> value);
std::int64_t parseHangoverChunks(std::optional<std::string_view> value);

struct BlankRescue {
    bool enabled = true;
    float rmsThreshold = 0.0025f;
};
BlankRescue blankRescue();
void rereadBlankRescue();
bool parseBlankRescueEnabled(std::optional<std::string_view> value);
float parseRescueRmsThreshold(std::optional<std::string_view> value);

// Whether the vocabulary bias writes its flip lines, read at the first call.
bool biasLogEnabled();
void rereadBiasLog();
bool parseBiasLogEnabled(std::optional<std::string_view> value);

bool smartSpeculativeEnabled();
bool tokenPreallocationDisabled();
bool tripleStageDisabled();

}  // namespace sonaric::MultilingualEnvironment

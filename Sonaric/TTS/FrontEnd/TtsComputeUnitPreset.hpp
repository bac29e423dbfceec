#pragma once
// How a synthesiser spreads its models over the processors, with the spellings a command line
// accepts. `default_` stands for the preset whose raw value is "default" (a C++ keyword).

#include <array>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLComputeUnits.hpp"

namespace sonaric {

enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

inline constexpr std::array<TtsComputeUnitPreset, 5> ttsComputeUnitPresetAllCases{
    TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
    TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};

// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset) noexcept;
// Exactly one of the five raw values; anything else gives none.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) noexcept;

// The command-line spelling: "default", "all-ane", "cpu-and-gpu", "cpu-only", "ane-tail-gpu".
std::string_view cliValue(TtsComputeUnitPreset preset) noexcept;
// The argument lower-cased (never trimmed), then matched against each preset's accepted spellings
// ("ane" and "neural-engine" for allAne, "gpu" for cpuAndGpu, "m5" for aneTailGpu, ...).
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text);

// The one setting for every model of a synthesiser; none for the presets that choose per model
// (`default_` and `aneTailGpu`), where the synthesiser applies its own mapping.
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) noexcept;

}  // namespace sonaric

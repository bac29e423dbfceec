/*
 * Maps the five compute-unit presets to their stored raw names, their command-line spellings and,
 * for three of them, a single Core ML compute-unit setting. Each preset's accepted spellings live
 * in one array whose first entry is its canonical command-line value, so cliValue and the parser
 * draw on the same data. Both parsers scan the presets in the order of
 * ttsComputeUnitPresetAllCases and return the first match.
 */
#include "Sonaric/TTS/FrontEnd/TtsComputeUnitPreset.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "Platform/Foundation/Unicode.hpp"

namespace sonaric {

namespace {

// The first spelling of each list is the preset's cliValue.
constexpr std::array<std::string_view, 1> defaultValues{"default"};
constexpr std::array<std::string_view, 3> allAneValues{"all-ane", "ane", "neural-engine"};
constexpr std::array<std::string_view, 3> cpuAndGpuValues{"cpu-and-gpu", "cpuandgpu", "gpu"};
constexpr std::array<std::string_view, 3> cpuOnlyValues{"cpu-only", "cpu", "cpuonly"};
constexpr std::array<std::string_view, 3> aneTailGpuValues{"ane-tail-gpu", "anetailgpu", "m5"};

// Every enumerator has a case; the return after the switch is reached only by a value outside the
// enumerators, which falls back to the default spelling.
std::span<const std::string_view> acceptedCliValues(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
        case TtsComputeUnitPreset::default_:
            return defaultValues;
        case TtsComputeUnitPreset::allAne:
            return allAneValues;
        case TtsComputeUnitPreset::cpuAndGpu:
            return cpuAndGpuValues;
        case TtsComputeUnitPreset::cpuOnly:
            return cpuOnlyValues;
        case TtsComputeUnitPreset::aneTailGpu:
            return aneTailGpuValues;
    }
    return defaultValues;
}

}  // namespace

// Like acceptedCliValues, an out-of-range value falls back to "default".
std::string_view rawValue(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
        case TtsComputeUnitPreset::default_:
            return "default";
        case TtsComputeUnitPreset::allAne:
            return "allAne";
        case TtsComputeUnitPreset::cpuAndGpu:
            return "cpuAndGpu";
        case TtsComputeUnitPreset::cpuOnly:
            return "cpuOnly";
        case TtsComputeUnitPreset::aneTailGpu:
            return "aneTailGpu";
    }
    return "default";
}

// An exact, case-sensitive comparison: "allAne" matches, "AllAne" and "all-ane" give none.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) noexcept {
    for (auto preset : ttsComputeUnitPresetAllCases)
        if (rawValue(preset) == raw) return preset;
    return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) noexcept {
    return acceptedCliValues(preset).front();
}

// Every accepted spelling is lower-case, so lowering the argument first lets "ANE" and
// "Neural-Engine" both land on allAne. Surrounding spaces are kept and make the match fail.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text) {
    const std::string lowered = platform::Unicode::lowercased(text);
    for (auto preset : ttsComputeUnitPresetAllCases) {
        const auto accepted = acceptedCliValues(preset);
        if (std::find(accepted.begin(), accepted.end(), lowered) != accepted.end()) return preset;
    }
    return std::nullopt;
}

// allAne still includes the CPU (cpuAndNeuralEngine).
std::optional<coreml::MLComputeUnits> uniformUnits(TtsComputeUnitPreset preset) noexcept {
    switch (preset) {
        case TtsComputeUnitPreset::allAne:
            return coreml::MLComputeUnits::cpuAndNeuralEngine;
        case TtsComputeUnitPreset::cpuAndGpu:
            return coreml::MLComputeUnits::cpuAndGPU;
        case TtsComputeUnitPreset::cpuOnly:
            return coreml::MLComputeUnits::cpuOnly;
        case TtsComputeUnitPreset::default_:
        case TtsComputeUnitPreset::aneTailGpu:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace sonaric

#pragma once
// Which processors a model may run on, with the platform's raw values.
//
// The choice is accepted, stored and reported as given; on Linux every model runs on the CPU.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace coreml {

enum class MLComputeUnits : std::int64_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

inline constexpr std::array<MLComputeUnits, 4> allComputeUnits = {
    MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine};

constexpr std::int64_t rawValue(MLComputeUnits units) noexcept {
    return static_cast<std::int64_t>(units);
}

constexpr std::optional<MLComputeUnits> computeUnitsFromRawValue(std::int64_t raw) noexcept {
    for (auto units : allComputeUnits)
        if (rawValue(units) == raw) return units;
    return std::nullopt;
}

// The case name used in log lines ("cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine"); nothing for
// a raw value outside the four cases, whose text each caller words itself.
constexpr std::optional<std::string_view> name(MLComputeUnits units) noexcept {
    switch (units) {
        case MLComputeUnits::cpuOnly:
            return "cpuOnly";
        case MLComputeUnits::cpuAndGPU:
            return "cpuAndGPU";
        case MLComputeUnits::all:
            return "all";
        case MLComputeUnits::cpuAndNeuralEngine:
            return "cpuAndNeuralEngine";
    }
    return std::nullopt;
}

constexpr std::optional<MLComputeUnits> computeUnitsFromName(std::string_view text) noexcept {
    for (auto units : allComputeUnits)
        if (name(units) == text) return units;
    return std::nullopt;
}

}  // namespace coreml

#pragma once
// Per-model compute-unit choices of a PocketTTS pack. An absent field leaves the choice to the
// placement's standard, which resolvedUnits() spells out.

#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsModelPlacement.hpp"

namespace sonaric {

struct PocketTtsComputeUnits {
    using Units = coreml::MLComputeUnits;

    std::optional<Units> conditioner = std::nullopt;
    std::optional<Units> flowLM = std::nullopt;
    std::optional<Units> flowDecoder = std::nullopt;
    std::optional<Units> mimiDecoder = std::nullopt;
    std::optional<Units> mimiEncoder = std::nullopt;

    // The four effective choices for the generation models; the Mimi encoder is resolved by the model
    // store when it loads it (absent means cpuAndGPU).
    struct Resolved {
        Units conditioner;
        Units flowLM;
        Units flowDecoder;
        Units mimiDecoder;
        friend bool operator==(const Resolved&, const Resolved&) = default;
    };

    static PocketTtsComputeUnits defaultUnits() { return {}; }
    static PocketTtsComputeUnits avoidNeuralEngine() {
        return {Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuAndGPU, Units::cpuOnly, Units::cpuAndGPU};
    }
    static PocketTtsComputeUnits uniform(Units units) { return {units, units, units, units, units}; }

    Resolved resolvedUnits(PocketTtsModelPlacement placement) const noexcept;

    friend bool operator==(const PocketTtsComputeUnits&, const PocketTtsComputeUnits&) = default;
};

// The text of a compute-unit choice in log lines; "unknown(n)" for a raw value outside the four cases.
std::string computeUnitsLabel(coreml::MLComputeUnits units);

}  // namespace sonaric

template <>
struct std::hash<sonaric::PocketTtsComputeUnits> {
    std::size_t operator()(const sonaric::PocketTtsComputeUnits& value) const noexcept;
};

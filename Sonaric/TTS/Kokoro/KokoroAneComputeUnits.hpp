#pragma once
// On which processors each of the seven stages of the Kokoro chain may run. The values are only
// stored here; the model store applies one field per stage when it loads that stage's model.

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/TTS/FrontEnd/TtsComputeUnitPreset.hpp"

namespace sonaric {

struct KokoroAneComputeUnits {
    coreml::MLComputeUnits albert;
    coreml::MLComputeUnits postAlbert;
    coreml::MLComputeUnits alignment;
    coreml::MLComputeUnits prosody;
    coreml::MLComputeUnits noise;
    coreml::MLComputeUnits vocoder;
    coreml::MLComputeUnits tail;

    bool operator==(const KokoroAneComputeUnits&) const = default;

    // Every stage on the Neural Engine.
    static const KokoroAneComputeUnits& allAne() noexcept;
    static const KokoroAneComputeUnits& cpuAndGpu() noexcept;
    static const KokoroAneComputeUnits& cpuOnly() noexcept;
    // The Neural Engine, with noise and tail on the GPU / on the CPU.
    static const KokoroAneComputeUnits& aneTailGpu() noexcept;
    static const KokoroAneComputeUnits& aneTailCpu() noexcept;
    // Read afresh on every call: aneTailGpu below operating-system major version 27, aneTailCpu
    // from 27 on.
    static KokoroAneComputeUnits defaultUnits();

    // The preset's routing; `default_` gives defaultUnits().
    static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);
};

}  // namespace sonaric

/*
 * Holds the fixed per-stage processor routings for the seven Kokoro stages and picks one, either
 * from a preset or from the running OS major version. Each routing is a namespace-scope constexpr
 * value built by `uniform` or `aneWithTail`. The static accessors hand out references to those
 * values, while `defaultUnits` and `fromPreset` return copies.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneComputeUnits.hpp"

#include "Platform/Foundation/ProcessInfo.hpp"

namespace sonaric {

namespace {

using coreml::MLComputeUnits;

// Fills the fields by position, so the order here is the struct's field order, albert through
// tail.
constexpr KokoroAneComputeUnits uniform(MLComputeUnits units) noexcept {
    return {units, units, units, units, units, units, units};
}

// The Neural Engine for every stage but noise and tail, which go to `tailUnits`.
constexpr KokoroAneComputeUnits aneWithTail(MLComputeUnits tailUnits) noexcept {
    constexpr MLComputeUnits ane = MLComputeUnits::cpuAndNeuralEngine;
    // Positions five and seven are `noise` and `tail` only because of the header's field order;
    // reordering those fields would silently reroute other stages.
    return {ane, ane, ane, ane, tailUnits, ane, tailUnits};
}

constexpr KokoroAneComputeUnits kAllAne = uniform(MLComputeUnits::cpuAndNeuralEngine);
constexpr KokoroAneComputeUnits kCpuAndGpu = uniform(MLComputeUnits::cpuAndGPU);
constexpr KokoroAneComputeUnits kCpuOnly = uniform(MLComputeUnits::cpuOnly);
constexpr KokoroAneComputeUnits kAneTailGpu = aneWithTail(MLComputeUnits::cpuAndGPU);
constexpr KokoroAneComputeUnits kAneTailCpu = aneWithTail(MLComputeUnits::cpuOnly);

}  // namespace

// The references point at namespace-scope constants, so they stay valid for the whole program and
// callers may keep them.
const KokoroAneComputeUnits& KokoroAneComputeUnits::allAne() noexcept {
    return kAllAne;
}
const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuAndGpu() noexcept {
    return kCpuAndGpu;
}
const KokoroAneComputeUnits& KokoroAneComputeUnits::cpuOnly() noexcept {
    return kCpuOnly;
}
const KokoroAneComputeUnits& KokoroAneComputeUnits::aneTailGpu() noexcept {
    return kAneTailGpu;
}
const KokoroAneComputeUnits& KokoroAneComputeUnits::aneTailCpu() noexcept {
    return kAneTailCpu;
}

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() {
    // For example, major version 26 yields the GPU tail and 27 or later yields the CPU tail.
    return platform::ProcessInfo::operatingSystemVersion().majorVersion < 27 ? kAneTailGpu : kAneTailCpu;
}

// `aneTailCpu` has no preset of its own and is reached only through `defaultUnits`.
KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
    switch (preset) {
        case TtsComputeUnitPreset::allAne:
            return kAllAne;
        case TtsComputeUnitPreset::cpuAndGpu:
            return kCpuAndGpu;
        case TtsComputeUnitPreset::cpuOnly:
            return kCpuOnly;
        case TtsComputeUnitPreset::aneTailGpu:
            return kAneTailGpu;
        case TtsComputeUnitPreset::default_:
            break;
    }
    // Reached by `default_` and by any enum value outside the listed cases, so an unexpected
    // preset falls back to the OS-based routing rather than failing.
    return defaultUnits();
}

}  // namespace sonaric

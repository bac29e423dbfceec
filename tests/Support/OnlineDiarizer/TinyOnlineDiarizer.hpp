#pragma once
// A tiny but real online-diarizer bundle set for tests and benchmarks of the windowed diarizer. The
// two bundles run through the executor like the published ones, with their tensors and hand-set
// weights; the "speakers" are the tones of the offline set (tinydiarizer::recording makes the audio).
// - "pyannote_segmentation.mlmodelc" ("audio" [1, 1, 160000] -> "segments" [1, 589, 7]): per frame of
//   270 samples the energy of each tone; class 1 (local speaker 0) or 2 (local speaker 1) wins where
//   its tone sounds, class 0 elsewhere.
// - "wespeaker_v2.mlmodelc" ("waveform" [3, 160000] + "mask" [3, 589] -> "embedding" [3, 256]): per
//   row the mask-weighted mean log energy of each tone, their difference along one fixed direction,
//   so the two speakers point opposite ways.

#include <cstdint>
#include <filesystem>

#include "tests/Support/FakeHub/HubRepository.hpp"

namespace tinyonline {

inline constexpr std::int64_t frames = 589;
inline constexpr std::int64_t frameSamples = 270;

// Writes both bundles into `folder` (created when missing; the bundles must not exist yet).
void writeBundleSet(const std::filesystem::path& folder);

// The diarizer repository holding both bundles, written through `staging`.
fakehub::HubRepository hubRepository(const std::filesystem::path& staging);

}  // namespace tinyonline

#pragma once
// A tiny but real offline-diarizer bundle set, and recordings it can tell apart, for tests and
// benchmarks of everything that diarizes offline (the diarizer itself, the speech service).
//
// The four bundles run through the executor like the published ones and have their tensors
// ("audio" -> "segments"; "audio" -> "fbank_features"; "fbank_features" + "weights" -> "embedding";
// "embeddings" -> "rho"), with hand-set weights: a "speaker" is a tone, speaker 0 at 400 Hz and
// speaker 1 at 1200 Hz.
// - Segmentation ([1...32, 1, 160000] -> [n, 100, 7]): per 0.1 s frame the energy of each tone;
//   class 1 (local speaker 0) or 2 (local speaker 1) wins where its tone sounds, class 0 elsewhere.
// - FBank ([1, 1, 160000] -> [1, 1, 2, 1000]): the log energy of each tone every 10 ms, its sign
//   flipped on every odd frame, so that re-centring a row on its mean cannot remove a steady tone.
// - Embedding ([1, 1, 2, 1000] + [1, 1000] -> [1, 256]): the weighted mean of the two feature rows
//   with the odd frames' sign flipped back, their difference along one fixed direction, so the two
//   speakers point opposite ways.
// - PldaRho ([1...32, 256] -> [n, 128]): the first 128 values scaled to length 16.
// - plda-parameters.json: psi of 128 ones.
//
//   auto folder = tinydiarizer::writeBundleSet(directory / "speaker-diarization");
//   hub.addRepository(tinydiarizer::hubRepository(staging));     // served at the pinned revision

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "tests/Support/FakeHub/HubRepository.hpp"

namespace tinydiarizer {

inline constexpr std::int64_t sampleRate = 16000;
inline constexpr double speakerFrequencies[2] = {400.0, 1200.0};

// Writes "Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc" and
// "plda-parameters.json" into `folder` (created when missing; the bundles must not exist yet).
void writeBundleSet(const std::filesystem::path& folder);

// The diarizer repository ("Kestrow/speaker-diarization-coreml" at the catalogue's pinned revision)
// holding the bundle set, written through `staging` (a fresh folder is made inside it).
fakehub::HubRepository hubRepository(const std::filesystem::path& staging);

// The diarizer repository at the catalogue's pinned revision holding every file of `folder`.
fakehub::HubRepository diarizerRepository(const std::filesystem::path& folder);

// Columns (cos f0, sin f0, cos f1, sin f1) of the two tones over frames of `n` samples, scaled by
// 2 / n: a tone of amplitude a gives about a^2 as the sum of its two squared projections (exactly
// when the frame holds whole periods of both tones).
std::vector<double> toneProjections(std::int64_t n);

// The output "embedding" [..., 256] of mean log tone energies [..., 2]: (mean 0 - mean 1) along one
// fixed direction, so the two speakers point opposite ways.
coreml::BundleWriter::Var opposedEmbedding(coreml::BundleWriter::Function& f, const coreml::BundleWriter::Var& means);

// One speaker turn of a generated recording.
struct Turn {
    int speaker = 0;  // 0 or 1: which tone
    double start = 0;
    double end = 0;
};

// Mono samples at 16 kHz: the turns' tones (amplitude 0.3) over a faint deterministic noise floor,
// `seconds` long.
std::vector<float> recording(const std::vector<Turn>& turns, double seconds);

// 24 s: speaker 0 from 0.5 to 7.5 s, speaker 1 from 8.5 to 15.5 s, speaker 0 from 16.5 to 23.5 s.
std::vector<Turn> twoSpeakerTurns();

}  // namespace tinydiarizer

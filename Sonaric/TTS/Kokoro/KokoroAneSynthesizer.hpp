#pragma once
// The legacy Kokoro chain: one chunk of phoneme ids and a voice's two style halves through the seven
// stage models (albert, postAlbert, alignment, prosody, noise, vocoder, tail) to 24 kHz samples.
// Between the stages everything is copied into fresh arrays of fixed types under fixed feature
// names; the predicted durations are the only values interpreted here (rounded half away from zero,
// limited to 1...2000 per id, at most 2000 frames in all). Speed is an input of the postAlbert model.
//
// Each stage's model is read from the store just before the stage, and predictions run outside the
// store's lock: a cleanup() of the store meanwhile makes the next stage fail with modelNotLoaded.
// Cancellation of the calling task is honoured before the first stage and after each of stages 1-6.

#include <cstdint>
#include <span>
#include <vector>

#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"

namespace sonaric {

class KokoroAneModelStore;

namespace KokoroAneSynthesizer {

// Errors (KokoroAneError unless stated): invalidVoicePack("style_s must be length 128, got <n>") and
// the same for style_timbre, before any model runs; modelNotLoaded(<bundle>) for a stage whose model
// is absent; predictionFailed(<stage>, <error>) for a failed prediction (a cancellation stays a
// cancellation); unexpectedOutputShape(<stage>, "MLMultiArray for '<name>'", "nil") for a missing
// output; nonFiniteModelOutput("postAlbert", "duration"); acousticFramesExceedCap(<frames>, 2000);
// platform::CancellationError.
KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                    std::span<const float> styleTimbre, float speed, const KokoroAneModelStore& store);

// The durations as frame counts: each value rounded half away from zero, then at least 1 and at
// most 2000. Throws nonFiniteModelOutput("postAlbert", "duration") when any value is not finite.
std::vector<std::int32_t> clampedDurations(std::span<const float> durations);

}  // namespace KokoroAneSynthesizer

}  // namespace sonaric

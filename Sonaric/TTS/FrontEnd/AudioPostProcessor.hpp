#pragma once
// Light clean-up filters for synthesised speech, in place on single-precision samples at any rate:
// rumble removal (first-order high-pass), de-essing (high-shelf biquad) and high-frequency smoothing
// (first-order low-pass). Each call starts from a fresh state and touches only its own buffer, so
// calls on different buffers may run at once. Single precision throughout, with 2π as 6.283185.

#include <span>

namespace sonaric::AudioPostProcessor {

// The chain: rumble removal at 80 Hz; de-essing at 6000 Hz by deEssAmount dB when it is below 0;
// smoothing at 10000 Hz when asked.
void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);

// y[i] = α (y[i-1] + x[i] - x[i-1]) with y[0] = x[0] kept and y[i-1] taken as 0 for i = 1; fewer
// than 2 samples are left alone.
void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);

// The high shelf of the audio-EQ cookbook (shelf slope term 1.414) with gain reductionDb above the
// corner, run from the first sample in transposed direct form II from zero state; fewer than 3
// samples are left alone.
void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);

// y[i] = (1 - α) y[i-1] + α x[i] with y[0] = x[0] kept; fewer than 2 samples are left alone.
void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);

}  // namespace sonaric::AudioPostProcessor

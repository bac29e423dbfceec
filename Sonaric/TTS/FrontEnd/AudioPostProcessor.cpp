/*
 * Implements the three in-place filters and the chain that runs them: rumble removal always,
 * de-essing only for a negative amount, then smoothing when asked. Each filter derives its
 * coefficients from the cutoff and the sample rate, then makes one pass over the buffer.
 */
#include "Sonaric/TTS/FrontEnd/AudioPostProcessor.hpp"

#include <cmath>

namespace sonaric::AudioPostProcessor {

namespace {

constexpr float twoPi = 6.283185f;
constexpr float rumbleCutoffHz = 80.0f;
constexpr float deEssCornerHz = 6000.0f;
constexpr float smoothingCutoffHz = 10000.0f;
constexpr float shelfSlopeTerm = 1.414f;

}  // namespace

void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing) {
    removeRumble(samples, sampleRate, rumbleCutoffHz);
    // An amount of 0 or above skips the shelf. At -6 dB, for example, A = 10^(-6/40) ≈ 0.708.
    if (deEssAmount < 0.0f) deEss(samples, sampleRate, deEssCornerHz, deEssAmount);
    if (smoothing) smoothHighFrequencies(samples, sampleRate, smoothingCutoffHz);
}

void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // At 80 Hz and 24000 Hz: RC ≈ 0.001989 and dt ≈ 0.0000417, so α ≈ 0.9795. Slow drift is
    // cancelled while faster changes pass almost unscaled.
    const float alpha = rc / (rc + dt);
    float previousInput = samples[0];
    float previousOutput = 0.0f;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        const float y = alpha * (previousOutput + x - previousInput);
        previousInput = x;
        previousOutput = y;
        samples[i] = y;
    }
}

void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (twoPi * cutoffHz);
    const float dt = 1.0f / sampleRate;
    // At 10000 Hz and 24000 Hz: RC ≈ 0.0000159 and dt ≈ 0.0000417, so α ≈ 0.724. Each output takes
    // about 72% of the new sample.
    const float alpha = dt / (dt + rc);
    float previous = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        previous = (1.0f - alpha) * previous + alpha * samples[i];
        samples[i] = previous;
    }
}

void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb) {
    if (samples.size() < 3) return;
    // The exponent divides by 40, not 20, so A is the square root of the linear gain, as the
    // cookbook's shelf formulas expect.
    const float a = std::pow(10.0f, reductionDb / 40.0f);
    const float w0 = twoPi * cutoffHz / sampleRate;
    const float alpha = std::sin(w0) / shelfSlopeTerm;
    const float c = std::cos(w0);
    const float sqrtA = std::sqrt(a);

    float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + 2.0f * sqrtA * alpha);
    float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
    float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - 2.0f * sqrtA * alpha);
    const float a0 = (a + 1.0f) - (a - 1.0f) * c + 2.0f * sqrtA * alpha;
    float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
    float a2 = (a + 1.0f) - (a - 1.0f) * c - 2.0f * sqrtA * alpha;
    // Dividing every coefficient by a0 leaves the recursion below with an implicit leading
    // denominator of 1.
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;

    float z1 = 0.0f;
    float z2 = 0.0f;
    for (float& sample : samples) {
        const float x = sample;
        const float y = b0 * x + z1;
        // z1 and z2 carry the two delayed terms of the transposed form from one sample to the
        // next.
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        sample = y;
    }
}

}  // namespace sonaric::AudioPostProcessor

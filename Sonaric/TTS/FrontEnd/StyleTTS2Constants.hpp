#pragma once
// The fixed numbers of StyleTTS2 synthesis: audio rates, the token buckets of the BERT and
// diffusion-sampler models, the reference log-mel settings, the style diffusion schedule and the
// style vector layout. Nothing here is configurable at run time.

#include <array>
#include <cstdint>

namespace sonaric::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
// Samples removed from the end of every synthesized waveform.
inline constexpr int tailTrimSamples = 50;
// Token length of the default BERT and diffusion-sampler models; longer id sequences use a bucket.
inline constexpr int defaultBertTokens = 57;
// Token lengths of the bucketed model pairs, ascending.
inline constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
// The largest bucket less one, which leaves room for the pad id.
inline constexpr int maxPhonemeChunkChars = bucketTokenSizes.back() - 1;

// The reference log-mel. The filter bank is laid on a 16 kHz axis although the audio is at 24 kHz.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

// The Karras noise schedule of the style diffusion.
inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

// Weights of the predicted style in the acoustic (alpha) and prosodic (beta) halves of the style
// vector; the rest comes from the reference.
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
// Elements 0..127 are the acoustic style, 128..255 the prosodic style.
inline constexpr int refSplit = 128;
static_assert(refSplit * 2 == styleDim);
// The aligned features reach the decoder one frame late.
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace sonaric::StyleTTS2Constants

#pragma once
// Word timings for Paraformer transcripts. The decoder gives no alignment, so the times are derived
// afterwards: the CIF weights are spread onto a 20 ms grid, where a fire search gives one time per
// token; each token's span is then fitted to the audio's voiced stretches (a 10 ms RMS envelope),
// taking the stretch nearest its fire time within a window that starts where the previous token
// ended; finally pieces marked word-internal by a trailing "@@" are joined into whole words.
//
// The derivation never fails: too few fires, no kept piece or an empty envelope give an empty list or
// fallback spans. Its arithmetic keeps the single and double precision of the reference recogniser,
// so that the same audio gives the same times.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/CTC/TokenVocabulary.hpp"

namespace sonaric {

// One word (or piece) without the word-start marker, with its span in seconds from the start of the audio.
struct TimestampedSegment {
    double startTime = 0;  // never negative
    double endTime = 0;
    std::string text;

    friend bool operator==(const TimestampedSegment&, const TimestampedSegment&) = default;
};

namespace paraformer {

// The positions at which the running 32-bit sum of the weights reaches `threshold`; each fire takes
// 1.0 off the sum, and a position fires at most once.
std::vector<std::int64_t> firePositions(std::span<const float> weights, float threshold);

// RMS of consecutive whole blocks of trunc(sampleRate × window) samples (at least 1); empty when the
// block is not shorter than the samples. A trailing partial block is dropped.
std::vector<float> rmsEnvelope(std::span<const float> samples, std::int64_t sampleRate, double window);

// Centred moving average over window / 2 values on each side, clipped at the ends; the values are
// returned unchanged when the window is below 2 or not smaller than their number.
std::vector<float> movingAverage(std::span<const float> values, std::int64_t window);

// The element at index trunc(q × (n − 1)) (a 32-bit product, clamped to 0 ... n − 1) of the values
// sorted ascending (NaN last); 0 for no values.
float quantile(std::span<const float> values, float q);

// The timed words of a decoded transcription: the best token of each of the first `tokenCount` logits
// rows, the recogniser's CIF weights and all the input samples (16 kHz).
std::vector<TimestampedSegment> buildTimestampedSegments(const coreml::MLMultiArray& logits, std::int64_t tokenCount,
                                                         std::span<const float> alphas, std::span<const float> audio,
                                                         const TokenVocabulary& vocabulary);

}  // namespace paraformer

}  // namespace sonaric

#pragma once
// The duration, time-grid, frame-to-token and update formulas of the LuxTTS flow-matching decoder.
// Pure functions; the synthesizer keeps its calls within their preconditions, which are checked here
// as well so that no call reads or allocates out of bounds.

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric::LuxTtsSolver {

// promptFrames + ceil(promptFrames / promptTokenCount * textTokenCount / speed), left to right in
// doubles. Throws LuxTtsError.inputTooLong when promptTokenCount < 1 or the result does not fit 64
// bits (a vanishing speed), since no decoder could take such a length.
std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed);

// numSteps + 1 times t_j = tShift u / ((tShift - 1) u + 1), u = j / numSteps: [0, 1/7, 1/3, 0.6, 1]
// for 4 steps and shift 0.5. numSteps < 1 gives the single time [0].
std::vector<double> timeSteps(int numSteps, double tShift);

// featuresLength entries: featuresLength / tokensCount frames per token in order, the remainder on
// the pad slot (index tokensCount). Throws LuxTtsError.degenerateDuration when a token would get no
// frame (tokensCount < 1 or featuresLength < 0 included).
std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength);

// Element-wise x1 = x + (1 - tCur) v; the last step returns x1, the others
// (1 - tNext)(x - tCur v) + tNext x1. The shorter of the two lengths is used.
std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast);
// The same update in single precision, in place over x (the synthesizer's form).
void anchorEulerUpdateInPlace(std::span<float> x, std::span<const float> v, float tCur, float tNext, bool isLast);

}  // namespace sonaric::LuxTtsSolver

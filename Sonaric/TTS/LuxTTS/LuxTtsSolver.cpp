/*
 * Computes the flow-matching decoder's arithmetic: how many frames a pass spans, the shifted time
 * grid, which token each frame reads, and the anchor-Euler step. No function keeps state. The
 * synthesizer calls featuresLength and then tokensIndex to size a pass, timeSteps once, and one
 * update for each pair of consecutive times.
 */
#include "Sonaric/TTS/LuxTTS/LuxTtsSolver.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/TTS/LuxTTS/LuxTtsError.hpp"

namespace sonaric::LuxTtsSolver {

std::int64_t featuresLength(std::int64_t promptFrames, std::int64_t promptTokenCount, std::int64_t textTokenCount,
                            double speed) {
    if (promptTokenCount < 1) throw LuxTtsError::inputTooLong("no prompt tokens to estimate the features length from");
    // Example: 100 prompt frames over 20 prompt tokens, with 30 text tokens at speed 1.5, give 100
    // / 20 * 30 / 1.5 = 100 generated frames, 200 in all.
    const double generated = std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                                       static_cast<double>(textTokenCount) / speed);
    // 2^63 is the first double past the 64-bit range; NaN fails the comparison as well.
    constexpr double kLimit = 9223372036854775808.0;
    // The second test stops the final sum from overflowing. A negative promptFrames counts as zero
    // there, so only a positive prompt narrows the room.
    if (!(generated < kLimit && generated > -kLimit) ||
        static_cast<std::int64_t>(generated) > INT64_MAX - std::max<std::int64_t>(promptFrames, 0)) {
        throw LuxTtsError::inputTooLong("generated frames " + platform::NumberText::description(generated) +
                                        " do not fit any frame count (speed " +
                                        platform::NumberText::description(speed) + ")");
    }
    return promptFrames + static_cast<std::int64_t>(generated);
}

std::vector<double> timeSteps(int numSteps, double tShift) {
    // With only the start time there is no pair of consecutive times, so a caller stepping from
    // times[k] to times[k + 1] takes no step.
    if (numSteps < 1) return {0.0};
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / static_cast<double>(numSteps);
        // At u = 0 and u = 1 this gives exactly 0 and 1. A shift below 1 pulls the middle times
        // down (0.5 maps u = 0.5 to 1/3), and a shift above 1 pushes them up.
        times.push_back(tShift * u / ((tShift - 1.0) * u + 1.0));
    }
    return times;
}

std::vector<std::int64_t> tokensIndex(std::int64_t tokensCount, std::int64_t featuresLength) {
    // Short-circuit evaluation runs the division only once tokensCount >= 1 is known; a quotient
    // below 1 means featuresLength is less than tokensCount.
    if (tokensCount < 1 || featuresLength < 0 || featuresLength / tokensCount < 1)
        throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    const std::int64_t per = featuresLength / tokensCount;
    std::vector<std::int64_t> index(static_cast<std::size_t>(featuresLength), tokensCount);
    // Every slot starts on the pad index, and each token overwrites its own run of per frames. So
    // 10 frames over 3 tokens give 0,0,0,1,1,1,2,2,2,3.
    for (std::int64_t i = 0; i < tokensCount; ++i) std::fill_n(index.begin() + i * per, per, i);
    return index;
}

std::vector<double> anchorEulerUpdate(std::span<const double> x, std::span<const double> v, double tCur, double tNext,
                                      bool isLast) {
    const std::size_t n = std::min(x.size(), v.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x1 = x[i] + (1.0 - tCur) * v[i];
        out[i] = isLast ? x1 : (1.0 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return out;
}

void anchorEulerUpdateInPlace(std::span<float> x, std::span<const float> v, float tCur, float tNext, bool isLast) {
    const std::size_t n = std::min(x.size(), v.size());
    // Both coefficients are computed once. Each element reads its own x before overwriting it, so
    // working in place needs no copy.
    const float a = 1.0f - tCur;
    const float b = 1.0f - tNext;
    float* xs = x.data();
    const float* vs = v.data();
    if (isLast) {
        for (std::size_t i = 0; i < n; ++i) xs[i] = xs[i] + a * vs[i];
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const float x1 = xs[i] + a * vs[i];
        const float x0 = xs[i] - tCur * vs[i];
        xs[i] = b * x0 + tNext * x1;
    }
}

}  // namespace sonaric::LuxTtsSolver

#pragma once
// The tensor operations between the StyleTTS2 stage models: duration rounding, the hard monotonic
// alignment, the aligned matrix product, the decoder's one-frame shift and the style blend. Tensors
// are flat row-major float arrays; element (i, j) of an [a, b] tensor lies at i * b + j.
//
// Every size contract is checked before anything is read: a violated one throws
// StyleTTS2Error.invalidTensorShape naming the operation, never an access out of bounds.

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric::StyleTTS2GlueOps {

struct Alignment {
    std::vector<float> matrix;  // [durations count, totalFrames]
    std::int64_t totalFrames = 0;
};

struct BlendedStyle {
    std::vector<float> ref128;  // feeds the decoder stages
    std::vector<float> s128;    // feeds the duration and pitch stages
};

// Duration logits [1, T, C] (any data type, any strides; the first extent is not otherwise used) to
// whole frame counts per token: the sum of the C sigmoids in single precision, rounded half away
// from zero, at least 1. A rank other than 3 throws with stage "duration_logits", expected
// "[1, T, C]" and the actual shape; so does an empty first extent with logits to read, and a sum
// that is not a number.
std::vector<std::int64_t> roundDurations(const coreml::MLMultiArray& logits);

// [N, F] with F = the sum of the durations: row i holds ones in the columns of token i's frames.
// Negative durations, and sizes beyond memory, are refused.
Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations);

// features [channels, realN] x alignment [realN, totalFrames] -> [channels, totalFrames], in single
// precision. The counts must match and every extent fit a signed 32-bit integer.
std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames);

// [rows, cols] -> [cols, rows]; rows x cols must equal the count.
std::vector<float> transposeLast2D(std::span<const float> values, std::int64_t rows, std::int64_t cols);

// [channels, frames] delayed by one frame, the first repeated: out[c, 0] = in[c, 0], out[c, k] =
// in[c, k - 1]. channels x frames must equal the count, and frames be at least 1 when channels is.
std::vector<float> hifiganShift(std::span<const float> values, std::int64_t channels, std::int64_t frames);

// ref128[i] = alpha * sPred[i] + (1 - alpha) * refS[i] and s128[i] = beta * sPred[128 + i] +
// (1 - beta) * refS[128 + i]; both inputs must hold exactly 256 values.
BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta);

}  // namespace sonaric::StyleTTS2GlueOps

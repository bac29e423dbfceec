/*
 * Arithmetic run on the CPU between the StyleTTS2 model stages: per-token frame counts from
 * duration logits, a token-by-frame alignment matrix built from them, a BLAS product that spreads
 * token features over frames, a tiled transpose, a one-frame shift, and the blend of predicted and
 * reference style vectors. Each function checks its extents against the value counts and throws
 * invalidTensorShape, naming the operation or input, before touching memory.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2MultiArray.hpp"

namespace sonaric::StyleTTS2GlueOps {

namespace {

// cblas_sgemm takes its dimensions as int, so every extent passed to it must fit in 32 bits.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// No tensor between the stages comes near this many elements; the bound keeps a runaway duration
// from turning into an enormous allocation.
constexpr std::int64_t kMaximumElements = std::int64_t{1} << 32;

std::string dims(std::int64_t a, std::int64_t b) {
    return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
}

std::string countText(std::size_t count) {
    return std::to_string(count) + " values";
}

// a x b when both are non-negative and the product matches `count`.
bool matches(std::int64_t a, std::int64_t b, std::size_t count) noexcept {
    // An overflowing product counts as a mismatch, so a huge pair of extents can never wrap round
    // to equal the value count.
    if (a < 0 || b < 0) return false;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return false;
    return static_cast<std::uint64_t>(product) == count;
}

}  // namespace

std::vector<std::int64_t> roundDurations(const coreml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2MultiArray::shapeText(shape));
    const std::int64_t tokens = shape[1];
    const std::int64_t classes = shape[2];
    if (shape[0] < 1 && tokens > 0 && classes > 0)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", StyleTTS2MultiArray::shapeText(shape));

    std::vector<std::int64_t> durations;
    durations.reserve(static_cast<std::size_t>(tokens));
    for (std::int64_t i = 0; i < tokens; ++i) {
        float sum = 0.0f;
        for (std::int64_t j = 0; j < classes; ++j) {
            // Reading through get with a three-part index follows the array's own strides and data
            // type.
            const float x = logits.get({0, i, j}).floatValue();
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // A sum of sigmoids lies in [0, C] unless a logit was NaN; only then is there no frame count.
        if (std::isnan(sum)) {
            throw StyleTTS2Error::invalidTensorShape("duration_logits", "finite logits",
                                                     "NaN in the logits of token " + std::to_string(i));
        }
        // A token's frame count is the sum of the sigmoids of its C logits, rounded and raised to
        // at least 1. Example: logits 0 and 0 give 0.5 + 0.5 = 1 frame, and logits -10 and -10
        // give about 0, which becomes 1.
        durations.push_back(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::round(sum))));
    }
    return durations;
}

Alignment buildAlignmentMatrix(std::span<const std::int64_t> durations) {
    std::int64_t totalFrames = 0;
    for (std::size_t i = 0; i < durations.size(); ++i) {
        if (durations[i] < 0) {
            throw StyleTTS2Error::invalidTensorShape(
                "buildAlignmentMatrix", "durations >= 0",
                "duration " + std::to_string(durations[i]) + " at token " + std::to_string(i));
        }
        // Overflow needs at least two tokens, and pinning the total to the limit makes the tokens
        // × frames check below reject it instead of seeing a wrapped value.
        if (__builtin_add_overflow(totalFrames, durations[i], &totalFrames)) totalFrames = kMaximumElements;
    }
    const auto tokens = static_cast<std::int64_t>(durations.size());
    // Both the frame count and tokens × frames must stay within 2^32 elements; the division form
    // tests the product without overflowing.
    if (totalFrames > kMaximumElements || (tokens > 0 && totalFrames > kMaximumElements / tokens)) {
        throw StyleTTS2Error::invalidTensorShape(
            "buildAlignmentMatrix", "at most " + std::to_string(kMaximumElements) + " alignment elements",
            std::to_string(tokens) + " tokens and " + std::to_string(totalFrames) + " frames");
    }
    Alignment result;
    result.totalFrames = totalFrames;
    result.matrix.assign(static_cast<std::size_t>(tokens * totalFrames), 0.0f);
    std::int64_t start = 0;
    // Row i gets ones in the columns of its own frames, which start where the previous token's
    // frames ended. Example: durations [2, 1] give 3 frames and the rows [1, 1, 0] and [0, 0, 1].
    for (std::int64_t i = 0; i < tokens; ++i) {
        float* row = result.matrix.data() + i * totalFrames;
        std::fill(row + start, row + start + durations[static_cast<std::size_t>(i)], 1.0f);
        start += durations[static_cast<std::size_t>(i)];
    }
    return result;
}

std::vector<float> matmulAligned(std::span<const float> features, std::int64_t channels, std::int64_t realN,
                                 std::span<const float> alignment, std::int64_t totalFrames) {
    if (channels > kInt32Max || realN > kInt32Max || totalFrames > kInt32Max)
        throw StyleTTS2Error::invalidTensorShape("matmulAligned", "extents within 32 bits",
                                                 dims(channels, realN) + " x " + dims(realN, totalFrames));
    if (!matches(channels, realN, features.size()))
        throw StyleTTS2Error::invalidTensorShape("matmulAligned", "features " + dims(channels, realN),
                                                 countText(features.size()));
    if (!matches(realN, totalFrames, alignment.size()))
        throw StyleTTS2Error::invalidTensorShape("matmulAligned", "alignment " + dims(realN, totalFrames),
                                                 countText(alignment.size()));
    std::int64_t outputCount = 0;
    if (__builtin_mul_overflow(channels, totalFrames, &outputCount) || outputCount > kMaximumElements)
        throw StyleTTS2Error::invalidTensorShape("matmulAligned",
                                                 "at most " + std::to_string(kMaximumElements) + " output elements",
                                                 dims(channels, totalFrames));
    std::vector<float> output(static_cast<std::size_t>(outputCount), 0.0f);
    // An empty output or a zero inner dimension leaves the all-zero result, and BLAS is not
    // called.
    if (outputCount == 0 || realN == 0) return output;
    // Row-major [channels, realN] × [realN, totalFrames] into [channels, totalFrames], with alpha
    // 1 and beta 0. With an alignment from buildAlignmentMatrix, each frame column holds a single
    // 1, so each output frame copies its token's feature column.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(channels), static_cast<int>(totalFrames),
                static_cast<int>(realN), 1.0f, features.data(), static_cast<int>(realN), alignment.data(),
                static_cast<int>(totalFrames), 0.0f, output.data(), static_cast<int>(totalFrames));
    return output;
}

std::vector<float> transposeLast2D(std::span<const float> values, std::int64_t rows, std::int64_t cols) {
    if (!matches(rows, cols, values.size()))
        throw StyleTTS2Error::invalidTensorShape("transposeLast2D", dims(rows, cols), countText(values.size()));
    std::vector<float> output(values.size());
    // Tiles keep both the reads and the writes within a few cache lines.
    constexpr std::int64_t tile = 32;
    for (std::int64_t r0 = 0; r0 < rows; r0 += tile) {
        const std::int64_t r1 = std::min(rows, r0 + tile);
        for (std::int64_t c0 = 0; c0 < cols; c0 += tile) {
            const std::int64_t c1 = std::min(cols, c0 + tile);
            for (std::int64_t r = r0; r < r1; ++r)
                for (std::int64_t c = c0; c < c1; ++c)
                    output[static_cast<std::size_t>(c * rows + r)] = values[static_cast<std::size_t>(r * cols + c)];
        }
    }
    return output;
}

std::vector<float> hifiganShift(std::span<const float> values, std::int64_t channels, std::int64_t frames) {
    // Each channel needs at least one frame for out[0]; zero channels with zero frames is accepted
    // and gives an empty result.
    if (!matches(channels, frames, values.size()) || (channels > 0 && frames < 1))
        throw StyleTTS2Error::invalidTensorShape("hifiganShift", dims(channels, frames) + " with frames >= 1",
                                                 countText(values.size()));
    std::vector<float> output(values.size());
    for (std::int64_t c = 0; c < channels; ++c) {
        const float* in = values.data() + c * frames;
        float* out = output.data() + c * frames;
        out[0] = in[0];
        // Each channel is delayed by one frame with its first frame repeated and its last frame
        // dropped: [a, b, c] becomes [a, a, b].
        std::copy(in, in + (frames - 1), out + 1);
    }
    return output;
}

BlendedStyle blendStyle(std::span<const float> sPred256, std::span<const float> refS256, float alpha, float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    if (sPred256.size() != dim || refS256.size() != dim)
        throw StyleTTS2Error::invalidTensorShape(
            "blendStyle", "256 values in sPred256 and refS256",
            std::to_string(sPred256.size()) + " and " + std::to_string(refS256.size()) + " values");
    BlendedStyle result;
    result.ref128.resize(split);
    result.s128.resize(split);
    const float keepAlpha = 1.0f - alpha;
    const float keepBeta = 1.0f - beta;
    // The first half is blended with alpha into ref128 and the second with beta into s128; alpha 1
    // keeps only sPred256 and alpha 0 only refS256. Example: alpha 0.3 gives 0.3 × sPred256[i] +
    // 0.7 × refS256[i].
    for (std::size_t i = 0; i < split; ++i) {
        result.ref128[i] = alpha * sPred256[i] + keepAlpha * refS256[i];
        result.s128[i] = beta * sPred256[split + i] + keepBeta * refS256[split + i];
    }
    return result;
}

}  // namespace sonaric::StyleTTS2GlueOps

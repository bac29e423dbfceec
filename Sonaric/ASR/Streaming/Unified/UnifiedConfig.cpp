/*
 * Checks and derives the numbers of a unified configuration. withContext starts from the default
 * preset and swaps in a chunk and look-ahead; contextSuffix joins the three frame counts. validate
 * sends each field through requireRange, which throws on the first field out of range. Fields that
 * later checks divide by are checked first, so those divisions never see zero.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"

#include <limits>
#include <string_view>

#include "Sonaric/ASRShared/ASRError.hpp"

namespace sonaric {

namespace {

// Both bounds are inclusive. The thrown message names the field, its value and the allowed range.
void requireRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
    if (value < low || value > high)
        throw ASRError::processingFailed("Unusable unified configuration: " + std::string(field) + " = " +
                                         std::to_string(value) + " (must be between " + std::to_string(low) + " and " +
                                         std::to_string(high) + ")");
}

}  // namespace

// Every other field keeps its default. For example, withContext(7, 7) gives suffix "70_7_7" and a
// window of 84 x 1280 = 107,520 samples.
UnifiedConfig UnifiedConfig::withContext(std::int64_t chunkFrames, std::int64_t rightFrames) {
    UnifiedConfig config;
    config.chunkFrames = chunkFrames;
    config.rightFrames = rightFrames;
    return config;
}

std::string UnifiedConfig::contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
}

void UnifiedConfig::validate() const {
    constexpr std::int64_t maximumStateElements = std::int64_t{1} << 26;
    requireRange("sampleRate", sampleRate, 1, 1'000'000);
    // Must come before the window check, which divides by frameSamples.
    requireRange("frameSamples", frameSamples, 1, maximumWindowSamples);
    // Each frame count alone below the window limit, so that the window's sum and product stay small.
    requireRange("chunkFrames", chunkFrames, 1, maximumWindowSamples);
    requireRange("leftFrames", leftFrames, 0, maximumWindowSamples);
    requireRange("rightFrames", rightFrames, 0, maximumWindowSamples);
    const std::int64_t frames = leftFrames + chunkFrames + rightFrames;
    // Compares the frame count with max / frameSamples before multiplying, so the product cannot
    // overflow. A count too large becomes max + 1 and fails the check. The default is 96 x 1280 =
    // 122,880.
    requireRange("windowSamples",
                 frames > maximumWindowSamples / frameSamples ? maximumWindowSamples + 1 : frames * frameSamples, 1,
                 maximumWindowSamples);
    requireRange("melFeatures", melFeatures, 1, 1024);
    requireRange("decoderLayers", decoderLayers, 1, maximumStateElements);
    // decoderLayers is already at least 1 here, so the division is defined. The bound keeps layers
    // x hidden within 2^26; with 2 layers, hidden may reach 2^25.
    requireRange("decoderHidden", decoderHidden, 1, maximumStateElements / decoderLayers);
    requireRange("blankIdx", blankIdx, std::numeric_limits<std::int32_t>::min(),
                 std::numeric_limits<std::int32_t>::max());
    requireRange("maxSymbolsPerFrame", maxSymbolsPerFrame, 1, 10'000);
}

}  // namespace sonaric

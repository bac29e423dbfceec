/*
 * Presets and derived values of the sliding-window settings. `samplesOf` turns seconds into 16 kHz
 * sample counts and saturates instead of overflowing. `windowSamples` adds the three spans with
 * saturating addition, so oversized values reach the 240,000-sample check in `validate` as a huge
 * count rather than wrapping around. `validate` checks finiteness first, then the window limit,
 * the chunk length and the sign of each context.
 */
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"

namespace sonaric {

namespace {

// 15 s at 16 kHz.
constexpr std::int64_t maximumWindowSamples = 240000;

// An overflow can only happen when both operands have the same sign, so the sign of `b` gives the
// direction to saturate.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::defaultConfig() {
    static const SlidingWindowAsrConfig preset{};
    return preset;
}

const SlidingWindowAsrConfig& SlidingWindowAsrConfig::streaming() {
    // In order: chunk 11 s, hypothesis chunk 1 s, left and right context 2 s each, 10 s minimum
    // context, threshold 0.8.
    static const SlidingWindowAsrConfig preset{11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt};
    return preset;
}

// The hypothesis chunk is half the chunk, capped at 1 s. A 1.5 s chunk gives 0.75 s; a 4 s chunk
// gives 1.0 s.
SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    const double half = chunkDuration * 0.5;
    // A NaN product yields 1.0, as the comparison below is false for it.
    const double hypothesis = half < 1.0 ? half : 1.0;
    return {chunkDuration, hypothesis, 2.0, 2.0, 10.0, confirmationThreshold, std::nullopt, std::nullopt};
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig config) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(config);
    return copy;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> newLanguage) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = newLanguage;
    return copy;
}

// Truncates toward zero. 1.5 s gives 24000 samples, and 0.00001 s gives 0.16, which becomes 0.
std::int64_t SlidingWindowAsrConfig::samplesOf(double seconds) noexcept {
    const double product = seconds * 16000.0;
    if (std::isnan(product)) return 0;
    // Saturate instead of an undefined conversion, so that validate() reports a window too long.
    if (product >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    // Negative products saturate at the other end in the same way.
    if (product <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

// With the default spans, 2 s + 11 s + 2 s gives 32000 + 176000 + 32000 = 240000, exactly the
// limit, which `validate` accepts because it refuses only counts above it.
std::int64_t SlidingWindowAsrConfig::windowSamples() const noexcept {
    return saturatingAdd(saturatingAdd(samplesOf(leftContextSeconds), samplesOf(chunkSeconds)),
                         samplesOf(rightContextSeconds));
}

void SlidingWindowAsrConfig::validate() const {
    const std::pair<const char*, double> values[] = {
        {"chunkSeconds", chunkSeconds},
        {"leftContextSeconds", leftContextSeconds},
        {"rightContextSeconds", rightContextSeconds},
        {"minContextForConfirmation", minContextForConfirmation},
        {"confirmationThreshold", confirmationThreshold},
    };
    // Checked first, so none of the later messages ever prints a NaN or an infinity.
    for (const auto& [name, value] : values)
        if (!std::isfinite(value))
            throw SlidingWindowAsrError::invalidConfiguration(
                std::string(name) + " = " + platform::NumberText::description(value) + " is not a finite number");
    const std::int64_t samples = windowSamples();
    if (samples > maximumWindowSamples) {
        // Computed only for the message.
        const double seconds = (leftContextSeconds + chunkSeconds) + rightContextSeconds;
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + platform::NumberText::description(seconds) +
            "s (" + std::to_string(samples) +
            " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
    // A chunk of no samples never advances the window position: the window and flush loops would spin.
    if (samplesOf(chunkSeconds) < 1)
        throw SlidingWindowAsrError::invalidConfiguration(
            "chunkSeconds = " + platform::NumberText::description(chunkSeconds) +
            "s is shorter than one sample at 16 kHz");
    // The context signs are checked after the sum, so a negative context that shrinks the sum
    // under the limit is still refused here.
    if (leftContextSeconds < 0)
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds = " + platform::NumberText::description(leftContextSeconds) + "s is negative");
    if (rightContextSeconds < 0)
        throw SlidingWindowAsrError::invalidConfiguration(
            "rightContextSeconds = " + platform::NumberText::description(rightContextSeconds) + "s is negative");
}

// Only the TDT settings are carried over, the default ones when none were applied; the language is
// not.
ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config;
    config.tdtConfig = tdtConfig.value_or(TdtConfig::defaultConfig());
    return config;
}

// The tokens come out in the same order as `tokenTimings`.
std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> result;
    result.reserve(tokenTimings.size());
    for (const auto& timing : tokenTimings) result.push_back(timing.token);
    return result;
}

}  // namespace sonaric

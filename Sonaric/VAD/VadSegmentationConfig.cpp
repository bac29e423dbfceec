/*
 * Checks a segmentation configuration's fields against their ranges and derives its silence
 * threshold. The memberwise constructor stores every field and then runs validate, which checks
 * the fields in declaration order and throws through refuse at the first one out of range, so the
 * message names that field, its rule and the value it got. effectiveNegativeThreshold does no
 * checking of its own.
 */
#include "Sonaric/VAD/VadSegmentationConfig.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Foundation/NumberText.hpp"

namespace sonaric {

namespace {

// Sample counts are kept where every whole number is exact in a double, so that the truncation
// and all later sums and differences stay within the integer range.
constexpr double largestSampleCount = 9007199254740992.0;  // 2^53
// Every duration is turned into samples at this fixed rate, so 2.0 seconds is 32,000 samples.
constexpr double sampleRate = 16000.0;

template <typename Number>
[[noreturn]] void refuse(const char* field, const std::string& rule, Number value) {
    // Builds the message from the field, the rule and the value's text; being [[noreturn]], its
    // callers need nothing after the call.
    throw std::invalid_argument(std::string("VadSegmentationConfig.") + field + " must be " + rule + " (got " +
                                platform::NumberText::description(value) + ")");
}

void checkDuration(const char* field, double value) {
    // NaN fails isfinite, so NaN and both infinities are refused here along with negatives.
    if (!std::isfinite(value) || value < 0.0) refuse(field, "finite and at least 0", value);
    // Reached only with a finite value, so the product is finite; 1e12 seconds gives 1.6e16
    // samples, above 2^53 (about 9.0e15), and is refused.
    if (value * sampleRate > largestSampleCount) refuse(field, "at most 2^53 samples long", value);
}

void checkProbability(const char* field, float value) {
    // The negated range test also refuses NaN, which fails both comparisons; 0 and 1 themselves
    // pass.
    if (!(value >= 0.0f && value <= 1.0f)) refuse(field, "between 0 and 1", value);
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    // Runs after every field is stored, so it checks exactly the values just given.
    validate();
}

void VadSegmentationConfig::validate() const {
    checkDuration("minSpeechDuration", minSpeechDuration);
    checkDuration("minSilenceDuration", minSilenceDuration);
    // Only maxSpeechDuration may be infinite, so it skips checkDuration: NaN, zero and negatives
    // fail here.
    if (std::isnan(maxSpeechDuration) || maxSpeechDuration <= 0.0)
        refuse("maxSpeechDuration", "above 0 or infinite", maxSpeechDuration);
    // Only a finite maximum is size-checked; infinity passes as no limit.
    if (std::isfinite(maxSpeechDuration) && maxSpeechDuration * sampleRate > largestSampleCount)
        refuse("maxSpeechDuration", "infinite or at most 2^53 samples long", maxSpeechDuration);
    checkDuration("speechPadding", speechPadding);
    checkProbability("silenceThresholdForSplit", silenceThresholdForSplit);
    if (negativeThreshold) checkProbability("negativeThreshold", *negativeThreshold);
    // Negated so that NaN is refused too; the offset has no upper bound.
    if (!(negativeThresholdOffset >= 0.0f)) refuse("negativeThresholdOffset", "at least 0", negativeThresholdOffset);
    checkDuration("minSilenceAtMaxSpeech", minSilenceAtMaxSpeech);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const noexcept {
    // An explicit threshold wins, and the offset is then ignored.
    if (negativeThreshold) return *negativeThreshold;
    const float lowered = baseThreshold - negativeThresholdOffset;
    // Base 0.5 with offset 0.15 gives about 0.35; base 0.1 gives -0.05, which is raised to 0.01.
    return lowered <= 0.01f ? 0.01f : lowered;
}

}  // namespace sonaric

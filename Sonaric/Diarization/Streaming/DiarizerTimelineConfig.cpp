/*
 * Converts the configuration's lengths between seconds and frames, supplies the activity function
 * applied to each probability counted into a segment, and builds the presets. Every
 * seconds-to-frames conversion, in fromSeconds and in the setters, goes through framesForSeconds,
 * so all of them round the same way and throw the same error instead of storing an arbitrary
 * count.
 */
#include "Sonaric/Diarization/Streaming/DiarizerTimelineConfig.hpp"

#include <cmath>

#include "Sonaric/Diarization/Streaming/DiarizerTimelineError.hpp"

namespace sonaric {

namespace {

// Used for the sigmoid scale, where activity is taken over the probabilities as they are.
float identity(float value) noexcept {
    return value;
}

constexpr float defaultFrameDuration = 0.08f;

}  // namespace

float clampedLogit(float probability) noexcept {
    constexpr float lower = 1e-6f;
    constexpr float upper = 0.999999f;
    float clamped = probability;
    // The upper bound is tested first and the lower one with <=, so a value at either bound maps
    // onto it; NaN fails both tests and reaches the logarithm unchanged. For example 1.0 becomes
    // 0.999999, a logit of about 13.8, and 0.5 gives ln 1 = 0.
    if (clamped > upper) clamped = upper;
    if (clamped <= lower) clamped = lower;
    return std::log(clamped / (1.0f - clamped));
}

DiarizerActivityFunction evaluationFunction(DiarizerActivityType type) noexcept {
    // Any type other than logits gets identity.
    return type == DiarizerActivityType::logits ? &clampedLogit : &identity;
}

std::int64_t framesForSeconds(float seconds, float frameDurationSeconds) {
    const float quotient = seconds / frameDurationSeconds;
    // 2^63 is exactly representable as a float; anything at or beyond it (or NaN) has no Int64.
    constexpr float limit = 9223372036854775808.0f;
    // A zero frame duration gives an infinite quotient, or NaN when seconds is also zero, and is
    // rejected here.
    if (!std::isfinite(quotient) || !(std::fabs(quotient) < limit)) {
        throw DiarizerTimelineError::unrepresentableFrameCount(seconds, frameDurationSeconds);
    }
    // For example 0.3 s at 0.08 s per frame is a quotient of about 3.75 and becomes 4 frames;
    // negative seconds give negative counts, since only the range is checked.
    const float rounded = std::round(quotient);  // halves away from zero
    // Checked again after rounding so that the cast below only sees a value inside the Int64
    // range.
    if (!(std::fabs(rounded) < limit)) {
        throw DiarizerTimelineError::unrepresentableFrameCount(seconds, frameDurationSeconds);
    }
    return static_cast<std::int64_t>(rounded);
}

// Members are initialized in declaration order, so maxStoredFrames is set before activityType
// although its parameter comes later.
DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers_,
                                               std::optional<float> frameDurationSeconds_, float onsetThreshold_,
                                               float offsetThreshold_, std::int64_t onsetPadFrames_,
                                               std::int64_t offsetPadFrames_, std::int64_t minFramesOn_,
                                               std::int64_t minFramesOff_, DiarizerActivityType activityType_,
                                               std::optional<std::int64_t> maxStoredFrames_, bool storeSegments_)
    : numSpeakers(numSpeakers_.value_or(1)),
      frameDurationSeconds(frameDurationSeconds_.value_or(defaultFrameDuration)),
      onsetThreshold(onsetThreshold_),
      offsetThreshold(offsetThreshold_),
      onsetPadFrames(onsetPadFrames_),
      offsetPadFrames(offsetPadFrames_),
      minFramesOn(minFramesOn_),
      minFramesOff(minFramesOff_),
      maxStoredFrames(maxStoredFrames_),
      activityType(activityType_),
      storeSegments(storeSegments_) {}

DiarizerTimelineConfig DiarizerTimelineConfig::fromSeconds(
    std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds, float onsetThreshold,
    float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds, float minDurationOn, float minDurationOff,
    DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames, bool storeSegments) {
    // The duration is resolved once and passed on as a value, so the four conversions and the
    // stored duration use the same number; a conversion that throws does so before any
    // configuration exists.
    const float frameDuration = frameDurationSeconds.value_or(defaultFrameDuration);
    return DiarizerTimelineConfig(
        numSpeakers, frameDuration, onsetThreshold, offsetThreshold, framesForSeconds(onsetPadSeconds, frameDuration),
        framesForSeconds(offsetPadSeconds, frameDuration), framesForSeconds(minDurationOn, frameDuration),
        framesForSeconds(minDurationOff, frameDuration), activityType, maxStoredFrames, storeSegments);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
    return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0,
                                  DiarizerActivityType::sigmoids, std::nullopt, true);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // A function-local static, built once on first use in a thread-safe way and alive until exit,
    // so the returned reference stays valid.
    static const DiarizerTimelineConfig preset = defaultConfig(4, 0.08f);
    return preset;
}

float DiarizerTimelineConfig::onsetPadSeconds() const noexcept {
    return static_cast<float>(onsetPadFrames) * frameDurationSeconds;
}
float DiarizerTimelineConfig::offsetPadSeconds() const noexcept {
    return static_cast<float>(offsetPadFrames) * frameDurationSeconds;
}
float DiarizerTimelineConfig::minDurationOn() const noexcept {
    return static_cast<float>(minFramesOn) * frameDurationSeconds;
}
float DiarizerTimelineConfig::minDurationOff() const noexcept {
    return static_cast<float>(minFramesOff) * frameDurationSeconds;
}
void DiarizerTimelineConfig::setOnsetPadSeconds(float seconds) {
    // Uses the current frameDurationSeconds, so changing the duration later does not rescale
    // stored frames; the member is assigned only after the conversion returns, so a throw leaves
    // it unchanged.
    onsetPadFrames = framesForSeconds(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setOffsetPadSeconds(float seconds) {
    offsetPadFrames = framesForSeconds(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOn(float seconds) {
    minFramesOn = framesForSeconds(seconds, frameDurationSeconds);
}
void DiarizerTimelineConfig::setMinDurationOff(float seconds) {
    minFramesOff = framesForSeconds(seconds, frameDurationSeconds);
}

}  // namespace sonaric

/*
 * Turns one chunk's speech probability into the stream's next state and at most one start or end
 * event. advance derives the limits and thresholds from the configuration on every call, carries
 * the old state forward with the new model state and running sample count, then applies two
 * thresholds: a probability at or above the speech threshold opens speech, and one below the
 * silence threshold must last the minimum silence before speech closes. eventTime turns an event's
 * sample index into rounded seconds.
 */
#include "Sonaric/VAD/VadStream.hpp"

#include <algorithm>
#include <cmath>

#include "Sonaric/VAD/VadSegment.hpp"

namespace sonaric::VadStreaming {

double eventTime(std::int64_t sampleIndex, std::int64_t decimals) noexcept {
    const double seconds = static_cast<double>(sampleIndex) / 16000.0;
    const double scale = std::pow(10.0, static_cast<double>(decimals));
    const double scaled = seconds * scale;
    // A huge decimal count overflows scale to infinity and a very negative one underflows it to 0;
    // then, or when scaled overflows, the seconds stay unrounded.
    if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(scaled)) return seconds;
    return std::round(scaled) / scale;
}

VadStreamResult advance(const VadStreamState& state, float probability, VadState modelState, std::int64_t chunkLength,
                        float defaultThreshold, const VadSegmentationConfig& config, bool returnSeconds,
                        std::int64_t timeResolution) {
    const VadSegmentation::SampleLimits limits = VadSegmentation::sampleLimits(config);
    const VadSegmentation::Thresholds thresholds = VadSegmentation::thresholds(defaultThreshold, config);
    const std::int64_t newProcessed = state.processedSamples + chunkLength;

    VadStreamState next;
    next.modelState = std::move(modelState);
    next.triggered = state.triggered;
    next.tempEndSample = state.tempEndSample;
    next.processedSamples = newProcessed;

    std::optional<VadStreamEvent::Kind> kind;
    std::int64_t sampleIndex = 0;
    // A probability between the two thresholds changes nothing: triggered stays and any pending
    // tempEndSample is kept.
    if (probability >= thresholds.speech) {
        if (!state.triggered) {
            kind = VadStreamEvent::Kind::speechStart;
            // The start is placed at this chunk's first sample, moved back by the padding but
            // never below 0.
            sampleIndex = std::max<std::int64_t>(0, state.processedSamples - limits.pad);
            next.triggered = true;
        }
        next.tempEndSample.reset();
    } else if (probability < thresholds.silence && state.triggered) {
        // Only the first quiet chunk sets the mark; later quiet chunks keep it, so silence is
        // measured from there.
        if (!next.tempEndSample) next.tempEndSample = newProcessed;
        if (newProcessed - *next.tempEndSample >= limits.minSilence) {
            kind = VadStreamEvent::Kind::speechEnd;
            // The end is the mark plus padding less one chunk: mark 8,192, padding 1,600 and chunk
            // 512 give 9,280.
            sampleIndex = std::max<std::int64_t>(0, *next.tempEndSample + limits.pad - chunkLength);
            next.triggered = false;
            next.tempEndSample.reset();
        }
    }

    std::optional<VadStreamEvent> event;
    if (kind)
        event.emplace(*kind, sampleIndex,
                      returnSeconds ? std::optional<double>(eventTime(sampleIndex, timeResolution)) : std::nullopt);
    return {std::move(next), event, probability};
}

}  // namespace sonaric::VadStreaming

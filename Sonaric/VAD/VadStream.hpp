#pragma once
// Streaming speech events: the values a caller passes from chunk to chunk, and the start and end
// events derived from each chunk's probability.
//
// The stream's whole state travels in VadStreamState, so any number of independent streams can
// share one detector. A stream has no explicit end: speech still going when the caller stops gives
// no end event.

#include <cstdint>
#include <optional>

#include "Sonaric/VAD/VadSegmentationConfig.hpp"
#include "Sonaric/VAD/VadState.hpp"

namespace sonaric {

struct VadStreamState {
    VadState modelState = VadState::initial();
    bool triggered = false;  // between a start event and its end event
    // While triggered: the running sample count after the first chunk of the current silence.
    std::optional<std::int64_t> tempEndSample;
    std::int64_t processedSamples = 0;  // the lengths of all chunks fed so far

    static VadStreamState initial() { return {}; }
    bool operator==(const VadStreamState&) const = default;
};

class VadStreamEvent {
public:
    enum class Kind { speechStart, speechEnd };

    VadStreamEvent(Kind kind, std::int64_t sampleIndex, std::optional<double> time)
        : kind_(kind), sampleIndex_(sampleIndex), time_(time) {}

    Kind kind() const noexcept { return kind_; }
    // From the start of the stream, at 16 kHz.
    std::int64_t sampleIndex() const noexcept { return sampleIndex_; }
    // Seconds, rounded to the requested decimal places, when asked for.
    std::optional<double> time() const noexcept { return time_; }
    bool isStart() const noexcept { return kind_ == Kind::speechStart; }
    bool isEnd() const noexcept { return kind_ == Kind::speechEnd; }

    bool operator==(const VadStreamEvent&) const = default;

private:
    Kind kind_;
    std::int64_t sampleIndex_;
    std::optional<double> time_;
};

class VadStreamResult {
public:
    VadStreamResult(VadStreamState state, std::optional<VadStreamEvent> event, float probability)
        : state_(std::move(state)), event_(event), probability_(probability) {}

    // To pass with the next chunk.
    const VadStreamState& state() const noexcept { return state_; }
    const std::optional<VadStreamEvent>& event() const noexcept { return event_; }
    float probability() const noexcept { return probability_; }

private:
    VadStreamState state_;
    std::optional<VadStreamEvent> event_;
    float probability_;
};

namespace VadStreaming {

// The stream's next state and event after a chunk of `chunkLength` samples (its own length, before
// any padding or cut) whose probability is `probability` and whose chunk step gave `modelState`.
// Throws std::invalid_argument for a configuration out of range.
VadStreamResult advance(const VadStreamState& state, float probability, VadState modelState, std::int64_t chunkLength,
                        float defaultThreshold, const VadSegmentationConfig& config, bool returnSeconds,
                        std::int64_t timeResolution);

// sampleIndex / 16000 rounded to `decimals` places, halves away from zero. A precision too fine
// for a double leaves the value unrounded.
double eventTime(std::int64_t sampleIndex, std::int64_t decimals) noexcept;

}  // namespace VadStreaming

}  // namespace sonaric

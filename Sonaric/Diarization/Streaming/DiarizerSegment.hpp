#pragma once
// One speech segment of one speaker slot on a diarizer timeline: a half-open frame range (pad frames
// included) with its mean activity. Segments compare by frames and slot only: two segments with the
// same range and slot are equal whatever their ids, finality or activity.

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

#include "Platform/Foundation/UUID.hpp"

namespace sonaric {

class DiarizerSegment {
public:
    // A new random id.
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0.0f);
    // Times in seconds, each divided by the frame duration and rounded half away from zero. Throws
    // DiarizerTimelineError::unrepresentableFrameCount when a time has no 64-bit frame count.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0.0f);

    const platform::UUID& id() const noexcept { return id_; }
    float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }

    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;  // exclusive
    bool isFinalized = false;
    float activity = 0.0f;

    float startTime() const noexcept { return static_cast<float>(startFrame) * frameDurationSeconds_; }
    float endTime() const noexcept { return static_cast<float>(endFrame) * frameDurationSeconds_; }
    float duration() const noexcept { return static_cast<float>(length()) * frameDurationSeconds_; }
    // Saturates instead of wrapping: pads may push the ends of a segment far out.
    std::int64_t length() const noexcept {
        std::int64_t difference;
        if (!__builtin_sub_overflow(endFrame, startFrame, &difference)) return difference;
        return endFrame > startFrame ? std::numeric_limits<std::int64_t>::max()
                                     : std::numeric_limits<std::int64_t>::min();
    }
    // "Speaker 3"
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // True when the ranges overlap or merely touch.
    bool overlaps(const DiarizerSegment& other) const noexcept {
        return other.endFrame >= startFrame && endFrame >= other.startFrame;
    }
    // Takes the other's range in (the union's bounds) and the length-weighted mean activity (0 when
    // the total length is not positive); slot, finality, id and frame duration stay.
    void absorb(const DiarizerSegment& other) noexcept;
    void extendEnd(std::int64_t toFrame) noexcept {
        if (toFrame > endFrame) endFrame = toFrame;
    }
    void extendStart(std::int64_t toFrame) noexcept {
        if (toFrame < startFrame) startFrame = toFrame;
    }

    friend bool operator==(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.speakerIndex == b.speakerIndex;
    }
    // By start, then end, then slot.
    friend std::strong_ordering operator<=>(const DiarizerSegment& a, const DiarizerSegment& b) noexcept {
        if (auto c = a.startFrame <=> b.startFrame; c != 0) return c;
        if (auto c = a.endFrame <=> b.endFrame; c != 0) return c;
        return a.speakerIndex <=> b.speakerIndex;
    }

private:
    platform::UUID id_;
    float frameDurationSeconds_;
};

}  // namespace sonaric

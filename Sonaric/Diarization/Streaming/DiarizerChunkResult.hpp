#pragma once
// One chunk of model output as a diarizer hands it to its timeline: finalized frames the model will
// not revise, followed by tentative frames the next chunk may still change. Both arrays are
// frame-major (slot k of frame i at i x n + k).

#include <cstdint>
#include <vector>

namespace sonaric {

class DiarizerChunkResult {
public:
    DiarizerChunkResult() = default;
    // Stores the values unchanged; nothing is validated (the timeline checks the array lengths).
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount)
        : finalizedPredictions_(std::move(finalizedPredictions)),
          finalizedFrameCount_(finalizedFrameCount),
          startFrame_(startFrame),
          tentativePredictions_(std::move(tentativePredictions)),
          tentativeFrameCount_(tentativeFrameCount) {}

    const std::vector<float>& finalizedPredictions() const noexcept { return finalizedPredictions_; }
    std::int64_t finalizedFrameCount() const noexcept { return finalizedFrameCount_; }
    // Absolute frame of the first finalized frame.
    std::int64_t startFrame() const noexcept { return startFrame_; }
    const std::vector<float>& tentativePredictions() const noexcept { return tentativePredictions_; }
    std::int64_t tentativeFrameCount() const noexcept { return tentativeFrameCount_; }
    std::int64_t tentativeStartFrame() const noexcept { return startFrame_ + finalizedFrameCount_; }

    // Slot `speaker` at `frame` counted from the chunk's first finalized frame. Unlike the timeline's
    // lookups these give 0, not NaN, outside the chunk (negative values and positions past the array
    // included).
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const noexcept {
        return lookup(finalizedPredictions_, finalizedFrameCount_, speaker, frame, numSpeakers);
    }
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const noexcept {
        return lookup(tentativePredictions_, tentativeFrameCount_, speaker, frame, numSpeakers);
    }

    bool operator==(const DiarizerChunkResult&) const = default;

private:
    static float lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker, std::int64_t frame,
                        std::int64_t numSpeakers) noexcept {
        if (frame < 0 || speaker < 0 || frame >= frames || speaker >= numSpeakers) return 0.0f;
        // The counts are not validated against the array: never read past it.
        const auto n = static_cast<std::uint64_t>(numSpeakers);
        if (static_cast<std::uint64_t>(frame) > values.size() / n) return 0.0f;
        const auto index = static_cast<std::uint64_t>(frame) * n + static_cast<std::uint64_t>(speaker);
        if (index >= values.size()) return 0.0f;
        return values[index];
    }

    std::vector<float> finalizedPredictions_;
    std::int64_t finalizedFrameCount_ = 0;
    std::int64_t startFrame_ = 0;
    std::vector<float> tentativePredictions_;
    std::int64_t tentativeFrameCount_ = 0;
};

}  // namespace sonaric

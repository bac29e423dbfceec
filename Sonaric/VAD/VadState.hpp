#pragma once
// The values that travel between the detector's chunk steps: the recurrent state with the context
// samples, and the result of one step.
//
// The state lives in these values and never in the manager, so any number of independent signals
// can share one detector.

#include <cstdint>
#include <utility>
#include <vector>

namespace sonaric {

class VadState {
public:
    static constexpr std::int64_t contextLength = 64;
    static constexpr std::int64_t stateSize = 128;

    VadState(std::vector<float> hiddenState, std::vector<float> cellState, std::vector<float> context)
        : hiddenState_(std::move(hiddenState)), cellState_(std::move(cellState)), context_(std::move(context)) {}

    // 128, 128 and 64 zeros.
    static VadState initial() {
        return {std::vector<float>(stateSize, 0.0f), std::vector<float>(stateSize, 0.0f),
                std::vector<float>(contextLength, 0.0f)};
    }

    const std::vector<float>& hiddenState() const noexcept { return hiddenState_; }
    const std::vector<float>& cellState() const noexcept { return cellState_; }
    // The last 64 samples of the previous (padded) chunk.
    const std::vector<float>& context() const noexcept { return context_; }

    bool operator==(const VadState&) const = default;

private:
    std::vector<float> hiddenState_;
    std::vector<float> cellState_;
    std::vector<float> context_;
};

class VadResult {
public:
    VadResult(float probability, bool isVoiceActive, double processingTime, VadState outputState)
        : probability_(probability),
          isVoiceActive_(isVoiceActive),
          processingTime_(processingTime),
          outputState_(std::move(outputState)) {}

    float probability() const noexcept { return probability_; }
    bool isVoiceActive() const noexcept { return isVoiceActive_; }
    // Seconds from the start of the chunk step until the result was built.
    double processingTime() const noexcept { return processingTime_; }
    // The state to pass with the next chunk.
    const VadState& outputState() const noexcept { return outputState_; }

private:
    float probability_;
    bool isVoiceActive_;
    double processingTime_;
    VadState outputState_;
};

}  // namespace sonaric

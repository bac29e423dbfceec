#pragma once
// Window geometry and confirmation settings of sliding-window streaming, and the update published
// for every transcribed window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonaric/ASR/Batch/ASRConfig.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/Language.hpp"

namespace sonaric {

struct SlidingWindowAsrConfig {
    double chunkSeconds = 11.0;
    // Kept with the presets; the recogniser never reads it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 10.0;
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;
    std::optional<Language> language;

    static const SlidingWindowAsrConfig& defaultConfig();
    static const SlidingWindowAsrConfig& streaming();
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);
    static SlidingWindowAsrConfig make(double confirmationThreshold, double chunkDuration) {
        return custom(chunkDuration, confirmationThreshold);
    }

    SlidingWindowAsrConfig applying(TdtConfig config) const;
    SlidingWindowAsrConfig applying(std::optional<Language> language) const;

    // Each product with 16 kHz is truncated toward zero on its own before the sum; values that
    // validate() refuses give 0 for their part instead of an undefined conversion.
    std::int64_t windowSamples() const noexcept;
    // Samples at 16 kHz of one span, truncated; 0 for values that do not convert.
    static std::int64_t samplesOf(double seconds) noexcept;

    // Refuses windows above 240,000 samples, and also what would make the window loop spin or the
    // conversions undefined: a chunk under one sample, negative contexts and non-finite values.
    void validate() const;

    // The configuration handed to the batch recogniser.
    ASRConfig asrConfig() const;
};

struct SlidingWindowTranscriptionUpdate {
    std::string text;
    bool isConfirmed = false;
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    std::vector<std::string> tokens() const;
};

}  // namespace sonaric

#pragma once
// The fixed numbers of the SenseVoice family (an offline CTC recogniser run as a preprocessor and a
// bucketed encoder) and the choice of encoder precision.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonaric {

struct SenseVoiceConfig {
    SenseVoiceConfig() = delete;

    static constexpr std::int64_t featureDim = 560;    // values per feature frame
    static constexpr std::int64_t numQueryTokens = 4;  // encoder output frames beyond the input frames
    static constexpr std::int64_t blankId = 0;
    static constexpr std::int32_t defaultLanguage = 0;  // language query id (0: detect)
    static constexpr std::int32_t defaultTextNorm = 15;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;
    static constexpr std::array<std::int64_t, 5> buckets{128, 256, 512, 1024, 1800};
    static constexpr std::int64_t maxFrames = 1800;  // longer input is cut to this many frames

    // The first bucket that holds `frames` (128 for 0 or less), `maxFrames` beyond the last.
    static constexpr std::int64_t pickBucket(std::int64_t frames) noexcept {
        for (const auto bucket : buckets)
            if (bucket >= frames) return bucket;
        return maxFrames;
    }
};

// The weights of the encoder; the preprocessor exists in one form only and runs on the CPU.
enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

inline constexpr std::array<SenseVoiceEncoderPrecision, 3> senseVoiceEncoderPrecisionAllCases{
    SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8, SenseVoiceEncoderPrecision::fp32};

// "fp16", "int8", "fp32".
constexpr std::string_view rawValue(SenseVoiceEncoderPrecision precision) noexcept {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8:
            return "int8";
        case SenseVoiceEncoderPrecision::fp32:
            return "fp32";
        case SenseVoiceEncoderPrecision::fp16:
            break;
    }
    return "fp16";
}

// Exact match against the raw values (letter case included); anything else yields no value.
constexpr std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecisionFromRawValue(
    std::string_view raw) noexcept {
    for (auto precision : senseVoiceEncoderPrecisionAllCases)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

}  // namespace sonaric

#pragma once
// The fixed numbers of the Paraformer family (a non-autoregressive Chinese recogniser: preprocessor,
// encoder, continuous-integrate-and-fire weights, decoder) and the choice of weight precision.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonaric {

struct ParaformerConfig {
    ParaformerConfig() = delete;

    static constexpr std::int64_t featureDim = 560;  // values per feature frame
    static constexpr std::int64_t encoderDim = 512;  // values per encoder frame and per acoustic embedding
    static constexpr std::array<std::int64_t, 5> encoderBuckets{128, 256, 512, 1024, 1800};
    static constexpr std::int64_t decoderEncFrames = 512;  // longer input is cut to this many frames
    static constexpr std::int64_t decoderMaxTokens = 128;
    static constexpr std::int64_t blankId = 0;
    static constexpr std::int64_t sosId = 1;
    static constexpr std::int64_t eosId = 2;  // ids up to this one never reach the text
    static constexpr float cifThreshold = 1.0f;
    static constexpr float cifTailThreshold = 0.45f;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr float waveformScale = 32768.0f;

    // The first bucket that holds `frames` (128 for 0 or less), 1800 beyond the last.
    static constexpr std::int64_t pickEncoderBucket(std::int64_t frames) noexcept {
        for (const auto bucket : encoderBuckets)
            if (bucket >= frames) return bucket;
        return encoderBuckets.back();
    }
};

// The weights of the encoder and the decoder; the preprocessor and the CIF-weight model exist in one
// form only.
enum class ParaformerPrecision { fp16, int8 };

inline constexpr std::array<ParaformerPrecision, 2> paraformerPrecisionAllCases{ParaformerPrecision::fp16,
                                                                                ParaformerPrecision::int8};

// "fp16", "int8".
constexpr std::string_view rawValue(ParaformerPrecision precision) noexcept {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

// Exact match against the raw values; anything else yields no value.
constexpr std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) noexcept {
    for (auto precision : paraformerPrecisionAllCases)
        if (rawValue(precision) == raw) return precision;
    return std::nullopt;
}

}  // namespace sonaric

#pragma once
// The fixed numbers of the Canary 1B v2 encoder–decoder model (preprocessor, encoder, autoregressive
// decoder, projection), which the recogniser and its callers share.

#include <array>
#include <cstdint>

namespace sonaric {

struct CanaryConfig {
    CanaryConfig() = delete;

    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t maxSamples = 240000;  // one model window, 15 s
    static constexpr double chunkOverlapSeconds = 3.0;
    static constexpr std::int64_t chunkOverlapSamples = 48000;
    static constexpr std::int64_t melDim = 128;
    static constexpr std::int64_t melFrames = 1501;
    static constexpr std::int64_t encoderHidden = 1024;  // encoder output and decoder hidden width
    static constexpr std::int64_t encoderFrames = 188;
    // Decoder sequence length (prompt plus generated tokens) when the decoder declares none.
    static constexpr std::int64_t maxDecoderSteps = 128;
    static constexpr std::int64_t vocabSize = 16384;
    static constexpr std::int64_t eosId = 3;
    // Published for callers: the recogniser pads undecoded positions with 0 and adds no token in front
    // of the prompt.
    static constexpr std::int64_t padId = 2;
    static constexpr std::int64_t bosId = 4;
    // English transcription with punctuation and capitalisation.
    static constexpr std::array<std::int32_t, 10> promptEnTranscribePnc{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13};
};

}  // namespace sonaric

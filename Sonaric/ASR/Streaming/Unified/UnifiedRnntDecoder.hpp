#pragma once
// Greedy RNN-T decoding of unified encoder output, one encoder frame and one token at a time, with
// the prediction network ("targets", "target_length", "h_in", "c_in" -> "decoder", "h_out",
// "c_out") and the single-step joint network ("encoder_step", "decoder_step" -> "token_id" and an
// optional "token_prob"). The state carries over between calls, so consecutive ranges decode as one
// sequence: [0, 13) then [13, 26) emits what [0, 26) emits.
//
// The stored state is the one that goes with `lastToken`, never the state after it: each call first
// runs one prediction step on (lastToken, h, c), also for an empty range. A frame is left at the
// first blank or after `maxSymbolsPerFrame` tokens. A call that fails (a prediction error, a missing
// output) leaves the state and `lastToken` exactly as they were and discards its emissions.
//
// Encoder frames are read through the output's own strides and element type (Float32, Float16, ...).
// Not thread-safe: it belongs to one recogniser, which calls it from its own operations only.

#include <cstdint>
#include <memory>
#include <vector>

#include "Sonaric/ASR/Streaming/Unified/UnifiedConfig.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class UnifiedRnntDecoder {
public:
    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // global encoder frame
        float prob = 0;          // the joint's probability, 0 without "token_prob"

        friend bool operator==(const Emission&, const Emission&) = default;
    };

    // Zero states of (decoderLayers, 1, decoderHidden) and lastToken = blankIdx. Throws the
    // platform's error when a state array cannot be made.
    UnifiedRnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel,
                       std::shared_ptr<coreml::MLModel> jointDecisionModel, UnifiedConfig config);

    void reset();

    // Throws ASRError::processingFailed unless `encoderOutput` is (n >= 1, D >= 1, T).
    static void checkEncoderOutput(const coreml::MLMultiArray& encoderOutput);

    // Decodes local frames [startFrame, endFrame) of a (1, D, T) encoder output; `frameOffset` is the
    // global index of local frame 0. Throws ASRError::processingFailed for a range outside
    // 0 ... T or an output that is not (n >= 1, D >= 1, T), "Unified decoder failed" for a prediction
    // without its three outputs, "Unified joint decision missing token_id" for a joint answer without
    // a token, and the models' own errors unchanged.
    std::vector<Emission> decode(const coreml::MLMultiArray& encoderOutput, std::int64_t startFrame,
                                 std::int64_t endFrame, std::int64_t frameOffset);

    const std::shared_ptr<coreml::MLMultiArray>& hState() const noexcept { return hState_; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const noexcept { return cState_; }
    std::int32_t lastToken() const noexcept { return lastToken_; }
    const UnifiedConfig& config() const noexcept { return config_; }

private:
    struct Step {
        std::shared_ptr<coreml::MLMultiArray> out, h, c;
    };
    Step runDecoder(std::int32_t token, const std::shared_ptr<coreml::MLMultiArray>& h,
                    const std::shared_ptr<coreml::MLMultiArray>& c) const;

    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointDecisionModel_;
    UnifiedConfig config_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_;
};

}  // namespace sonaric

#pragma once
// Greedy transducer decoder of the end-of-utterance streaming model. Its prediction-network state
// (LSTM hidden and cell state, last real token) carries over from chunk to chunk; the model's
// end-of-utterance token ends the chunk's decoding at once.
//
// The state changes only on real tokens, and only when a whole call succeeds: a call that fails
// part-way leaves the state where the previous call left it, so the caller can decode the same
// encoder output again.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class RnntDecoderError : public ErrorEnumeration<RnntDecoderError> {
public:
    enum class Case { missingOutput };

    static RnntDecoderError missingOutput(std::string name);

    Case errorCase() const noexcept { return case_; }
    const std::string& outputName() const noexcept { return name_; }
    std::string describing() const override { return describeCase("missingOutput", {quotedPayload(name_)}); }
    // What equality compares besides the case.
    std::tuple<const std::string&> payload() const noexcept { return {name_}; }

private:
    RnntDecoderError(Case c, std::string name, std::string text)
        : ErrorEnumeration(std::move(text)), case_(c), name_(std::move(name)) {}
    Case case_;
    std::string name_;
};

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<std::int64_t> tokenIds;
        // Encoder frame of each token, counted from the first frame of the decoded output.
        std::vector<std::int64_t> tokenFrames;
        bool eouDetected = false;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr std::int64_t maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    // With a fused model, it is used instead of the other two.
    RnntDecoder(std::shared_ptr<coreml::MLModel> decoderModel, std::shared_ptr<coreml::MLModel> jointModel,
                std::shared_ptr<coreml::MLModel> fusedModel = nullptr);

    void resetState();

    // `encoderOutput` is (1, D, T), any strides and numeric type. `timeOffset` does not affect the
    // result. Decodes frames [skipFrames, min(T, validOutLen)).
    DecodeResult decodeWithEOU(const coreml::MLMultiArray& encoderOutput, std::int64_t timeOffset = 0,
                               std::int64_t skipFrames = 0, std::optional<std::int64_t> validOutLen = std::nullopt);

    std::int32_t lastToken() const noexcept { return lastToken_; }
    const std::shared_ptr<coreml::MLMultiArray>& hState() const noexcept { return hState_; }
    const std::shared_ptr<coreml::MLMultiArray>& cState() const noexcept { return cState_; }
    bool usesFusedModel() const noexcept { return fusedModel_ != nullptr; }

private:
    struct StepResult {
        std::int32_t token = 0;
        std::shared_ptr<coreml::MLMultiArray> h;
        std::shared_ptr<coreml::MLMultiArray> c;
    };
    StepResult step(std::int32_t lastToken, const std::shared_ptr<coreml::MLMultiArray>& h,
                    const std::shared_ptr<coreml::MLMultiArray>& c,
                    const std::shared_ptr<coreml::MLMultiArray>& frame) const;

    std::shared_ptr<coreml::MLModel> decoderModel_;
    std::shared_ptr<coreml::MLModel> jointModel_;
    std::shared_ptr<coreml::MLModel> fusedModel_;
    std::shared_ptr<coreml::MLMultiArray> hState_;
    std::shared_ptr<coreml::MLMultiArray> cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace sonaric

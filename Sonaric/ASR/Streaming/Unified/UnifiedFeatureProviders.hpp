#pragma once
// The inputs of the unified encoder, prediction network and single-step joint network. Each
// provider lists exactly its model's input names, and answers a lookup by the name's length and
// first letter alone (the models only ever ask for their own inputs), never with nothing:
//   encoder  3 letters -> mel, otherwise melLength
//   decoder  7 letters -> targets; 4 letters: "h..." -> hIn, otherwise cIn; otherwise targetLength
//   joint    "e..." -> encoderStep, otherwise decoderStep

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/CoreML/MLFeatureProvider.hpp"

namespace sonaric {

class UnifiedEncoderFeatureProvider final : public coreml::MLFeatureProvider {
public:
    UnifiedEncoderFeatureProvider(coreml::MLFeatureValue mel, coreml::MLFeatureValue melLength)
        : mel(std::move(mel)), melLength(std::move(melLength)) {}
    // "mel", "mel_length"
    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(std::string_view name) const override;

    const coreml::MLFeatureValue mel;
    const coreml::MLFeatureValue melLength;
};

class UnifiedDecoderFeatureProvider final : public coreml::MLFeatureProvider {
public:
    UnifiedDecoderFeatureProvider(coreml::MLFeatureValue hIn, coreml::MLFeatureValue cIn,
                                  coreml::MLFeatureValue targets, coreml::MLFeatureValue targetLength)
        : hIn(std::move(hIn)),
          cIn(std::move(cIn)),
          targets(std::move(targets)),
          targetLength(std::move(targetLength)) {}
    // "targets", "target_length", "h_in", "c_in"
    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(std::string_view name) const override;

    const coreml::MLFeatureValue hIn;
    const coreml::MLFeatureValue cIn;
    const coreml::MLFeatureValue targets;
    const coreml::MLFeatureValue targetLength;
};

class UnifiedJointDecisionFeatureProvider final : public coreml::MLFeatureProvider {
public:
    UnifiedJointDecisionFeatureProvider(coreml::MLFeatureValue encoderStep, coreml::MLFeatureValue decoderStep)
        : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}
    // "encoder_step", "decoder_step"
    std::set<std::string> featureNames() const override;
    std::optional<coreml::MLFeatureValue> featureValue(std::string_view name) const override;

    const coreml::MLFeatureValue encoderStep;
    const coreml::MLFeatureValue decoderStep;
};

}  // namespace sonaric

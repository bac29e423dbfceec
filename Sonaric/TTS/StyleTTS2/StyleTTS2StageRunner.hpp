#pragma once
// How every StyleTTS2 stage model is run and read: one prediction with default options, and checked
// readers of its outputs. Failures name the stage:
// StyleTTS2Error.inferenceFailed(<stage>, <description>) for a failed prediction (a cancellation
// passes through as it is), "no output value" for a single-output stage without a multi-array,
// "expected <n> outputs, got <m>" and "missing output value(s)" for multi-output stages.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric::StyleTTS2StageRunner {

using SynthesisRuntime::ArrayPtr;
using SynthesisRuntime::FeatureArrays;

struct StageOutputs {
    std::string stage;
    std::shared_ptr<coreml::MLModel> model;
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> outputs;

    // The output named first in the model's output descriptions.
    ArrayPtr single() const;
    // The model's output names in ascending order, exactly `expected` of them, each a multi-array.
    std::vector<ArrayPtr> sorted(std::size_t expected) const;
};

StageOutputs run(std::string stage, std::shared_ptr<coreml::MLModel> model, const FeatureArrays& inputs);

}  // namespace sonaric::StyleTTS2StageRunner

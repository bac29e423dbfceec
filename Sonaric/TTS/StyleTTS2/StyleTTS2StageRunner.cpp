/*
 * Runs one stage model through the runtime's timed prediction and keeps its outputs together with
 * the stage name and the model, so the readers can check the outputs against the model's own
 * output descriptions. run comes first; single and sorted only read what it kept, and every error
 * they raise carries the stage name.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2StageRunner.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "Platform/Foundation/Error.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"

namespace sonaric::StyleTTS2StageRunner {

StageOutputs run(std::string stage, std::shared_ptr<coreml::MLModel> model, const FeatureArrays& inputs) {
    // The closure turns the exception of a failed prediction into inferenceFailed, naming the
    // stage and the error's description.
    auto prediction = SynthesisRuntime::predictTimed(*model, inputs, [&stage](const std::exception_ptr& error) {
        return StyleTTS2Error::inferenceFailed(stage, platform::describing(error));
    });
    return StageOutputs{std::move(stage), std::move(model), std::move(prediction.outputs)};
}

ArrayPtr StageOutputs::single() const {
    const auto& descriptions = model->modelDescription().outputDescriptions();
    ArrayPtr array;
    // Both an empty description list and null outputs leave the array null, so both end in the
    // same "no output value" error.
    if (!descriptions.empty() && outputs) array = SynthesisRuntime::outputArray(*outputs, descriptions.front().name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
    return array;
}

std::vector<ArrayPtr> StageOutputs::sorted(std::size_t expected) const {
    std::vector<std::string> names;
    for (const auto& description : model->modelDescription().outputDescriptions()) names.push_back(description.name);
    // Ascending name order, not description order, decides which index each output gets; callers
    // index the result by that order.
    std::sort(names.begin(), names.end());
    if (names.size() != expected)
        throw StyleTTS2Error::inferenceFailed(
            stage, "expected " + std::to_string(expected) + " outputs, got " + std::to_string(names.size()));
    std::vector<ArrayPtr> arrays;
    for (const auto& name : names) {
        auto array = outputs ? SynthesisRuntime::outputArray(*outputs, name) : nullptr;
        if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
        arrays.push_back(std::move(array));
    }
    return arrays;
}

}  // namespace sonaric::StyleTTS2StageRunner

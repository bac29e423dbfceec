#pragma once
// Form-option scorer models for tests: a scripted classifier whose outputs the tests set directly
// (recording the inputs it was given), and a tiny real bundle whose logit for an option is the sum of
// its tokens / 1000, with the matching softmax over the given options.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/FormOptions/ZimS1FormsError.hpp"

namespace formtest {

struct ScorerInputs {
    std::vector<std::int32_t> contextIds;  // 224
    std::vector<std::int32_t> optionIds;   // 3072
    std::vector<std::int32_t> optionMask;  // 32
};

struct ScorerOutputs {
    std::vector<float> logits = std::vector<float>(32, 0.0f);
    std::vector<float> probabilities = std::vector<float>(32, 0.0f);
};

struct ScorerCalls {
    std::mutex mutex;
    std::vector<ScorerInputs> inputs;
    std::size_t count() {
        std::lock_guard lock(mutex);
        return inputs.size();
    }
};

// The scorer's interface: three Int32 inputs, two Float32 [1, 32] outputs.
coreml::MLModelDescription scorerDescription();

using ScorerScript = std::function<ScorerOutputs(const ScorerInputs&)>;

std::shared_ptr<coreml::MLModel> scriptedScorer(ScorerScript script, std::shared_ptr<ScorerCalls> calls = nullptr);
// Outputs with the given leading logits and probabilities, zeros after them.
ScorerOutputs outputs(const std::vector<float>& logits, const std::vector<float>& probabilities);

// The real bundle, compiled or as a package, at `path`.
std::filesystem::path writeScorerBundle(const std::filesystem::path& path, bool package = false);

// The ZimS1FormsError that `operation` throws (a test failure when it throws none).
sonaric::ZimS1FormsError formsErrorOf(const std::function<void()>& operation);

}  // namespace formtest

#pragma once
// Pieces shared by the two neural grapheme-to-phoneme models: greedy selection over an untrusted
// logits output, Int32 input arrays, and the "CI" soft-fail switch.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric::g2p {

// How a network is loaded: MLModel::load by default; tests hand in scripted models.
using ModelLoader = std::function<std::shared_ptr<coreml::MLModel>(const std::filesystem::path& bundle,
                                                                   const coreml::MLModelConfiguration& config)>;
ModelLoader loaderOrDefault(ModelLoader loader);
// CPU-only compute units, as both models load.
coreml::MLModelConfiguration cpuOnly();

using Inputs = std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>;
// The multi-array output `output` of one prediction, or null when the prediction fails or lacks it:
// the models report both as their own prediction failure and drop the underlying error.
std::shared_ptr<coreml::MLMultiArray> predictArray(const coreml::MLModel& model, Inputs inputs, const char* output);

// The greedy choice for row `row` of a [1, n, V] logits output, read through its shape and strides:
// the first id with the largest score, found from negative infinity with strictly larger scores
// replacing the best (NaN never wins), 0 when V is 0 or nothing beats negative infinity. Nothing
// when the output has fewer than two dimensions, a leading dimension of 0, no row `row`, or a
// vocabulary too large for a 32-bit id.
std::optional<std::int32_t> greedyToken(const coreml::MLMultiArray& logits, std::int64_t row);

// One greedy decoder pass: the choice for row `row` of its "logits", or nothing when the prediction
// fails, lacks "logits", or its logits are unusable (see greedyToken).
std::optional<std::int32_t> nextToken(const coreml::MLModel& decoder, Inputs inputs, std::int64_t row);

// A contiguous Int32 array of shape [1, values.size()].
std::shared_ptr<coreml::MLMultiArray> int32Row(std::span<const std::int32_t> values);

// Something (of any kind) is at the path; an unreadable path counts as nothing.
bool fileExists(const std::filesystem::path& path);

// True when the process environment has a variable named "CI", whatever its value.
bool runningInCI();

}  // namespace sonaric::g2p

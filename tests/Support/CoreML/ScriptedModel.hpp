#pragma once
// Scripted models for unit tests: an `MLModel` whose predictions are a C++ function.
//
// The model has a real description (inputs, outputs, states), so it goes through the same checks as a
// loaded bundle: inputs are validated against the description, output backings are filled, states are
// locked for the prediction. The script receives the inputs by name (and the state, if the prediction
// has one) and returns every output of the description by name.
//
// Example: a joint network that answers a chosen token sequence, one token per call.
//
//   using namespace coreml;
//   std::vector<int> tokens = {5, 7, 1024};
//   auto calls = std::make_shared<std::atomic<int>>(0);
//   auto joint = testing::makeScriptedModel(
//       testing::describe({testing::arrayFeature("encoder_step", MLMultiArrayDataType::Float32, {1, 640, 1})},
//                         {testing::arrayFeature("token_id", MLMultiArrayDataType::Int32, {1})}),
//       [tokens, calls](const testing::ScriptInputs&, MLState*) {
//           const int call = (*calls)++;
//           return testing::ScriptOutputs{{"token_id", testing::int32Array({1}, {tokens[call % tokens.size()]})}};
//       });
//
// A predictor whose state counts calls: describe a state feature ("count", Float16, {1}) and let the
// script read and increment it through `state->withMultiArray("count", ...)` (the state is already in
// use by the prediction, so the script uses `state->buffer("count")` instead).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"

namespace coreml::testing {

using ScriptInputs = MLDictionaryFeatureProvider;
using ScriptOutputs = std::map<std::string, std::shared_ptr<MLMultiArray>>;
using Script = std::function<ScriptOutputs(const ScriptInputs& inputs, MLState* state)>;

std::shared_ptr<MLModel> makeScriptedModel(MLModelDescription description, Script script,
                                           MLModelConfiguration configuration = {});

// Description helpers.
MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType dataType,
                                  std::vector<std::int64_t> shape);
// A flexible input: one size range per dimension; the default shape takes each range's lower bound
// (at least 1).
MLFeatureDescription rangedArrayFeature(const std::string& name, MLMultiArrayDataType dataType,
                                        std::vector<MLSizeRange> ranges);
MLFeatureDescription stateFeature(const std::string& name, MLMultiArrayDataType dataType,
                                  std::vector<std::int64_t> shape);
MLModelDescription describe(std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs,
                            std::vector<MLFeatureDescription> states = {}, MLModelMetadata metadata = {});

// Array helpers: contiguous arrays holding the given values in row-major order.
std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape, const std::vector<float>& values);
std::shared_ptr<MLMultiArray> halfArray(std::vector<std::int64_t> shape, const std::vector<float>& values);
std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values);
// The elements of any array as floats, in row-major order (honouring strides).
std::vector<float> values(const MLMultiArray& array);

}  // namespace coreml::testing

/*
 * Adapts a C++ Script to the MLModelBackend interface and provides helpers that build feature
 * descriptions and filled arrays. The backend's predict wraps the request's inputs into a
 * dictionary keyed by description name and calls the script with the prediction's state. It then
 * collects the script's outputs in the description's output order. makeScriptedModel hands that
 * backend to MLModel::make, which holds the description and configuration. The array helpers check
 * the value count against the shape before copying.
 */
#include "tests/Support/CoreML/ScriptedModel.hpp"

#include <algorithm>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace coreml::testing {

namespace {

class ScriptedBackend : public MLModelBackend {
public:
    explicit ScriptedBackend(Script script) : script_(std::move(script)) {}

    std::vector<std::shared_ptr<MLMultiArray>> predict(const Request& request) override {
        MLDictionaryFeatureProvider::Dictionary inputs;
        const auto& descriptions = request.description.inputDescriptions();
        // request.inputs lines up by index with the input descriptions. Null entries are left out,
        // so the script finds no value under that name.
        for (std::size_t i = 0; i < descriptions.size(); ++i)
            if (request.inputs[i]) inputs.emplace(descriptions[i].name, MLFeatureValue(request.inputs[i]));
        ScriptOutputs produced = script_(MLDictionaryFeatureProvider(std::move(inputs)), request.state);
        std::vector<std::shared_ptr<MLMultiArray>> outputs;
        // Outputs follow the description's order; any extra names the script returns are ignored.
        for (const auto& d : request.description.outputDescriptions()) {
            auto it = produced.find(d.name);
            // A missing or null output fails the prediction with a generic model error that names
            // it.
            if (it == produced.end() || !it->second)
                throwModelError(MLModelErrorCode::generic, "The scripted model produced no output '" + d.name + "'.");
            outputs.push_back(it->second);
        }
        return outputs;
    }

private:
    Script script_;
};

}  // namespace

std::shared_ptr<MLModel> makeScriptedModel(MLModelDescription description, Script script,
                                           MLModelConfiguration configuration) {
    return MLModel::make(std::move(description), std::move(configuration),
                         std::make_shared<ScriptedBackend>(std::move(script)));
}

MLFeatureDescription arrayFeature(const std::string& name, MLMultiArrayDataType dataType,
                                  std::vector<std::int64_t> shape) {
    MLFeatureDescription d;
    d.name = name;
    d.type = MLFeatureType::multiArray;
    MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    c.dataType = dataType;
    d.multiArrayConstraint = std::move(c);
    return d;
}

MLFeatureDescription stateFeature(const std::string& name, MLMultiArrayDataType dataType,
                                  std::vector<std::int64_t> shape) {
    MLFeatureDescription d;
    d.name = name;
    d.type = MLFeatureType::state;
    d.stateConstraint = MLStateConstraint{std::move(shape), dataType};
    return d;
}

MLFeatureDescription rangedArrayFeature(const std::string& name, MLMultiArrayDataType dataType,
                                        std::vector<MLSizeRange> ranges) {
    std::vector<std::int64_t> shape;
    // A lower bound of 0 is raised to 1: ranges {1,1}, {0,4096} give the default shape {1, 1}.
    for (const auto& r : ranges) shape.push_back(std::max<std::int64_t>(r.lowerBound, 1));
    auto feature = arrayFeature(name, dataType, shape);
    // arrayFeature has just set multiArrayConstraint, so dereferencing it here finds a value.
    feature.multiArrayConstraint->shapeConstraint.type = MLMultiArrayShapeConstraintType::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return feature;
}

MLModelDescription describe(std::vector<MLFeatureDescription> inputs, std::vector<MLFeatureDescription> outputs,
                            std::vector<MLFeatureDescription> states, MLModelMetadata metadata) {
    return MLModelDescription(std::move(inputs), std::move(outputs), std::move(states), std::move(metadata));
}

std::shared_ptr<MLMultiArray> floatArray(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float32);
    // Shape {2, 3} needs exactly 6 values; any other count throws before anything is written.
    if (static_cast<std::size_t>(array->count()) != values.size())
        throw std::invalid_argument("floatArray: the shape does not match the number of values");
    // Copies straight into the buffer of an array created just above, assuming it is laid out
    // contiguously.
    std::copy(values.begin(), values.end(), static_cast<float*>(array->dataPointer()));
    return array;
}

std::shared_ptr<MLMultiArray> halfArray(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Float16);
    if (static_cast<std::size_t>(array->count()) != values.size())
        throw std::invalid_argument("halfArray: the shape does not match the number of values");
    auto* data = static_cast<std::uint16_t*>(array->dataPointer());
    // Each float is stored as the 16-bit pattern floatToHalf gives, so values are rounded to half
    // precision.
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = floatToHalf(values[i]);
    return array;
}

std::shared_ptr<MLMultiArray> int32Array(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), MLMultiArrayDataType::Int32);
    if (static_cast<std::size_t>(array->count()) != values.size())
        throw std::invalid_argument("int32Array: the shape does not match the number of values");
    std::copy(values.begin(), values.end(), static_cast<std::int32_t*>(array->dataPointer()));
    return array;
}

std::vector<float> values(const MLMultiArray& array) {
    return array.floatValues();
}

}  // namespace coreml::testing

/*
 * Runs predictions against a backend after checking them against the model description. Inputs are
 * checked for presence, type and shape, output backings for size, and state buffers for name,
 * shape and type. The backend then runs, and its outputs are checked. Outputs are then copied into
 * any caller-supplied backings, with an overlapping output copied away first. Every synchronous,
 * batch and asynchronous entry point ends in predict.
 */
#include "Platform/CoreML/MLModel.hpp"

#include "Platform/CoreML/Compute/InlineArray.hpp"
#include "Platform/CoreML/MLModelError.hpp"

namespace coreml {

namespace {

// For example, {1, 80, 3000} prints as "(1 x 80 x 3000)".
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "(";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) text += " x ";
        text += std::to_string(shape[i]);
    }
    return text + ")";
}

std::string allowedShapesText(const MLMultiArrayConstraint& constraint) {
    const auto& c = constraint.shapeConstraint;
    if (c.type == MLMultiArrayShapeConstraintType::enumerated) {
        std::string text = "one of ";
        for (std::size_t i = 0; i < c.enumeratedShapes.size(); ++i) {
            if (i) text += ", ";
            text += shapeText(c.enumeratedShapes[i]);
        }
        return text;
    }
    if (c.type == MLMultiArrayShapeConstraintType::range) {
        std::string text = "(";
        for (std::size_t i = 0; i < c.sizeRangeForDimension.size(); ++i) {
            if (i) text += " x ";
            const auto& r = c.sizeRangeForDimension[i];
            // A negative upper bound means no upper limit. For example, range 1 to -1 prints
            // "1...".
            text += std::to_string(r.lowerBound) + "..." + (r.upperBound < 0 ? "" : std::to_string(r.upperBound));
        }
        return text + ")";
    }
    return shapeText(constraint.shape);
}

// A shape is static only if it is non-empty and every dimension is at least 1.
bool hasStaticShape(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return false;
    for (auto d : shape)
        if (d < 1) return false;
    return true;
}

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

bool overlaps(const MLMultiArray& a, const MLMultiArray& b) {
    if (a.storageByteLength() == 0 || b.storageByteLength() == 0) return false;
    const auto* a0 = static_cast<const unsigned char*>(a.dataPointer());
    const auto* b0 = static_cast<const unsigned char*>(b.dataPointer());
    // Compares half-open byte ranges. For example, a at 100 with 16 bytes and b at 110 with 8
    // bytes overlap, because 100 < 118 and 110 < 116.
    return a0 < b0 + b.storageByteLength() && b0 < a0 + a.storageByteLength();
}

// A prediction's arrays, one per input or output: on the stack for the few features a model
// usually has, where a decoder's thousands of small predictions a second each made two vectors.
using FeatureArrays = compute::InlineArray<std::shared_ptr<MLMultiArray>, 8>;

}  // namespace

MLModel::MLModel(MLModelDescription description, MLModelConfiguration configuration,
                 std::shared_ptr<MLModelBackend> backend, std::optional<std::filesystem::path> url)
    : description_(std::move(description)),
      configuration_(std::move(configuration)),
      backend_(std::move(backend)),
      url_(std::move(url)) {}

std::shared_ptr<MLModel> MLModel::make(MLModelDescription description, MLModelConfiguration configuration,
                                       std::shared_ptr<MLModelBackend> backend) {
    if (!backend) throwModelError(MLModelErrorCode::generic, "A model needs a backend.");
    // A model made this way has no location.
    return std::make_shared<MLModel>(std::move(description), std::move(configuration), std::move(backend),
                                     std::nullopt);
}

void MLModel::prepareConcurrentPredictions(std::size_t callers) const noexcept {
    if (!backend_) return;
    try {
        // Any exception is swallowed, so this function keeps its noexcept promise.
        backend_->prepareConcurrentPredictions(callers);
    } catch (...) {
        // Nothing made ahead: the predictions make their own, as they would have.
    }
}

std::shared_ptr<MLState> MLModel::makeState() const {
    return std::make_shared<MLState>(description_.stateDescriptions());
}

std::shared_ptr<MLDictionaryFeatureProvider> MLModel::prediction(const MLFeatureProvider& input,
                                                                 const MLPredictionOptions& options) const {
    return predict(input, nullptr, options);
}

std::shared_ptr<MLDictionaryFeatureProvider> MLModel::prediction(const MLFeatureProvider& input, MLState& state,
                                                                 const MLPredictionOptions& options) const {
    return predict(input, &state, options);
}

std::shared_ptr<MLArrayBatchProvider> MLModel::predictions(const MLBatchProvider& inputs,
                                                           const MLPredictionOptions& options) const {
    std::vector<std::shared_ptr<MLFeatureProvider>> results;
    const std::int64_t count = inputs.count();
    // Clamps a negative count to zero before the cast.
    results.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    for (std::int64_t i = 0; i < count; ++i) {
        auto provider = inputs.features(i);
        if (!provider)
            throwModelError(MLModelErrorCode::generic, "Batch element " + std::to_string(i) + " has no features.");
        // Items run in order, one at a time, without state. A failure on any item throws, and the
        // results gathered so far are discarded.
        results.push_back(predict(*provider, nullptr, options));
    }
    return std::make_shared<MLArrayBatchProvider>(std::move(results));
}

platform::Task<std::shared_ptr<MLDictionaryFeatureProvider>> MLModel::predictionAsync(
    std::shared_ptr<const MLFeatureProvider> input, std::shared_ptr<const MLPredictionOptions> options) const {
    return predictionAsync(std::move(input), nullptr, std::move(options));
}

platform::Task<std::shared_ptr<MLDictionaryFeatureProvider>> MLModel::predictionAsync(
    std::shared_ptr<const MLFeatureProvider> input, std::shared_ptr<MLState> state,
    std::shared_ptr<const MLPredictionOptions> options) const {
    if (!input) throwModelError(MLModelErrorCode::generic, "An asynchronous prediction needs an input provider.");
    // The task holds a shared owner, so the model outlives the task. This requires the model to be
    // owned by a shared_ptr.
    auto self = shared_from_this();
    return platform::Task<std::shared_ptr<MLDictionaryFeatureProvider>>(
        [self, input = std::move(input), state = std::move(state), options = std::move(options)]() {
            // Cancellation is checked once, before the prediction starts.
            platform::Task<>::checkCancellation();
            static const MLPredictionOptions defaults;
            return self->predict(*input, state.get(), options ? *options : defaults);
        });
}

std::shared_ptr<MLDictionaryFeatureProvider> MLModel::predict(const MLFeatureProvider& input, MLState* state,
                                                              const MLPredictionOptions& options) const {
    const auto& inputDescriptions = description_.inputDescriptions();
    const auto& outputDescriptions = description_.outputDescriptions();

    // One slot per input description. A missing optional input leaves its slot null for the
    // backend.
    FeatureArrays inputs(inputDescriptions.size());
    for (std::size_t i = 0; i < inputDescriptions.size(); ++i) {
        const auto& d = inputDescriptions[i];
        auto value = input.featureValue(d.name);
        if (!value || value->isUndefined()) {
            if (d.isOptional) continue;
            throwModelError(MLModelErrorCode::featureType, "Feature " + d.name + " is required but not specified.");
        }
        if (value->type() != MLFeatureType::multiArray)
            throwModelError(MLModelErrorCode::featureType, "Feature " + d.name + " must be a multi-array, got " +
                                                               std::string(name(value->type())) + ".");
        const auto& array = value->multiArrayValue();
        // A rank-0 array is the one-element array the description shows as (1).
        static const std::vector<std::int64_t> kOneElement{1};
        // A rank-0 array is checked against the constraint as shape (1).
        const std::vector<std::int64_t>& shape = array->shape().empty() ? kOneElement : array->shape();
        if (d.multiArrayConstraint && !d.multiArrayConstraint->allows(shape))
            throwModelError(MLModelErrorCode::featureType, "MultiArray shape " + shapeText(shape) + " of input '" +
                                                               d.name + "' does not match the shape " +
                                                               allowedShapesText(*d.multiArrayConstraint) +
                                                               " specified in the model description.");
        inputs[i] = array;
    }

    // Only outputs that the options name get a backing. The rest stay null and are returned as the
    // backend made them.
    FeatureArrays backings(outputDescriptions.size());
    if (!options.outputBackings().empty()) {
        for (std::size_t i = 0; i < outputDescriptions.size(); ++i) {
            const auto& d = outputDescriptions[i];
            auto it = options.outputBackings().find(d.name);
            if (it == options.outputBackings().end()) continue;
            if (!it->second)
                throwModelError(MLModelErrorCode::generic,
                                "The output backing of '" + d.name + "' is not a multi-array.");
            // Refuse a backing that cannot fit before doing any work, when the output size is known.
            if (d.multiArrayConstraint && hasStaticShape(d.multiArrayConstraint->shape) &&
                d.multiArrayConstraint->shapeConstraint.type == MLMultiArrayShapeConstraintType::unspecified &&
                elementCount(d.multiArrayConstraint->shape) != it->second->count())
                throwModelError(MLModelErrorCode::generic, "The output backing of '" + d.name + "' holds " +
                                                               std::to_string(it->second->count()) +
                                                               " elements, but the output has shape " +
                                                               shapeText(d.multiArrayConstraint->shape) + ".");
            backings[i] = it->second;
        }
    }

    std::optional<MLState::Use> use;
    if (state) {
        // The Use object lives until predict returns, including when a check below throws.
        use.emplace(*state);
        for (const auto& d : description_.stateDescriptions()) {
            auto buffer = state->buffer(d.name);
            if (!buffer)
                throwModelError(MLModelErrorCode::generic,
                                "The state passed to the prediction has no buffer named '" + d.name + "'.");
            // The buffer must match both the shape and the data type in the description.
            if (d.stateConstraint && (buffer->shape() != d.stateConstraint->bufferShape ||
                                      buffer->dataType() != d.stateConstraint->dataType))
                throwModelError(MLModelErrorCode::generic, "The state buffer '" + d.name + "' is " +
                                                               buffer->description() + ", but the model expects " +
                                                               std::string(name(d.stateConstraint->dataType)) + " " +
                                                               shapeText(d.stateConstraint->bufferShape) + ".");
        }
    } else if (!description_.stateDescriptions().empty()) {
        throwModelError(MLModelErrorCode::generic,
                        "The model is stateful; a prediction needs a state made with makeState().");
    }

    // The request refers to the local arrays through spans. Those arrays outlive the backend call.
    MLModelBackend::Request request{description_, inputs.span(), backings.span(), state};
    auto outputs = backend_->predict(request);
    if (outputs.size() != outputDescriptions.size())
        throwModelError(MLModelErrorCode::generic, "The model produced " + std::to_string(outputs.size()) +
                                                       " outputs, but its description lists " +
                                                       std::to_string(outputDescriptions.size()) + ".");

    // Deliver into the backings. A returned array that overlaps a backing it is not itself is copied
    // first, so that filling one backing cannot change another output before it is delivered.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Every output is checked before any backing is written, so a missing output leaves all
        // backings untouched.
        if (!outputs[i])
            throwModelError(MLModelErrorCode::generic,
                            "The model produced no value for output '" + outputDescriptions[i].name + "'.");
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // No copy is needed when the backend already wrote into the backing itself.
        if (!backings[i] || outputs[i] == backings[i]) continue;
        if (outputs[i]->count() != backings[i]->count())
            throwModelError(MLModelErrorCode::generic, "The output backing of '" + outputDescriptions[i].name +
                                                           "' holds " + std::to_string(backings[i]->count()) +
                                                           " elements, but the output has shape " +
                                                           shapeText(outputs[i]->shape()) + ".");
        for (std::size_t j = 0; j < outputs.size(); ++j) {
            // Converting to the output's own data type yields a separate array. Filling backing i
            // later then cannot change an output still to be delivered.
            if (j == i || !backings[j] || outputs[i] == backings[j] || !overlaps(*outputs[i], *backings[j])) continue;
            outputs[i] = outputs[i]->converted(outputs[i]->dataType());
            break;
        }
    }
    MLDictionaryFeatureProvider::Dictionary dictionary;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (backings[i] && outputs[i] != backings[i]) {
            // The result is copied into the caller's backing, and that backing is what the
            // dictionary returns.
            backings[i]->assign(*outputs[i]);
            outputs[i] = backings[i];
        }
        dictionary.emplace(outputDescriptions[i].name, MLFeatureValue(outputs[i]));
    }
    return std::make_shared<MLDictionaryFeatureProvider>(std::move(dictionary));
}

}  // namespace coreml

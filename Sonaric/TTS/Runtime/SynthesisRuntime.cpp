/*
 * Helpers the synthesisers share around CoreML models. Input arrays are allocated at the requested
 * shape and filled by one copy. Predictions run through a dictionary provider, with only the call
 * itself timed. Outputs are read element by element through the array's own indexing whenever
 * strides or types require it. Stage bundles are loaded with missing and broken files told apart,
 * and forEachChunk drives a chunk loop with cancellation checks.
 */
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric::SynthesisRuntime {

namespace {

template <typename T>
ArrayPtr makeFilled(std::span<const T> values, std::span<const std::int64_t> shape,
                    coreml::MLMultiArrayDataType dataType) {
    auto array =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>(shape.begin(), shape.end()), dataType);
    // The shape alone fixes the element count; for example, [1, 57, 50] holds 2850 values. Any
    // other value count is refused before the copy, so memcpy never runs past either buffer.
    if (array->count() != static_cast<std::int64_t>(values.size()))
        coreml::throwModelError(
            coreml::MLModelErrorCode::generic,
            std::to_string(values.size()) + " values do not fill an array of shape " + array->description());
    // A single memcpy relies on the freshly made array being laid out in row-major order; with no
    // values nothing is copied.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

ArrayPtr makeInt32MultiArray(std::span<const std::int32_t> values, std::span<const std::int64_t> shape) {
    return makeFilled(values, shape, coreml::MLMultiArrayDataType::Int32);
}

ArrayPtr makeFloat32MultiArray(std::span<const float> values, std::span<const std::int64_t> shape) {
    return makeFilled(values, shape, coreml::MLMultiArrayDataType::Float32);
}

TimedPrediction predictTimed(const coreml::MLModel& model, const FeatureArrays& inputs) {
    const coreml::MLDictionaryFeatureProvider provider(inputs);
    // The clock starts after the provider is built, so only the prediction is measured, and the
    // elapsed duration is converted to fractional milliseconds.
    const auto start = platform::SuspendingClock::now();
    auto outputs = model.prediction(provider);
    const auto elapsed = platform::SuspendingClock::now() - start;
    return {std::move(outputs), std::chrono::duration<double, std::milli>(elapsed).count()};
}

ArrayPtr outputArray(const coreml::MLFeatureProvider& outputs, std::string_view name) {
    auto value = outputs.featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

bool holdsFloatingPoint(const coreml::MLMultiArray& array) noexcept {
    switch (array.dataType()) {
        case coreml::MLMultiArrayDataType::Float16:
        case coreml::MLMultiArrayDataType::Float32:
        case coreml::MLMultiArrayDataType::Float64:
            return true;
        default:
            return false;
    }
}

std::vector<float> floatValues(const coreml::MLMultiArray& array) {
    std::vector<float> values;
    readAllFloats(array, values);
    return values;
}

std::vector<std::int32_t> int32Values(const coreml::MLMultiArray& array) {
    std::vector<std::int32_t> result(static_cast<std::size_t>(array.count()));
    // Int32 arrays are read directly: one bulk copy when contiguous, otherwise each linear index
    // is mapped to its strided offset.
    if (array.dataType() == coreml::MLMultiArrayDataType::Int32) {
        const auto* data = static_cast<const std::int32_t*>(array.dataPointer());
        if (array.isContiguous()) {
            if (!result.empty()) std::memcpy(result.data(), data, result.size() * sizeof(std::int32_t));
        } else {
            for (std::int64_t i = 0; i < array.count(); ++i) result[i] = data[array.offsetOfLinearIndex(i)];
        }
        return result;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) {
        // Through the element's own number, so wide integers and doubles keep their exact value.
        const double value = std::trunc(array.get(i).doubleValue());
        // NaN fails every comparison, so isfinite is needed to reject it. After truncation -2.7
        // becomes -2, while 3e9 lies above the Int32 maximum and is refused.
        if (!std::isfinite(value) || value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max())
            coreml::throwModelError(coreml::MLModelErrorCode::generic,
                                    "element " + std::to_string(i) + " of an array of shape " + array.description() +
                                        " is not an Int32 value");
        result[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(value);
    }
    return result;
}

std::shared_ptr<coreml::MLModel> loadStageBundle(const std::filesystem::path& folder, const std::string& name,
                                                 const coreml::MLModelConfiguration& configuration,
                                                 const AppLogger& logger, const BundleLoadErrors& errors) {
    const auto path = folder / name;
    std::error_code error;
    // exists with an error_code does not throw, so a path that cannot be examined is treated like
    // a missing one and reported through notFound.
    if (!std::filesystem::exists(path, error)) std::rethrow_exception(errors.notFound(name));
    std::shared_ptr<coreml::MLModel> model;
    try {
        model = coreml::MLModel::load(path, configuration);
    } catch (...) {
        const auto failure = std::current_exception();
        // A cancellation during loading keeps its own type; any other load error becomes the
        // caller's corrupted error, carrying the platform's description.
        if (platform::isCancellation(failure)) throw;
        std::rethrow_exception(errors.corrupted(name, platform::describing(failure)));
    }
    logger.info("Loaded " + name);
    return model;
}

void forEachChunk(std::size_t count, CancellationPoint point, const std::function<void(std::size_t index)>& body) {
    for (std::size_t index = 0; index < count; ++index) {
        // With count 3, beforeEachChunk checks before indices 0, 1 and 2, while betweenChunks
        // checks only before 1 and 2. A count of 0 runs nothing and checks nothing.
        if (point == CancellationPoint::beforeEachChunk || index > 0) platform::Task<>::checkCancellation();
        body(index);
    }
}

}  // namespace sonaric::SynthesisRuntime

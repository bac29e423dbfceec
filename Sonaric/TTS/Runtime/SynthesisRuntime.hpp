#pragma once
// What the speech synthesisers share between text ids and samples: building input arrays, timed
// predictions that keep cancellation apart from model failures, checked readers of model outputs
// and the loop over chunks. WAV bytes come from AudioWAV::data (Sonaric/Core).
//
// Model outputs are untrusted: the readers return null or refuse instead of reading past an array,
// and every read goes through the array's shape and strides.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric::SynthesisRuntime {

using ArrayPtr = std::shared_ptr<coreml::MLMultiArray>;
// Input arrays by feature name.
using FeatureArrays = std::map<std::string, ArrayPtr>;

// ---- Input arrays

// A contiguous array of `shape` holding `values` in row-major order. The value count must equal the
// shape's element count; otherwise, and for a shape the platform cannot allocate, the model layer's
// error is thrown and no array is made.
ArrayPtr makeInt32MultiArray(std::span<const std::int32_t> values, std::span<const std::int64_t> shape);
ArrayPtr makeFloat32MultiArray(std::span<const float> values, std::span<const std::int64_t> shape);

// ---- Predictions

struct TimedPrediction {
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> outputs;
    double milliseconds = 0;  // the prediction call alone, on a monotonic clock
};

// One prediction with default options, timed. Errors (building the provider, the prediction) pass
// through unchanged.
TimedPrediction predictTimed(const coreml::MLModel& model, const FeatureArrays& inputs);

// The same, with the failure sorted: a cancellation (platform::isCancellation) is rethrown as it
// is; every other error is handed to `wrap`, whose result is thrown instead (a family's
// "prediction failed" error carrying the stage and the underlying error).
template <typename Wrap>
TimedPrediction predictTimed(const coreml::MLModel& model, const FeatureArrays& inputs, Wrap&& wrap) {
    try {
        return predictTimed(model, inputs);
    } catch (...) {
        auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw wrap(error);
    }
}

// Runs `body`; a cancellation passes through as it is, every other failure is handed to `wrap`,
// whose result is thrown instead (a family's "download failed" error, for example).
template <typename Body, typename Wrap>
void rethrowingWrapped(Body&& body, Wrap&& wrap) {
    try {
        body();
    } catch (...) {
        auto error = std::current_exception();
        if (platform::isCancellation(error)) throw;
        throw wrap(error);
    }
}

// ---- Output readers

// The named output as a multi-array; null when the provider has no such feature or it is not a
// multi-array.
ArrayPtr outputArray(const coreml::MLFeatureProvider& outputs, std::string_view name);

// True for Float16, Float32 and Float64 arrays.
bool holdsFloatingPoint(const coreml::MLMultiArray& array) noexcept;

// Every element as a float in row-major order of the shape, whatever the strides and the numeric
// type (Float16 widened exactly, Float64 narrowed, integers converted).
std::vector<float> floatValues(const coreml::MLMultiArray& array);

// Every element as an Int32 in row-major order; floating-point values are truncated toward zero and
// must be finite and within the Int32 range, else the model layer's error is thrown.
std::vector<std::int32_t> int32Values(const coreml::MLMultiArray& array);

// ---- Chunk loop

// Where a synthesiser looks at cancellation while it works through its chunks.
enum class CancellationPoint {
    beforeEachChunk,  // before every chunk, the first included
    betweenChunks,    // after every chunk but the last
};

// Runs `body` for chunk indices 0 ..< count in order, checking the current task's cancellation
// (platform::CancellationError) at the chosen points.
void forEachChunk(std::size_t count, CancellationPoint point, const std::function<void(std::size_t index)>& body);

}  // namespace sonaric::SynthesisRuntime

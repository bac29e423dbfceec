#pragma once
// Reading the step models' answers, shared by the per-frame loop, the speculative window and its
// drain. Internal to the multilingual recogniser.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Platform/CoreML/Compute/Half.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"

namespace sonaric::MultilingualDecodeSupport {

using Array = std::shared_ptr<coreml::MLMultiArray>;

// The output as an array, or null when the answer lacks it or it holds no array.
inline Array outputArray(const coreml::MLDictionaryFeatureProvider& answer, std::string_view name) {
    const auto value = answer.featureValue(name);
    return value ? value->multiArrayValue() : nullptr;
}

inline Array int32Array(std::vector<std::int64_t> shape, std::int32_t value) {
    auto array = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::Int32);
    array->set(0, coreml::Number(value));
    return array;
}

// Root mean square in single precision (the voice gate and the rescue tracker compare it with their
// thresholds); NaN when a sample is NaN. The samples must not be empty.
inline float rootMeanSquare(std::span<const float> samples) {
    float sum = 0;
    for (const float sample : samples) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

// Index of the greatest of `count` values read by `value(i)`: a strict comparison from `start`, so
// NaN never takes the place and an equal later value never replaces an earlier one. `initial` is
// the answer when no value exceeds `start`.
template <class Value>
std::int64_t firstMaximum(std::int64_t count, Value&& value, float start, std::int64_t initial) {
    std::int64_t best = initial;
    float bestValue = start;
    for (std::int64_t index = 0; index < count; ++index) {
        const float v = value(index);
        if (v > bestValue) {
            bestValue = v;
            best = index;
        }
    }
    return best;
}

// The first greatest element of a float32 or float16 array taken as one flat vector in row-major
// order, through its strides; an all-NaN vector gives 0. Nothing for an empty array or another
// element type.
std::optional<std::int64_t> firstMaximumIndex(const coreml::MLMultiArray& logits);

}  // namespace sonaric::MultilingualDecodeSupport

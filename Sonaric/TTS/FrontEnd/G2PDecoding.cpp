/*
 * Holds the helpers the grapheme-to-phoneme model uses to load a network, run one prediction and
 * take one greedy token from its logits. predictArray turns any thrown error or missing output
 * into null, and nextToken chains it into greedyToken, so a caller gets one empty optional for
 * every kind of failure. int32Row builds the Int32 inputs those predictions take. fileExists and
 * runningInCI let callers check for model files and decide whether a failed load may be tolerated.
 */
#include "Sonaric/TTS/FrontEnd/G2PDecoding.hpp"

#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"

namespace sonaric::g2p {

ModelLoader loaderOrDefault(ModelLoader loader) {
    if (loader) return loader;
    // An empty std::function falls through to this lambda, which loads the bundle with whatever
    // configuration the caller passes.
    return [](const std::filesystem::path& bundle, const coreml::MLModelConfiguration& configuration) {
        return coreml::MLModel::load(bundle, configuration);
    };
}

coreml::MLModelConfiguration cpuOnly() {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    return configuration;
}

std::shared_ptr<coreml::MLMultiArray> predictArray(const coreml::MLModel& model, Inputs inputs, const char* output) {
    try {
        const auto result = model.prediction(coreml::MLDictionaryFeatureProvider(inputs));
        return result ? result->multiArray(output) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::int32_t> greedyToken(const coreml::MLMultiArray& logits, std::int64_t row) {
    const auto& shape = logits.shape();
    if (shape.size() < 2 || row < 0) return std::nullopt;
    // The second-to-last axis holds rows and the last holds the vocabulary, so for shape [1, n, V]
    // rowAxis is 1.
    const std::size_t rowAxis = shape.size() - 2;
    for (std::size_t axis = 0; axis < rowAxis; ++axis)
        if (shape[axis] < 1) return std::nullopt;
    if (shape[rowAxis] <= row) return std::nullopt;
    const std::int64_t vocabulary = shape.back();
    // Ids run from 0 to V-1, so V may be one more than INT32_MAX and still give a largest id that
    // fits.
    if (vocabulary > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
    if (vocabulary <= 0) return 0;

    // Every leading index is 0; only the row and the vocabulary position vary.
    std::vector<std::int64_t> index(shape.size(), 0);
    index[rowAxis] = row;
    // Going through offsetOf and the last stride handles non-contiguous layouts; for a contiguous
    // [1, 4, 10] with strides [40, 10, 1], row 2 starts at 20 with step 1.
    const std::int64_t start = logits.offsetOf(index);
    const std::int64_t step = logits.strides().back();
    std::vector<float> scores(static_cast<std::size_t>(vocabulary));
    readFloats(logits, start, step, vocabulary, scores.data());

    std::int32_t best = 0;
    float bestScore = -std::numeric_limits<float>::infinity();
    for (std::int64_t v = 0; v < vocabulary; ++v) {
        // Strict comparison keeps the earliest id on ties, and NaN compares false, so it never
        // replaces the best.
        if (scores[std::size_t(v)] > bestScore) {
            bestScore = scores[std::size_t(v)];
            best = static_cast<std::int32_t>(v);
        }
    }
    return best;
}

std::optional<std::int32_t> nextToken(const coreml::MLModel& decoder, Inputs inputs, std::int64_t row) {
    const auto logits = predictArray(decoder, std::move(inputs), "logits");
    if (!logits) return std::nullopt;
    return greedyToken(*logits, row);
}

std::shared_ptr<coreml::MLMultiArray> int32Row(std::span<const std::int32_t> values) {
    auto array = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{1, static_cast<std::int64_t>(values.size())}, coreml::MLMultiArrayDataType::Int32);
    // The byte copy relies on the fresh array being contiguous Int32. An empty span skips the copy
    // and leaves a [1, 0] array.
    if (!values.empty()) std::memcpy(array->dataPointer(), values.data(), values.size_bytes());
    return array;
}

bool fileExists(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload turns permission or other filesystem errors into false instead of
    // throwing.
    return std::filesystem::exists(path, error);
}

bool runningInCI() {
    return platform::ProcessInfo::environmentValue("CI").has_value();
}

}  // namespace sonaric::g2p

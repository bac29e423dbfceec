/*
 * Loads the offline Sortformer CoreML model from a local path or from the hub, and runs it one
 * window at a time. Both loaders time the work, log it and pass the model to the constructor. The
 * constructor allocates one mel array and one length array through an ANEMemoryOptimizer. Every
 * runOffline call refills those same arrays, so runs on one model set must not overlap. runOffline
 * transposes time-major mel frames into the band-major input, zero-fills the rest of the window,
 * and returns the flat speaker_preds once it is known to cover a full window.
 */
#include "Sonaric/Diarization/Streaming/OfflineSortformerModels.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerModelSupport.hpp"

namespace sonaric {

namespace {

using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;

// A function-local static: it is built once on the first call and shared by both loaders.
const AppLogger& offlineSortformerModelsLogger() {
    static const AppLogger instance("OfflineSortformerModels");
    return instance;
}

// Whether the text after the last dot of the path's last component is exactly "mlmodelc" (case
// matters). A trailing separator does not hide the component.
bool isCompiledBundlePath(const std::filesystem::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const std::string component =
        text.substr(text.find_last_of('/') == std::string::npos ? 0 : text.find_last_of('/') + 1);
    // A component with no dot, such as "model", gives npos and counts as not compiled.
    const auto dot = component.find_last_of('.');
    return dot != std::string::npos && component.substr(dot + 1) == "mlmodelc";
}

}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<coreml::MLModel> main, double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
    // Sized for a full window, [1, 128, 3072] Float32, and reused by every runOffline call. The
    // length array holds a single Int32.
    melArray_ = memoryOptimizer_->createAlignedArray(
        {1, OfflineSortformerConfig::melFeatures, OfflineSortformerConfig::windowMelFrames()},
        MLMultiArrayDataType::Float32);
    melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MLMultiArrayDataType::Int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      MLComputeUnits computeUnits) {
    const auto start = std::chrono::steady_clock::now();
    // A package is compiled into a temporary folder that goes once the model is loaded.
    std::optional<CompiledPackage> packaged;
    if (!isCompiledBundlePath(modelPath)) packaged.emplace(modelPath);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto model = coreml::MLModel::load(packaged ? packaged->bundle() : modelPath, configuration);
    // Measured from before any compilation, so the stored compilationDuration covers compiling and
    // loading together.
    const double elapsed = platform::secondsSince(start);
    offlineSortformerModelsLogger().info("Loaded offline Sortformer model in " +
                                         platform::NumberText::fixed(elapsed, 2) + "s " +
                                         "(computeUnits=" + std::to_string(coreml::rawValue(computeUnits)) + ")");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, std::optional<std::filesystem::path> cacheDirectory,
    MLComputeUnits computeUnits, DownloadProgressHandler progressHandler) {
    const auto start = std::chrono::steady_clock::now();
    const std::filesystem::path directory = sortformer_detail::modelsRoot(cacheDirectory);
    const std::string name = ModelNames::Sortformer::offlineBundle(config.precision);
    offlineSortformerModelsLogger().info("Downloading offline Sortformer model: " + name + "...");
    auto model = sortformer_detail::loadBundleFromHub(name, directory, computeUnits, progressHandler,
                                                      "Failed to load offline Sortformer model from HuggingFace");
    // The clock started before the download, so the compilationDuration from this path includes
    // download time.
    const double elapsed = platform::secondsSince(start);
    offlineSortformerModelsLogger().info("Offline Sortformer model loaded from HuggingFace in " +
                                         platform::NumberText::fixed(elapsed, 2) + "s");
    return OfflineSortformerModels(config, std::move(model), elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor,
                                                       std::int64_t validMelFrames) {
    constexpr std::int64_t bands = OfflineSortformerConfig::melFeatures;
    constexpr std::int64_t window = OfflineSortformerConfig::windowMelFrames();
    if (!mainModel_) throw SortformerError::inferenceFailed("No model loaded");
    if (validMelFrames < 0) throw SortformerError::inferenceFailed("Negative mel frame count");
    // n is clamped to the window. 5000 valid frames give n = 3072, so only one window's worth is
    // read. 100 frames give n = 100 and 2972 zeroed columns in each band.
    const std::int64_t n = std::min(window, validMelFrames);
    // The span must hold n x 128 values; for n = 100 that is 12800.
    if (static_cast<std::int64_t>(melTimeMajor.size()) < n * bands)
        throw SortformerError::inferenceFailed("Not enough mel values for " + std::to_string(n) + " frames");

    // Band-major; whatever lies past the valid frames is cleared so nothing of the last window survives.
    auto* mel = static_cast<float*>(melArray_->dataPointer());
    for (std::int64_t b = 0; b < bands; ++b) {
        float* row = mel + b * window;
        // Time-major frame t, band b is read from t x 128 + b and written to b x 3072 + t. For
        // example, t = 2, b = 1 reads index 257 and writes index 3074.
        for (std::int64_t t = 0; t < n; ++t) row[t] = melTimeMajor[static_cast<std::size_t>(t * bands + b)];
        std::fill(row + n, row + window, 0.0f);
    }
    *static_cast<std::int32_t*>(melLengthArray_->dataPointer()) = static_cast<std::int32_t>(n);

    const coreml::MLDictionaryFeatureProvider inputs(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{
        {"mel", melArray_}, {"mel_length", melLengthArray_}});
    const auto outputs = mainModel_->prediction(inputs);
    auto predictions = sortformer_detail::readArray(*outputs, "speaker_preds", MLMultiArrayDataType::Float32);
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds");
    // Stitching reads a whole window of output frames.
    constexpr std::int64_t required =
        OfflineSortformerConfig::windowOutputFrames * OfflineSortformerConfig::numSpeakers;
    // At least 384 x 4 = 1536 floats are required. A longer output is returned whole, not trimmed.
    if (static_cast<std::int64_t>(predictions->size()) < required)
        throw SortformerError::inferenceFailed("speaker_preds holds " + std::to_string(predictions->size()) +
                                               " values, expected at least " + std::to_string(required));
    return std::move(*predictions);
}

}  // namespace sonaric

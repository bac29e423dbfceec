#pragma once
// The offline Sortformer diarizer's configuration and model set: one CoreML model run over fixed
// windows of log-mel frames of a whole recording.
//
// Model contract. Inputs: "mel" Float32 [1, 128, 3072], band-major (band b, frame t at b x 3072 + t),
// frames from the valid count on zero; "mel_length" Int32 [1], the valid frames (at most 3072).
// Output: "speaker_preds" Float32, frame-major, four activity values in [0, 1] per output frame, at
// least windowOutputFrames x numSpeakers values.
//
// Copies share the model and the arrays, so one model set runs one window at a time: its owner
// serialises the runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Hub/Catalogue/SortformerModelNames.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace sonaric {

class ANEMemoryOptimizer;

struct OfflineSortformerConfig {
    using ModelPrecision = ModelNames::Sortformer::ModelPrecision;

    static constexpr std::int64_t windowOutputFrames = 384;
    static constexpr std::int64_t subsamplingFactor = 8;  // mel frames per output frame
    static constexpr std::int64_t numSpeakers = 4;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t melWindow = 400;
    static constexpr std::int64_t melStride = 160;

    ModelPrecision precision = ModelPrecision::fp16;
    std::int64_t overlapOutputFrames = 100;  // overlap of consecutive windows

    OfflineSortformerConfig() = default;
    OfflineSortformerConfig(ModelPrecision precision, std::int64_t overlapOutputFrames)
        : precision(precision), overlapOutputFrames(overlapOutputFrames) {}

    // The preset: fp16, an overlap of 100 output frames.
    static OfflineSortformerConfig offlineV2_1() { return {}; }

    // subsamplingFactor x melStride / sampleRate in single precision: 0.08 s.
    float frameDurationSeconds() const noexcept {
        return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
    }
    // 3072 mel frames: 30.72 s of audio at a 10 ms hop.
    static constexpr std::int64_t windowMelFrames() noexcept { return windowOutputFrames * subsamplingFactor; }

    bool operator==(const OfflineSortformerConfig&) const = default;
};

class OfflineSortformerModels {
public:
    // Allocates the mel and length arrays; an allocation failure is
    // DiarizerError::memoryAllocationFailed.
    OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<coreml::MLModel> main,
                            double compilationDuration);

    // Loads a compiled bundle as it is; any other path (a model package, or a suffix that is not
    // exactly "mlmodelc") is compiled first. Compile and load errors pass through.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);

    // Fetches the precision's offline bundle into `cacheDirectory` (or the default models root) and
    // loads it, with the hub's recovery.
    static OfflineSortformerModels loadFromHuggingFace(
        const OfflineSortformerConfig& config, std::optional<std::filesystem::path> cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
        DownloadProgressHandler progressHandler = nullptr);

    // Runs one window: the first min(windowMelFrames, validMelFrames) frames of `melTimeMajor`
    // (melFeatures values per frame) go into "mel" band-major, the rest of the window is cleared.
    // Returns "speaker_preds" flat. Throws SortformerError::inferenceFailed for a negative count, too few
    // mel values for it, a missing or non-Float32 output ("Missing speaker_preds"), or an output shorter
    // than windowOutputFrames x numSpeakers; prediction errors pass through.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames);

    const std::shared_ptr<coreml::MLModel>& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }
    const OfflineSortformerConfig& config() const noexcept { return config_; }
    const std::shared_ptr<coreml::MLMultiArray>& melArray() const noexcept { return melArray_; }
    const std::shared_ptr<coreml::MLMultiArray>& melLengthArray() const noexcept { return melLengthArray_; }

private:
    std::shared_ptr<coreml::MLModel> mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<coreml::MLMultiArray> melArray_;
    std::shared_ptr<coreml::MLMultiArray> melLengthArray_;
};

}  // namespace sonaric

#pragma once
// Diarizes a complete recording in one call with the offline Sortformer model: the log-mel frames of
// the whole signal run through the model in windows of 3072 mel frames that overlap by
// overlapOutputFrames output frames; each window's speaker columns are aligned to those already
// stitched (the permutation with the greatest correlation over the overlap), overlapping frames are
// averaged, and the stitched activities become a finished DiarizerTimeline.
//
//   OfflineSortformerDiarizer diarizer;
//   diarizer.initializeFromHuggingFace();
//   auto timeline = diarizer.processComplete(samples, 44100.0);
//
// Thread safety: one mutex per diarizer; a processing call holds it from start to end, model runs
// included, so calls on one diarizer run one after another. Long calls check the current task's
// cancellation before every window (CancellationError).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "Sonaric/Diarization/Streaming/DiarizerTimeline.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerModels.hpp"

namespace sonaric {

class OfflineSortformerDiarizer {
public:
    // No models. Without `timelineConfig`: thresholds 0.5, no pads or minimums, sigmoids, segments
    // stored. A given configuration is copied with numSpeakers replaced by the model's.
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    const OfflineSortformerConfig& config() const noexcept { return config_; }
    const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }
    bool isAvailable() const;

    // Installs a model set, replacing any earlier one.
    void initialize(OfflineSortformerModels models);
    // Load outside the lock, then install; on failure the earlier model set stays.
    void initialize(const std::filesystem::path& modelPath,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all);
    void initializeFromHuggingFace(coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::all,
                                   DownloadProgressHandler progressHandler = nullptr);

    // Mono samples, resampled to 16 kHz first when `sourceSampleRate` is given and differs. Empty audio
    // gives an empty timeline. Throws SortformerError::notInitialized without models; model, resampling
    // and timeline errors pass through and nothing of the partial result is returned.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    // The same for an audio file, read and converted to 16 kHz mono.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

    // The mapping from a new window's speakers to stitched columns that maximises the correlation
    // over `n` overlapping rows of `k` speakers (frame-major): mapping[j] is the stitched column of
    // the new window's speaker j. Permutations are tried in recursive swap order (for three speakers
    // 012, 021, 102, 120, 210, 201) and only a strictly greater score replaces the best, so ties keep
    // the earliest; the identity when n < 1, k = 0 or either array is short.
    static std::vector<std::int64_t> bestSpeakerMapping(std::span<const float> previous, std::span<const float> current,
                                                        std::int64_t n, std::int64_t k);

private:
    AppLogger logger_{"OfflineSortformerDiarizer"};
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonaric

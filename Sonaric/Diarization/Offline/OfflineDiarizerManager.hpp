#pragma once
// The offline diarizer: finds who spoke when in a recording that is complete before the run starts.
//
//   sonaric::OfflineDiarizerManager diarizer(sonaric::OfflineDiarizerConfig::defaultConfig());
//   diarizer.prepareModels(modelsRoot);                  // load (and download when missing) the models
//   sonaric::DiarizationResult result = diarizer.process(std::filesystem::path("meeting.wav"));
//   for (const auto& turn : result.segments) ...         // "S1", "S2", ... with start and end seconds
//
// A run has two phases. Preparation segments the recording window by window and, at the same time,
// turns every decoded window into speaker embeddings with their PLDA features; clustering then
// decides how many speakers there are (agglomerative warm start, VBx, speaker-count bounds), assigns
// every embedding, rebuilds the speaker turns and assembles the result with its timings.
//
// The manager takes no lock: installing models (initialize, prepareModels) must not overlap another
// call on the same manager; runs only read it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerModels.hpp"
#include "Sonaric/Diarization/Offline/PreparedDiarization.hpp"
#include "Sonaric/Diarization/Offline/VBxOutput.hpp"
#include "Sonaric/Diarization/Online/DiarizationResult.hpp"

namespace sonaric {

class AudioSampleSource;

// What one worker of the preparation phase hands back.
struct OfflinePreparationWorkerResult {
    struct Segmentation {
        SegmentationOutput output;
        double seconds = 0;
    };
    struct Embeddings {
        std::vector<TimedEmbedding> embeddings;
        double seconds = 0;
    };
    std::variant<Segmentation, Embeddings> payload;
};

class OfflineDiarizerManager {
public:
    // (chunks completed, chunks expected); called from the segmentation worker's thread.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const noexcept { return models_; }

    // Installs a loaded set (replacing any) without warming it up.
    void initialize(OfflineDiarizerModels models);

    // Loads the models from `directory` (the framework's models root when absent), downloading what
    // is missing; skipped when models are installed unless `forceRedownload`, which first deletes the
    // cached repository. A failed load that may be the cache's fault deletes the repository folder
    // and loads once more; a cancelled load, one refused by offline mode and one that met a transient
    // network error are rethrown with the cache kept. Warms freshly loaded models up.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    // Both phases. Samples are mono at the configured rate; a file is decoded to a temporary sample
    // file that is removed before the call returns, whatever the outcome.
    DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progressCallback = nullptr);
    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = nullptr);
    DiarizationResult process(const std::filesystem::path& url, const ProgressCallback& progressCallback = nullptr);

    // The preparation phase alone. Validates the configuration, prepares the models when none are
    // installed, then segments and embeds concurrently. Fails with the validation, model, stage or
    // cancellation error.
    PreparedDiarization prepare(const std::vector<float>& audio, const ProgressCallback& progressCallback = nullptr);
    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = nullptr);

    // The clustering phase on a prepared run. Fails with modelNotLoaded("offline-diarizer") without
    // models, noSpeechDetected without embeddings, or the export's error.
    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    // Helpers of the clustering phase.
    static std::vector<std::int64_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& timedEmbeddings);
    static std::vector<std::vector<double>> labelMeanCentroids(const std::vector<std::vector<double>>& embeddings,
                                                               const std::vector<std::int64_t>& labels);
    static std::vector<std::vector<double>> speakerCentroids(const std::vector<std::vector<double>>& embeddings,
                                                             const VBxOutput& vbx,
                                                             const std::vector<std::int64_t>& fallbackLabels);
    static std::vector<std::vector<double>> meanCentroid(const std::vector<std::vector<double>>& embeddings);
    static std::vector<std::vector<double>> cosineScores(const std::vector<std::vector<double>>& embeddings,
                                                         const std::vector<std::vector<double>>& centroids);
    static std::vector<std::int64_t> nearestCentroidAssignments(const std::vector<std::vector<double>>& embeddings,
                                                                const std::vector<std::vector<double>>& centroids);
    static std::vector<std::vector<std::int64_t>> chunkSpeakerAssignments(
        const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
        const std::vector<std::int64_t>& assignments, std::int64_t centroidCount);
    std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                           const std::vector<std::int64_t>& assignments) const;

private:
    void prewarm(const OfflineDiarizerModels& models) const;
    static void removeCachedDiarizerRepository(const std::filesystem::path& baseDirectory);
    void install(OfflineDiarizerModels models);

    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonaric

#pragma once
// The framework's windowed online diarizer: each call cuts the recording into fixed windows, finds up
// to three local speakers per window (segmentation stage), embeds each (embedding stage), matches the
// embeddings against a speaker database that outlives the call, and reports speaker turns labelled
// with the database's ids. Successive calls keep their ids, so pieces of a live recording can be
// passed one by one with their start times.
//
// No lock of its own: one operation of one manager at a time.
//
//   sonaric::DiarizerManager manager;
//   manager.initialize(sonaric::DiarizerModels::downloadIfNeeded());
//   auto result = manager.performCompleteDiarization(samples);   // 16 kHz mono

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diarization/Online/AudioValidationResult.hpp"
#include "Sonaric/Diarization/Online/DiarizationResult.hpp"
#include "Sonaric/Diarization/Online/DiarizerConfig.hpp"
#include "Sonaric/Diarization/Online/DiarizerModels.hpp"
#include "Sonaric/Diarization/Online/EmbeddingExtractor.hpp"
#include "Sonaric/Diarization/Online/SegmentationProcessor.hpp"
#include "Sonaric/Diarization/Online/SpeakerManager.hpp"

namespace sonaric {

class DiarizerManager {
public:
    static constexpr std::int64_t segmentationChunkSize = 160000;
    static constexpr double frameStepSeconds = 0.016875;
    // The longest window a call accepts, in samples (well over an hour at 16 kHz): the window buffer
    // is allocated from the settings, which must not be able to ask for unbounded memory.
    static constexpr std::int64_t maximumWindowSamples = std::int64_t{1} << 28;

    explicit DiarizerManager(DiarizerConfig config = {});
    DiarizerManager(const DiarizerManager&) = delete;
    DiarizerManager& operator=(const DiarizerManager&) = delete;

    // Takes the set over and builds a new embedding extractor on it. The speaker database stays.
    void initialize(DiarizerModels models);
    // Drops the models; the extractor and the speaker database stay.
    void cleanup();

    bool isAvailable() const noexcept { return models_.has_value(); }
    std::shared_ptr<coreml::MLModel> segmentationModel() const;
    const DiarizerConfig& config() const noexcept { return config_; }

    SegmentationProcessor& segmentationProcessor() noexcept { return segmentationProcessor_; }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const noexcept { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) {
        embeddingExtractor_ = std::move(extractor);
    }
    // The database itself: callers may read, curate or replace it.
    SpeakerManager& speakerManager() noexcept { return speakerManager_; }
    const SpeakerManager& speakerManager() const noexcept { return speakerManager_; }

    // Length (as if at 16 kHz), presence and level checks; issues in the order: "Audio too short
    // (minimum 1 second)", "No audio data", "Audio too quiet or silent".
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Non-empty, finite, and longer than 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;

    // Adds the speakers whose ids are not in the database yet.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // The embedding of a whole clip (at most 10 s reach the model) under an all-ones mask. Throws
    // DiarizerError::notInitialized, invalidAudioData for a NaN or infinite sample, processingFailed when the segmentation model does not declare a
    // usable "segments" shape, embeddingExtractionFailed, or the embedding stage's errors.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Diarizes `samples` window by window; `atTime` is the time of the first sample, and the progress
    // handler gets the fraction done after each window and 1.0 at the end. Throws
    // DiarizerError::notInitialized, processingFailed for window settings that give no forward step
    // or no usable window, and the stages' errors (speakers already assigned stay in the database).
    DiarizationResult performCompleteDiarization(std::span<const float> samples, std::int64_t sampleRate = 16000,
                                                 double atTime = 0,
                                                 const std::function<void(double)>& progressHandler = nullptr);

private:
    struct WindowOutcome;
    WindowOutcome processWindow(std::span<const float> window, std::int64_t windowSamples, std::vector<float>& buffer,
                                double offset);

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    ANEMemoryOptimizer memoryOptimizer_;
    SpeakerManager speakerManager_;
};

}  // namespace sonaric

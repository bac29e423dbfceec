#pragma once
// The streaming speaker diarizer on the Sortformer model. Audio goes in pieces of any length and rate;
// it is resampled to 16 kHz and turned into log-mel frames as soon as their window is complete, with
// exactly the framing a centred spectrogram of the whole signal has. The frames are cut into chunks
// with left and right context, each chunk runs through the model with the speaker cache and FIFO of
// the streaming state, and the predictions go to a DiarizerTimeline: the chunk cores as finalized
// frames, the look-ahead of the latest chunk as tentative ones.
//
//   SortformerDiarizer diarizer(SortformerConfig::fastV2_1());
//   diarizer.initialize(SortformerModels::loadFromHuggingFace(SortformerConfig::fastV2_1()));
//   diarizer.enrollSpeaker(adaClip, 16000.0, "Ada", false);
//   while (auto piece = microphone.next()) diarizer.process(*piece, 48000.0);
//   diarizer.finalizeSession();
//   for (const auto& [slot, speaker] : diarizer.timeline()->speakers()) ...
//
// Thread safety: one mutex guards the diarizer and every public operation holds it for its whole
// body, model runs included, so calls from several threads run one after another. Lock order: the
// diarizer, then the timeline, then a speaker. The progress callback of processComplete runs on the
// calling thread with the diarizer's lock held: it must not call back into the diarizer (that would
// deadlock). The timeline may be read from other threads at any time.
//
// Long operations check the current task's cancellation before every chunk (CancellationError).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/Diarizer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerConfig.hpp"
#include "Sonaric/Diarization/Streaming/SortformerMelFramer.hpp"
#include "Sonaric/Diarization/Streaming/SortformerModels.hpp"
#include "Sonaric/Diarization/Streaming/SortformerStateUpdater.hpp"

namespace sonaric {

class SortformerDiarizer : public Diarizer {
public:
    // No models (isAvailable false). The timeline uses `timelineConfig` (or the Sortformer default)
    // with numSpeakers replaced by the configuration's.
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Loads a local bundle (errors are thrown and nothing changes), then installs it as
    // initialize(models) does.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt);
    // Installs a loaded model set: fresh streaming state, an empty timeline without speakers. A model
    // exported with another geometry is installed anyway, with an error line in the log.
    void initialize(SortformerModels models);

    const SortformerConfig& config() const noexcept { return config_; }
    // A copy of the streaming state.
    SortformerStreamingState state() const;

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return SortformerConfig::sampleRate; }
    // 1 / the single-precision frame duration widened to double: slightly above 12.5.
    std::optional<double> modelFrameHz() const override {
        return 1.0 / static_cast<double>(config_.frameDurationSeconds());
    }
    std::optional<std::int64_t> numSpeakers() const override { return SortformerConfig::numSpeakers; }
    // The same object for the diarizer's whole life: resets happen in place.
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // Appends audio (resampled first when `sourceSampleRate` is given and not 16 kHz) and computes the
    // mel frames whose window is complete; works without models. After finalizeSession() audio is
    // dropped, with one warning per session. A resampling error is thrown with nothing appended.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    // Runs every complete chunk. Nothing when no chunk completed. Throws SortformerError::notInitialized
    // without models; model, state-update and timeline errors pass through (the chunks run before the
    // failing one have changed the streaming state, and their predictions are lost).
    std::optional<DiarizerTimelineUpdate> process() override;
    // addAudio then process() in one locked section; after finalizeSession() the audio is dropped and
    // nothing is returned.
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate = std::nullopt) override;

    // Diarizes a whole recording from its complete spectrogram and rebuilds the timeline from all
    // predictions. keepingEnrolledSpeakers absent keeps the enrolled speakers and the primed speaker
    // cache exactly when nothing was streamed since the last reset, initialize or enrolment. With
    // finalizeOnCompletion the last chunk's look-ahead becomes final and the timeline is closed.
    // `progressCallback` gets (samples covered, total samples, chunks done) after every chunk.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const ProgressCallback& progressCallback = nullptr) override;
    // The same for an audio file, read and converted to 16 kHz mono before the lock is taken.
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const ProgressCallback& progressCallback = nullptr) override;

    // Fresh streaming state and an empty timeline without speakers; the models stay.
    void reset() override;
    // Drops the models and empties the streaming state; isAvailable becomes false.
    void cleanup() override;

    // Runs a clip of one speaker through the diarizer and names the slot with the most speech in it
    // (on a tie the lowest slot wins). Nothing, with a warning, for an empty clip, a clip shorter than
    // one chunk (chunkLen + chunkRightContext model frames), a clip without speech, or a slot whose
    // speaker already has a name when `overwritingAssignedSpeakerName` is false. The timeline keeps its
    // speakers (the new one included) with their segments cleared; the streaming state stays primed
    // with the clip, so later speech of that voice lands in the same slot.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;

    // Completes the audio with the right padding of a centred spectrogram, runs the last chunks, turns
    // the remaining look-ahead into finalized frames and finalizes the timeline. Nothing when nothing
    // was added; a second call returns nothing until reset().
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    // Everything below runs with lock_ held.
    void resetAudioBuffers();
    void resetSession(bool keepingSpeakers);
    void appendAudio(std::span<const float> samples);
    bool dropIfExhausted();
    struct ChunkFeatures {
        std::vector<float> features;
        std::int64_t length = 0;
    };
    std::optional<ChunkFeatures> nextChunkFeatures();
    // One model run and state update on `chunk`; the embeddings are cut to what the model says is valid.
    StreamingUpdateResult runChunk(std::span<const float> chunk, std::int64_t chunkLength, std::int64_t leftContext,
                                   std::int64_t rightContext);
    std::optional<DiarizerChunkResult> runAvailableChunks();
    std::optional<DiarizerTimelineUpdate> processStep();
    std::shared_ptr<DiarizerTimeline> runWholeRecording(const std::vector<float>& samples,
                                                        std::optional<bool> keepingEnrolledSpeakers,
                                                        bool finalizeOnCompletion,
                                                        const ProgressCallback& progressCallback);
    void installLocked(SortformerModels models);

    // Without the lock.
    void warnOnConfigMismatch(const SortformerModels& models) const;
    std::vector<float> resampleIfNeeded(std::span<const float> samples, std::optional<double> sourceSampleRate) const;

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    const SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    // Audio not yet framed, the samples received and whether the input has ended.
    SortformerMelFramer framer_;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonaric

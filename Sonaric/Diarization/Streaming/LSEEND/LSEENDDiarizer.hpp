#pragma once
// A streaming speaker diarizer on the LS-EEND model: audio goes in pieces at any rate, every complete
// chunk runs through the model, and the per-frame speaker probabilities go to a DiarizerTimeline,
// which turns them into speaker segments. It also diarizes whole recordings, flushes the end of a
// stream, and enrols a speaker from a clip of that speaker's voice so that the speaker's later speech
// lands in a named slot.
//
//   LSEENDDiarizer diarizer;
//   diarizer.initialize(ModelNames::LSEEND::Variant::dihard3, ModelNames::LSEEND::StepSize::step100ms);
//   diarizer.enrollSpeaker(adaClip, 16000.0, "Ada", false);
//   while (auto piece = microphone.next()) diarizer.process(*piece, 48000.0);
//   diarizer.finalizeSession();
//   for (const auto& [slot, speaker] : diarizer.timeline()->speakers()) ...
//
// Timeline frame k covers the audio from k x frameDurationSeconds after the start of the stream: the
// model's output delay is removed before the frames reach the timeline.
//
// Not synchronised: run one operation of one diarizer at a time. The timeline may be read from other
// threads meanwhile. Long calls check the current task's cancellation between chunks
// (CancellationError; the frames of the interrupted call are not added).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/Diarizer.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDModel.hpp"

namespace sonaric {

class LSEENDDiarizer : public Diarizer {
public:
    // Unloaded. Without a configuration the timeline defaults apply (thresholds 0.5, no pads or
    // minimums, sigmoids, segments stored), with one slot and 0.1 s frames until a model is installed.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Installs a loaded model (see initialize(model)). Throws the front end's errors.
    LSEENDDiarizer(std::shared_ptr<LSEENDModel> model, std::optional<DiarizerTimelineConfig> timelineConfig);
    // Loads the variant and step from the hub into the default cache, on the CPU, and installs it.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);

    // Makes a front end for the model, a new timeline whose slot count and frame duration are the
    // model's (the other settings are kept; the old timeline and its speakers are dropped), and
    // starts an empty stream.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
                    const DownloadProgressHandler& progressHandler = nullptr);

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline) { timeline_ = std::move(timeline); }
    const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }
    const std::shared_ptr<LSEENDModel>& model() const noexcept { return model_; }
    // Model frames of the current stream that went through the model, warm-up frames included.
    std::int64_t framesFedToModel() const noexcept { return framesFedToModel_; }

    using Diarizer::process;
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const ProgressCallback& progressCallback = nullptr) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
                                                      bool finalizeOnCompletion = true,
                                                      const ProgressCallback& progressCallback = nullptr) override;
    void reset() override;
    void cleanup() override;
    // The clip runs through the live model after the buffered audio (which is flushed first), and the
    // slot with the largest activity-weighted segment frames gets the name. A slot that had no speaker
    // (or, with a name, no named speaker) always beats one that had; ties go to the lower slot. When
    // nothing is returned, or an error is thrown, the diarizer is exactly as before the call. On
    // success the timeline starts a new stream (no segments, speakers kept) while the model's state
    // keeps the enrolled voice.
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio, std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void install(std::shared_ptr<LSEENDModel> model);
    void startStream(bool keepingSpeakers);
    std::optional<DiarizerTimelineUpdate> runChunks(bool trackWarmup, const ProgressCallback& progressCallback);
    void finalizeTimeline();
    // processComplete's steps around `enqueue`, which puts the recording into the front end.
    std::shared_ptr<DiarizerTimeline> processRecording(const std::function<void()>& enqueue,
                                                       std::optional<bool> keepingEnrolledSpeakers,
                                                       bool finalizeOnCompletion,
                                                       const ProgressCallback& progressCallback);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonaric

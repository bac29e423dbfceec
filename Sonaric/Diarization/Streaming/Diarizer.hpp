#pragma once
// The common interface of the streaming diarizers that keep their results in a DiarizerTimeline. A
// caller drives any of them the same way:
//
//   diarizer.initialize(...);                      // each diarizer's own loading operation
//   auto timeline = diarizer.timeline();           // re-read after initialization: it may be replaced
//   while (auto samples = microphone.next()) {
//       if (auto update = diarizer.process(*samples, 48000.0)) show(update->finalizedSegments);
//   }
//   diarizer.finalizeSession();                    // flush the model's right context, finalize
//
// Every operation runs to completion on the caller's thread, model inference included. Failures are
// each diarizer's own errors (its notInitialized case before the models are loaded), audio conversion
// errors and timeline errors, passed on unchanged. The timeline is thread-safe in itself and may be
// read on other threads while the diarizer processes; whether the diarizer itself may be called from
// several threads is each implementation's business.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Sonaric/Diarization/Streaming/DiarizerTimeline.hpp"

namespace sonaric {

class Diarizer {
public:
    // (samples processed so far, total samples, chunks processed so far); called on the calling thread
    // between chunks, while the diarizer is busy: it must not call the diarizer.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

    virtual ~Diarizer() = default;

    // True once the models are loaded; false before initialization and after cleanup().
    virtual bool isAvailable() const = 0;
    // Model output frames finalized in the current stream; 0 after reset().
    virtual std::int64_t numFramesProcessed() const = 0;
    // The sample rate the front end works at; absent while the diarizer does not know it yet.
    virtual std::optional<std::int64_t> targetSampleRate() const = 0;
    // Model output frames per second; absent until the model is known.
    virtual std::optional<double> modelFrameHz() const = 0;
    // Speaker slots of the model; absent until the model is known.
    virtual std::optional<std::int64_t> numSpeakers() const = 0;
    // The current timeline. Initialization may replace it: re-read it instead of keeping an old one.
    virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

    // Appends mono samples, converted from `sourceSampleRate` to targetSampleRate first when given and
    // different. Does not run the model. Empty audio adds nothing.
    virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
    // Runs the model over every complete chunk now buffered and returns the timeline's update; nothing
    // when no chunk was complete (the timeline was not called). Audio short of a chunk stays buffered.
    virtual std::optional<DiarizerTimelineUpdate> process() = 0;
    // addAudio followed by process().
    virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                          std::optional<double> sourceSampleRate = std::nullopt) {
        addAudio(samples, sourceSampleRate);
        return process();
    }

    // Diarizes a whole recording: decides whether enrolled speakers survive (`keepingEnrolledSpeakers`
    // when given, else only if nothing was diarized in the current stream), resets the timeline and
    // the stream, processes every chunk (calling `progressCallback` after each), and with
    // `finalizeOnCompletion` flushes and finalizes as finalizeSession() does. Returns the timeline.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(
        std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt,
        std::optional<bool> keepingEnrolledSpeakers = std::nullopt, bool finalizeOnCompletion = true,
        const ProgressCallback& progressCallback = nullptr) = 0;
    // The same with the samples read from an audio file and converted to targetSampleRate.
    virtual std::shared_ptr<DiarizerTimeline> processComplete(
        const std::filesystem::path& audioFileURL, std::optional<bool> keepingEnrolledSpeakers = std::nullopt,
        bool finalizeOnCompletion = true, const ProgressCallback& progressCallback = nullptr) = 0;

    // Ends the stream: buffers, model state and counters start over and the timeline is reset without
    // its speakers. The models stay loaded.
    virtual void reset() = 0;
    // Releases the models and the stream state; isAvailable becomes false.
    virtual void cleanup() = 0;

    // Teaches the diarizer a speaker from a clip of that speaker alone: the slot with the most speech
    // in the clip gets `name` and is returned. Nothing when the clip has no speech, or when that slot
    // already has a name and `overwritingAssignedSpeakerName` is false. After a successful enrolment
    // the timeline has no segments and keeps its speakers. A clip with a NaN or infinite sample is
    // refused with the diarizer's input error before any model runs.
    virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> audio,
                                                           std::optional<double> sourceSampleRate,
                                                           std::optional<std::string> name,
                                                           bool overwritingAssignedSpeakerName) = 0;

    // Ends the stream: the buffered audio is completed with silence and processed, and the timeline is
    // finalized. Returns that last update, or nothing when nothing new was added; a second call before
    // reset() returns nothing.
    virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonaric

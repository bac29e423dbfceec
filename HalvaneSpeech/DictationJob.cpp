/*
 * Runs a dictation in two phases. While the client records, each update far enough past the last
 * attempt has its newest window read from the preview descriptor and recognised with a fresh
 * decoder state. The result is folded through stabilisePreview into one preview text, which is
 * sent when it changes. Once an update says the recording is finished, the whole recording is
 * copied into a job directory and recognised again, and that text is returned. dictationWork wraps
 * the job with a watchdog task over the shared input and unloads the recogniser whether the job
 * returns or throws.
 */
#include "HalvaneSpeech/DictationJob.hpp"

#include "HalvaneSpeech/AudioIntake.hpp"
#include "HalvaneSpeech/LivePreviewStabiliser.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "HalvaneSpeech/TranscriptionJob.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"

namespace halvane::speech {

namespace {

std::string trimmed(const std::string& text) {
    return std::string(platform::trimming(text, platform::CharacterSet::whitespacesAndNewlines()));
}

// Preview and final text share the 32,768-byte cap; the message gives sizes only, never the words.
void checkTextSize(const std::string& text, std::string_view what) {
    if (text.size() > DictationLimits::maximumTextBytes)
        throw OfflineSpeechError::limit("the " + std::string(what) + " of " + std::to_string(text.size()) +
                                        " bytes is over the limit of " +
                                        std::to_string(DictationLimits::maximumTextBytes) + " bytes");
}

// The input's recorded failure is rethrown before cancellation is checked, so it wins when both
// are pending at the same check.
void checkInput(const OfflineSpeechLiveInput& input) {
    input.checkFailure();
    platform::Task<>::checkCancellation();
}

std::string finalPass(int recordingDescriptor, const OfflineSpeechLiveInput& input, sonaric::AsrManager& manager) {
    JobDirectory directory(JobDirectory::dictationPrefix);
    const auto audio = directory.audioCopy();
    noteClientCopy(audio, recordingDescriptor);
    copyClientAudio(recordingDescriptor, audio);
    const double duration = audioDuration(audio);
    // The 120.1 s cap is checked on the copy's own duration, not on the frames the client
    // announced.
    if (duration > DictationLimits::maximumRecordingSeconds)
        throw OfflineSpeechError::limit(
            "the recording lasts " + platform::NumberText::description(duration) + " s, over the dictation limit of " +
            platform::NumberText::description(DictationLimits::maximumRecordingSeconds) + " s");
    // A zero-length recording returns empty text without running the recogniser.
    if (duration == 0) return {};
    const auto result = transcribeFile(manager, audio, duration);
    // A watchdog that fired during recognition fails the job here.
    checkInput(input);
    auto text = trimmed(result.text);
    checkTextSize(text, "text");
    return text;
}

}  // namespace

std::string dictationJob(int recordingDescriptor, int previewDescriptor, OfflineSpeechLiveInput& input,
                         sonaric::AsrManager& manager, const PreviewSender& sendPreview) {
    PreviewState state;
    std::string lastPreview;
    std::int64_t lastAttempt = 0;
    bool finished = false;
    while (auto update = input.updates().next()) {
        checkInput(input);
        if (update->finished) {
            // Only to vet the preview file once more: no preview is made for the finishing update.
            readLiveWindow(previewDescriptor, update->frames);
            finished = true;
            break;
        }
        // With lastAttempt starting at 0, the first preview waits until 16,000 frames are
        // announced. After that, a preview comes at most once every 16,000 frames since the last
        // attempt, whether that attempt succeeded or was skipped.
        if (update->frames - lastAttempt < DictationLimits::framesBetweenPreviews) continue;

        const auto window = readLiveWindow(previewDescriptor, update->frames);
        // A fresh decoder state for each window keeps a window's recognition independent of the
        // windows before it.
        auto decoderState = sonaric::TdtDecoderState::make(manager.decoderLayerCount());
        std::optional<sonaric::ASRResult> result;
        try {
            result.emplace(manager.transcribe(window.samples, decoderState));
        } catch (...) {
            // A window the recogniser cannot take is skipped; the dictation goes on.
            checkInput(input);
            lastAttempt = update->frames;
            continue;
        }
        checkInput(input);

        // Bounds are in seconds of recording time: from the window's first frame, as
        // readLiveWindow returned it, to the announced frame count.
        const double windowStart = static_cast<double>(window.firstFrame) / LiveLimits::framesPerSecond;
        const double windowEnd = static_cast<double>(update->frames) / LiveLimits::framesPerSecond;
        const auto tokens = prepareLiveTokens(*result, windowStart, windowEnd);
        std::string candidate;
        if (!tokens.empty()) {
            candidate = stabilisePreview(tokens, windowStart, windowEnd, state);
        } else {
            // Still commits the tokens that slid out of the window.
            const auto stabilised = stabilisePreview({}, windowStart, windowEnd, state);
            // Without usable timings, the recogniser's raw window text stands in. When that is
            // empty too, the stabilised text or else the previous preview is kept.
            candidate = trimmed(result->text);
            if (candidate.empty()) candidate = stabilised.empty() ? lastPreview : stabilised;
        }
        checkTextSize(candidate, "preview");
        // A preview is sent only when its text changed and a sender was given; lastPreview is
        // updated either way.
        if (candidate != lastPreview && sendPreview) sendPreview(candidate);
        lastPreview = std::move(candidate);
        lastAttempt = update->frames;
    }
    checkInput(input);
    // An update stream that ends without a finished update means the recording was cut short.
    if (!finished) throw OfflineSpeechError::interrupted("the client's announcements ended before the recording did");
    return finalPass(recordingDescriptor, input, manager);
}

std::string dictationWork(int recordingDescriptor, int previewDescriptor,
                          const std::shared_ptr<OfflineSpeechLiveInput>& input, ResidentRecognizer& model,
                          const PreviewSender& sendPreview, std::chrono::nanoseconds watchdog) {
    // Vets the preview file before the watchdog or the recogniser is started.
    readLiveWindow(previewDescriptor, 0);
    // The lambda holds its own copy of the shared_ptr, so the input stays alive while the detached
    // watchdog runs.
    auto watchdogTask = platform::Task<>::detached([input, watchdog] { runDictationWatchdog(*input, watchdog); });
    // Cancels the watchdog on every exit from this function, whether it returns or throws.
    struct StopWatchdog {
        platform::Task<>& task;
        ~StopWatchdog() { task.cancel(); }
    } stopWatchdog{watchdogTask};

    const auto manager = model.get();
    std::string text;
    try {
        text = dictationJob(recordingDescriptor, previewDescriptor, *input, *manager, sendPreview);
    } catch (...) {
        // The recogniser is unloaded on failure as on success, and the error is then rethrown
        // unchanged.
        model.unloadUnlessLeased();
        throw;
    }
    model.unloadUnlessLeased();
    // A last check after unloading, so a failure recorded late still fails the request rather than
    // returning text.
    checkInput(*input);
    return text;
}

}  // namespace halvane::speech

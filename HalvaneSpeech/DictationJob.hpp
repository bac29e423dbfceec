#pragma once
// The dictation job: previews of the newest window while the client records, then one final pass
// over the whole recording, whose text is the reply.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "HalvaneSpeech/OfflineSpeechLiveInput.hpp"
#include "HalvaneSpeech/ResidentRecognizer.hpp"

namespace halvane::speech {

namespace DictationLimits {
inline constexpr std::int64_t framesBetweenPreviews = 16000;
inline constexpr double maximumRecordingSeconds = 120.1;
inline constexpr std::size_t maximumTextBytes = 32768;
}  // namespace DictationLimits

using PreviewSender = std::function<void(const std::string&)>;

// Follows the input's updates with previews sent through `sendPreview` (only when the text changed),
// then recognises the recording. Throws the input's recorded failure, OfflineSpeechError,
// the recogniser's error or CancellationError.
std::string dictationJob(int recordingDescriptor, int previewDescriptor, OfflineSpeechLiveInput& input,
                         sonaric::AsrManager& manager, const PreviewSender& sendPreview);

// The whole work of a dictation request: the preview file vetted, the watchdog started, the
// recogniser obtained, the job run, and afterwards the recogniser unloaded unless leased and the
// watchdog stopped.
std::string dictationWork(int recordingDescriptor, int previewDescriptor,
                          const std::shared_ptr<OfflineSpeechLiveInput>& input, ResidentRecognizer& model,
                          const PreviewSender& sendPreview,
                          std::chrono::nanoseconds watchdog = std::chrono::nanoseconds(LiveLimits::watchdog));

}  // namespace halvane::speech

/*
 * Fills the service's job table. Each slot is bound to the download, removal, transcription or
 * dictation function, and all of them work on the process's own models directory. The table is
 * built once and returned as const.
 */
#include "HalvaneSpeech/OfflineSpeechServiceJobs.hpp"

#include "HalvaneSpeech/DictationJob.hpp"
#include "HalvaneSpeech/ModelDownload.hpp"
#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/TranscriptionJob.hpp"

namespace halvane::speech {

std::shared_ptr<const OfflineSpeechJobs> makeServiceJobs() {
    auto jobs = std::make_shared<OfflineSpeechJobs>();
    jobs->downloadModels = [](const OfflineSpeechJobs::ProgressSender& progress) { downloadModels(progress); };
    jobs->removeModels = [] { removeModels(); };
    jobs->transcribe = [](const xpc::FileHandle& audio, bool diarize, ResidentRecognizer& model) {
        return transcriptionJob(audio.fileDescriptor(), diarize, model, modelsDirectory());
    };
    jobs->makeDictation = [](const xpc::FileHandle& recording, const xpc::FileHandle& preview,
                             const std::function<void(const std::string&)>& sendPreview) {
        // The live input is shared by the returned Dictation and its work, so the endpoint can
        // feed the input while the work runs.
        auto input = std::make_shared<OfflineSpeechLiveInput>();
        OfflineSpeechJobs::Dictation dictation;
        dictation.input = input;
        // The work captures everything it needs, so it can run later on the work queue with
        // whatever recogniser the queue hands it.
        dictation.work = [recording, preview, input, sendPreview](ResidentRecognizer& model) {
            return dictationWork(recording.fileDescriptor(), preview.fileDescriptor(), input, model, sendPreview);
        };
        return dictation;
    };
    return jobs;
}

}  // namespace halvane::speech

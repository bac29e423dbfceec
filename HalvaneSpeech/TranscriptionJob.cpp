/*
 * Runs one transcription. The client's audio is copied into a private job directory and its
 * duration measured. Words are then recognised with the resident recogniser, speakers are
 * optionally found by a diarizer, and the words are grouped into segments, validated and encoded.
 * Cancellation is checked between each stage, so a cancelled job stops at the next boundary
 * without starting the next stage.
 */
#include "HalvaneSpeech/TranscriptionJob.hpp"

#include <algorithm>

#include "HalvaneSpeech/AudioIntake.hpp"
#include "HalvaneSpeech/ModelsDirectory.hpp"
#include "HalvaneSpeech/OfflineSpeechError.hpp"
#include "HalvaneSpeech/OfflineSpeechLog.hpp"
#include "HalvaneSpeech/OfflineSpeechSegment.hpp"
#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CharacterSet.hpp"
#include "Sonaric/ASR/Batch/AsrManager.hpp"
#include "Sonaric/ASRShared/ASRResult.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizationError.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerManager.hpp"

namespace halvane::speech {

namespace fs = std::filesystem;

// Padding examples: 8000 samples (0.5 s) get max(8000, 4800) = 8000 more, making 16000. 14400
// samples get max(1600, 4800) = 4800 more, making 19200. A clip of 16000 samples or more gets
// minimumPadding.
std::vector<float> padShortClip(std::vector<float> samples) {
    const std::size_t padding =
        samples.size() < TranscriptionLimits::oneSecondOfSamples
            ? std::max(TranscriptionLimits::oneSecondOfSamples - samples.size(), TranscriptionLimits::minimumPadding)
            : TranscriptionLimits::minimumPadding;
    samples.resize(samples.size() + padding, 0.0f);
    return samples;
}

// A fresh decoder state is made for each call. A 0.8 s clip is read whole and padded, while 1.0 s
// or more takes the disk-backed path.
sonaric::ASRResult transcribeFile(sonaric::AsrManager& manager, const fs::path& audio, double duration) {
    auto state = sonaric::TdtDecoderState::make(manager.decoderLayerCount());
    if (duration < TranscriptionLimits::diskBackedFrom) {
        auto samples = padShortClip(sonaric::AudioConverter(std::nullopt, false).resampleAudioFile(audio));
        return manager.transcribe(samples, state);
    }
    // Never the whole recording in memory: the disk-backed road reads it in chunks.
    return manager.transcribeDiskBacked(audio, state);
}

std::vector<sonaric::WordTiming> wordTimings(const sonaric::ASRResult& result, double duration) {
    // Missing token timings count as an empty list, which leads to the whole-text fallback below.
    auto words = sonaric::buildWordTimings(result.tokenTimings.value_or(std::vector<sonaric::TokenTiming>{}));
    if (!words.empty()) return words;
    const std::string text(platform::trimming(result.text, platform::CharacterSet::whitespacesAndNewlines()));
    if (text.empty()) return {};
    sonaric::WordTiming whole;
    whole.word = text;
    whole.startTime = 0;
    whole.endTime = duration;
    return {whole};
}

// The recogniser is unloaded after success and after failure alike, and cancellation is checked
// only after unloading. This way a cancelled or failed job never leaves an unleased recogniser
// loaded.
std::vector<sonaric::WordTiming> recogniseWords(const fs::path& audio, double duration, ResidentRecognizer& model) {
    const auto manager = model.get();
    std::optional<sonaric::ASRResult> result;
    try {
        result.emplace(transcribeFile(*manager, audio, duration));
    } catch (...) {
        model.unloadUnlessLeased();
        throw;
    }
    model.unloadUnlessLeased();
    platform::Task<>::checkCancellation();
    return wordTimings(*result, duration);
}

std::string transcriptionJob(int clientDescriptor, bool diarize, ResidentRecognizer& model,
                             const fs::path& modelsDirectory) {
    JobDirectory directory(JobDirectory::transcriptionPrefix);
    const fs::path audio = directory.audioCopy();
    noteClientCopy(audio, clientDescriptor);
    copyClientAudio(clientDescriptor, audio);
    const double duration = audioDuration(audio);
    // Silence needs no models: an empty transcript even before anything is installed.
    if (duration == 0) return encodeSegments({});
    // Checked only after the silence case, so a zero-length recording never needs installed
    // models.
    if (!installed(modelsDirectory)) throw OfflineSpeechError::unavailable();

    const auto words = recogniseWords(audio, duration, model);
    platform::Task<>::checkCancellation();

    std::vector<sonaric::TimedSpeakerSegment> speakers;
    // With no words there is nothing to label, so no diarizer models are prepared.
    if (diarize && !words.empty()) {
        // A diarizer of its own for every job: nothing of it outlives the transcription.
        sonaric::OfflineDiarizerManager diarizer(sonaric::OfflineDiarizerConfig::defaultConfig());
        diarizer.prepareModels(modelsDirectory, std::nullopt, false);
        platform::Task<>::checkCancellation();
        try {
            speakers = diarizer.process(audio).segments;
        } catch (const sonaric::OfflineDiarizationError& error) {
            // Words the diarizer gives no speaker go without one, as when it leaves a pause out; a
            // recording where it finds no speech at all is the same case for every word.
            if (error.errorCase() != sonaric::OfflineDiarizationError::Case::noSpeechDetected) throw;
            speakers.clear();
        }
        // mergeWords walks the turns with a cursor and expects them in start order. A stable sort
        // keeps turns that share a start time in the diarizer's order.
        std::stable_sort(speakers.begin(), speakers.end(),
                         [](const auto& a, const auto& b) { return a.startTimeSeconds() < b.startTimeSeconds(); });
        platform::Task<>::checkCancellation();
    } else {
        platform::Task<>::checkCancellation();
    }

    const auto segments = mergeWords(words, speakers, duration);
    // Validation must come before encoding, since encoding throws on non-finite times that
    // validation already refuses.
    if (!validateSegments(segments))
        throw OfflineSpeechError::limit("the transcript's " + std::to_string(segments.size()) +
                                        " segments break the segment limits");
    std::string json = encodeSegments(segments);
    // The document size can be known only after encoding.
    if (json.size() > SegmentLimits::maximumDocumentBytes)
        throw OfflineSpeechError::limit("the transcript's JSON of " + std::to_string(json.size()) +
                                        " bytes is over the limit of " +
                                        std::to_string(SegmentLimits::maximumDocumentBytes) + " bytes");
    return json;
}

}  // namespace halvane::speech

#pragma once
// The transcription job: the client's recording copied into a private directory, recognised by the
// resident recogniser, optionally diarized, grouped into transcript segments and encoded as JSON.

#include <filesystem>
#include <string>
#include <vector>

#include "HalvaneSpeech/ResidentRecognizer.hpp"

namespace sonaric {
struct ASRResult;
struct WordTiming;
}  // namespace sonaric

namespace halvane::speech {

namespace TranscriptionLimits {
// Clips shorter than this are read whole and padded; longer recordings stream from disk.
inline constexpr double diskBackedFrom = 1.0;
inline constexpr std::size_t oneSecondOfSamples = 16000;
inline constexpr std::size_t minimumPadding = 4800;
}  // namespace TranscriptionLimits

// The one recognition core for whole files, with a fresh decoder state and no language.
sonaric::ASRResult transcribeFile(sonaric::AsrManager& manager, const std::filesystem::path& audio, double duration);

// The samples a short clip is recognised as: padded to one second, or by 0.3 s when longer.
std::vector<float> padShortClip(std::vector<float> samples);

// Words from the token timings; failing those, the whole trimmed text as one word spanning the
// recording; failing that, none.
std::vector<sonaric::WordTiming> wordTimings(const sonaric::ASRResult& result, double duration);

// Recognises the copy with the resident recogniser (loaded when none is) and unloads it afterwards
// unless a connection holds a lease.
std::vector<sonaric::WordTiming> recogniseWords(const std::filesystem::path& audio, double duration,
                                                ResidentRecognizer& model);

// The whole job on the client's open, read-only file: the JSON bytes of the transcript. Throws
// OfflineSpeechError, the recogniser's, the diarizer's or the audio layer's error, or
// CancellationError; the private directory is gone whichever way it ends.
std::string transcriptionJob(int clientDescriptor, bool diarize, ResidentRecognizer& model,
                             const std::filesystem::path& modelsDirectory);

}  // namespace halvane::speech

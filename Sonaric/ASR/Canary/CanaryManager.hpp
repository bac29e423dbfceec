#pragma once
// The Canary recogniser: 16 kHz mono samples, or an audio file, to plain text.
//
// Audio longer than one 15-second window is cut into windows of 240,000 samples every 192,000; each
// window is encoded once and decoded greedily token by token, the decoder re-running the whole
// sequence at every step (it keeps no cache), and the token ids of consecutive windows are joined
// with mergeTokenSequences (32 ids compared, runs of 4 or more dropped once). The language and the
// task are chosen only through the prompt.
//
// A serial object: transcriptions run one at a time (the predictions of one run are its synchronous
// steps); file conversion happens before the manager is entered. Nothing carries over between calls.
//
//   auto manager = sonaric::CanaryManager::load(sonaric::CanaryPrecision::int4);
//   std::string text = manager->transcribe(std::filesystem::path("speech.wav"));

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Sonaric/ASR/Canary/CanaryModels.hpp"

namespace sonaric {

class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);
    CanaryManager(const CanaryManager&) = delete;
    CanaryManager& operator=(const CanaryManager&) = delete;

    // CanaryModels::download (not forced) and load, with the English transcription prompt
    // (CanaryConfig::promptEnTranscribePnc). Errors are thrown unchanged.
    static std::shared_ptr<CanaryManager> load(CanaryPrecision precision = CanaryPrecision::int4,
                                               const DownloadProgressHandler& progressHandler = nullptr);

    // Throws the audio converter's errors, those of the models (passed through unchanged),
    // ASRError.processingFailed naming a model output that is missing or malformed, and
    // CancellationError when the calling task is cancelled (checked before every decoder step).
    // Audio holding a NaN or infinite sample is refused before any model runs with
    // ASRError.invalidAudioData naming the value and its index.
    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(std::span<const float> audio);

    const CanaryModels& models() const noexcept { return models_; }
    const std::vector<std::int32_t>& prompt() const noexcept { return prompt_; }

private:
    std::vector<std::int64_t> decodeWindow(std::span<const float> window) const;

    const CanaryModels models_;
    const std::vector<std::int32_t> prompt_;
    std::mutex serial_;
};

}  // namespace sonaric

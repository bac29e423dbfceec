#pragma once
// The SenseVoice recogniser: 16 kHz mono samples, or an audio file, to text, with the special tags
// the model writes into its output ("<|en|>", "<|NEUTRAL|>", ...) and the spoken language among them.
//
// One pass over the whole recording: preprocessor, encoder on the feature frames zero-padded to a
// bucket (128, 256, 512, 1024 or 1800 frames; longer input is cut to its first 1800 with a warning),
// greedy CTC decoding of the valid output frames (input frames + 4), then tag extraction.
//
// A serial object: transcriptions run one at a time; file conversion happens before the manager is
// entered.
//
//   auto manager = sonaric::SenseVoiceManager::load(sonaric::SenseVoiceEncoderPrecision::fp16);
//   const auto result = manager->transcribeDetailed(samples);   // result.language: "en", ...

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonaric/ASR/SenseVoice/SenseVoiceModels.hpp"

namespace sonaric {

struct SenseVoiceTranscription {
    std::string text;                     // tags removed, outer spaces and tabs trimmed
    std::optional<std::string> language;  // the first tag in the language list, else the first tag
    std::vector<std::string> tags;        // every tag, in order of appearance
    bool operator==(const SenseVoiceTranscription&) const = default;
};

class SenseVoiceManager {
public:
    // "zh", "en", "yue", "ja", "ko", "nospeech".
    static const std::vector<std::string>& languages();

    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);
    SenseVoiceManager(const SenseVoiceManager&) = delete;
    SenseVoiceManager& operator=(const SenseVoiceManager&) = delete;

    // The models through the hub's recovering load (see SenseVoiceModels::downloadAndLoad) in a new
    // manager with the default language (0) and text normalisation (15). Errors are thrown unchanged.
    static std::shared_ptr<SenseVoiceManager> load(
        SenseVoiceEncoderPrecision precision = SenseVoiceEncoderPrecision::fp16,
        const DownloadProgressHandler& progressHandler = nullptr);

    // Throw the audio converter's errors, those of the models (passed through unchanged), and
    // ASRError.processingFailed naming a model output that is missing or malformed. Audio holding a
    // NaN or infinite sample is refused before any model runs with ASRError.invalidAudioData naming
    // the value and its index.
    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(std::span<const float> audio);
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);

    // The tags, text and language of a raw decoded output.
    static SenseVoiceTranscription parseRawText(std::string_view raw);

    const SenseVoiceModels& models() const noexcept { return models_; }
    std::int32_t language() const noexcept { return language_; }
    std::int32_t textNorm() const noexcept { return textNorm_; }

private:
    const SenseVoiceModels models_;
    const std::int32_t language_;
    const std::int32_t textNorm_;
    std::mutex serial_;
};

}  // namespace sonaric

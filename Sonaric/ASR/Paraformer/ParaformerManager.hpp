#pragma once
// The Paraformer recogniser: 16 kHz mono samples, or an audio file, to text, and to timed words.
//
// Non-autoregressive: the encoder output is cut into one acoustic embedding per token by continuous
// integrate-and-fire over per-frame weights, and the decoder predicts all tokens in one pass. Audio
// longer than 512 feature frames is cut there (with a warning); at most 128 tokens are decoded.
//
// A serial object: transcriptions run one at a time (the four predictions of one run are its
// synchronous steps); file conversion happens before the manager is entered.
//
//   auto manager = sonaric::ParaformerManager::load(sonaric::ParaformerPrecision::fp16);
//   std::string text = manager->transcribe(std::filesystem::path("speech.wav"));
//   for (const auto& word : manager->transcribeWithTimestamps(samples)) ...

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Sonaric/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerTimestamps.hpp"

namespace sonaric {

class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    ParaformerManager(const ParaformerManager&) = delete;
    ParaformerManager& operator=(const ParaformerManager&) = delete;

    // The models through the hub's recovering load (see ParaformerModels::downloadAndLoad) in a new
    // manager. Errors are thrown unchanged.
    static std::shared_ptr<ParaformerManager> load(ParaformerPrecision precision = ParaformerPrecision::fp16,
                                                   const DownloadProgressHandler& progressHandler = nullptr);

    // Throws the audio converter's errors, those of the models (passed through unchanged), and
    // ASRError.processingFailed naming a model output that is missing or malformed. Audio holding a
    // NaN or infinite sample is refused before any model runs with ASRError.invalidAudioData naming
    // the value and its index.
    std::string transcribe(const std::filesystem::path& audioURL);
    std::string transcribe(std::span<const float> audio);

    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);

    const ParaformerModels& models() const noexcept { return models_; }

private:
    struct Decoded;
    // Preprocessing to the decoder; no logits when CIF fired no token.
    Decoded decode(std::span<const float> audio) const;

    const ParaformerModels models_;
    std::mutex serial_;
};

}  // namespace sonaric

#pragma once
// The public entry of NeuTTS: speaks English text with one of the preset speakers and emotions at
// 24 kHz mono. The models come from the default synthesis models root, downloaded on first need;
// a synthesis on a manager without models loads them first.
//
// Thread safety: a serial object. Its lock guards the model field only and is never held across a
// download, a model load or a synthesis, so other calls of the same manager may run meanwhile. Two
// initialisations that both find no models both load; the later one to finish is kept. The models
// stay loaded for the manager's life.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsConstants.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsModels.hpp"
#include "Sonaric/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

namespace sonaric {

class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = NeuTtsConstants::sampleRate;
    };

    NeuTtsManager() = default;
    NeuTtsManager(const NeuTtsManager&) = delete;
    NeuTtsManager& operator=(const NeuTtsManager&) = delete;

    // Loads the models from the default models root unless they are loaded (then returns at once,
    // logging nothing). The load's errors pass through and leave the manager without models.
    void initialize(const DownloadProgressHandler& progressHandler = nullptr);

    // Initialises first when needed (without progress reports), then synthesises. The arguments pass
    // to the synthesizer unchanged; every error reaches the caller unchanged and leaves loaded models
    // loaded. The customary values are NeuTtsConstants' defaultSpeaker, defaultEmotion, temperature
    // and topK.
    Audio synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                     std::int64_t topK, std::uint64_t seed);

    // The loaded models, if any.
    std::optional<NeuTtsModels> models() const;

    // The info line logged after a synthesis.
    static std::string summary(const NeuTtsSynthesizer::Result& result);

private:
    mutable std::mutex mutex_;
    std::optional<NeuTtsModels> models_;
};

}  // namespace sonaric

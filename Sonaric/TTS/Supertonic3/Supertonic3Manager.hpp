#pragma once
// The public face of the Supertonic-3 engine: prepares the models and the code-point table, turns
// text of any length into one waveform (chunk by chunk, joined by short silences) and releases the
// models on request. A serial object; synthesize takes the synthesizer once and runs outside the lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

namespace sonaric {

class Supertonic3Manager {
public:
    Supertonic3Manager(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                       Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption(),
                       Supertonic3RandomSource random = nullptr);

    static std::unique_ptr<Supertonic3Manager> downloadAndCreate(
        std::optional<std::filesystem::path> cacheDirectory, coreml::MLComputeUnits computeUnits,
        Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultOption());

    // Throws Supertonic3Error, or the error of defaultTtsModelsDirectory(). A failure keeps nothing.
    void initialize();
    bool isAvailable() const;
    // Throws Supertonic3Error; a failing chunk ends the call without partial audio. A non-finite,
    // negative or huge silence is refused (inferenceFailed, stage "silence").
    Supertonic3ChunkAudio synthesize(const std::string& text, const std::string& language,
                                     const Supertonic3VoiceStyle& style,
                                     std::int64_t totalSteps = Supertonic3Constants::defaultTotalSteps,
                                     float speed = Supertonic3Constants::defaultSpeed,
                                     float silenceDuration = Supertonic3Constants::defaultSilenceDuration);
    void cleanup();

private:
    AppLogger logger_{"Supertonic3Manager"};
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator vectorEstimatorOption_;
    const Supertonic3RandomSource random_;

    mutable std::mutex mutex_;
    std::shared_ptr<Supertonic3ModelStore> store_;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer_;
};

}  // namespace sonaric

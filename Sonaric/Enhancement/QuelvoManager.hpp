#pragma once
// The public entry to voice-quality enhancement: loads the recurrent enhancement model chosen by a
// QuelvoConfig (from the model hub, a local folder or a model the caller holds), enhances whole
// signals and audio files with or without a reference signal, and hands out QuelvoStream objects for
// incremental use. All audio is mono Float32 at 16 kHz.
//
//   sonaric::QuelvoManager manager(sonaric::QuelvoConfig::defaultConfig());
//   std::vector<float> clean = manager.process(mic, reference);   // as long as `mic`
//
// Every `process` call runs on a stream of its own, so concurrent calls share only the model.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Enhancement/QuelvoConfig.hpp"
#include "Sonaric/Enhancement/QuelvoStream.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class QuelvoManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t hopSize = 256;
    static constexpr std::int64_t outputDelaySamples = QuelvoStream::outputDelaySamples;

    // Loads the configuration's model file from the hub into defaultModelsRootDirectory(), with the
    // hub's load-with-recovery policy. Throws the hub's or the model runtime's error, or
    // QuelvoError::modelLoadingFailed("<file> missing after download").
    explicit QuelvoManager(QuelvoConfig config, DownloadProgressHandler progressHandler = nullptr);
    // Loads <modelDirectory>/<model file>; any failure is QuelvoError::modelLoadingFailed with the
    // bundle's path and the runtime's description.
    QuelvoManager(QuelvoConfig config, const std::filesystem::path& modelDirectory);
    // Keeps the model as it is; it is checked only when a stream is made.
    QuelvoManager(QuelvoConfig config, std::shared_ptr<coreml::MLModel> model);

    QuelvoManager(const QuelvoManager&) = delete;
    QuelvoManager& operator=(const QuelvoManager&) = delete;

    const QuelvoConfig& config() const noexcept { return config_; }
    bool isAvailable() const noexcept { return model_ != nullptr; }

    // The enhanced signal, exactly as long as `mic` and aligned with it. Throws
    // QuelvoError::notInitialized without a model, and the stream's errors.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference);
    // The same with silence as the reference.
    std::vector<float> process(std::span<const float> mic);
    // The files read as 16 kHz mono Float32 (the converter's errors pass unchanged); the reference is
    // cut or extended with silence to the microphone's length, silence throughout when absent.
    std::vector<float> process(const std::filesystem::path& micURL,
                               const std::optional<std::filesystem::path>& referenceURL = std::nullopt);

    // A stream over the held model with the configuration's block size. Throws
    // QuelvoError::notInitialized without a model, and the stream's contract errors.
    std::shared_ptr<QuelvoStream> makeStream() const;

private:
    AppLogger logger_{"QuelvoManager"};
    QuelvoConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<coreml::MLModel> model_;
};

}  // namespace sonaric

#pragma once
// The Silero-style voice activity detector: one recurrent model run chunk by chunk, each call
// taking 4,096 new samples of 16 kHz mono audio, the last 64 samples of the previous chunk and the
// recurrent state, and giving the chunk's speech probability and the next state. Offline segments
// and streaming start/end events are derived from the per-chunk results.
//
// A serial object: operations run one at a time on the manager's state. The model call is a
// synchronous step whose pooled input arrays are filled and read under the manager's lock; the
// recurrent state travels in the callers' values, never in the manager, so independent signals and
// streams can share one detector.
//
//   auto vad = std::make_shared<sonaric::VadManager>(sonaric::VadConfig::defaultConfig());
//   auto segments = vad->segmentSpeech(samples, sonaric::VadSegmentationConfig::defaultConfig());

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Diarization/Online/ANEMemoryOptimizer.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/VAD/VadConfig.hpp"
#include "Sonaric/VAD/VadSegment.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"
#include "Sonaric/VAD/VadState.hpp"
#include "Sonaric/VAD/VadStream.hpp"

namespace coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
}  // namespace coreml

namespace platform {
class AudioPCMBuffer;
}

namespace sonaric {

class VadManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t chunkSize = 4096;

    // Loads the model from <models root> (defaultModelsRootDirectory()), downloading what is missing,
    // with the hub's load-with-recovery policy. Throws the hub's or the model runtime's error, or
    // VadError::modelLoadingFailed when the loaded set lacks the detector's model.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                        DownloadProgressHandler progressHandler = nullptr);
    // The same with <modelDirectory>/Models as the models directory.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               DownloadProgressHandler progressHandler = nullptr);
    // Adopts a ready model without checking it.
    VadManager(VadConfig config, std::shared_ptr<coreml::MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const noexcept { return vadModel_ != nullptr; }
    const VadConfig& config() const noexcept { return config_; }
    const VadConfig& currentConfig() const noexcept { return config_; }

    // One result per 4,096-sample chunk, in order; the last chunk may be shorter. Empty input gives
    // no results even without a model. All or nothing: the first error is thrown.
    std::vector<VadResult> process(std::span<const float> samples);
    // The file read with the manager's converter (its errors pass unchanged), then as above.
    std::vector<VadResult> process(const std::filesystem::path& url);
    // Taken as is when it already is 16 kHz mono float, else converted (its errors pass unchanged).
    std::vector<VadResult> process(const platform::AudioPCMBuffer& buffer);

    // One chunk step: the chunk cut or extended (by its last sample, zeros when empty) to 4,096
    // samples, run with `inputState` (the initial state when none). Throws VadError::notInitialized
    // without a model, VadError::modelProcessingFailed for any failure of the model call.
    VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

    // Segments from results of `process` over `totalSamples` samples. Throws std::invalid_argument
    // only for a configuration out of range.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config) const;
    // `process` then the above; detector errors pass unchanged.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config);
    // The samples of each segment of `segmentSpeech`.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config);

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One chunk of a stream (nominally 4,096 samples; others are accepted as by processChunk). The
    // chunk step's errors are thrown and the caller's state stays valid.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds,
                                          std::int64_t timeResolution);

    // The output of exactly one candidate's name, in candidate order; else, per candidate, the first
    // output name in the provider's name order (ascending, as `featureNames()` gives them) that
    // contains the candidate ignoring case, provided it holds a multi-array. Null when none does.
    static std::shared_ptr<coreml::MLMultiArray> multiArrayOutput(const coreml::MLFeatureProvider& outputs,
                                                                  std::span<const std::string_view> candidates);

private:
    void loadVadModel(const std::optional<std::filesystem::path>& modelDirectory,
                      const DownloadProgressHandler& progressHandler);
    struct ModelOutput;
    ModelOutput runVadModel(std::span<const float> chunk, const VadState& state);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<coreml::MLModel> vadModel_;
    // Held for each model call: the pooled input arrays belong to one prediction at a time.
    std::mutex mutex_;
};

}  // namespace sonaric

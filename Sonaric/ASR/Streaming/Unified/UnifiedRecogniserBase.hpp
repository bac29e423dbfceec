#pragma once
// What the live and the offline Parakeet unified recognisers share: their configuration, encoder
// precision and Core ML configuration, the loaded models with the three ways of loading them (through
// the hub, from a bundle folder, from models in memory), the locks, the logger and the converter.
//
// Threads: operations that load or process take turns on `stepMutex_` (re-entrant, so a callback run
// inside one may call back in); `mutex_` guards the fields for synchronous stretches only and is never
// held across a load, a prediction, the rescoring or a callback.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/ASR/Streaming/Unified/UnifiedModelLoading.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Hub/Catalogue/UnifiedEncoderPrecision.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

namespace sonaric {

class VocabularyBoostingSession;
struct CtcModels;
struct CustomVocabularyContext;

class UnifiedRecogniserBase {
public:
    using Models = UnifiedModelInputs;

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    coreml::MLModelConfiguration mlConfiguration() const;
    // The pieces loaded so far (absent before a load and after clean-up).
    UnifiedModelSet loadedModels() const;

    // Downloads this recogniser's encoder (by mode, context and precision), the decoder, the joint and
    // the vocabulary under `modelsRoot` (default: the application-support models folder) when
    // missing, then loads them from <root>/parakeet-unified-en-0.6b. A configuration given here
    // replaces the stored one.
    void loadModels(std::optional<std::filesystem::path> modelsRoot,
                    std::optional<coreml::MLModelConfiguration> configuration,
                    DownloadProgressHandler progressHandler = {});
    // Loads the bundle folder itself.
    void loadModels(const std::filesystem::path& bundle);
    // Installs models already in memory, with a fresh decoder object and front end.
    void loadModels(Models models);

protected:
    // Without a configuration: CPU and Neural Engine, low-precision GPU accumulation allowed. Throws
    // ASRError::processingFailed for a configuration that UnifiedConfig::validate refuses.
    UnifiedRecogniserBase(UnifiedModelMode mode, const char* category,
                          std::optional<coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                          UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedRecogniserBase();

    // A session over the vocabulary (without `config`: VocabularyBoostingSession::itnDefaultConfig()),
    // built before the recogniser changes anything. Throws the session's error.
    static std::shared_ptr<const VocabularyBoostingSession> makeBoostingSession(
        const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
        std::optional<VocabularyRescorer::Config> config);
    void logBoostingConfigured(const CustomVocabularyContext& vocabulary) const;
    // Clean-up: runs the recogniser's reset (its failure ignored), releases every model, logs `message`.
    void releaseAfter(const std::function<void()>& reset, const char* message) noexcept;

    const UnifiedModelMode mode_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    AppLogger logger_;
    AudioConverter audioConverter_;

    std::recursive_mutex stepMutex_;
    mutable std::mutex mutex_;
    coreml::MLModelConfiguration mlConfiguration_;
    UnifiedModelSet models_;
};

}  // namespace sonaric

/*
 * Implements the state both recognisers share: construction with a validated config and a default
 * Core ML configuration, locked copies of the configuration and model set, the three loaders, the
 * vocabulary-session helpers and clean-up. Each loader and releaseAfter holds stepMutex_ for its
 * whole run. mutex_ is taken only for the short copy, adopt or swap of mlConfiguration_ and
 * models_. The hub loader reaches the folder loader through a callback that takes stepMutex_
 * again.
 */
#include "Sonaric/ASR/Streaming/Unified/UnifiedRecogniserBase.hpp"

#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Vocabulary/VocabularyBoostingSession.hpp"

namespace sonaric {

namespace fs = std::filesystem;

// The comma expression runs validate before the config is copied, so a refused config throws
// before any later member is built.
UnifiedRecogniserBase::UnifiedRecogniserBase(UnifiedModelMode mode, const char* category,
                                             std::optional<coreml::MLModelConfiguration> configuration,
                                             UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : mode_(mode),
      config_((config.validate(), config)),
      encoderPrecision_(encoderPrecision),
      logger_(category),
      mlConfiguration_(configuration.value_or(
          MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine))) {}

UnifiedRecogniserBase::~UnifiedRecogniserBase() = default;

// Returns a copy taken under mutex_, so the caller can use it while a load goes on changing the
// stored value.
coreml::MLModelConfiguration UnifiedRecogniserBase::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

// A copy of the shared pointers, so the caller keeps the pieces alive even if a later release
// clears models_.
UnifiedModelSet UnifiedRecogniserBase::loadedModels() const {
    std::lock_guard lock(mutex_);
    return models_;
}

void UnifiedRecogniserBase::loadModels(std::optional<fs::path> modelsRoot,
                                       std::optional<coreml::MLModelConfiguration> configuration,
                                       DownloadProgressHandler progressHandler) {
    std::lock_guard step(stepMutex_);
    // Stored before loading, so the folder loader picks the new configuration up through
    // mlConfiguration().
    if (configuration) {
        std::lock_guard lock(mutex_);
        mlConfiguration_ = *configuration;
    }
    UnifiedModelLoading::loadThroughHub(modelsRoot, mode_, encoderPrecision_, config_, progressHandler,
                                        [this](const fs::path& folder) { loadModels(folder); });
}

void UnifiedRecogniserBase::loadModels(const fs::path& bundle) {
    std::lock_guard step(stepMutex_);
    // mlConfiguration() locks mutex_ briefly and returns a copy, so mutex_ is not held while the
    // models load.
    UnifiedModelLoading::loadFromFolder(bundle, mode_, config_, encoderPrecision_, mlConfiguration(), logger_,
                                        [this](const UnifiedModelSet& loaded) {
                                            // mutex_ is held only for each adopt, so
                                            // loadedModels() sees the set grow between load steps.
                                            std::lock_guard lock(mutex_);
                                            models_.adopt(loaded);
                                        });
}

void UnifiedRecogniserBase::loadModels(Models models) {
    std::lock_guard step(stepMutex_);
    // If assemble throws, it does so before mutex_ is taken, leaving models_ untouched.
    auto set =
        UnifiedModelLoading::assemble(std::move(models.encoder), std::move(models.decoder),
                                      std::move(models.jointDecision), std::move(models.tokenizer), mode_, config_);
    std::lock_guard lock(mutex_);
    // The whole set is replaced rather than adopted, so a piece that is null here (such as a
    // missing tokenizer) drops the one loaded before.
    models_ = std::move(set);
}

std::shared_ptr<const VocabularyBoostingSession> UnifiedRecogniserBase::makeBoostingSession(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    std::optional<VocabularyRescorer::Config> config) {
    return std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? std::move(*config) : VocabularyBoostingSession::itnDefaultConfig());
}

void UnifiedRecogniserBase::logBoostingConfigured(const CustomVocabularyContext& vocabulary) const {
    logger_.info("Vocabulary boosting configured with " + std::to_string(vocabulary.terms.size()) + " terms");
}

void UnifiedRecogniserBase::releaseAfter(const std::function<void()>& reset, const char* message) noexcept {
    // Holding stepMutex_ makes clean-up wait for any running load or step.
    std::lock_guard step(stepMutex_);
    try {
        reset();
    } catch (...) {
        // Released below all the same.
    }
    {
        std::lock_guard lock(mutex_);
        // Models are released even when reset threw, and the message is logged after mutex_ is
        // dropped.
        models_.release();
    }
    logger_.info(message);
}

}  // namespace sonaric

#pragma once
// The Ferrady engine's files: finds the variant's folder below the models root (downloading the
// repository folder when a required file is missing) and loads the text model, the acoustic model
// and the phoneme vocabulary once.
//
// Thread safety: every member may be called from any thread. The lock guards the fields only; a
// download or a model load runs outside it, so two overlapping loads may both load (the later
// results replace the earlier ones).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Ferrady/FerradyConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"

namespace sonaric {

class FerradyModelStore {
public:
    struct Models {
        std::shared_ptr<coreml::MLModel> text;
        std::shared_ptr<coreml::MLModel> acoustic;
    };

    // `directory`: the models root (none: the default TTS models directory).
    FerradyModelStore(FerradyVariant variant, std::optional<std::filesystem::path> directory,
                      coreml::MLComputeUnits computeUnits);
    FerradyModelStore(const FerradyModelStore&) = delete;
    FerradyModelStore& operator=(const FerradyModelStore&) = delete;

    // Loads whatever is missing. Only cpuOnly and cpuAndNeuralEngine are accepted
    // (unsupportedComputeUnits, before any disk or network use). Throws downloadFailed,
    // modelFileNotFound(<bundle>), corruptedModel, modelFileNotFound("vocab.json: <why>") and the
    // errors of the default models directory.
    void loadIfNeeded();
    // Both models; FerradyError::notInitialized without them.
    Models models() const;
    // FerradyError::notInitialized without it.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // Both models present (the vocabulary is not looked at).
    bool hasModels() const;
    void unload();

    FerradyVariant variant() const noexcept { return variant_; }
    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
    // <root>/ferrady-8m-coreml/<variant>.
    std::filesystem::path modelFolder() const;

private:
    std::filesystem::path ensureModelDirectory() const;
    std::shared_ptr<coreml::MLModel> loadModel(std::string_view name, const std::filesystem::path& folder) const;

    const AppLogger logger_{"FerradyModelStore"};
    const FerradyVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::shared_ptr<coreml::MLModel> textModel_;
    std::shared_ptr<coreml::MLModel> acousticModel_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
};

}  // namespace sonaric

#pragma once
// The model set of the online diarizer: the segmentation and speaker-embedding models of the
// diarizer repository, obtained through the hub (with one delete-and-retry cycle) or from two local
// compiled bundles.

#include <filesystem>
#include <memory>
#include <optional>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/ModelsDirectory.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

// A name only: the online diarizer's CoreML family.
struct CoreMLDiarizer {
    CoreMLDiarizer() = delete;
};

struct DiarizerModels {
    // Shared, never copied: copies of the set share the loaded models.
    std::shared_ptr<coreml::MLModel> segmentationModel;
    std::shared_ptr<coreml::MLModel> embeddingModel;
    // Seconds spent obtaining both models (download, compile, load and any retry included).
    double compilationDuration = 0;

    // "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const ModelNames::FileNameSet& requiredModelNames();
    // Low-precision GPU accumulation allowed; CPU and Neural Engine when the environment holds "CI"
    // (whatever its value), all units otherwise.
    static coreml::MLModelConfiguration defaultConfiguration();
    // The diarizer repository's own folder in the framework's models root.
    static std::filesystem::path defaultModelsDirectory();

    // The hub-backed load. `directory` is the repository's folder (the default one when absent); the
    // hub works in its parent, and only the configuration's compute units reach it. A first failure
    // is rethrown while offline, on cancellation and on a transient network error; otherwise the
    // parent's "speaker-diarization" folder is deleted and the load runs once more. Throws the hub's
    // error, or DiarizerError::modelDownloadFailed when a model is missing from a successful load.
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadProgressHandler& progressHandler = nullptr);
    static DiarizerModels downloadIfNeeded(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = nullptr);
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadProgressHandler& progressHandler = nullptr);

    // Loads two compiled bundles as they are (no download, no compilation), segmentation first;
    // throws the model runtime's error for the first that cannot be loaded.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
};

}  // namespace sonaric

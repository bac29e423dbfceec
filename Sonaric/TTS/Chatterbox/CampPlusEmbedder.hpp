#pragma once
// The CAM++ speaker embedder: a feature-extraction model and the embedding network turn a 16 kHz
// recording into a unit-length speaker embedding (192 values for the published network), and two
// embeddings compare by cosine similarity. The models come from "Kestrow/campplus-coreml" into the
// folder "campplus" under the framework's models root (defaultModelsRootDirectory(), not the
// synthesis root).
//
// A serial object: embeddings on one embedder run one after the other (each prediction is a
// synchronous step of the call).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

struct CampPlusModels {
    // "CamPlusPreprocessor": waveform to features.
    std::shared_ptr<coreml::MLModel> preprocessor;
    // "CamPlusPlus": features to embedding.
    std::shared_ptr<coreml::MLModel> model;

    // <models root>/campplus after making sure both compiled models are there: unless `force`, a
    // folder that has both is returned as it is ("CAM++ models already present at: <folder>");
    // `force` removes the folder first. Otherwise the hub downloads the repository ("Downloading CAM++
    // models from HuggingFace..."); its errors pass unchanged.
    static std::filesystem::path download(bool force = false, const DownloadProgressHandler& progressHandler = nullptr);
    // Both "CamPlusPreprocessor.mlmodelc" and "CamPlusPlus.mlmodelc" exist in `directory`.
    static bool modelsExist(const std::filesystem::path& directory);
    // The preprocessor on the CPU only, then the network on CPU and GPU; each from its compiled
    // bundle, else from its package compiled anew on every load. Throws
    // ASRError::processingFailed("CAM++ model not found: <name>") when neither exists, or the
    // compiler's or the model runtime's error.
    static CampPlusModels load(const std::filesystem::path& directory);
    // download() without force, then load().
    static CampPlusModels downloadAndLoad(const DownloadProgressHandler& progressHandler = nullptr);
};

class CampPlusEmbedder {
public:
    static constexpr std::int64_t embeddingDim = 192;

    explicit CampPlusEmbedder(CampPlusModels models);

    // Downloads without force, loads and wraps.
    static std::shared_ptr<CampPlusEmbedder> load(const DownloadProgressHandler& progressHandler = nullptr);

    // The embedding of an audio file, read whole and converted to 16 kHz mono by a default
    // AudioConverter (whose errors pass unchanged).
    std::vector<float> embed(const std::filesystem::path& audioURL);
    // The embedding of 16 kHz mono samples: the preprocessor gets them × 32768 as "waveform" [1, n],
    // the network its "features" as "feats"; the "embedding" (any numeric type, any length) divided
    // by max(‖e‖, 1e-9). No samples, or a NaN or infinite one, is ASRError::invalidAudioData; a missing output is
    // ASRError::processingFailed; prediction errors pass unchanged.
    std::vector<float> embed(std::span<const float> audio);

    // The dot product over the shorter length; 0 when the first is empty. The cosine similarity of
    // the unit-length vectors embed returns.
    static float cosine(std::span<const float> a, std::span<const float> b) noexcept;

    const CampPlusModels& models() const noexcept { return models_; }

private:
    const CampPlusModels models_;
    std::mutex mutex_;
};

}  // namespace sonaric

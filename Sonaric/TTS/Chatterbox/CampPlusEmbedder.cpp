/*
 * Finds, downloads and loads the two CAM++ Core ML models, a preprocessor and an embedding model,
 * and turns audio into a unit-length speaker embedding. download fetches the repository into the
 * models root unless both model files are already there, load opens both from that folder, and
 * downloadAndLoad chains the two. embed feeds the waveform through the preprocessor and then the
 * model under a per-instance mutex and normalises the result, which cosine compares as a plain dot
 * product.
 */
#include "Sonaric/TTS/Chatterbox/CampPlusEmbedder.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <system_error>

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioConverter.hpp"
#include "Sonaric/Core/Audio/FiniteSamples.hpp"
#include "Sonaric/Core/ModelBundleLoading.hpp"
#include "Sonaric/Core/MultiArrayReading.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ModelsRoot.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Repository/RepositoryDownload.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"

namespace sonaric {

namespace fs = std::filesystem;
namespace Names = ModelNames::CampPlus;

namespace {

const AppLogger& campPlusEmbedderLogger() {
    static const AppLogger shared("CampPlusModels");
    return shared;
}

// A null result from the loader becomes processingFailed naming the model.
std::shared_ptr<coreml::MLModel> loadOne(const fs::path& directory, std::string_view name,
                                         coreml::MLComputeUnits computeUnits) {
    auto model = loadCompiledOrPackagedModel(directory, name, computeUnitsConfiguration(computeUnits));
    if (!model) throw ASRError::processingFailed("CAM++ model not found: " + std::string(name));
    return model;
}

}  // namespace

// Both files must exist; an error while checking counts as absent, which sends the caller to
// download.
bool CampPlusModels::modelsExist(const fs::path& directory) {
    std::error_code error;
    return fs::exists(directory / Names::preprocessorFile, error) && fs::exists(directory / Names::modelFile, error);
}

CampPlusModels CampPlusModels::load(const fs::path& directory) {
    CampPlusModels models;
    models.preprocessor = loadOne(directory, Names::preprocessor, coreml::MLComputeUnits::cpuOnly);
    models.model = loadOne(directory, Names::model, coreml::MLComputeUnits::cpuAndGPU);
    campPlusEmbedderLogger().info("Loaded CAM++ speaker-embedding models");
    return models;
}

fs::path CampPlusModels::download(bool force, const DownloadProgressHandler& progressHandler) {
    const fs::path root = defaultModelsRootDirectory();
    const fs::path directory = root / std::string(folderName(Repo::campPlus));
    // With `force` the folder is removed first, errors ignored, so the hub writes a fresh copy;
    // otherwise an existing pair skips the download.
    if (force) {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    } else if (modelsExist(directory)) {
        campPlusEmbedderLogger().info("CAM++ models already present at: " + directory.string());
        return directory;
    }
    campPlusEmbedderLogger().info("Downloading CAM++ models from HuggingFace...");
    // Returns the expected folder whether or not it was just filled; load reports any model that
    // is still missing.
    ModelHub::download(Repo::campPlus, root, std::nullopt, {}, DownloadConfig::defaultConfig(), progressHandler);
    return directory;
}

// Uses force false, so models already on disk are reused.
CampPlusModels CampPlusModels::downloadAndLoad(const DownloadProgressHandler& progressHandler) {
    return load(download(false, progressHandler));
}

CampPlusEmbedder::CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

std::shared_ptr<CampPlusEmbedder> CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler) {
    return std::make_shared<CampPlusEmbedder>(CampPlusModels::downloadAndLoad(progressHandler));
}

std::vector<float> CampPlusEmbedder::embed(const fs::path& audioURL) {
    const std::vector<float> samples = AudioConverter().resampleAudioFile(audioURL);
    return embed(std::span<const float>(samples));
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    // An empty waveform has no shape a [1, n] input accepts; refused before any model runs.
    if (audio.empty()) throw ASRError::invalidAudioData();
    // Samples that are not finite are refused with the same invalidAudioData error as empty audio.
    requireFiniteSamples(audio, "CAM++ audio", [](const std::string&) { return ASRError::invalidAudioData(); });
    if (!models_.preprocessor || !models_.model) throw ASRError::processingFailed("CAM++ models not loaded");
    // The lock is held across both predictions, so one embedder runs one embedding at a time.
    std::lock_guard lock(mutex_);

    auto waveform = std::make_shared<coreml::MLMultiArray>(
        std::vector<std::int64_t>{1, static_cast<std::int64_t>(audio.size())}, coreml::MLMultiArrayDataType::Float32);
    auto* scaled = static_cast<float*>(waveform->dataPointer());
    // Scales to the magnitude of 16-bit integer samples; a sample of 0.5 becomes 16384.0.
    for (std::size_t i = 0; i < audio.size(); ++i) scaled[i] = audio[i] * 32768.0f;

    const auto preprocessed = models_.preprocessor->prediction(coreml::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"waveform", std::move(waveform)}}));
    // The preprocessor's "features" output becomes the "feats" input of the embedding model.
    auto features = SynthesisRuntime::outputArray(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");

    const auto embedded = models_.model->prediction(coreml::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"feats", std::move(features)}}));
    const auto embedding = SynthesisRuntime::outputArray(*embedded, "embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");

    std::vector<float> values;
    readAllFloats(*embedding, values);
    // L2 normalisation: for example, [3, 4] has norm 5 and becomes [0.6, 0.8]; the 1e-9 floor
    // keeps an all-zero embedding at zero instead of dividing by zero.
    float sumOfSquares = 0.0f;
    for (const float v : values) sumOfSquares += v * v;
    const float norm = std::max(std::sqrt(sumOfSquares), 1e-9f);
    for (float& v : values) v /= norm;
    return values;
}

// The plain dot product equals the cosine only for unit vectors such as embed returns; elements
// past the shorter span are ignored, and an empty span gives 0.
float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
    return dot;
}

}  // namespace sonaric

#pragma once
// The Supertonic-3 models of one manager: resolves the "supertonic-3" folder through the downloader,
// reads "tts.json", loads the text encoder, duration predictor, vocoder and the chosen estimator, and
// for the fixed-length estimators loads one model per latent-length bucket on first use.
//
// A serial object: every operation holds the store's lock, so two requests for the same bucket load
// it once. A failed load leaves what had loaded in place (the manager drops such a store).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Types.hpp"

namespace sonaric {

class Supertonic3ModelStore {
public:
    struct Estimator {
        std::shared_ptr<coreml::MLModel> model;
        std::int64_t paddedLength = 0;
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator);

    // Throws Supertonic3Error, or the error of defaultTtsModelsDirectory() when no directory was given.
    void loadIfNeeded();

    // notInitialized while the model is absent.
    std::shared_ptr<coreml::MLModel> textEncoder() const;
    std::shared_ptr<coreml::MLModel> durationPredictor() const;
    std::shared_ptr<coreml::MLModel> vocoder() const;
    // The estimator for `latentLength` steps and the length it runs at: the bucket (128, 256, 512)
    // for the fixed-length variant, the length itself otherwise.
    Estimator vectorEstimator(std::int64_t latentLength);
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;
    void unload();

    Supertonic3Config config() const;
    std::optional<std::filesystem::path> repoDirectory() const;
    Supertonic3VectorEstimator vectorEstimatorOption() const noexcept { return veOption_; }

private:
    AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<coreml::MLModel> textEncoderModel_;
    std::shared_ptr<coreml::MLModel> durationPredictorModel_;
    std::shared_ptr<coreml::MLModel> vocoderModel_;
    std::shared_ptr<coreml::MLModel> vectorEstimatorModel_;
    std::map<std::int64_t, std::shared_ptr<coreml::MLModel>> bucketModels_;
    Supertonic3Config config_ = Supertonic3Config::defaults();
};

}  // namespace sonaric

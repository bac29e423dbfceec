#pragma once
// A loaded LS-EEND model: one compiled bundle of one variant and step size, with the configuration
// it carries in its metadata. Predictions are serialised by the model's own lock; the model holds no
// per-stream state (that lives in the LSEENDInput it is given).
//
//   auto model = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::dihard3,
//                                                 ModelNames::LSEEND::StepSize::step100ms);
//   LSEENDInput input(model->metadata());
//   input.loadInputs(mel, mask);
//   std::vector<float> probabilities = model->predict(input);   // frame-major, maxSpeakers per frame

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDInput.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDMetadata.hpp"
#include "Sonaric/Hub/Catalogue/LseendModelNames.hpp"
#include "Sonaric/Hub/Transport/DownloadProgress.hpp"

namespace coreml {
class MLModel;
}

namespace sonaric {

class LSEENDModel {
public:
    // Finds the bundle of the variant and step under <cache>/<folderName(repo)>/<subPath>/<fileName>
    // (the cache being <Application Support>/Sonaric/Models when none is given), downloads that
    // folder from the hub when it is missing, and loads it. Throws the hub's and the model layer's
    // errors, and LSEENDError::initializationFailed when the bundle is still missing afterwards.
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        coreml::MLComputeUnits computeUnits = coreml::MLComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = nullptr);

    // The bundle's path relative to the variant's local folder, e.g.
    // "optimized/ch/300ms/ls_eend_ch_300ms.mlmodelc".
    static std::string relativeModelPath(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize);

    // Loads a bundle and reads its configuration. Throws the model layer's load errors,
    // LSEENDError::initializationFailed ("No `config` found in model metadata", an unusable
    // configuration, or a model without the LS-EEND inputs and outputs) and DecodingError.
    LSEENDModel(const std::filesystem::path& modelURL, coreml::MLComputeUnits computeUnits);
    // An already loaded model (a scripted one in tests), checked the same way.
    explicit LSEENDModel(std::shared_ptr<coreml::MLModel> model);
    LSEENDModel(const LSEENDModel&) = delete;
    LSEENDModel& operator=(const LSEENDModel&) = delete;

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    const coreml::MLModel& model() const noexcept { return *model_; }

    // Runs one chunk: the probabilities land in input.outputProbs and the new state in the input's
    // state. Returns frames warmupFrames ..< chunkSize of the probabilities (maxSpeakers values each),
    // nothing when every frame is warm-up. Throws prediction errors and LSEENDError::inferenceFailed
    // when the probability tensor's innermost stride is not 1.
    std::vector<float> predict(LSEENDInput& input) const;

private:
    std::shared_ptr<coreml::MLModel> model_;
    LSEENDMetadata metadata_;
    mutable std::mutex lock_;
};

}  // namespace sonaric

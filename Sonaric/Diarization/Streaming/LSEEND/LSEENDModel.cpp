/*
 * Loads a compiled LS-EEND bundle, from the local cache or from the hub when it is missing, and
 * runs one chunk per prediction. Both loading paths end in the constructor that takes an MLModel:
 * it reads and validates the "config" metadata, then requires the eight state and feature inputs
 * and seven outputs that LSEENDInput serves and backs. predict holds the model's mutex while the
 * model writes probabilities and the next state into the input's backings. Still under the lock,
 * it checks the probability tensor's layout and copies out the rows after the warm-up frames.
 */
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDModel.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Directories.hpp"
#include "Sonaric/Core/MLModelConfigurationUtils.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"
#include "Sonaric/Hub/Repository/SubdirectoryDownload.hpp"

namespace sonaric {

namespace {

namespace fs = std::filesystem;

// A function-local static is initialised once, on first use, and C++ makes that initialisation
// thread-safe.
const AppLogger& modelLogger() {
    static const AppLogger logger("LS-EEND Model");
    return logger;
}

// A model with no creator-defined map and one whose map lacks "config" both end in the same error
// below. decode's own errors pass through unchanged.
LSEENDMetadata readMetadata(const coreml::MLModel& model) {
    const auto& creatorDefined = model.modelDescription().metadata().creatorDefined;
    if (creatorDefined) {
        if (const auto config = creatorDefined->find("config"); config != creatorDefined->end()) {
            return LSEENDMetadata::decode(config->second);
        }
    }
    throw LSEENDError::initializationFailed("No `config` found in model metadata");
}

// A model without these would leave the backings unwritten and hand out stale probabilities.
void requireInterface(const coreml::MLModel& model) {
    // The input names are those LSEENDInput::featureNames serves. The outputs are "probs" plus a
    // "_new" twin for each of the six state tensors, which the input's output backings receive.
    const auto& description = model.modelDescription();
    for (const char* name :
         {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"}) {
        if (!description.inputDescriptionsByName().contains(name)) {
            throw LSEENDError::initializationFailed(std::string("The model has no input \"") + name + "\"");
        }
    }
    for (const char* name : {"probs", "enc_kv_new", "enc_scale_new", "enc_conv_cache_new", "cnn_window_new",
                             "dec_kv_new", "dec_scale_new"}) {
        if (!description.outputDescriptionsByName().contains(name)) {
            throw LSEENDError::initializationFailed(std::string("The model has no output \"") + name + "\"");
        }
    }
}

// A bundle counts as there once its program is: a folder left by an interrupted or partial download
// is fetched again instead of failing to load forever.
bool bundlePresent(const fs::path& bundle) {
    // The error_code overloads turn filesystem errors into false instead of throwing, so an
    // unreadable bundle also leads to a download attempt.
    std::error_code error;
    return fs::is_directory(bundle, error) && fs::is_regular_file(bundle / "model.mil", error);
}

std::shared_ptr<coreml::MLModel> loadBundle(const fs::path& url, coreml::MLComputeUnits computeUnits) {
    return coreml::MLModel::load(url, MLModelConfigurationUtils::defaultConfiguration(computeUnits));
}

}  // namespace

// Without a sub-path for the repository, the bundle's file name alone is the relative path.
std::string LSEENDModel::relativeModelPath(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize) {
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const std::string fileName = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto sub = subPath(repo);
    return sub ? std::string(*sub) + "/" + fileName : fileName;
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              coreml::MLComputeUnits computeUnits,
                                                              const DownloadProgressHandler& progressHandler) {
    const fs::path base =
        cacheDirectory ? *cacheDirectory : platform::Directories::applicationSupportDirectory() / "Sonaric" / "Models";
    // Creating the cache folders is a no-op when they exist; a failure throws
    // std::filesystem::filesystem_error before any download starts.
    fs::create_directories(base);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path localFolder = base / std::string(folderName(repo));
    const std::string relativePath = relativeModelPath(variant, stepSize);
    const fs::path bundle = localFolder / relativePath;

    // The download runs only when the bundle's folder or its model.mil is absent.
    if (!bundlePresent(bundle)) {
        modelLogger().info("Models not found in cache at " + bundle.string() + "; downloading " + relativePath +
                           "\u2026");
        ModelHub::downloadSubdirectory(repo, relativePath, localFolder, DownloadConfig::defaultConfig(),
                                       progressHandler, nullptr);
    }
    // Checked again because a download that returns normally does not by itself prove model.mil is
    // now on disk.
    if (!bundlePresent(bundle)) {
        throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + bundle.string() +
                                                ". " + "Expected HF path: " + relativePath);
    }
    return std::make_shared<LSEENDModel>(bundle, computeUnits);
}

LSEENDModel::LSEENDModel(const fs::path& modelURL, coreml::MLComputeUnits computeUnits)
    : LSEENDModel(loadBundle(modelURL, computeUnits)) {}

// model_ is declared before metadata_, so it is already initialised when readMetadata dereferences
// it. The interface check runs only after the configuration has been accepted.
LSEENDModel::LSEENDModel(std::shared_ptr<coreml::MLModel> model)
    : model_(std::move(model)), metadata_(readMetadata(*model_)) {
    requireInterface(*model_);
}

// The lock is held across the prediction and the copy, so another predict cannot start on this
// model while the rows are being copied out of outputProbs.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard guard(lock_);
    // The prediction's return value is not used: the results are read from the tensors the input's
    // prediction options register as output backings.
    model_->prediction(input, input.predictionOptions());

    const std::int64_t chunkSize = metadata_.chunkSize;
    const std::int64_t speakers = metadata_.maxSpeakers;
    // A negative warmupFrames counts as 0, and one above chunkSize as chunkSize. For example,
    // chunkSize 10 with warmup 3 leaves 7 valid frames, and warmup 12 leaves 0, which returns an
    // empty vector.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames, 0, chunkSize);
    const std::int64_t valid = chunkSize - warmup;
    if (valid < 1 || speakers < 1) return {};

    const auto& probs = *input.outputProbs();
    const auto& strides = probs.strides();
    // The rows are copied with memcpy, which needs each frame's speaker values to be adjacent. The
    // message lists every stride, for example "[40, 4, 2]".
    if (strides.empty() || strides.back() != 1) {
        std::string list = "[";
        for (std::size_t i = 0; i < strides.size(); ++i) list += (i ? ", " : "") + std::to_string(strides[i]);
        throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " + list +
                                           "].");
    }
    if (probs.shape() != std::vector<std::int64_t>{1, chunkSize, speakers} ||
        probs.dataType() != coreml::MLMultiArrayDataType::Float32) {
        throw LSEENDError::inferenceFailed("Probs tensor is " + probs.description() + ", expected Float32 1 \u00d7 " +
                                           std::to_string(chunkSize) + " \u00d7 " + std::to_string(speakers) + ".");
    }
    // Rows may be padded (frameStride larger than speakers), so each row is copied on its own. For
    // example, with speakers 4, frameStride 8 and warmup 3, row i is read from base + (3 + i) × 8
    // and written at result + i × 4.
    const std::int64_t frameStride = strides[1];
    const auto* base = static_cast<const float*>(probs.dataPointer());
    std::vector<float> result(static_cast<std::size_t>(valid * speakers));
    for (std::int64_t i = 0; i < valid; ++i) {
        std::memcpy(result.data() + i * speakers, base + (warmup + i) * frameStride,
                    static_cast<std::size_t>(speakers) * sizeof(float));
    }
    return result;
}

}  // namespace sonaric

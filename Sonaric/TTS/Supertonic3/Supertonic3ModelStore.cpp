/*
 * Resolves the model folder, reads an optional tts.json and loads the CoreML stage models for one
 * Supertonic-3 setup, handing them out under a single mutex. loadIfNeeded must run first; each
 * getter throws notInitialized until its model is loaded, and again after unload. The estimator
 * comes in three kinds: fp16Dynamic and dynamic load one model during loadIfNeeded, while
 * aneBucketed loads nothing then and instead loads and caches one model per bucket the first time
 * that bucket is asked for.
 */
#include "Sonaric/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Runtime/StageBundleLoading.hpp"
#include "Sonaric/TTS/Runtime/SynthesisRuntime.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonaric/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

namespace sonaric {

namespace {

namespace Names = ModelNames::Supertonic3;
using Units = coreml::MLComputeUnits;

// "tts.json" holds a few numbers; a larger file is not a configuration.
constexpr std::size_t maximumConfigBytes = 1u << 20;

// Passed to loadStageBundle so its missing-file and corrupt-file failures surface as
// Supertonic3Error cases.
Supertonic3Error modelMissing(const std::string& name) {
    return Supertonic3Error::modelFileNotFound(name);
}

Supertonic3Error modelCorrupted(const std::string& name, const std::string& underlying) {
    return Supertonic3Error::corruptedModel(name, underlying);
}

// One check covers both "never loaded" and "unloaded", because both leave the pointer null.
std::shared_ptr<coreml::MLModel> require(const std::shared_ptr<coreml::MLModel>& model) {
    if (!model) throw Supertonic3Error::notInitialized();
    return model;
}

}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<std::filesystem::path> directory, Units computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator) {}

void Supertonic3ModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    // The text encoder is assigned before any other model, so it serves as the "loaded" flag. A
    // load that failed after it still passes this check; the manager throws such a store away
    // rather than calling this again.
    if (textEncoderModel_) return;
    // The lock is held through the download as well, so concurrent callers wait here instead of
    // loading twice.
    const auto folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.veVariant());
    // Stored before anything can fail below, so later bucket loads and repoDir() depend only on
    // the download having succeeded.
    repoDirectory_ = folder;

    const auto configFile = folder / Names::configFile;
    std::error_code exists;
    // A missing file, or an error while checking for it, keeps the default configuration without a
    // warning.
    if (std::filesystem::exists(configFile, exists)) {
        try {
            auto decoded = Supertonic3Config::decode(platform::FileIO::readRegularFile(configFile, maximumConfigBytes));
            // Zero or negative sizes would divide by zero in synthesis: treated as undecodable.
            if (!decoded.hasPositiveSizes()) throw Supertonic3Error::configLoadFailed("sizes must be positive");
            config_ = decoded;
        } catch (const std::exception& error) {
            logger_.warning("Failed to decode tts.json (" + platform::describing(error) +
                            "); using compile-time defaults");
        }
    }

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    const auto load = [&](const std::string& name, Units units) {
        return SynthesisRuntime::loadStageBundle(folder, name, units, logger_, modelMissing, modelCorrupted);
    };
    textEncoderModel_ = load(std::string(Names::textEncoderFile), computeUnits_);
    durationPredictorModel_ = load(std::string(Names::durationPredictorFile), computeUnits_);
    vocoderModel_ = load(std::string(Names::vocoderFile), computeUnits_);
    switch (veOption_.kind) {
        case Supertonic3VectorEstimator::Kind::fp16Dynamic:
            vectorEstimatorModel_ = load(Names::vectorEstimatorFile(), computeUnits_);
            break;
        case Supertonic3VectorEstimator::Kind::dynamic:
            // The dynamic quantized estimator never runs on the Neural Engine: cpuOnly stays as it
            // is and every other setting becomes cpuAndGPU.
            vectorEstimatorModel_ = load(Names::vectorEstimatorFile(rawValue(veOption_.quantization)),
                                         computeUnits_ == Units::cpuOnly ? Units::cpuOnly : Units::cpuAndGPU);
            break;
        case Supertonic3VectorEstimator::Kind::aneBucketed:
            // Nothing is loaded for the bucketed kind here; vectorEstimator loads each bucket on
            // demand.
            break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    // Formats seconds with two decimals, so 1.234 s is logged as "1.23s".
    std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
    logger_.info("Supertonic-3 models loaded in " + std::string(elapsed) + "s");
}

std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::textEncoder() const {
    std::lock_guard lock(mutex_);
    return require(textEncoderModel_);
}

std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::durationPredictor() const {
    std::lock_guard lock(mutex_);
    return require(durationPredictorModel_);
}

std::shared_ptr<coreml::MLModel> Supertonic3ModelStore::vocoder() const {
    std::lock_guard lock(mutex_);
    return require(vocoderModel_);
}

// For the non-bucketed kinds, paddedLength equals latentLength. Otherwise the first bucket in list
// order that is at least latentLength is chosen: with buckets 128, 256 and 512, a length of 200
// runs at 256, and 600 fits no bucket and throws inferenceFailed.
Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    std::lock_guard lock(mutex_);
    if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed)
        return {require(vectorEstimatorModel_), latentLength};
    std::int64_t bucket = 0;
    for (const auto b : Names::aneBuckets)
        if (b >= latentLength) {
            bucket = b;
            break;
        }
    // A bucket of zero marks "none found".
    if (bucket == 0)
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator", "latent length " + std::to_string(latentLength) + " exceeds largest ANE bucket " +
                                    std::to_string(Names::aneBuckets.back()) + "; use a dynamic VectorEstimator");
    if (const auto found = bucketModels_.find(bucket); found != bucketModels_.end()) return {found->second, bucket};
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    auto model = SynthesisRuntime::loadStageBundle(
        *repoDirectory_, Names::vectorEstimatorFile(rawValue(veOption_.quantization), bucket),
        computeUnits_ == Units::cpuOnly ? Units::cpuOnly : Units::cpuAndNeuralEngine, logger_, modelMissing,
        modelCorrupted);
    // The model is cached only after a successful load; a failed load throws before this point, so
    // the next request for that bucket tries again.
    bucketModels_[bucket] = model;
    return {model, bucket};
}

std::filesystem::path Supertonic3ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Throws notInitialized, through repoDir(), until a load has set the folder.
std::filesystem::path Supertonic3ModelStore::unicodeIndexerURL() const {
    return repoDir() / Names::unicodeIndexerFile;
}

// repoDirectory_ and config_ survive the unload, so in bucketed mode a later vectorEstimator call
// still finds the folder and reloads its bucket.
void Supertonic3ModelStore::unload() {
    std::lock_guard lock(mutex_);
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vocoderModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
}

Supertonic3Config Supertonic3ModelStore::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

std::optional<std::filesystem::path> Supertonic3ModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

}  // namespace sonaric

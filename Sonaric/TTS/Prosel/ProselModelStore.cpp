/*
 * Holds the CoreML models of one Prosel size behind one mutex, so several synthesis passes can
 * share them. loadIfNeeded runs first: it resolves the repository folder, remembers it and loads
 * the encoder. synthesizer(frames) then maps a frame count to a bucket and loads that bucket's
 * model from the remembered folder, only on its first use. unload drops the models but keeps the
 * folder. Every accessor copies the shared pointers out under the lock, so callers run the models
 * without holding it.
 */
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"

#include <utility>
#include <vector>

#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Prosel/ProselResourceDownloader.hpp"
#include "Sonaric/TTS/Runtime/StageBundleLoading.hpp"

namespace sonaric {

namespace fs = std::filesystem;

ProselModelStore::ProselModelStore(ProselVariant variant, std::optional<fs::path> directory,
                                   coreml::MLComputeUnits computeUnits)
    : variant_(variant), directory_(std::move(directory)), computeUnits_(computeUnits) {}

// A linear scan over the short constant list, returning the first candidate that is not below
// `frames`. Falling off the end means `frames` is above every candidate, which is reported against
// maxFrames.
std::int64_t ProselModelStore::bucket(std::int64_t frames) {
    for (const int candidate : ProselConstants::frameBuckets)
        if (candidate >= frames) return candidate;
    throw ProselError::durationOverflow(frames, ProselConstants::maxFrames);
}

// Both callers hold mutex_ while this runs, so bundle loads happen one at a time. The two
// factories turn a missing bundle and a bundle that fails to load into ProselError kinds.
ProselModelStore::ModelPtr ProselModelStore::loadModel(const std::string& name, const fs::path& folder) const {
    return SynthesisRuntime::loadStageBundle(
        folder, name, computeUnits_, logger_,
        [](const std::string& file) { return ProselError::modelFileNotFound(file); },
        [](const std::string& file, const std::string& description) {
            return ProselError::corruptedModel(file, description);
        });
}

void ProselModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        // This fast-path check is the only work done under the lock before the download. Releasing
        // the lock first keeps encoder(), hasEncoder() and cached buckets usable while
        // ensureModels blocks.
        if (encoderModel_) return;
    }
    // This runs without the lock and may reach the network. Two callers that both passed the check
    // above each run it.
    const fs::path folder = ProselResourceDownloader::ensureModels(variant_, directory_);
    {
        std::lock_guard lock(mutex_);
        // The folder is stored before the encoder loads, so a failed encoder load still leaves
        // synthesizer() able to load buckets from it.
        repoDirectory_ = folder;
        encoderModel_ = loadModel(std::string(ModelNames::Prosel::encoderFile), folder);
    }
    // The log line is written after the lock is released, so logging never holds up other store
    // calls.
    logger_.info("Prosel " + std::string(rawValue(variant_)) + " encoder loaded from " + folder.string());
}

ProselModelStore::ModelPtr ProselModelStore::encoder() const {
    std::lock_guard lock(mutex_);
    // The model is returned as a shared_ptr copy, so a later unload() cannot free a model that a
    // pass is still using.
    if (!encoderModel_) throw ProselError::notInitialized();
    return encoderModel_;
}

ProselModelStore::BucketModel ProselModelStore::synthesizer(std::int64_t frames) {
    // The bucket is resolved before locking, so an oversized frame count throws without touching
    // any state.
    const std::int64_t chosen = bucket(frames);
    {
        std::lock_guard lock(mutex_);
        // The returned bucket can be larger than `frames`; the caller sizes its latent and mask to
        // the bucket.
        if (const auto found = bucketModels_.find(chosen); found != bucketModels_.end()) return {found->second, chosen};
        // Only loadIfNeeded() and installForTesting() set the folder, and unload() keeps it.
        if (!repoDirectory_) throw ProselError::notInitialized();
        // The load runs while the lock is held. A second request for the same bucket waits, then
        // finds the first request's model in the map instead of loading it again.
        auto model = loadModel(ModelNames::Prosel::synthesizerFile(chosen), *repoDirectory_);
        // The model is stored only after a successful load, so a throwing load leaves the map
        // unchanged and the next request tries again.
        bucketModels_[chosen] = model;
        logger_.info("Prosel " + std::string(rawValue(variant_)) + " synthesizer bucket f" + std::to_string(chosen) +
                     " loaded");
        return {std::move(model), chosen};
    }
}

void ProselModelStore::unload() {
    ModelPtr encoder;
    std::map<std::int64_t, ModelPtr> buckets;
    {
        std::lock_guard lock(mutex_);
        // One locked swap empties the encoder and the bucket map together, so hasEncoder() and
        // loadedBuckets() never see a half-unloaded store.
        encoder.swap(encoderModel_);
        buckets.swap(bucketModels_);
    }
    // Released outside the lock; a pass in the middle of a prediction keeps its own references.
}

std::optional<fs::path> ProselModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

bool ProselModelStore::hasEncoder() const {
    std::lock_guard lock(mutex_);
    return encoderModel_ != nullptr;
}

std::vector<std::int64_t> ProselModelStore::loadedBuckets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> frames;
    // std::map iterates its keys in ascending order, which is the order this list promises.
    for (const auto& [bucket, model] : bucketModels_) frames.push_back(bucket);
    return frames;
}

void ProselModelStore::installForTesting(ModelPtr encoder, std::optional<fs::path> repoDirectory,
                                         std::map<std::int64_t, ModelPtr> buckets) {
    std::lock_guard lock(mutex_);
    // All three fields are replaced wholesale, so buckets loaded earlier are discarded.
    encoderModel_ = std::move(encoder);
    repoDirectory_ = std::move(repoDirectory);
    bucketModels_ = std::move(buckets);
}

}  // namespace sonaric

/*
 * Owns the stage models behind a mutex: a fixed array of default models indexed by Slot, plus two
 * maps of per-bucket BERT and sampler models loaded on demand for longer inputs. loadIfNeeded()
 * fetches the default repository and loads each slot in loadOrder. model() and the bucketed
 * accessors hand out shared pointers, and unload() empties all three holders in one locked swap.
 * Downloads and loads run outside the lock, which guards only the holders and the repository path.
 */
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

#include "Sonaric/TTS/FrontEnd/StyleTTS2Constants.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/Runtime/StageBundleLoading.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2ResourceDownloader.hpp"

namespace sonaric {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

namespace {

// textEncoder comes first; loadIfNeeded() takes a present textEncoder as the sign that loading has
// been done.
constexpr std::array<StyleTTS2ModelStore::Slot, StyleTTS2ModelStore::slotCount> loadOrder{
    StyleTTS2ModelStore::Slot::textEncoder,       StyleTTS2ModelStore::Slot::bert,
    StyleTTS2ModelStore::Slot::refEncoder,        StyleTTS2ModelStore::Slot::fusedDiffusionSampler,
    StyleTTS2ModelStore::Slot::durationPredictor, StyleTTS2ModelStore::Slot::fusedF0nHarSource,
    StyleTTS2ModelStore::Slot::decoderPre,        StyleTTS2ModelStore::Slot::decoderUpsample,
};

// A Slot's underlying value is its index in models_.
std::size_t indexOf(StyleTTS2ModelStore::Slot slot) {
    return static_cast<std::size_t>(slot);
}

// The loader's not-found and corrupt-model cases become the StyleTTS2Error kinds, named after the
// file.
StyleTTS2ModelStore::ModelPtr loadBundle(const fs::path& directory, const std::string& fileName, MLComputeUnits units,
                                         const AppLogger& logger) {
    return SynthesisRuntime::loadStageBundle(
        directory, fileName, units, logger,
        [](const std::string& name) { return StyleTTS2Error::modelFileNotFound(name); },
        [](const std::string& name, const std::string& description) {
            return StyleTTS2Error::corruptedModel(name, description);
        });
}

}  // namespace

// A value outside the listed slots gets an empty name.
std::string_view StyleTTS2ModelStore::fileName(Slot slot) noexcept {
    switch (slot) {
        case Slot::textEncoder:
            return "text_encoder_fp16.mlmodelc";
        case Slot::bert:
            return "bert_fp16.mlmodelc";
        case Slot::refEncoder:
            return "ref_encoder_fp16.mlmodelc";
        case Slot::fusedDiffusionSampler:
            return "fused_diffusion_sampler_fp16.mlmodelc";
        case Slot::durationPredictor:
            return "duration_predictor_fp16.mlmodelc";
        case Slot::fusedF0nHarSource:
            return "fused_f0n_har_source.mlmodelc";
        case Slot::decoderPre:
            return "decoder_pre_fp16.mlmodelc";
        case Slot::decoderUpsample:
            return "decoder_upsample_fp16.mlmodelc";
    }
    return {};
}

// A cpuOnly choice forces cpuOnly everywhere. Otherwise the slot decides, whatever the caller
// chose: with cpuAndGPU requested, durationPredictor still runs cpuOnly and decoderPre
// cpuAndNeuralEngine.
MLComputeUnits StyleTTS2ModelStore::computeUnitsFor(Slot slot, MLComputeUnits callerChoice) noexcept {
    if (callerChoice == MLComputeUnits::cpuOnly) return MLComputeUnits::cpuOnly;
    switch (slot) {
        case Slot::bert:
        case Slot::fusedDiffusionSampler:
            return MLComputeUnits::all;
        case Slot::refEncoder:
            return MLComputeUnits::cpuAndGPU;
        case Slot::decoderPre:
            return MLComputeUnits::cpuAndNeuralEngine;
        default:
            return MLComputeUnits::cpuOnly;
    }
}

// Bucket 256 gives "bert_fp16_t256.mlmodelc".
std::string StyleTTS2ModelStore::bucketBertFileName(std::int64_t bucket) {
    return "bert_fp16_t" + std::to_string(bucket) + ".mlmodelc";
}

std::string StyleTTS2ModelStore::bucketSamplerFileName(std::int64_t bucket) {
    return "fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc";
}

// Bucket models ignore the per-slot table: all units unless the caller chose cpuOnly.
MLComputeUnits StyleTTS2ModelStore::bucketComputeUnits(MLComputeUnits callerChoice) noexcept {
    return callerChoice == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : MLComputeUnits::all;
}

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<fs::path> directory, MLComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

// The repository is fetched without the lock. repoDirectory_ is stored before any model loads, so
// bucket lookups can find it even if a later load throws. Each model is published as soon as it is
// loaded.
void StyleTTS2ModelStore::loadIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (models_[indexOf(Slot::textEncoder)]) return;
    }
    const fs::path repo = StyleTTS2ResourceDownloader::ensureDefaultModels(directory_);
    {
        std::lock_guard lock(mutex_);
        repoDirectory_ = repo;
    }
    logger_.info("Loading StyleTTS2 CoreML models from " + repo.string() + "\u2026");
    const auto start = std::chrono::steady_clock::now();
    for (const Slot slot : loadOrder) {
        auto model = loadBundle(repo, std::string(fileName(slot)), computeUnitsFor(slot, computeUnits_), logger_);
        std::lock_guard lock(mutex_);
        models_[indexOf(slot)] = std::move(model);
    }
    // The elapsed seconds are formatted with two decimals into a fixed 64-byte buffer for the log
    // line.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    logger_.info(std::string("StyleTTS2 default models loaded in ") + text + "s");
}

// The pointer is copied under the lock. An empty slot, before loading or after unload(), throws
// notInitialized; that is how a running synthesis notices a cleanup.
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::model(Slot slot) const {
    std::lock_guard lock(mutex_);
    auto model = models_[indexOf(slot)];
    if (!model) throw StyleTTS2Error::notInitialized();
    return model;
}

// The first entry of bucketTokenSizes, in list order, that is at least tokenCount; none at all
// throws noBucketAvailable.
std::int64_t StyleTTS2ModelStore::resolveBucket(std::int64_t tokenCount) {
    for (const int bucket : StyleTTS2Constants::bucketTokenSizes)
        if (bucket >= tokenCount) return bucket;
    throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bertModel(std::int64_t tokenCount) {
    return bucketedModel(tokenCount, Slot::bert, &StyleTTS2ModelStore::bucketBertModels_, &bucketBertFileName);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::samplerModel(std::int64_t tokenCount) {
    return bucketedModel(tokenCount, Slot::fusedDiffusionSampler, &StyleTTS2ModelStore::bucketSamplerModels_,
                         &bucketSamplerFileName);
}

// Counts up to defaultBertTokens use the default slot. Larger counts are resolved to a bucket and
// served from the map if it is cached; otherwise the bucket is downloaded and loaded outside the
// lock, then stored. The member pointer lets one routine serve both maps.
StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bucketedModel(
    std::int64_t tokenCount, Slot defaultSlot, std::map<std::int64_t, ModelPtr> StyleTTS2ModelStore::*cache,
    std::string (*bucketFileName)(std::int64_t)) {
    if (tokenCount <= StyleTTS2Constants::defaultBertTokens) return model(defaultSlot);
    const std::int64_t bucket = resolveBucket(tokenCount);
    fs::path repo;
    {
        std::lock_guard lock(mutex_);
        const auto found = (this->*cache).find(bucket);
        if (found != (this->*cache).end()) return found->second;
        // The repository path is set only by loadIfNeeded() or installForTesting(), so a bucket
        // cannot be loaded before one of them.
        if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
        repo = *repoDirectory_;
    }
    StyleTTS2ResourceDownloader::ensureBucket(bucket, repo);
    auto loaded = loadBundle(repo, bucketFileName(bucket), bucketComputeUnits(computeUnits_), logger_);
    std::lock_guard lock(mutex_);
    (this->*cache)[bucket] = loaded;
    return loaded;
}

fs::path StyleTTS2ModelStore::repoDir() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    return *repoDirectory_;
}

// The holders are swapped into locals under the lock, so the models are released when the locals
// go out of scope after it. repoDirectory_ is left unchanged.
void StyleTTS2ModelStore::unload() {
    DefaultModels dropped;
    std::map<std::int64_t, ModelPtr> droppedBert, droppedSampler;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(models_);
        droppedBert.swap(bucketBertModels_);
        droppedSampler.swap(bucketSamplerModels_);
    }
    // The models are released outside the lock; callers in the middle of a prediction keep theirs.
}

// Replaces every holder and the repository path in one locked step.
void StyleTTS2ModelStore::installForTesting(DefaultModels models, fs::path repoDirectory,
                                            std::map<std::int64_t, ModelPtr> bertBuckets,
                                            std::map<std::int64_t, ModelPtr> samplerBuckets) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    repoDirectory_ = std::move(repoDirectory);
    bucketBertModels_ = std::move(bertBuckets);
    bucketSamplerModels_ = std::move(samplerBuckets);
}

// Returns a copy of the map, taken under the lock.
std::map<std::int64_t, StyleTTS2ModelStore::ModelPtr> StyleTTS2ModelStore::bucketBertModelsForTesting() const {
    std::lock_guard lock(mutex_);
    return bucketBertModels_;
}

std::map<std::int64_t, StyleTTS2ModelStore::ModelPtr> StyleTTS2ModelStore::bucketSamplerModelsForTesting() const {
    std::lock_guard lock(mutex_);
    return bucketSamplerModels_;
}

}  // namespace sonaric

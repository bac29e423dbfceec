#pragma once
// The CoreML models of the StyleTTS2 engine: the eight default stage models, loaded together from the
// repository the resource downloader fetches or finds, and the BERT and diffusion-sampler variants
// of the token buckets 64, 128 and 256, loaded on first need and kept until unload().
//
// Thread safety: every member may be called from any thread. The lock guards the fields only and is
// never held while the downloader runs or a bundle loads, so other calls proceed meanwhile. Two
// overlapping requests for one missing bucket may both load it (the later replaces the earlier);
// two overlapping first loads both run the whole load.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"

namespace sonaric {

class StyleTTS2ModelStore {
public:
    // The default models in load order.
    enum class Slot {
        textEncoder,
        bert,
        refEncoder,
        fusedDiffusionSampler,
        durationPredictor,
        fusedF0nHarSource,
        decoderPre,
        decoderUpsample,
    };
    static constexpr std::size_t slotCount = 8;

    using ModelPtr = std::shared_ptr<coreml::MLModel>;
    using DefaultModels = std::array<ModelPtr, slotCount>;

    // The bundle file of a default slot ("text_encoder_fp16.mlmodelc", ...).
    static std::string_view fileName(Slot slot) noexcept;
    // The compute units a slot's model is loaded with for the caller's choice: cpuOnly keeps every
    // model on the CPU; otherwise the slot's own unit, never the caller's value itself.
    static coreml::MLComputeUnits computeUnitsFor(Slot slot, coreml::MLComputeUnits callerChoice) noexcept;
    // "bert_fp16_t<b>.mlmodelc" and "fused_diffusion_sampler_fp16_t<b>.mlmodelc".
    static std::string bucketBertFileName(std::int64_t bucket);
    static std::string bucketSamplerFileName(std::int64_t bucket);
    // Bucketed models: all, or cpuOnly when the caller chose cpuOnly.
    static coreml::MLComputeUnits bucketComputeUnits(coreml::MLComputeUnits callerChoice) noexcept;

    // Nothing is loaded here.
    StyleTTS2ModelStore(std::optional<std::filesystem::path> directory, coreml::MLComputeUnits computeUnits);
    StyleTTS2ModelStore(const StyleTTS2ModelStore&) = delete;
    StyleTTS2ModelStore& operator=(const StyleTTS2ModelStore&) = delete;

    const AppLogger& logger() const noexcept { return logger_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }

    // Returns at once when the text encoder is loaded. Otherwise asks the downloader for the default
    // repository (its errors pass through) and loads the eight models in order, keeping each as it
    // loads: StyleTTS2Error.modelFileNotFound(<file>) for nothing at a bundle's path,
    // corruptedModel(<file>, <description>) for a bundle that does not load. A load that fails part
    // way keeps what loaded before the failure.
    void loadIfNeeded();

    // The default model of the slot; StyleTTS2Error.notInitialized when it is absent.
    ModelPtr model(Slot slot) const;
    ModelPtr textEncoder() const { return model(Slot::textEncoder); }
    ModelPtr bert() const { return model(Slot::bert); }
    ModelPtr refEncoder() const { return model(Slot::refEncoder); }
    ModelPtr fusedDiffusionSampler() const { return model(Slot::fusedDiffusionSampler); }
    ModelPtr durationPredictor() const { return model(Slot::durationPredictor); }
    ModelPtr fusedF0nHarSource() const { return model(Slot::fusedF0nHarSource); }
    ModelPtr decoderPre() const { return model(Slot::decoderPre); }
    ModelPtr decoderUpsample() const { return model(Slot::decoderUpsample); }

    // Up to 57 tokens the default model; otherwise the smallest bucket that holds the count, from the
    // cache or loaded through the downloader's bucket check (errors as for the default models;
    // notInitialized before the first load; noBucketAvailable beyond 256).
    ModelPtr bertModel(std::int64_t tokenCount);
    ModelPtr samplerModel(std::int64_t tokenCount);

    // The first of 64, 128, 256 that holds the count (no 57-token shortcut);
    // StyleTTS2Error.noBucketAvailable(tokenCount) beyond 256.
    static std::int64_t resolveBucket(std::int64_t tokenCount);

    // The local repository folder; StyleTTS2Error.notInitialized before the first load.
    std::filesystem::path repoDir() const;

    // Drops every model and both bucket caches; the folders and compute units stay.
    void unload();

    // Test seams: installs default models (null slots stay absent) and a repository folder as if
    // loaded, and reads the cached bucket models.
    void installForTesting(DefaultModels models, std::filesystem::path repoDirectory,
                           std::map<std::int64_t, ModelPtr> bertBuckets = {},
                           std::map<std::int64_t, ModelPtr> samplerBuckets = {});
    std::map<std::int64_t, ModelPtr> bucketBertModelsForTesting() const;
    std::map<std::int64_t, ModelPtr> bucketSamplerModelsForTesting() const;

private:
    ModelPtr bucketedModel(std::int64_t tokenCount, Slot defaultSlot,
                           std::map<std::int64_t, ModelPtr> StyleTTS2ModelStore::*cache,
                           std::string (*bucketFileName)(std::int64_t));

    const AppLogger logger_{"StyleTTS2ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    DefaultModels models_;
    std::map<std::int64_t, ModelPtr> bucketBertModels_;
    std::map<std::int64_t, ModelPtr> bucketSamplerModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonaric

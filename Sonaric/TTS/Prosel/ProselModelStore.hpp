#pragma once
// The CoreML models of one Prosel size: the encoder, loaded with the repository folder by
// loadIfNeeded(), and one synthesizer per frame bucket, loaded from that folder on first request
// and kept until unload().
//
// A serial object: the lock guards the fields and spans a bundle load (so two requests for one
// bucket load it once), but never the repository check or download, during which other calls
// proceed; two overlapping first loads both run it and the later results replace the earlier.
// Model predictions never run here: callers take the models and run them outside the store.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLComputeUnits.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Prosel/ProselConstants.hpp"

namespace sonaric {

class ProselModelStore {
public:
    using ModelPtr = std::shared_ptr<coreml::MLModel>;

    struct BucketModel {
        ModelPtr model;
        std::int64_t bucket = 0;
    };

    // `directory`: the models root (none: the default TTS models directory). Nothing is loaded here.
    ProselModelStore(ProselVariant variant, std::optional<std::filesystem::path> directory,
                     coreml::MLComputeUnits computeUnits);
    ProselModelStore(const ProselModelStore&) = delete;
    ProselModelStore& operator=(const ProselModelStore&) = delete;

    // The first bucket that holds `frames` (every count up to 256, zero and negative ones included,
    // gives 256); ProselError.durationOverflow(frames, 2048) beyond the largest.
    static std::int64_t bucket(std::int64_t frames);

    // Returns at once while the encoder is loaded. Otherwise makes the variant's files present
    // (ProselResourceDownloader::ensureModels; its errors pass through), remembers the folder and
    // loads the encoder: ProselError.modelFileNotFound(<bundle>) for nothing at its path,
    // corruptedModel(<bundle>, <description>) for a bundle that does not load. The folder stays
    // remembered when the encoder fails.
    void loadIfNeeded();

    // ProselError.notInitialized while no encoder is loaded.
    ModelPtr encoder() const;

    // The synthesizer of the bucket that holds `frames`, loaded from the remembered folder on first
    // request (no download). durationOverflow beyond 2048 frames, notInitialized before the first
    // loadIfNeeded(), the load errors of loadIfNeeded() otherwise.
    BucketModel synthesizer(std::int64_t frames);

    // Drops the encoder and every bucket model; the folder stays remembered, so buckets load again
    // from it without a download while the encoder needs loadIfNeeded().
    void unload();

    const AppLogger& logger() const noexcept { return logger_; }
    ProselVariant variant() const noexcept { return variant_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }
    coreml::MLComputeUnits computeUnits() const noexcept { return computeUnits_; }
    std::optional<std::filesystem::path> repoDirectory() const;
    bool hasEncoder() const;
    // The frame counts whose synthesizer is loaded, ascending.
    std::vector<std::int64_t> loadedBuckets() const;

    // Test seam: the state of a store that loaded `encoder` from `repoDirectory` and the given
    // buckets (a null encoder stays absent).
    void installForTesting(ModelPtr encoder, std::optional<std::filesystem::path> repoDirectory,
                           std::map<std::int64_t, ModelPtr> buckets = {});

private:
    ModelPtr loadModel(const std::string& name, const std::filesystem::path& folder) const;

    const AppLogger logger_{"ProselModelStore"};
    const ProselVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    ModelPtr encoderModel_;
    std::map<std::int64_t, ModelPtr> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonaric

#pragma once
// Everything the Kokoro engine loads for one language variant: the seven stage models of the legacy
// chain, the phoneme vocabulary and the voice packs. Nothing is loaded at construction;
// loadIfNeeded() fetches (through KokoroAneResourceDownloader) and loads models, vocabulary and the
// variant's default voice once, and other voices are loaded on first request and cached.
//
// Thread safety: every member may be called from any thread. The lock guards the fields only; it is
// never held across a download, the load or a prediction, so calls run while a load waits.
// Loading is single-flight: concurrent loadIfNeeded() calls share one task. cleanup() cancels that
// task (every waiter gets the cancellation) and empties the store; a later loadIfNeeded() starts over.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVariant.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"

namespace sonaric {

class KokoroAneV3Pipeline;

class KokoroAneModelStore {
public:
    using Models = std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>>;

    // `directory`: the models directory handed to the downloader (none: the TTS cache's).
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant, KokoroAneVersion version = KokoroAneVersion::legacy);
    // Cancels a load in flight and waits for it to end.
    ~KokoroAneModelStore();
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    KokoroAneVersion version() const noexcept { return version_; }
    KokoroAneVariant variant() const noexcept { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const noexcept { return computeUnits_; }
    const std::optional<std::filesystem::path>& directory() const noexcept { return directory_; }

    // Loads models, vocabulary and the default voice unless loaded. Errors of the downloader, of
    // model loading and of the readers pass through; KokoroAneError::modelNotLoaded(<bundle>) for a
    // stage bundle missing from the model directory; a cancellation when cleanup() cancelled the
    // load. A failed load stores nothing (except when only the default voice failed) and may be
    // retried. A version-v3 store prepares the pinned v3 assets and loads the bucketed pipeline
    // instead of the seven stage models.
    void loadIfNeeded();
    // The vocabulary is present and all seven stage models are (v3: the pipeline is).
    bool isLoaded() const;

    // KokoroAneError::modelNotLoaded(<bundle name>) when the stage's model is absent.
    std::shared_ptr<coreml::MLModel> model(KokoroAneStage stage) const;
    // KokoroAneError::modelNotLoaded("vocab.json") before a load.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    // The cached pack, else the voice file found (and fetched when missing) through the downloader,
    // loaded and cached. KokoroAneError::modelNotLoaded("voice pack (repo not initialized)") before
    // a load; downloader and reader errors pass through.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(std::string_view name);
    // The loaded asset directory, if any.
    std::optional<std::filesystem::path> repoDirectory() const;

    // One chunk through the v3 pipeline (style = timbre half, then prosody half). KokoroAneError::
    // modelNotLoaded("ANE-v3") before a v3 load; the pipeline's errors pass through. The store's lock
    // is not held while the pipeline runs.
    KokoroAneSynthesisResult synthesizeV3(std::span<const std::int32_t> inputIds, std::span<const float> styleS,
                                          std::span<const float> styleTimbre, float speed);

    // Cancels a load in flight (its handle stays until it ends) and drops models, vocabulary, voice
    // packs and the asset directory. Directory, compute units, variant and version stay.
    void cleanup();

    // Test seam: installs the given models, vocabulary and asset directory as a completed load.
    void installLoadedForTesting(Models models, KokoroAneVocab vocab, std::filesystem::path repoDirectory);

private:
    void loadBody();
    // The v3 load: checks, asset preparation, vocabulary, default voice and pipeline, then one commit.
    void loadBodyV3();
    bool isLoadedLocked() const;

    const AppLogger logger_{"KokoroAneModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    const KokoroAneVersion version_;

    mutable std::mutex mutex_;
    platform::Task<> loadingTask_;
    std::shared_ptr<KokoroAneV3Pipeline> v3Pipeline_;
    Models models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::unordered_map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace sonaric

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
//
// The store also builds and caches the text front ends of the non-English variants (Mandarin
// pipeline, Japanese and French G2P, Spanish exceptions lexicon) on first request. Those builds are
// not single-flight (two overlapping first requests both build; the later result stays), and the
// lock is not held across their downloads, file reads or the g2pW model load.

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "Sonaric/TTS/FrontEnd/KokoroAneVariant.hpp"
#include "Sonaric/TTS/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneVocab.hpp"

namespace sonaric {

class FrenchG2P;
class JapaneseG2P;
class MandarinG2P;
struct KokoroAneLexicon;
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
    // packs, the asset directory, the front ends and the Spanish back-off. Directory, compute units,
    // variant, version and the Mandarin custom lexicon stay.
    void cleanup();

    // ---- Language front ends (built on first request, cached until cleanup())

    // The Mandarin pipeline over the pinyin tables, the jieba HMM tables and the g2pW model (the last
    // two optional: their failures are logged and the pipeline runs without them) with the store's
    // custom lexicon. Needs a completed load. KokoroAneError::inputProcessingFailed("Mandarin G2P
    // requested on a non-mandarin store"), modelNotLoaded("Mandarin G2P (repo not initialized)");
    // downloader, read and parse errors of the pinyin tables pass through.
    MandarinG2P mandarinG2PPipeline();
    // The Japanese front end over the dictionary in the repository's "g2p" folder (the default
    // repository folder below the models directory before any load). inputProcessingFailed("Japanese
    // G2P requested on a non-japanese store"); downloader and loader errors pass through.
    std::shared_ptr<JapaneseG2P> japaneseFrontend();
    // The French front end over "fr_lexicon_cache.json", asking the shared multilingual G2P model
    // for words outside it. inputProcessingFailed("French G2P requested on a non-french store");
    // downloader and lexicon errors pass through.
    std::shared_ptr<FrenchG2P> frenchFrontend();
    // The Spanish exceptions lexicon, or the empty lexicon when it cannot be had; a failure is logged
    // and not retried for 300 seconds. Never fails; any variant.
    std::shared_ptr<const KokoroAneLexicon> spanishLexicon();
    // Stored for the next Mandarin pipeline and swapped into a cached one in place.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    MandarinCustomLexicon mandarinCustomLexicon() const;

    // Test seam: the wall clock of the Spanish back-off.
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    void setClockForTesting(Clock clock);

    // Test seam: installs the given models, vocabulary and asset directory as a completed load.
    void installLoadedForTesting(Models models, KokoroAneVocab vocab, std::filesystem::path repoDirectory);

private:
    void loadBody();
    // The v3 load: checks, asset preparation, vocabulary, default voice and pipeline, then one commit.
    void loadBodyV3();
    bool isLoadedLocked() const;
    void clearFrontEndsLocked();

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

    // Language front ends.
    std::shared_ptr<MandarinG2P> mandarinG2P_;
    std::shared_ptr<JapaneseG2P> japaneseG2P_;
    std::shared_ptr<FrenchG2P> frenchG2P_;
    std::shared_ptr<const KokoroAneLexicon> spanishLexiconCache_;
    std::optional<std::chrono::system_clock::time_point> spanishLexiconRetryAfter_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
    Clock clock_;
};

}  // namespace sonaric

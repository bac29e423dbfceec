/*
 * Loading runs as one detached task per store: the first loadIfNeeded() creates it, and later
 * callers join it. The task builds models and vocabulary in locals, commits them in one step under
 * the lock, and then loads the default voice through voicePack(), which needs the committed
 * directory. cleanup() and the destructor reach that task through loadingTask_; cleanup() only
 * cancels it, while the destructor cancels it and waits. model(), vocabulary() and voicePack()
 * return shared pointers, so what they hand out stays valid after cleanup() empties the store.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"

#include <chrono>

#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Platform/Foundation/FileManager.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneResourceDownloader.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Pipeline.hpp"

namespace sonaric {

namespace fs = std::filesystem;

namespace {

// The trailing return is reached only for a value outside the listed enumerators.
coreml::MLComputeUnits unitsFor(const KokoroAneComputeUnits& units, KokoroAneStage stage) {
    switch (stage) {
        case KokoroAneStage::albert:
            return units.albert;
        case KokoroAneStage::postAlbert:
            return units.postAlbert;
        case KokoroAneStage::alignment:
            return units.alignment;
        case KokoroAneStage::prosody:
            return units.prosody;
        case KokoroAneStage::noise:
            return units.noise;
        case KokoroAneStage::vocoder:
            return units.vocoder;
        case KokoroAneStage::tail:
            return units.tail;
    }
    return units.albert;
}

// A double keeps sub-millisecond parts; the total divided by 1000 gives seconds, e.g. 1234.5 ms
// becomes 1.2345.
double millisecondsSince(platform::SuspendingClock::time_point start) {
    return std::chrono::duration<double, std::milli>(platform::SuspendingClock::now() - start).count();
}

}  // namespace

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits,
                                         KokoroAneVariant variant, KokoroAneVersion version)
    : directory_(std::move(directory)), computeUnits_(computeUnits), variant_(variant), version_(version) {}

// The task is copied under the lock but waited on without it, since the load body takes the same
// lock to commit and to cache the voice. Waiting at all is needed because the body captures this.
KokoroAneModelStore::~KokoroAneModelStore() {
    platform::Task<> loading;
    {
        std::lock_guard lock(mutex_);
        loading = loadingTask_;
    }
    if (loading) {
        loading.cancel();
        loading.wait();
    }
}

// The default voice is not part of this test, so a load whose default voice failed still counts as
// loaded.
bool KokoroAneModelStore::isLoadedLocked() const {
    if (version_ == KokoroAneVersion::v3) return vocab_ != nullptr && v3Pipeline_ != nullptr;
    return vocab_ != nullptr && models_.size() == kokoroAneStageAllCases.size();
}

bool KokoroAneModelStore::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoadedLocked();
}

void KokoroAneModelStore::loadIfNeeded() {
    platform::Task<> task;
    bool created = false;
    {
        std::lock_guard lock(mutex_);
        if (isLoadedLocked()) return;
        // A joiner shares the running load's result or error, cancellation included.
        if (loadingTask_) {
            task = loadingTask_;
        } else {
            // Detached: the caller's cancellation does not reach a load that others may share;
            // cleanup() cancels it.
            task = platform::Task<>::detached([this] {
                try {
                    loadBody();
                } catch (...) {
                    // A transfer cut off by cleanup() reports its own "cancelled"; every waiter gets
                    // the one cancellation error.
                    if (platform::Task<>::isCancelled() && platform::isCancellation(std::current_exception()))
                        throw platform::CancellationError();
                    throw;
                }
            });
            loadingTask_ = task;
            created = true;
        }
    }
    // Only the creator resets loadingTask_, and only while it still names this task. After a
    // failure, the next call therefore starts a fresh load.
    if (!created) {
        task.value();
        return;
    }
    try {
        task.value();
    } catch (...) {
        std::lock_guard lock(mutex_);
        if (loadingTask_ == task) loadingTask_ = {};
        throw;
    }
    std::lock_guard lock(mutex_);
    if (loadingTask_ == task) loadingTask_ = {};
}

void KokoroAneModelStore::loadBody() {
    if (version_ == KokoroAneVersion::v3) return loadBodyV3();

    // The downloader runs outside any lock. A stage bundle still absent afterwards fails with
    // modelNotLoaded naming it.
    const fs::path modelDirectory = KokoroAneResourceDownloader::ensureModels(variant_, directory_, nullptr);
    logger_.info("Loading 7 KokoroAne CoreML models from " + modelDirectory.string() + "...");
    const auto start = platform::SuspendingClock::now();
    // Models go into a local map, so a failure midway leaves models_ untouched.
    Models loaded;
    for (const auto stage : kokoroAneStageAllCases) {
        const std::string bundleName(sonaric::bundleName(stage));
        const fs::path bundle = modelDirectory / bundleName;
        if (!platform::FileManager::itemExists(bundle)) throw KokoroAneError::modelNotLoaded(bundleName);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = unitsFor(computeUnits_, stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = platform::SuspendingClock::now();
        loaded[stage] = coreml::MLModel::load(bundle, configuration);
        logger_.info("  loaded " + bundleName + " in " + platform::NumberText::fixed(millisecondsSince(stageStart), 0) +
                     " ms");
    }
    logger_.info("All 7 KokoroAne models loaded in " +
                 platform::NumberText::fixed(millisecondsSince(start) / 1000.0, 2) + "s");
    auto vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(modelDirectory / "vocab.json"));
    logger_.info("Loaded vocab (" + std::to_string(vocab->map.size()) + " entries)");

    {
        // Checked under the lock that cleanup() takes to cancel, so a cancelled load never commits.
        std::lock_guard lock(mutex_);
        if (platform::Task<>::isCancelled()) throw platform::CancellationError();
        models_ = std::move(loaded);
        vocab_ = std::move(vocab);
        repoDirectory_ = modelDirectory;
    }
    // This runs after the commit and outside the lock, because voicePack() reads repoDirectory_
    // and locks by itself. If it fails, the load fails but the models stay committed.
    voicePack(defaultVoice(variant_));
}

std::shared_ptr<coreml::MLModel> KokoroAneModelStore::model(KokoroAneStage stage) const {
    std::lock_guard lock(mutex_);
    auto it = models_.find(stage);
    // A present but null entry is treated as missing.
    if (it == models_.end() || !it->second) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
    return it->second;
}

std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    std::lock_guard lock(mutex_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

std::optional<fs::path> KokoroAneModelStore::repoDirectory() const {
    std::lock_guard lock(mutex_);
    return repoDirectory_;
}

// The lookup and the directory copy happen under the lock, while fetching and parsing do not. Two
// first requests for one name may both load, and the later pack overwrites the earlier.
std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(std::string_view name) {
    fs::path directory;
    {
        std::lock_guard lock(mutex_);
        if (auto it = voicePacks_.find(std::string(name)); it != voicePacks_.end()) return it->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        directory = *repoDirectory_;
    }
    const fs::path file = version_ == KokoroAneVersion::v3
                              ? KokoroAneV3Assets::voiceURL(name, variant_, directory)
                              : KokoroAneResourceDownloader::ensureVoicePack(name, directory, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        std::lock_guard lock(mutex_);
        voicePacks_[std::string(name)] = pack;
    }
    logger_.info("Loaded voice pack '" + std::string(name) + "'");
    return pack;
}

void KokoroAneModelStore::cleanup() {
    std::lock_guard lock(mutex_);
    // This cancels without waiting or clearing the handle, so callers of loadIfNeeded() still join
    // the ending task and get its cancellation. The locked check at commit keeps that task from
    // storing anything afterwards.
    if (loadingTask_) loadingTask_.cancel();
    v3Pipeline_.reset();
    models_.clear();
    vocab_.reset();
    voicePacks_.clear();
    repoDirectory_.reset();
    clearFrontEndsLocked();
}

// Neither v3Pipeline_ nor a loading task is set, so on a v3 store isLoaded() stays false.
void KokoroAneModelStore::installLoadedForTesting(Models models, KokoroAneVocab vocab, fs::path repoDirectory) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
    vocab_ = std::make_shared<const KokoroAneVocab>(std::move(vocab));
    repoDirectory_ = std::move(repoDirectory);
}

}  // namespace sonaric

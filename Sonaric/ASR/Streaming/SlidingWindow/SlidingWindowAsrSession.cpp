/*
 * Keeps one shared batch model set and, per audio source, one sliding-window stream and one
 * streaming engine, all guarded by one mutex and one condition variable. A creation request marks
 * its source in a pending set while locked, then builds and loads outside the lock, and a
 * CreationMark clears that mark and wakes waiters on every exit, including an exception. Model
 * loading follows the same pattern with a loading flag instead of a set. cleanup works on
 * snapshots of both maps and afterwards erases only the entries that still hold the same pointers.
 */
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"

namespace sonaric {

namespace {

// Clears a creation mark on every way out and wakes the requests waiting on it.
class CreationMark {
public:
    // Must be constructed with `mutex` held, since it inserts into `marks` unlocked; the
    // destructor relocks, so it must run with the mutex released.
    CreationMark(std::mutex& mutex, std::condition_variable& changed, std::set<AudioSource>& marks, AudioSource source)
        : mutex_(mutex), changed_(changed), marks_(marks), source_(source) {
        marks_.insert(source_);
    }
    ~CreationMark() {
        {
            std::lock_guard lock(mutex_);
            marks_.erase(source_);
        }
        // Notifies after unlocking, so a woken waiter can take the mutex at once.
        changed_.notify_all();
    }
    CreationMark(const CreationMark&) = delete;
    CreationMark& operator=(const CreationMark&) = delete;

private:
    std::mutex& mutex_;
    std::condition_variable& changed_;
    std::set<AudioSource>& marks_;
    AudioSource source_;
};

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() {
    logger_.info("Created new SlidingWindowAsrSession");
}

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

void SlidingWindowAsrSession::loadModels() {
    {
        std::unique_lock lock(mutex_);
        // Waits out a load running in another thread; if that load failed, loadedModels_ is still
        // empty and this call starts a fresh attempt.
        changed_.wait(lock, [&] { return !loadingModels_; });
        if (loadedModels_) {
            logger_.info("Models already loaded, skipping initialization");
            return;
        }
        loadingModels_ = true;
    }
    // Runs on success and failure alike; without it a failed load would leave loadingModels_ set
    // and every later caller waiting forever.
    const auto finished = [&](std::optional<AsrModels> models) {
        {
            std::lock_guard lock(mutex_);
            loadingModels_ = false;
            // On failure loadedModels_ stays empty, so the next woken caller retries rather than
            // seeing a set.
            if (models) loadedModels_ = std::move(models);
        }
        changed_.notify_all();
    };
    try {
        logger_.info("Loading ASR models for session...");
        const auto folder =
            AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
        auto models =
            AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt);
        finished(std::move(models));
    } catch (...) {
        finished(std::nullopt);
        throw;
    }
    logger_.info("ASR models loaded successfully");
}

std::optional<AsrModels> SlidingWindowAsrSession::loadedModels() const {
    std::lock_guard lock(mutex_);
    return loadedModels_;
}

template <typename Map>
bool SlidingWindowAsrSession::awaitCreation(std::unique_lock<std::mutex>& lock, const std::set<AudioSource>& creating,
                                            const Map& map, AudioSource source) {
    // The predicate is rechecked on every wake, since one condition variable serves streams,
    // engines and model loads.
    changed_.wait(lock, [&] { return !creating.contains(source); });
    // False when the other creator threw, so this caller goes on to create it itself.
    return map.contains(source);
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    std::optional<CreationMark> mark;
    {
        std::unique_lock lock(mutex_);
        if (awaitCreation(lock, creatingStreams_, streams_, source)) {
            logger_.warning(std::string("Stream already exists for source: ") + caseName(source) +
                            ". Returning existing stream.");
            return streams_.at(source);
        }
        // Marked before the lock is released, so a concurrent request for the same source finds
        // the mark and waits.
        mark.emplace(mutex_, changed_, creatingStreams_, source);
    }
    // The check and the load are separate steps; a racing caller is handled inside loadModels,
    // which waits and then skips.
    if (!loadedModels()) loadModels();
    const auto models = loadedModels();
    // Reached when the set is gone again after loading, for example when cleanup reset it in
    // between.
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();

    logger_.info(std::string("Creating new stream for source: ") + caseName(source));
    // If make, loadModels or startStreaming throws, the stream is never stored and the mark's
    // destructor still frees the source for a waiter.
    auto stream = SlidingWindowAsrManager::make(config);
    stream->loadModels(*models);
    stream->startStreaming(source);
    // Declared after `mark`, so it is released first and the mark's destructor can relock; waiters
    // wake only once the stream is in the map.
    std::lock_guard lock(mutex_);
    streams_[source] = stream;
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        // Nothing is logged when the source had no stream.
        if (streams_.erase(source) == 0) return;
    }
    logger_.info(std::string("Removed stream for source: ") + caseName(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::optional<CreationMark> mark;
    {
        std::unique_lock lock(mutex_);
        if (awaitCreation(lock, creatingEngines_, engines_, source)) {
            logger_.warning(std::string("Engine already exists for source: ") + caseName(source) +
                            ". Returning existing engine.");
            return engines_.at(source);
        }
        mark.emplace(mutex_, changed_, creatingEngines_, source);
    }
    logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + caseName(source));
    // A throwing factory or load leaves engines_ unchanged and the mark still cleared.
    auto engine = variant.createManager();
    engine->loadModels();
    // As in createStream, this lock ends before the mark's destructor relocks.
    std::lock_guard lock(mutex_);
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    {
        std::lock_guard lock(mutex_);
        if (engines_.erase(source) == 0) return;
    }
    logger_.info(std::string("Removed engine for source: ") + caseName(source));
}

std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> SlidingWindowAsrSession::activeEngines() const {
    std::lock_guard lock(mutex_);
    return engines_;
}

void SlidingWindowAsrSession::cleanup() noexcept {
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
    {
        std::lock_guard lock(mutex_);
        // Copies of the maps, so cancel and reset, which may block, run without the session lock.
        streams = streams_;
        engines = engines_;
    }
    for (const auto& [source, stream] : streams) {
        stream->cancel();
        logger_.info(std::string("Cancelled stream for source: ") + caseName(source));
    }
    for (const auto& [source, engine] : engines) {
        try {
            engine->reset();
        } catch (...) {
            // A failed reset is no reason to keep the engine.
        }
        logger_.info(std::string("Reset engine for source: ") + caseName(source));
    }
    {
        std::lock_guard lock(mutex_);
        // Only what was cancelled or reset above: a stream created meanwhile stays held.
        for (const auto& [source, stream] : streams)
            if (auto found = streams_.find(source); found != streams_.end() && found->second == stream)
                streams_.erase(found);
        for (const auto& [source, engine] : engines)
            if (auto found = engines_.find(source); found != engines_.end() && found->second == engine)
                engines_.erase(found);
        // Dropping the set makes the next createStream download and load the models again.
        loadedModels_.reset();
    }
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace sonaric

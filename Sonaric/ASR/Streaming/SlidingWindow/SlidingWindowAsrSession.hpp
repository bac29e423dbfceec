#pragma once
// Live transcription of a device's two audio sources (microphone, system): one sliding-window stream
// per source over one batch model set that the session loads once and shares, and one cache-aware
// streaming recogniser ("engine") per source built from a catalogue variant.
//
//   SlidingWindowAsrSession session;
//   auto mic = session.createStream(AudioSource::microphone);          // loads the models first
//   auto engine = session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::system);
//   ...
//   session.cleanup();                     // cancels the streams, resets the engines, drops the models
//
// A second request for a source returns the object it already has, with a warning. Requests that
// overlap wait for one another: a request that finds another creating the stream (or engine) of its
// source waits for it and returns what it made, so no stream runs that the session does not hold; if
// the other failed, the waiting request tries itself. Likewise only one model load runs at a time.
//
// Threads: the field lock is held only for synchronous stretches; downloads, loads and stream starts
// run outside it.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Sonaric/ASR/Batch/AsrModels.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonaric/ASR/Streaming/Variants/StreamingModelVariant.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Core/Audio/AudioSource.hpp"

namespace sonaric {

class SlidingWindowAsrManager;
class StreamingAsrManager;

class SlidingWindowAsrSession {
public:
    SlidingWindowAsrSession();
    ~SlidingWindowAsrSession();
    SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
    SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

    // Downloads (when missing) and loads the batch model set (v3, int8) from the default models
    // location, once.
    void loadModels();
    std::optional<AsrModels> loadedModels() const;

    // The source's stream, created, loaded with the shared set and started when it has none yet (the
    // configuration is then used; otherwise ignored). Throws the load's error,
    // SlidingWindowAsrError::modelsNotLoaded, or the stream's start error (an invalid configuration);
    // a failed stream is not kept.
    std::shared_ptr<SlidingWindowAsrManager> createStream(
        AudioSource source, const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::defaultConfig());
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets the stream without cancelling it.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's engine, created by the variant's factory and loaded when it has none yet (the
    // variant is otherwise ignored). Throws the engine's load error; a failed engine is not kept.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    // Forgets the engine without resetting it.
    void removeEngine(AudioSource source);
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> activeEngines() const;

    // Cancels every stream, resets every engine (ignoring failures), forgets both and the model set.
    // Neither streams nor engines are cleaned up: they end when their last holder lets go.
    void cleanup() noexcept;

    const AppLogger& logger() const noexcept { return logger_; }

private:
    // Waits while another request creates for `source` in `creating`; true when the map now has it.
    template <typename Map>
    bool awaitCreation(std::unique_lock<std::mutex>& lock, const std::set<AudioSource>& creating, const Map& map,
                       AudioSource source);

    AppLogger logger_{"SlidingWindowSession"};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<AsrModels> loadedModels_;
    bool loadingModels_ = false;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
    std::set<AudioSource> creatingStreams_;
    std::set<AudioSource> creatingEngines_;
};

}  // namespace sonaric

// The sliding-window session against the local hub: the batch model set loaded once and shared, one
// stream and one engine per source, overlapping requests, failures that keep nothing, and clean-up.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonaric/ASR/Streaming/SlidingWindow/SlidingWindowAsrSession.hpp"
#include "Sonaric/ASR/Streaming/StreamingAsrManager.hpp"
#include "tests/Sonaric/ASR/Streaming/Variants/VariantHub.hpp"

namespace sonaric {
namespace session_test {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Adds to the hub fixture two ways to read what the session logged under its own category, and a
// way to stall one repository's file listing so that two requests can be made to overlap.
class SessionTest : public varianttest::VariantHubTest {
protected:
    // Each call takes a fresh copy of the messages, so a size or count taken before an action can
    // be compared with one taken after it.
    Strings sessionLog() const { return messages("SlidingWindowSession"); }
    // Counts exact matches of the whole message only, so the source name and wording must agree to
    // the character.
    std::size_t count(const std::string& message) const {
        const auto all = sessionLog();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }
    // Holds the next listing of a repository's files until released.
    void holdListing(Repo repo) {
        // The path is built from the repository's remote path and revision, so only that
        // repository's next tree listing is held. Other requests are answered, and the held one
        // stays pending until the hub releases it.
        hub->enqueue("/api/models/" + std::string(remotePath(repo)) + "/tree/" + std::string(revision(repo)),
                     fakehub::Answer::held());
    }
};

// The first stream loads the batch model set, later streams reuse it without downloading, and a
// second request for a source returns the stream it already has.
TEST_F(SessionTest, StreamsShareOneModelSetAndASourceKeepsItsStream) {
    publishBatch();
    SlidingWindowAsrSession session;
    EXPECT_EQ(session.logger().category(), "SlidingWindowSession");
    // The constructor logs exactly one line, and no models are loaded until a stream is asked for.
    EXPECT_EQ(sessionLog(), Strings{"Created new SlidingWindowAsrSession"});
    EXPECT_FALSE(session.loadedModels().has_value());

    // These custom values are checked again after the second request for the microphone, which
    // shows that that request's configuration is ignored.
    auto first = SlidingWindowAsrConfig::custom(4.0, 0.9);
    auto mic = session.createStream(AudioSource::microphone, first);
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(mic->source(), AudioSource::microphone);
    EXPECT_EQ(mic->config().chunkSeconds, 4.0);
    // Asking for the stream is what loads the models, so they are present only from here on.
    ASSERT_TRUE(session.loadedModels().has_value());
    // Installed under the default models root.
    EXPECT_TRUE(fs::is_directory(modelsRoot() / std::string(folderName(repo(AsrModelVersion::v3)))));

    // The same source: the same stream, the new configuration unused.
    EXPECT_EQ(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()), mic);
    // Still 4.0: the default configuration passed with the repeat request was never applied.
    EXPECT_EQ(mic->config().chunkSeconds, 4.0);
    EXPECT_EQ(count("Stream already exists for source: microphone. Returning existing stream."), 1u);

    // File requests made so far; a stream for a second source must not add any.
    const auto requests = fileRequests().size();
    auto system = session.createStream(AudioSource::system);
    EXPECT_NE(system, mic);
    EXPECT_EQ(fileRequests().size(), requests);  // nothing downloaded again
    // A load once the models are present logs only the skip message, so each loading line below is
    // counted once.
    session.loadModels();
    EXPECT_EQ(count("Loading ASR models for session..."), 1u);
    EXPECT_EQ(count("ASR models loaded successfully"), 1u);
    EXPECT_EQ(count("Models already loaded, skipping initialization"), 1u);
    EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
    EXPECT_EQ(count("Creating new stream for source: system"), 1u);

    EXPECT_EQ(session.getStream(AudioSource::system), system);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    // The first removal logs its line; the repeat below finds nothing for that source and logs
    // nothing, and removing an engine that was never made is silent too.
    session.removeStream(AudioSource::system);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    EXPECT_EQ(sessionLog().back(), "Removed stream for source: system");
    const auto before = sessionLog().size();
    session.removeStream(AudioSource::system);  // nothing there: nothing logged
    session.removeEngine(AudioSource::system);
    EXPECT_EQ(sessionLog().size(), before);
    // The removed stream still works for its holder.
    EXPECT_EQ(system->finish(), "");
    mic->cancel();
}

// A configuration the session rejects leaves no stream behind, while the model set loaded for it
// stays. Without the hub's files, the stream fails and nothing is kept.
TEST_F(SessionTest, AStreamThatCannotStartIsNotKept) {
    publishBatch();
    SlidingWindowAsrSession session;
    auto tooLong = SlidingWindowAsrConfig::defaultConfig();
    // Raising the left context makes the window 15.5 s, as the failure message says, which the
    // session must refuse as an invalid configuration.
    tooLong.leftContextSeconds = 2.5;
    try {
        session.createStream(AudioSource::microphone, tooLong);
        FAIL() << "a 15.5 s window was accepted";
    } catch (const SlidingWindowAsrError& e) {
        EXPECT_EQ(e.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
    }
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_TRUE(session.loadedModels().has_value());  // the model set stays loaded

    // Without the hub's models: the download's error, and nothing loaded.
    SlidingWindowAsrSession offline;
    // Offline mode together with an empty models root leaves the session no way to get the models.
    // Offline mode is turned off straight after the throwing call, because EXPECT_ANY_THROW
    // catches the error and lets the test go on.
    ModelHub::setOfflineMode(true);
    fs::remove_all(modelsRoot());
    EXPECT_ANY_THROW(offline.createStream(AudioSource::system));
    ModelHub::setOfflineMode(false);
    EXPECT_FALSE(offline.loadedModels().has_value());
    EXPECT_TRUE(offline.activeStreams().empty());
}

// Two requests for one source that run at the same time both get the single object created by the
// first, first for streams and then for engines.
TEST_F(SessionTest, OverlappingRequestsForOneSourceGetOneObject) {
    publishBatch();
    publishUnified();
    SlidingWindowAsrSession session;
    {
        SCOPED_TRACE("streams");
        // Holding the v3 listing stalls the first creation in the middle of its download.
        holdListing(repo(AsrModelVersion::v3));
        auto first = std::async(std::launch::async, [&] { return session.createStream(AudioSource::microphone); });
        // Waits until the held request is really pending, so that the second call is launched
        // while the first one is still downloading.
        ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(20)));
        auto second = std::async(std::launch::async, [&] { return session.createStream(AudioSource::microphone); });
        // The second request reaches its wait while the first one's download is held.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hub->releaseAllHeld();
        // Both futures finish only after the release, and they must hold the same pointer.
        const auto a = first.get(), b = second.get();
        EXPECT_EQ(a, b);
        EXPECT_EQ(count("Creating new stream for source: microphone"), 1u);
        EXPECT_EQ(session.activeStreams().size(), 1u);
    }
    {
        SCOPED_TRACE("engines");
        // For engines, the two requests name different chunk sizes of one family. The variant of
        // the request that came first wins, and the later request gets that engine.
        holdListing(Repo::parakeetUnified);
        auto first = std::async(std::launch::async, [&] {
            return session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::system);
        });
        ASSERT_TRUE(hub->waitForHeldRequests(1, std::chrono::seconds(20)));
        auto second = std::async(std::launch::async, [&] {
            return session.createEngine(StreamingModelVariant::parakeetUnified2080ms, AudioSource::system);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hub->releaseAllHeld();
        const auto a = first.get(), b = second.get();
        EXPECT_EQ(a, b);
        EXPECT_EQ(a->displayName(), "Parakeet Unified 0.6B (320ms)");
        EXPECT_EQ(count("Creating Parakeet Unified 0.6B (320ms) engine for source: system"), 1u);
        // The 2080 ms engine was never built; its request only logged that an engine already
        // exists.
        EXPECT_EQ(count("Creating Parakeet Unified 0.6B (2080ms) engine for source: system"), 0u);
        EXPECT_EQ(count("Engine already exists for source: system. Returning existing engine."), 1u);
    }
    session.cleanup();
}

// Engines load their own models per source, and a failed engine load stores nothing. Cleanup
// cancels the streams and resets the engines, then drops the model set, and the session can be
// used again afterwards.
TEST_F(SessionTest, EnginesPerSourceAndCleanUp) {
    publishBatch();
    publishNemotron();
    publishUnified();
    SlidingWindowAsrSession session;
    // Nothing to clean: only the first and the last line.
    session.cleanup();
    EXPECT_EQ(sessionLog(), (Strings{"Created new SlidingWindowAsrSession", "Cleaning up SlidingWindowAsrSession...",
                                     "SlidingWindowAsrSession cleanup complete"}));

    auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
    EXPECT_EQ(count("Creating Nemotron 0.6B (560ms) engine for source: system"), 1u);
    EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (560ms)");  // loaded: its bundle's chunk
    // Engines do not fill the session's batch model set.
    EXPECT_FALSE(session.loadedModels().has_value());           // engines load their own models
    auto micEngine = session.createEngine(StreamingModelVariant::parakeetUnifiedOffline15s, AudioSource::microphone);
    EXPECT_NE(micEngine, engine);
    EXPECT_EQ(session.getEngine(AudioSource::system), engine);
    EXPECT_EQ(session.activeEngines().size(), 2u);

    // A failed load keeps nothing.
    session.removeEngine(AudioSource::microphone);
    EXPECT_EQ(sessionLog().back(), "Removed engine for source: microphone");
    // The end-of-utterance bundle was never published in this test, so this load fails and the
    // microphone slot stays empty.
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone));
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);

    auto stream = session.createStream(AudioSource::microphone);
    // The update sequence is taken before cleanup so that its end can be observed afterwards.
    auto updates = stream->transcriptionUpdates();
    const auto before = sessionLog().size();
    session.cleanup();
    const auto all = sessionLog();
    const Strings cleanupLog(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // Streams are cancelled before engines are reset. Only the microphone stream and the system
    // engine are left to clean up, since the microphone engine was removed and its replacement
    // failed.
    EXPECT_EQ(cleanupLog, (Strings{"Cleaning up SlidingWindowAsrSession...", "Cancelled stream for source: microphone",
                                   "Reset engine for source: system", "SlidingWindowAsrSession cleanup complete"}));
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_TRUE(session.activeEngines().empty());
    EXPECT_FALSE(session.loadedModels().has_value());
    // The cancelled stream's consumer has ended; the engine lives on with its holder.
    EXPECT_FALSE(updates.next().has_value());
    EXPECT_EQ(engine->finish(), "");

    // Usable again: the next stream loads the model set anew.
    EXPECT_NE(session.createStream(AudioSource::microphone), stream);
    EXPECT_EQ(count("Loading ASR models for session..."), 2u);
    session.cleanup();
}

}  // namespace session_test
}  // namespace sonaric

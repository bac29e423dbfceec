/*
 * Tests PocketTtsSession and its factory by running sessions over the scripted CoreML models of
 * PocketTtsScriptedModels.hpp. kvSession builds a session on the flow-LM KV-cache path,
 * stateSession builds one on the stateful prefill/generate path, and collect drains a frame stream
 * into its frames plus whatever exception ended it. The session tests cover utterance order and
 * indices, seeding, KV-cache exhaustion, three ways of stopping the run loop, noise draws, prefill
 * failures and platform gating. Where a test stops generation, HeldStep holds flow step 1 until
 * the run loop is cancelled, so step and frame counts depend on order rather than timing. The
 * factory tests bind a PocketTtsModelStore as the model store context around the factory call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonaric/TTS/PocketTTS/SeededRNG.hpp"
#include "tests/Platform/Concurrency/Support.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Sonaric/TTS/PocketTTS/SentencePieceModelWriter.hpp"

namespace sonaric {
namespace session_tests {

using pockettts_testing::HeldStep;
using pockettts_testing::ScriptedPack;

// Each call makes a new bundle, so stateSession can set bosBeforeVoice on its own copy without
// touching another session's constants.
std::shared_ptr<const PocketTtsConstantsBundle> sessionConstants() {
    return std::make_shared<PocketTtsConstantsBundle>(pockettts_testing::scriptedConstants());
}

// The cond_step model serves as both the conditioning and prefill model. With a voicePosition
// above zero, the KV state starts from a snapshot already filled to that position, and the session
// is told conditioning begins there.
std::shared_ptr<PocketTtsSession> kvSession(const ScriptedPack& pack, std::uint64_t seed = 5,
                                            std::int64_t voicePosition = 0) {
    PocketTtsSession::Fields fields;
    fields.condModel = pack.condStep;
    fields.condPrefillModel = pack.condStep;
    fields.stepModel = pack.flowLM;
    fields.flowModel = pack.flowDecoder;
    fields.mimiModel = pack.mimi;
    fields.condLayerKeys = pack.condKeys;
    fields.flowlmLayerKeys = pack.flowKeys;
    fields.mimiKeys = pack.mimiKeys;
    // The layer count comes from the pack's conditioning keys, so the snapshot has one layer cache
    // per layer the models expect. For ScriptedPack(1, false), that is 1.
    const auto layers = static_cast<int>(pack.condKeys.cacheKeys.size());
    fields.voiceKVSnapshot = voicePosition > 0
                                 ? PocketTtsKVCacheState::fromVoiceSnapshot(
                                       pockettts_testing::snapshotAt(layers, voicePosition), layers, false)
                                 : PocketTtsKVCacheState::empty(layers, false);
    fields.constants = sessionConstants();
    fields.maxTokensPerChunk = 100;
    fields.voiceCachePosition = voicePosition;
    fields.mimiState = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
    fields.seed = seed;
    return PocketTtsSession::start(std::move(fields));
}

struct Collected {
    std::vector<PocketTtsAudioFrame> frames;
    std::exception_ptr error;
};

// The loop ends when next() returns no frame. An exception also ends it and is kept, so a test can
// check both the frames delivered before a failure and the failure itself.
Collected collect(PocketTtsFrameStream stream) {
    Collected out;
    try {
        while (auto frame = stream.next()) out.frames.push_back(std::move(*frame));
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

TEST(PocketTtsSession, SpeaksUtterancesInOrderAndSkipsBlankTexts) {
    ScriptedPack pack(1, false);
    // Two spoken utterances of seven frames give the 14 expected. The whitespace-only text takes
    // no utterance index, so "one two." is utterance 1, and the text enqueued after finish() adds
    // no frames.
    pack.endEveryChunkAt(2);  // a short sentence keeps five frames from there: steps 0..6
    auto session = kvSession(pack);
    session->enqueue("Hello world.");
    session->enqueue("  \n\t ");
    session->enqueue("one two.");
    session->finish();
    session->enqueue("Hello.");  // after finish: never spoken
    auto stream = session->frames();
    session.reset();  // the run loop keeps the session alive
    const auto result = collect(stream);
    ASSERT_FALSE(result.error);
    ASSERT_EQ(result.frames.size(), 14u);
    for (std::size_t i = 0; i < result.frames.size(); ++i) {
        const auto& frame = result.frames[i];
        EXPECT_EQ(frame.utteranceIndex(), std::optional<std::int64_t>(i < 7 ? 0 : 1));
        EXPECT_EQ(frame.frameIndex(), static_cast<std::int64_t>(i % 7));
        EXPECT_EQ(frame.chunkIndex(), 0);
        EXPECT_EQ(frame.chunkCount(), 1);
        EXPECT_EQ(frame.samples().size(), 1920u);
    }
}

TEST(PocketTtsSession, SameSeedSameAudioAndSecondUtteranceContinuesTheGenerator) {
    // Each run has its own pack and session with seed 42. It returns the first noise value the
    // flow decoder saw at each of the 14 steps, seven per utterance.
    const auto run = [](std::vector<std::string> texts) {
        ScriptedPack pack(1, false);
        pack.endEveryChunkAt(2);
        auto session = kvSession(pack, 42);
        for (auto& text : texts) session->enqueue(text);
        session->finish();
        EXPECT_EQ(collect(session->frames()).frames.size(), 14u);
        return *pack.noiseFirst;
    };
    const auto a = run({"Hello world.", "Hello world."});
    const auto b = run({"Hello world.", "Hello world."});
    ASSERT_EQ(a.size(), 14u);
    // Separate sessions with the same seed and texts must draw identical noise.
    EXPECT_EQ(a, b);
    // Same text twice in one session: the generator carries on instead of starting again.
    EXPECT_NE(std::vector<float>(a.begin(), a.begin() + 7), std::vector<float>(a.begin() + 7, a.end()));
}

TEST(PocketTtsSession, ExhaustionFailsTheStreamAfterDeliveredFrames) {
    // With position 480 and capacity 512, the text's conditioning and the frame steps must overrun
    // the cache. Each frame step advances the position by one, so a conditioning end at 490 would
    // allow exactly 22 frames, all of utterance 0, before the error.
    ScriptedPack pack(1, false);  // never reaches end of speech
    auto session = kvSession(pack, 5, 480);
    session->enqueue("Hello world.");
    session->enqueue("one two.");
    session->finish();
    const auto result = collect(session->frames());
    ASSERT_TRUE(result.error);
    for (const auto& frame : result.frames) EXPECT_EQ(frame.utteranceIndex(), std::optional<std::int64_t>(0));
    try {
        std::rethrow_exception(result.error);
    } catch (const PocketTTSError& error) {
        const std::string prefix =
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position ";
        ASSERT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
        const auto position = std::stoll(error.message().substr(prefix.size()));
        EXPECT_GT(position, 480);
        EXPECT_EQ(error.message(), prefix + std::to_string(position) + ", capacity 512");
        EXPECT_EQ(static_cast<std::int64_t>(result.frames.size()), 512 - position);
    }
}

TEST(PocketTtsSession, CancelStopsGenerationAndReturnsAfterTheRunLoop) {
    ScriptedPack pack(1, false);
    HeldStep held(pack);
    auto session = kvSession(pack);
    auto stream = session->frames();
    // The text is long enough that generation would keep running well past step 1 if cancellation
    // failed to stop it.
    session->enqueue("Hello world, one two, Hello world, one two, Hello world, one two.");
    // Reading the first frame means step 0 is done. Step 1 then starts and blocks in HeldStep's
    // hook until the run loop's task is cancelled.
    ASSERT_TRUE(stream.next().has_value());
    EXPECT_TRUE(held.waitUntilStarted()) << "the second step never started";
    session->cancel();
    // The count is read right after cancel() returns. Matching it against the later read at 486
    // shows that no step ran once cancel() had returned.
    const auto stepsAtCancel = pack.flowSteps.load();
    EXPECT_TRUE(held.sawCancellation) << "cancel() returned before the run loop saw the cancellation";
    const auto rest = collect(stream);
    EXPECT_FALSE(rest.error);
    // Every step run before the run loop ended delivered its frame; none ran after cancel() returned.
    EXPECT_EQ(1 + static_cast<std::int64_t>(rest.frames.size()), stepsAtCancel);
    EXPECT_EQ(stepsAtCancel, HeldStep::index + 1) << "steps ran after the run loop was cancelled";
    EXPECT_EQ(pack.flowSteps.load(), stepsAtCancel);
    session->enqueue("one two.");
    // The session's run loop has already ended, so this cancel() does not wait, and the enqueued
    // text is never spoken.
    session->cancel();  // already ended: returns at once
}

TEST(PocketTtsSession, ACancelledReaderStopsTheSession) {
    ScriptedPack pack(1, false);
    HeldStep held(pack);
    auto session = kvSession(pack);
    // 14 words allow 200 steps.
    session->enqueue("Hello world, one two, Hello world, one two, Hello world, one two, Hello world.");
    concurrency_test::Gate firstFrame;
    // The reader task owns its copy of the stream. Cancelling the reader is the only thing that
    // can end this session before its 200 steps.
    platform::Task reader([stream = session->frames(), &firstFrame] {
        std::int64_t frames = 0;
        while (stream.next()) {
            if (++frames == 1) firstFrame.open();
        }
    });
    EXPECT_TRUE(concurrency_test::eventually([&] { return firstFrame.isOpen(); })) << "the reader never had a frame";
    EXPECT_TRUE(held.waitUntilStarted()) << "the second step never started";
    // The reader is cancelled while step 1 is held. The test then checks that this cancellation
    // reaches the run loop's task through the stream.
    reader.cancel();
    // The reader must have stopped before the test waits on the held step. Otherwise the test
    // could pass while the reader still holds the stream.
    reader.wait();
    held.waitUntilDone();
    // Neither finish() nor cancel() before this: only the reader's cancellation can stop the run loop.
    EXPECT_TRUE(held.sawCancellation) << "the reader's cancellation never reached the run loop";
    // Cancelled already when the step saw it: this only waits for the run loop's end.
    session->cancel();
    EXPECT_EQ(pack.flowSteps.load(), HeldStep::index + 1) << "steps ran after the run loop was cancelled";
}

// Same setup as the reader test, but the run loop is stopped by releasing both copies of the
// stream at the end of the inner scope.
TEST(PocketTtsSession, DroppingEveryCopyOfTheStreamStopsTheSession) {
    ScriptedPack pack(1, false);
    HeldStep held(pack);
    auto session = kvSession(pack);
    session->enqueue("Hello world, one two, Hello world, one two, Hello world, one two, Hello world.");
    {
        auto stream = session->frames();
        // A copy is made and read from to show that the session keeps running until every copy,
        // not just the first, is gone.
        auto copy = stream;
        ASSERT_TRUE(copy.next().has_value());
        EXPECT_TRUE(held.waitUntilStarted()) << "the second step never started";
    }
    // The held step opens `done` only after the dropped stream's cancellation has reached it, or
    // after its wait gives up.
    held.waitUntilDone();
    // Neither finish() nor cancel() before this: only the dropped stream can stop the run loop.
    EXPECT_TRUE(held.sawCancellation) << "dropping every copy of the stream never reached the run loop";
    // Cancelled already when the step saw it: this only waits for the run loop's end.
    session->cancel();
    EXPECT_EQ(pack.flowSteps.load(), HeldStep::index + 1) << "steps ran after the run loop was cancelled";
    // Asked again after the end: what was still buffered (nothing: the one frame made before the
    // drop was read), then the end, without waiting.
    const auto rest = collect(session->frames());
    EXPECT_FALSE(rest.error);
    EXPECT_TRUE(rest.frames.empty()) << rest.frames.size() << " frames";
}

// A task creates the session and then spins until it is cancelled. The cancellation therefore
// arrives while the task is still running, after the session has started.
TEST(PocketTtsSession, CancelledCreatorDoesNotStopTheSession) {
    ScriptedPack pack(1, false);
    pack.endEveryChunkAt(2);  // a short sentence keeps five frames from there: steps 0..6
    std::shared_ptr<PocketTtsSession> session;
    platform::Task creator([&] {
        session = kvSession(pack);
        while (!platform::Task<>::isCancelled()) std::this_thread::yield();
    });
    creator.cancel();
    creator.wait();
    session->enqueue("Hello world.");
    session->finish();
    const auto result = collect(session->frames());
    EXPECT_FALSE(result.error);
    // The creator's cancellation does not reach the session. "Hello world." still yields its full
    // seven frames, steps 0 to 6.
    EXPECT_EQ(result.frames.size(), 7u);
}

// Builds a session on the state path. No cond, step or flow models are set; the state models and
// voice data take their place, and the pack supplies only the Mimi decoder and its keys. Seed 9 is
// the seed the noise test replays.
std::shared_ptr<PocketTtsSession> stateSession(const ScriptedPack& pack,
                                               const pockettts_testing::ScriptedStateModel& state,
                                               PocketTtsVoiceData voice,
                                               std::optional<std::vector<float>> bosBeforeVoice = std::nullopt) {
    PocketTtsSession::Fields fields;
    fields.mimiModel = pack.mimi;
    fields.mimiKeys = pack.mimiKeys;
    auto constants = std::make_shared<PocketTtsConstantsBundle>(*sessionConstants());
    // When bosBeforeVoice is nullopt, the constants carry no BOS-before-voice vector, which the
    // cloned-voice prefill needs.
    constants->bosBeforeVoice = std::move(bosBeforeVoice);
    fields.constants = constants;
    fields.maxTokensPerChunk = 100;
    fields.mimiState = PocketTtsMimiState::loadInitial("/nonexistent", pack.mimiKeys.stateShapes);
    fields.seed = 9;
    fields.stateModels = state.models;
    fields.stateVoiceData = std::move(voice);
    return PocketTtsSession::start(std::move(fields));
}

// Returns "no error" when the stream ended cleanly. For a PocketTTSError, it also checks that the
// error is processingFailed and returns its message; any other std::exception is returned with an
// "other error: " prefix.
std::string streamFailure(const Collected& result) {
    if (!result.error) return "no error";
    try {
        std::rethrow_exception(result.error);
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
        return error.message();
    } catch (const std::exception& error) {
        return std::string("other error: ") + error.what();
    }
}

class PocketTtsStateSession : public ::testing::Test {
protected:
    // Clearing SONARIC_PLATFORM_VERSION before and after each test keeps
    // OlderPlatformFailsTheChunk's setting from leaking into other tests.
    void SetUp() override { ::unsetenv("SONARIC_PLATFORM_VERSION"); }
    void TearDown() override { ::unsetenv("SONARIC_PLATFORM_VERSION"); }
    // "Hello world." and "one two." through a session with a built-in voice.
    Collected speakTwoUtterances() {
        // The voice has no prompt values, a prompt length of 0 and a built-in snapshot of six
        // layers at position 10, matching the six-layer state model.
        auto session = stateSession(pack, state, PocketTtsVoiceData{{}, 0, pockettts_testing::snapshotAt(6, 10)});
        session->enqueue("Hello world.");
        session->enqueue("one two.");
        session->finish();
        return collect(session->frames());
    }

    ScriptedPack pack{1, false};
    pockettts_testing::ScriptedStateModel state{6};
};

TEST_F(PocketTtsStateSession, BuiltInVoiceSpeaksWithoutBosBeforeVoice) {
    // The scripted engine reports its position as the end-of-speech value: the end comes at step 0.
    const auto result = speakTwoUtterances();
    ASSERT_FALSE(result.error) << streamFailure(result);
    // Five frames per utterance. Frame 4 closes utterance 0, and frame 5 starts utterance 1 again
    // at frame index 0.
    ASSERT_EQ(result.frames.size(), 10u);
    EXPECT_EQ(result.frames[4].frameIndex(), 4);
    EXPECT_EQ(result.frames[5].utteranceIndex(), std::optional<std::int64_t>(1));
    EXPECT_EQ(result.frames[5].frameIndex(), 0);
}

TEST_F(PocketTtsStateSession, EveryStepDrawsFreshNoiseFromTheSessionGenerator) {
    // Two utterances of six generation steps each (the end at step 0, five frames after it, the
    // completing step included): the noise of each step is the next draw of the session's generator
    // (seed 9, temperature 0.7), carried from the first utterance into the second.
    const auto result = speakTwoUtterances();
    ASSERT_FALSE(result.error) << streamFailure(result);
    // Two utterances of six generation steps each give twelve recorded noise vectors.
    ASSERT_EQ(state.noises->size(), 12u);
    // A generator with the session's seed replays the draws in order. If all twelve match, the
    // session never reseeded between utterances.
    SeededRNG reference(9);
    for (std::size_t step = 0; step < state.noises->size(); ++step) {
        const auto draw = PocketTtsGeneration::flowNoise(reference, 0.7f);
        EXPECT_EQ((*state.noises)[step], std::vector<float>(draw.begin(), draw.end())) << "step " << step;
    }
    // Consecutive draws differ, so the equalities above cannot be met by a constant noise.
    EXPECT_NE((*state.noises)[0], (*state.noises)[1]);
}

TEST_F(PocketTtsStateSession, ClonedVoicePrefillFailures) {
    struct Case {
        std::int64_t promptLength;
        std::size_t promptValues;
        bool withBos;
        std::string expected;
    };
    // The first case has a prompt but no bosBeforeVoice, so prefill cannot begin. The second
    // claims a prompt length of 2, which needs 2 x 1024 floats, but supplies only 1024.
    const std::vector<Case> cases = {
        {1, 1024, false,
         "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack."},
        {2, 1024, true, "voice audioPrompt has 1024 floats, expected at least 2 x 1024"},
    };
    for (const auto& c : cases) {
        auto session =
            stateSession(pack, state, PocketTtsVoiceData{std::vector<float>(c.promptValues, 0.5f), c.promptLength, {}},
                         c.withBos ? std::optional(std::vector<float>(1024, 0.1f)) : std::nullopt);
        session->enqueue("Hello world.");
        session->finish();
        const auto result = collect(session->frames());
        // Both failures happen before any frame, so the stream holds only the error.
        EXPECT_TRUE(result.frames.empty());
        EXPECT_EQ(streamFailure(result), c.expected);
    }
}

TEST_F(PocketTtsStateSession, OlderPlatformFailsTheChunk) {
    ::setenv("SONARIC_PLATFORM_VERSION", "14.6.0", 1);
    // The session starts, but with the version set to 14.6.0 the stateful chunk fails inside the
    // stream rather than in start().
    auto session = stateSession(pack, state, PocketTtsVoiceData{{}, 0, pockettts_testing::snapshotAt(6, 10)});
    session->enqueue("Hello world.");
    session->finish();
    EXPECT_EQ(streamFailure(collect(session->frames())), "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
}

TEST(PocketTtsSession, FactoriesNeedABoundModelStore) {
    // Both factories are called with empty voice data and no model store context bound, and both
    // must fail with the same message.
    for (const bool state : {false, true}) {
        try {
            if (state)
                PocketTtsSessionFactory::makeStateSession({}, 1, PocketTtsLanguage::english, 512, 0.7f);
            else
                PocketTtsSessionFactory::makeSession({}, 1, PocketTtsLanguage::english, 0.7f);
            ADD_FAILURE() << "no error";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.message(), "PocketTtsSynthesizer requires a model store context.");
        }
    }
}

TEST(PocketTtsSession, RandomSeedsDiffer) {
    EXPECT_NE(pocketTtsRandomSeed(), pocketTtsRandomSeed());
}

}  // namespace session_tests
}  // namespace sonaric

#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsHubTest.hpp"

namespace sonaric {
namespace session_factory_tests {

using Store = PocketTtsModelStore;

class PocketTtsSessionFactoryTest : public pockettts_testing::PocketTtsHubTest {
protected:
    void TearDown() override {
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        PocketTtsHubTest::TearDown();
    }
    // Each call makes a new fp16 English store over the hub's base directory, with nothing loaded
    // until loadIfNeeded().
    std::shared_ptr<Store> store(PocketTtsModelPlacement placement) {
        return std::make_shared<Store>(PocketTtsLanguage::english, base(), PocketTtsPrecision::fp16, placement);
    }
    static std::shared_ptr<PocketTtsSession> make(const std::shared_ptr<Store>& s, const PocketTtsVoiceData& voice) {
        std::shared_ptr<PocketTtsSession> session;
        // The store is bound as the model store context only while makeSession runs.
        PocketTtsSynthesizer::modelStoreContext().withValue(
            s, [&] { session = PocketTtsSessionFactory::makeSession(voice, 3, PocketTtsLanguage::english, 0.7f); });
        return session;
    }
};

TEST_F(PocketTtsSessionFactoryTest, PreconditionsOfAnUnloadedStore) {
    const std::vector<std::pair<PocketTtsModelPlacement, PocketTTSError::Case>> cases = {
        {PocketTtsModelPlacement::gpu, PocketTTSError::Case::modelNotFound},
        {PocketTtsModelPlacement::aneState, PocketTTSError::Case::processingFailed},
    };
    for (const auto& [placement, errorCase] : cases) {
        try {
            make(store(placement), {});
            ADD_FAILURE() << "no error";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.errorCase(), errorCase);
            EXPECT_EQ(error.message(), "PocketTTS constants not loaded");
        }
    }
    ::setenv("SONARIC_PLATFORM_VERSION", "14.6.0", 1);
    try {
        make(store(PocketTtsModelPlacement::aneState), {});
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.message(),
                  "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
                  "models).");
    }
}

// The tiny stateful bundle has fewer layers than an English pack, so the stateful path runs on
// scripted models only (above).
TEST_F(PocketTtsSessionFactoryTest, SessionOfATinyRealPackSpeaks) {
    hub->addRepository(repository());
    // Only the gpu placement runs here, so the session is expected to be a non-state session.
    for (const auto placement : {PocketTtsModelPlacement::gpu}) {
        auto s = store(placement);
        s->loadIfNeeded();
        auto session = make(s, s->voiceData("alba"));
        ASSERT_TRUE(session);
        EXPECT_EQ(session->isStateSession(), placement == PocketTtsModelPlacement::aneState);
        session->enqueue("Hi.");
        session->finish();
        auto stream = session->frames();
        // Only the stream is kept; reading continues after the session pointer is dropped.
        session.reset();
        std::vector<PocketTtsAudioFrame> frames;
        try {
            while (auto frame = stream.next()) frames.push_back(std::move(*frame));
        } catch (const std::exception& error) {
            // A failure is reported with its placement as a number, and the frames read up to that
            // point are still checked below.
            ADD_FAILURE() << static_cast<int>(placement) << ": " << error.what();
        }
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front().utteranceIndex(), std::optional<std::int64_t>(0));
        EXPECT_EQ(frames.back().utteranceIndex(), std::optional<std::int64_t>(0));
        EXPECT_EQ(frames.back().samples().size(), 1920u);
        // No end of speech in the tiny pack: "Hi." runs its (1 + 2) x 12.5 frames.
        EXPECT_EQ(frames.size(), 37u);
    }
}

}  // namespace session_factory_tests
}  // namespace sonaric

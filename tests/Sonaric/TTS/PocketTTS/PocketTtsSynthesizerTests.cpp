/*
 * Tests PocketTtsSynthesizer's batch and streaming entries, and PocketTtsSessionFactory, against a
 * model store whose scripted models are injected with setLoadedItemsForTesting, so nothing is
 * loaded from disk. Each test builds a store through the fixture and binds it with
 * modelStoreContext().withValue around the call under test. It then checks frames, WAV bytes,
 * error case and message pairs through errorOf, and log lines gathered by a CaptureSink. The
 * fixture writes a built-in voice under a per-test temporary folder and clears
 * SONARIC_PLATFORM_VERSION before and after each test, because one test sets it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tests/Platform/Concurrency/Support.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsErrorExpectations.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsTinyPack.hpp"

namespace sonaric {
namespace synthesizer_tests {

namespace fs = std::filesystem;
namespace Synth = PocketTtsSynthesizer;
using pockettts_testing::errorOf;
using pockettts_testing::HeldStep;
using pockettts_testing::ScriptedPack;
using Items = PocketTtsModelStore::LoadedItems;
constexpr auto english = PocketTtsLanguage::english;

// A store holding a scripted one-layer pack (combined layout), with the built-in voice "alba" on disk.
class PocketTtsSynthesizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        // The folder name carries the process id and the test name, so concurrent test processes
        // and different tests never share files.
        root = fs::temp_directory_path() / ("pockettts-synthesizer-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers of an earlier run that ended before TearDown, so the voice file below
        // is the only content.
        fs::remove_all(root);
        // The voice "alba" is one layer of one position, written where the store's language root
        // expects constants_bin.
        pockettts_testing::tinypack::putFile(root / "constants_bin" / "alba.safetensors",
                                             pockettts_testing::tinypack::voiceSafetensors(1, 1));
    }
    // Unsetting here keeps the version set by StatePlacementSpeaksThroughASession from refusing
    // the aneState placement in later tests.
    void TearDown() override {
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        fs::remove_all(root);
    }

    Items fullItems() const { return pack.storeItems(constants, root); }
    // English, fp16 and, by default, gpu placement; the given items replace whatever the store
    // would load, so a test can leave items out to provoke the store's checks.
    std::shared_ptr<PocketTtsModelStore> makeStore(Items items,
                                                   PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        auto store = std::make_shared<PocketTtsModelStore>(english, root, PocketTtsPrecision::fp16, placement);
        store->setLoadedItemsForTesting(std::move(items));
        return store;
    }
    // Runs body with store as the synthesizer's context value; every entry called outside such a
    // scope fails, as EntriesNeedABoundStore shows.
    template <typename F>
    decltype(auto) bound(const std::shared_ptr<PocketTtsModelStore>& store, F&& body) {
        return Synth::modelStoreContext().withValue(store, std::forward<F>(body));
    }
    // The batch entry with the built-in voice "alba" and a maxTokensPerChunk of 512.
    Synth::SynthesisResult batch(const std::shared_ptr<PocketTtsModelStore>& store, std::optional<std::uint64_t> seed,
                                 bool deEss, const std::string& text = "Hello world.") {
        return bound(store, [&] { return Synth::synthesize(text, "alba", 0.7f, seed, deEss, 512, english); });
    }
    // Returns the captured messages of one category in the order they were logged.
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> result;
        for (const auto& r : log.records())
            if (r.category == category) result.push_back(r.message);
        return result;
    }

    fs::path root;
    ScriptedPack pack{1, false};
    std::shared_ptr<const PocketTtsConstantsBundle> constants =
        std::make_shared<PocketTtsConstantsBundle>(pockettts_testing::scriptedConstants());
    platform::logging::CaptureSink log;
};

// All three quiet entries fail with processingFailed before logging anything, because the store
// lookup comes first.
TEST_F(PocketTtsSynthesizerTest, EntriesNeedABoundStore) {
    const std::string expected = "PocketTtsSynthesizer requires a model store context.";
    const std::vector<std::function<void()>> quiet = {
        [] { Synth::synthesize("Hi.", "alba", 0.7f, 1, false, 512, english); },
        [] { Synth::synthesizeStreaming("Hi.", "alba", 0.7f, 1, 512, english); },
        [] { Synth::synthesizeStreaming("Hi.", PocketTtsVoiceData{}, 0.7f, 1, 512, english); },
    };
    for (const auto& call : quiet) {
        EXPECT_EQ(errorOf(call), std::pair(PocketTTSError::Case::processingFailed, expected));
    }
    EXPECT_TRUE(messages("PocketTtsSynthesizer").empty());
    // The batch voice-data entry logs its first line, then fails in the streaming entry.
    EXPECT_EQ(errorOf([] { Synth::synthesize("Hi.", PocketTtsVoiceData{}, 0.7f, 1, false, 512, english); }),
              std::pair(PocketTTSError::Case::processingFailed, expected));
    EXPECT_EQ(messages("PocketTtsSynthesizer"),
              std::vector<std::string>{"PocketTTS synthesizing with custom voice: 'Hi.'"});
}

// A maxTokensPerChunk of zero is rejected by both entries with processingFailed.
TEST_F(PocketTtsSynthesizerTest, ZeroTokensPerChunkIsRefusedBeforeAnyStream) {
    const auto store = makeStore(fullItems());
    const std::pair expected(PocketTTSError::Case::processingFailed,
                             std::string("PocketTTS maxTokensPerChunk must be greater than zero"));
    EXPECT_EQ(
        errorOf([&] { bound(store, [&] { return Synth::synthesizeStreaming("Hi.", "alba", 0.7f, 1, 0, english); }); }),
        expected);
    EXPECT_EQ(
        errorOf([&] { bound(store, [&] { return Synth::synthesize("Hi.", "alba", 0.7f, 1, true, 0, english); }); }),
        expected);
    // No flow step ran, so the check happens before generation begins.
    EXPECT_EQ(pack.flowSteps.load(), 0);
}

// Seven frames of 1920 samples give n = 13440; the log's 0.56 s for 13440 samples implies 24000
// samples per second.
TEST_F(PocketTtsSynthesizerTest, BatchResultJoinsTheFramesIntoWavBytes) {
    pack.endEveryChunkAt(2);  // seven frames for a short sentence
    const auto store = makeStore(fullItems());
    const auto result = batch(store, 7, false);
    EXPECT_EQ(result.frameCount, 7);
    const std::size_t n = 7 * 1920;
    ASSERT_EQ(result.samples.size(), n);
    EXPECT_EQ(result.samples, std::vector<float>(n, 0.01f));  // the scripted decoder's samples, untouched
    // A 44-byte header plus two bytes per sample, so 16-bit PCM: 44 + 26880 = 26924 bytes.
    ASSERT_EQ(result.audio.size(), 44 + 2 * n);
    EXPECT_EQ(std::string(result.audio.begin(), result.audio.begin() + 4), "RIFF");
    // Normalised to the peak: every sample at full scale.
    EXPECT_EQ(result.audio[44], 0xFF);
    EXPECT_EQ(result.audio[45], 0x7F);
    EXPECT_FALSE(result.eosStep.has_value());
    const auto lines = messages("PocketTtsSynthesizer");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Audio duration: 0.56s"), lines.end());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("Generated 7 frames in ", 0) == 0; }),
              lines.end());
}

// With de-essing on, the returned samples are the filtered ones, and the WAV is still two bytes
// per filtered sample.
TEST_F(PocketTtsSynthesizerTest, DeEssingUsesTheFixedFilters) {
    pack.endEveryChunkAt(2);
    const auto result = batch(makeStore(fullItems()), 7, true);
    ASSERT_EQ(result.samples.size(), 7u * 1920);
    // A constant signal: the high-pass leaves its first sample and zeros; the shelf then gives b0·c and
    // (b1 − a1·b0)·c.
    const float c = 0.01f;
    // 0.84139514 × 0.01 ≈ 0.0084139514.
    EXPECT_NEAR(result.samples[0], 0.84139514f * c, 1e-8);
    EXPECT_NEAR(result.samples[1], (0.085031606f + 0.10106043f * 0.84139514f) * c, 1e-8);
    EXPECT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
}

// Fewer than two samples are left as they are, exactly two get only the high-pass, and three or
// more get both filters.
TEST(PocketTtsSynthesizerDeEssing, ShortResults) {
    std::vector<float> one{0.5f};
    Synth::applyDeEssing(one);
    EXPECT_EQ(one, std::vector<float>{0.5f});
    std::vector<float> two{0.5f, 0.2f};
    Synth::applyDeEssing(two);  // the high-pass alone
    EXPECT_EQ(two[0], 0.5f);
    // 0.9794857 × (0.2 − 0.5) ≈ −0.2938457.
    EXPECT_NEAR(two[1], 0.9794857f * (0.2f - 0.5f), 1e-7);
    std::vector<float> three(3, 0.5f);
    Synth::applyDeEssing(three);
    EXPECT_NEAR(three[0], 0.84139514f * 0.5f, 1e-7);
}

// The scripted pack records noise into noiseFirst, cleared before each run; its seven entries
// match the seven frames.
TEST_F(PocketTtsSynthesizerTest, ASeedFixesTheNoiseAndNoSeedDrawsANewOne) {
    pack.endEveryChunkAt(2);
    const auto store = makeStore(fullItems());
    const auto noise = [&](std::optional<std::uint64_t> seed) {
        pack.noiseFirst->clear();
        batch(store, seed, false);
        return *pack.noiseFirst;
    };
    const auto first = noise(11);
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(noise(11), first);
    EXPECT_NE(noise(12), first);
    // Two unseeded calls each draw a fresh seed, so their noise differs.
    EXPECT_NE(noise(std::nullopt), noise(std::nullopt));
}

TEST_F(PocketTtsSynthesizerTest, ACancelledBatchThrowsInsteadOfReturningPartialAudio) {
    HeldStep held(pack);
    const auto store = makeStore(fullItems());
    // The baseline count of holders of the flow model, to detect when the generator has released
    // it.
    const auto flowLMUsers = pack.flowLM.use_count();
    // No end of speech: 14 words allow 200 steps.
    platform::Task call([&] {
        return batch(store, 3, false, "Hello world, one two, Hello world, one two, Hello world, one two, Hello world.");
    });
    // HeldStep stops the generator at its held step, so the cancel below lands mid-generation.
    EXPECT_TRUE(held.waitUntilStarted()) << "the second step never started";
    call.cancel();
    // value() rethrows the cancellation rather than returning the frames made so far.
    EXPECT_THROW(call.value(), platform::CancellationError);
    held.waitUntilDone();
    // Only the call's cancellation, passed on by its ended read, can stop the generator's own task.
    EXPECT_TRUE(held.sawCancellation) << "the call's cancellation never reached the generator";
    // The call does not wait for the generator, which holds the models until its task ends.
    EXPECT_TRUE(concurrency_test::eventually([&] { return pack.flowLM.use_count() == flowLMUsers; }))
        << "the generator never ended";
    // Exactly HeldStep::index + 1 steps ran: the held step finished and no later one started.
    EXPECT_EQ(pack.flowSteps.load(), HeldStep::index + 1) << "steps ran after the generator was cancelled";
}

// With aneState placement the store needs only constants, the state models, Mimi and its keys; the
// voice carries a six-layer cache snapshot at position 10.
TEST_F(PocketTtsSynthesizerTest, StatePlacementSpeaksThroughASession) {
    pockettts_testing::ScriptedStateModel state(6);
    Items items;
    items.mimiDecoder = pack.mimi;
    items.mimiDecoderKeys = pack.mimiKeys;
    items.constants = constants;
    items.languageRoot = root;
    items.stateModels = state.models;
    const auto store = makeStore(items, PocketTtsModelPlacement::aneState);
    // No conditioning rows, a row count of zero, and only the cache snapshot.
    const PocketTtsVoiceData voice{{}, 0, pockettts_testing::snapshotAt(6, 10)};

    // The scripted engine reports its position as the end-of-speech value: the end comes at step 0.
    auto stream =
        bound(store, [&] { return Synth::synthesizeStreaming("Hello world.", voice, 0.7f, 5, 512, english); });
    std::int64_t frames = 0;
    while (auto frame = stream.next()) {
        EXPECT_EQ(frame->utteranceIndex(), std::optional<std::int64_t>(0));  // the session's numbering
        EXPECT_EQ(frame->frameIndex(), frames++);
    }
    // The seed argument 5 appears to fix the frame count here, since the scripted engine ends
    // speech at step 0.
    EXPECT_EQ(frames, 5);
    const auto result =
        bound(store, [&] { return Synth::synthesize("Hello world.", voice, 0.7f, 5, false, 512, english); });
    EXPECT_EQ(result.frameCount, 5);
    // 44 + 2 × 5 × 1920 = 19244 bytes.
    EXPECT_EQ(result.audio.size(), 44 + 2 * 5 * 1920u);

    ::setenv("SONARIC_PLATFORM_VERSION", "14.6.0", 1);
    EXPECT_EQ(errorOf([&] {
                  bound(store,
                        [&] { return Synth::synthesizeStreaming("Hello world.", voice, 0.7f, 5, 512, english); });
              }),
              std::pair(PocketTTSError::Case::processingFailed,
                        std::string("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and "
                                    "multifunction CoreML models).")));
}

// Each row adds one item to the store; the message is that of the first item still missing.
TEST_F(PocketTtsSynthesizerTest, KVFrontEndsCheckTheStoreInOrder) {
    // Items accumulate: each row's add runs on the same Items, so row k has the first k items set.
    const auto full = fullItems();
    const std::vector<std::pair<std::function<void(Items&)>, std::string>> steps = {
        {[](Items&) {}, "PocketTTS constants not loaded"},
        {[&](Items& i) { i.constants = full.constants; }, "PocketTTS cond_step model not loaded"},
        {[&](Items& i) { i.condStep = full.condStep; }, "PocketTTS flowlm_step model not loaded"},
        {[&](Items& i) { i.flowlmStep = full.flowlmStep; }, "PocketTTS flow_decoder model not loaded"},
        {[&](Items& i) { i.flowDecoder = full.flowDecoder; }, "PocketTTS mimi_decoder model not loaded"},
        {[&](Items& i) { i.mimiDecoder = full.mimiDecoder; }, "PocketTTS cond_step layer keys not discovered"},
        {[&](Items& i) { i.condLayerKeys = full.condLayerKeys; }, "PocketTTS flowlm_step layer keys not discovered"},
        {[&](Items& i) { i.flowlmLayerKeys = full.flowlmLayerKeys; }, "PocketTTS mimi_decoder keys not discovered"},
        {[&](Items& i) { i.mimiDecoderKeys = full.mimiDecoderKeys; }, "PocketTTS repository not loaded"},
    };
    Items items;
    for (const auto& [add, message] : steps) {
        add(items);
        // A new store per row, since the items are copied into the store when it is made.
        const auto store = makeStore(items);
        const std::pair expected(PocketTTSError::Case::modelNotFound, message);
        EXPECT_EQ(errorOf([&] {
                      bound(store, [&] {
                          return Synth::synthesizeStreaming("Hi.", PocketTtsVoiceData{}, 0.7f, 1, 512, english);
                      });
                  }),
                  expected);
        // Session creation checks the store in the same order and with the same error as the
        // streaming entry.
        EXPECT_EQ(
            errorOf([&] { bound(store, [&] { return PocketTtsSessionFactory::makeSession({}, 1, english, 0.7f); }); }),
            expected);
    }
}

// The state placement's checks report processingFailed, not the modelNotFound of the KV front
// ends, and ask for state models instead of the step models.
TEST_F(PocketTtsSynthesizerTest, StateSessionCheckTheStoreInOrder) {
    pockettts_testing::ScriptedStateModel state(6);
    const std::vector<std::pair<std::function<void(Items&)>, std::string>> steps = {
        {[](Items&) {}, "PocketTTS constants not loaded"},
        {[&](Items& i) { i.constants = constants; }, "PocketTTS state models not loaded"},
        {[&](Items& i) { i.stateModels = state.models; }, "PocketTTS mimi_decoder model not loaded"},
        {[&](Items& i) { i.mimiDecoder = pack.mimi; }, "PocketTTS mimi_decoder keys not discovered"},
        {[&](Items& i) { i.mimiDecoderKeys = pack.mimiKeys; }, "PocketTTS repository not loaded"},
    };
    Items items;
    for (const auto& [add, message] : steps) {
        add(items);
        const auto store = makeStore(items, PocketTtsModelPlacement::aneState);
        EXPECT_EQ(
            errorOf([&] { bound(store, [&] { return PocketTtsSessionFactory::makeSession({}, 1, english, 0.7f); }); }),
            std::pair(PocketTTSError::Case::processingFailed, message));
    }
}

TEST_F(PocketTtsSynthesizerTest, ACondPrefillModelWithoutItsKeysIsNotUsed) {
    pack.endEveryChunkAt(2);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto items = fullItems();
    items.condPrefill = coreml::testing::makeScriptedModel(
        pack.condStep->modelDescription(), [calls](const coreml::testing::ScriptInputs&, coreml::MLState*) {
            ++*calls;
            return coreml::testing::ScriptOutputs{};
        });
    // Without layer keys the cond_prefill model must be skipped in favour of cond_step.
    items.condPrefillLayerKeys = std::nullopt;
    // A copy of the shared constants with a BOS row before the voice, leaving the fixture's bundle
    // unchanged.
    auto withBos = std::make_shared<PocketTtsConstantsBundle>(*constants);
    withBos->bosBeforeVoice = std::vector<float>(1024, 0.5f);
    items.constants = withBos;
    const auto store = makeStore(items);
    // A cloned voice of one row: its prefill (the row before the voice, then the row) goes through cond_step.
    const PocketTtsVoiceData cloned{std::vector<float>(1024, 0.25f), 1, std::nullopt};
    const auto session = bound(store, [&] { return PocketTtsSessionFactory::makeSession(cloned, 1, english, 0.7f); });
    session->enqueue("Hello world.");
    session->finish();
    std::int64_t frames = 0;
    const auto stream = session->frames();
    while (stream.next()) ++frames;
    EXPECT_EQ(frames, 7);
    // The scripted prefill never ran.
    EXPECT_EQ(calls->load(), 0);
    const auto lines = messages("PocketTtsSynthesizer");
    // Position 2 is the BOS row plus the one voice row.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Session voice prefill at position 2"), lines.end());
}

TEST_F(PocketTtsSynthesizerTest, ABuiltInVoiceSetsThePositionAndTheBudget) {
    const auto store = makeStore(fullItems());
    const auto make = [&](std::int64_t position) {
        PocketTtsVoiceData voice;
        // Position 0 means no snapshot at all; otherwise a one-layer snapshot at that position.
        if (position > 0) voice.cacheSnapshot = pockettts_testing::snapshotAt(1, position);
        return bound(store, [&] { return PocketTtsSessionFactory::makeSession(voice, 1, english, 0.7f); });
    };
    for (const std::int64_t position : {0, 40}) {
        // Cancelling right away is enough: the prefill line is logged while the session is made.
        make(position)->cancel();
        const auto lines = messages("PocketTtsSynthesizer");
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "Session voice prefill at position " + std::to_string(position)),
            lines.end());
    }
    // 511 positions leave no budget: the factory refuses the voice.
    EXPECT_EQ(errorOf([&] { make(511); }),
              std::pair(PocketTTSError::Case::processingFailed,
                        std::string("PocketTTS voice conditioning uses 511 of 512 cache positions, leaving too little "
                                    "room for generation")));
}

}  // namespace synthesizer_tests
}  // namespace sonaric

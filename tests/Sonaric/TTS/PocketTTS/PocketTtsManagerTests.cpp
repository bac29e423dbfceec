#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTTS/PocketTtsSession.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsErrorExpectations.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsHubTest.hpp"
#include "tests/Sonaric/TTS/PocketTTS/PocketTtsScriptedModels.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace manager_tests {

namespace fs = std::filesystem;
constexpr const char* managerCategory = "PocketTtsManager";

const std::pair<PocketTTSError::Case, std::string> notInitialized(PocketTTSError::Case::modelNotFound,
                                                                  "PocketTTS model not initialized");

class PocketTtsManagerTest : public pockettts_testing::PocketTtsHubTest {
protected:
    std::unique_ptr<PocketTtsManager> manager() const {
        return std::make_unique<PocketTtsManager>("alba", PocketTtsLanguage::english, base(), PocketTtsPrecision::fp16,
                                                  PocketTtsModelPlacement::gpu);
    }

    // Every synthesis, streaming and session call of the manager.
    static std::vector<std::function<void(PocketTtsManager&)>> gatedCalls() {
        return {
            [](PocketTtsManager& m) { m.synthesize("Hi."); },
            [](PocketTtsManager& m) { m.synthesize("Hi.", PocketTtsVoiceData{}); },
            [](PocketTtsManager& m) { m.synthesizeDetailed("Hi.", "alba"); },
            [](PocketTtsManager& m) { m.synthesizeStreaming("Hi."); },
            [](PocketTtsManager& m) { m.synthesizeStreaming("Hi.", PocketTtsVoiceData{}); },
            [](PocketTtsManager& m) { m.makeSession(); },
            [](PocketTtsManager& m) { m.makeSession(PocketTtsVoiceData{}); },
        };
    }
    static void expectNotInitialized(PocketTtsManager& m) {
        EXPECT_FALSE(m.isAvailable());
        for (const auto& call : gatedCalls()) {
            EXPECT_EQ(pockettts_testing::errorOf([&] { call(m); }), notInitialized);
        }
    }
};

TEST_F(PocketTtsManagerTest, StartsUninitializedAndLoadsNothing) {
    auto m = manager();
    EXPECT_EQ(m->language(), PocketTtsLanguage::english);
    EXPECT_EQ(m->defaultVoice(), "alba");
    expectNotInitialized(*m);
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(base()));
}

TEST_F(PocketTtsManagerTest, SynthesizeToFileRemovesAnExistingFileBeforeTheInitializationCheck) {
    auto m = manager();
    const auto output = directory / "out.wav";
    writeFile(output, "old audio");
    EXPECT_EQ(pockettts_testing::errorOf([&] { m->synthesizeToFile("Hi.", output); }), notInitialized);
    EXPECT_FALSE(fs::exists(output));
    // A folder where the file should go is refused and kept.
    const auto folder = directory / "folder.wav";
    writeFile(folder / "keep.txt", "x");
    try {
        m->synthesizeToFile("Hi.", folder);
        ADD_FAILURE() << "no error";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.filePath(), folder.string());
    }
    EXPECT_TRUE(fs::exists(folder / "keep.txt"));
}

TEST_F(PocketTtsManagerTest, CloningWorksBeforeInitialize) {
    hub->addRepository(repository());
    auto m = manager();
    EXPECT_FALSE(m->isVoiceCloningAvailable());  // nothing on disk yet
    testing::writeWav(directory / "reference.wav", testing::noise(48000, 1, 3, 0.3f), 1, 24000,
                      testing::WavSampleType::float32);
    const auto voiceFile = directory / "voice.bin";
    const auto voice = m->cloneVoiceToFile(directory / "reference.wav", voiceFile);
    EXPECT_EQ(voice.promptLength, 25);
    const auto loaded = PocketTtsManager::loadClonedVoice(voiceFile);
    EXPECT_EQ(loaded.promptLength, voice.promptLength);
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    const auto fromSamples = m->cloneVoice(std::vector<float>(24000, 0.25f));
    EXPECT_EQ(fromSamples.promptLength, 13);
    EXPECT_FALSE(m->isAvailable());
}

// A manager over a store already holding a scripted pack (so initialize() loads nothing), with the
// built-in voice "alba" on disk.
TEST_F(PocketTtsManagerTest, SynthesizeToFileWritesTheWavBytes) {
    pockettts_testing::ScriptedPack pack(1, false);
    pack.endEveryChunkAt(2);  // seven frames for a short sentence
    const auto root = directory / "pack";
    pockettts_testing::tinypack::putFile(root / "constants_bin" / "alba.safetensors",
                                         pockettts_testing::tinypack::voiceSafetensors(1, 1));
    auto m = manager();
    // No batched conditioning: the scripted cond_step takes one row at a time.
    const auto items =
        pack.storeItems(std::make_shared<PocketTtsConstantsBundle>(pockettts_testing::scriptedConstants()), root);
    m->modelStore()->setLoadedItemsForTesting(items);
    m->initialize();
    EXPECT_TRUE(hub->requests().empty());

    const auto output = directory / "out.wav";
    writeFile(output, "old audio");
    m->synthesizeToFile("Hello world.", output);
    const auto bytes = readFile(output);
    ASSERT_EQ(bytes.size(), 44 + 2 * 7 * 1920u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_TRUE(loggedIn(managerCategory, "Saved synthesized audio to: out.wav"));
    EXPECT_EQ(m->synthesize("Hello world.", "alba", 0.7f, false).size(), bytes.size());
}

// Tiny real bundles of a generated gpu pack, served by the fake hub, through the facade.
TEST_F(PocketTtsManagerTest, InitializesAndSpeaksThroughTinyRealBundles) {
    hub->addRepository(repository());
    auto m = manager();
    m->initialize();
    EXPECT_TRUE(m->isAvailable());
    EXPECT_TRUE(loggedIn(managerCategory, "PocketTtsManager initialized"));

    // No end of speech in the tiny pack: "Hi." runs its (1 + 2) x 12.5 frames.
    const auto detailed = m->synthesizeDetailed("Hi.");
    EXPECT_EQ(detailed.frameCount, 37);
    ASSERT_EQ(detailed.samples.size(), 37u * 1920);
    EXPECT_EQ(detailed.audio.size(), 44 + 2 * detailed.samples.size());
    EXPECT_FALSE(detailed.eosStep.has_value());

    // A streaming call: the first frames, then the stream is dropped (which stops its generation).
    {
        const auto stream = m->synthesizeStreaming("Hi.");
        for (std::int64_t i = 0; i < 3; ++i) {
            const auto frame = stream.next();
            ASSERT_TRUE(frame.has_value());
            EXPECT_EQ(frame->frameIndex(), i);
            EXPECT_FALSE(frame->utteranceIndex().has_value());
            EXPECT_EQ(frame->samples().size(), 1920u);
        }
    }

    // A session: the first frames of its first utterance, then cancelled.
    auto session = m->makeSession(std::nullopt, 0.7f, 9);
    session->enqueue("Hi.");
    const auto frames = session->frames();
    for (std::int64_t i = 0; i < 3; ++i) {
        const auto frame = frames.next();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->utteranceIndex(), std::optional<std::int64_t>(0));
        EXPECT_EQ(frame->frameIndex(), i);
    }
    session->cancel();

    // Clean-up forgets nothing: initializing again loads and downloads nothing.
    m->cleanup();
    expectNotInitialized(*m);
    const auto requestsBefore = hub->requests().size();
    m->initialize();
    EXPECT_EQ(hub->requests().size(), requestsBefore);
    EXPECT_TRUE(m->isAvailable());
    const auto storeLines = messages("PocketTtsModelStore");
    EXPECT_EQ(
        std::count_if(storeLines.begin(), storeLines.end(),
                      [](const std::string& line) { return line.rfind("Loading PocketTTS CoreML models", 0) == 0; }),
        1);

    // An absent voice is the default voice, whatever it was last set to: an unknown one fails its lookup.
    m->setDefaultVoice("nobody");
    EXPECT_ANY_THROW(m->synthesize("Hi."));
    EXPECT_TRUE(requested("nobody.safetensors"));
}

}  // namespace manager_tests
}  // namespace sonaric

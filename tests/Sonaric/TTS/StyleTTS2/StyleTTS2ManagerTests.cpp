// The StyleTTS2 manager: its lifecycle, reference-audio errors, chunking of long phoneme strings
// (each piece with its own pad, all with the same reference and seed, joined without gaps), and
// the tiny real bundles of a custom models root run from text to samples through the executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Error.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2ScriptedChain.hpp"
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2TinyBundles.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

namespace sonaric {
namespace manager_tests {

namespace fs = std::filesystem;

// Every word is "həlo" (a scripted G2P instead of the shared network).
std::shared_ptr<StyleTTS2Phonemizer> helloPhonemizer() {
    // Both lexicons are empty, so every word falls through to the callback, which gives four
    // phonemes.
    StyleTTS2Phonemizer::Lexicon lower, caseSensitive;
    return std::make_shared<StyleTTS2Phonemizer>(lower, caseSensitive,
                                                 [](const std::string&) -> std::optional<std::vector<std::string>> {
                                                     return std::vector<std::string>{"h", "ə", "l", "o"};
                                                 });
}

class StyleTTS2ManagerTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder holding a 0.2 s, 24 kHz sine reference.
    void SetUp() override {
        AppLogger::setMirrorsToConsole(false);
        reference_ = folder_.path() / "voice.wav";
        testing::writeWav(reference_, testing::sines(4800, 24000, {220.0}), 1, 24000, testing::WavSampleType::float32);
    }

    testing::TemporaryDirectory folder_;
    fs::path reference_;
};

// Every synthesis entry point and referenceMel refuse with notInitialized until a store is
// installed, and again after cleanup.
TEST_F(StyleTTS2ManagerTest, EveryOperationNeedsInitialisationAndCleanupDropsEverything) {
    StyleTTS2Manager manager(folder_.path(), coreml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(manager.isAvailable());
    const std::vector<std::int32_t> ids{0, 5};
    const std::vector<float> mel(80, 0.0f);
    using C = StyleTTS2Error::Case;
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.synthesize("hello", reference_); }), C::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.synthesizeIPA("həlo", reference_); }), C::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.synthesize(ids, reference_); }), C::notInitialized);
    // The mel holds 80 zeros, one frame of 80 bands.
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.synthesize(ids, mel, 1); }), C::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.referenceMel(reference_); }), C::notInitialized);

    styletts2test::ScriptedChain chain;
    auto store = chain.makeStore();
    // installForTesting injects the scripted store and phonemizer with no download, which makes
    // the manager available.
    manager.installForTesting(store, helloPhonemizer());
    EXPECT_TRUE(manager.isAvailable());
    // One pass through the scripted chain yields 10 samples, the unit that the chunking test below
    // counts in.
    EXPECT_EQ(manager.synthesize(ids, mel, 1).size(), 10u);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.storeForTesting(), nullptr);
    // Cleanup also unloads the store itself, so the pointer the test still holds refuses its
    // stages.
    EXPECT_EQ(styletts2test::errorCaseOf([&] { store->textEncoder(); }), C::notInitialized);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.synthesize("hello", reference_); }), C::notInitialized);
    // A second cleanup on an already cleaned manager must not throw.
    manager.cleanup();
}

// An offline hub with an empty root makes initialize fail with downloadFailed.
TEST_F(StyleTTS2ManagerTest, AFailedStoreLoadLeavesNothing) {
    // An empty models root while the hub is offline: the default models cannot be fetched.
    ModelHub::setOfflineMode(true);
    testsupport::LogCapture logs;
    StyleTTS2Manager manager(folder_.path() / "empty", coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.initialize(); }), StyleTTS2Error::Case::downloadFailed);
    // Offline mode is switched off before any assertion, so a failed check below cannot leave it
    // on.
    ModelHub::setOfflineMode(false);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.storeForTesting(), nullptr);
    const auto lines = logs.messages("StyleTTS2Manager");
    // Only the phonemizer line was logged; no ready line follows the failed load.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first", 0), 0u);
}

TEST_F(StyleTTS2ManagerTest, ReferenceAudioErrorsAndTheReferenceMel) {
    StyleTTS2Manager manager;
    styletts2test::ScriptedChain chain;
    manager.installForTesting(chain.makeStore(), helloPhonemizer());

    const auto broken = folder_.path() / "clip.wav";
    // One file holds nine bytes of plain text and the other does not exist. Both must be refused
    // as unsupported reference audio with a non-empty text.
    testing::writeFile(broken, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
    for (const auto& file : {broken, folder_.path() / "absent.wav"}) {
        try {
            manager.synthesize(std::vector<std::int32_t>{0, 1}, file);
            FAIL() << file;
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::unsupportedReferenceAudio);
            EXPECT_FALSE(error.text().empty());
        }
        EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.referenceMel(file); }),
                  StyleTTS2Error::Case::unsupportedReferenceAudio);
    }
    // Both failures happen before any stage runs.
    EXPECT_TRUE(chain.stagesRun().empty());

    // 4800 samples at 24 kHz: 4800 / 300 + 1 frames of 80 bands.
    const auto reference = manager.referenceMel(reference_);
    EXPECT_EQ(reference.frames, 17);
    EXPECT_EQ(reference.mel.size(), 80u * 17u);
    manager.synthesize(std::vector<std::int32_t>{0, 1}, reference_);
    // The mel given to ref_encoder is the same one that referenceMel returns.
    EXPECT_EQ(chain.inputs("ref_encoder").at("mel").values, reference.mel);
}

TEST_F(StyleTTS2ManagerTest, NonFiniteReferenceSamplesAreRefusedBeforeAnyStage) {
    StyleTTS2Manager manager;
    styletts2test::ScriptedChain chain;
    manager.installForTesting(chain.makeStore(), helloPhonemizer());
    const auto file = folder_.path() / "poisoned.wav";
    // The same file is rewritten for each non-finite variant of the sine. The error text must name
    // the file and the non-finite sample.
    for (const auto& c : testing::nonFiniteCases(testing::sines(4800, 24000, {220.0}))) {
        SCOPED_TRACE(c.name);
        testing::writeWav(file, c.samples, 1, 24000, testing::WavSampleType::float32);
        try {
            manager.synthesize(std::vector<std::int32_t>{0, 1}, file);
            FAIL() << "no error";
        } catch (const StyleTTS2Error& error) {
            EXPECT_EQ(error.errorCase(), StyleTTS2Error::Case::unsupportedReferenceAudio);
            EXPECT_NE(error.text().find("reference audio at poisoned.wav has a non-finite sample"), std::string::npos)
                << error.text();
        }
        EXPECT_EQ(styletts2test::errorCaseOf([&] { manager.referenceMel(file); }),
                  StyleTTS2Error::Case::unsupportedReferenceAudio);
    }
    EXPECT_TRUE(chain.stagesRun().empty());
    // After these refusals, a good reference still gives its 17 frames.
    EXPECT_EQ(manager.referenceMel(reference_).frames, 17);
}

// Each "hello" becomes "həlo", four phonemes. Fifty-one words take 51 x 4 + 50 spaces = 254
// characters, which becomes 255 tokens with the leading pad id 0.
TEST_F(StyleTTS2ManagerTest, LongPhonemeStringsAreCutAt255CharactersAndJoinedWithoutGaps) {
    StyleTTS2Manager manager;
    styletts2test::ScriptedChain chain;
    manager.installForTesting(chain.makeStore(), helloPhonemizer());

    // 51 words are 254 characters: one pass with the pad.
    std::string text;
    // Words are joined with single spaces, 51 in all.
    for (int i = 0; i < 51; ++i) text += i == 0 ? "hello" : " hello";
    EXPECT_EQ(manager.synthesize(text, reference_).size(), 10u);
    EXPECT_EQ(chain.inputs("text_encoder").at("tokens").values.size(), 255u);
    EXPECT_EQ(chain.inputs("text_encoder").at("tokens").values.front(), 0.0f);

    // 60 words: 51 in the first piece, 9 in the second, each with its own pad.
    chain.clear();
    text.clear();
    for (int i = 0; i < 60; ++i) text += i == 0 ? "hello" : " hello";
    // The two pieces give 2 x 10 = 20 samples joined end to end. Both pieces use seed 42 and run
    // the text and reference encoders once each.
    const auto wave = manager.synthesize(text, reference_, 0.3f, 0.7f, 42);
    EXPECT_EQ(wave.size(), 20u);
    const auto stages = chain.stagesRun();
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "text_encoder"), 2);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ref_encoder"), 2);
    const auto last = chain.inputs("text_encoder").at("tokens").values;
    EXPECT_EQ(last.size(), 1u + 9u * 4u + 8u);
    EXPECT_EQ(last.front(), 0.0f);
    // The two recorded sampler inputs hold the same noise_init, so both pieces start from the same
    // noise.
    EXPECT_EQ(chain.inputs("fused_diffusion_sampler").at("noise_init").values,
              chain.inputs("fused_diffusion_sampler#256").at("noise_init").values);

    // Whitespace only: no piece, the single pad id.
    chain.clear();
    // Whitespace alone still runs one pass, with the pad id as its only token.
    manager.synthesize("   ", reference_);
    EXPECT_EQ(chain.inputs("text_encoder").at("tokens").values, std::vector<float>{0.0f});
}

// The store is built directly on tiny bundles, including bucket 64, in a custom root, then
// installed with the scripted phonemizer.
TEST_F(StyleTTS2ManagerTest, TinyRealBundlesFromTextToSamples) {
    const auto root = folder_.path() / "custom";
    styletts2test::writeTinyDefaultBundles(root / "styletts2");
    styletts2test::writeTinyBucket(root / "styletts2", 64);
    auto store = std::make_shared<StyleTTS2ModelStore>(root, coreml::MLComputeUnits::cpuAndGPU);
    store->loadIfNeeded();
    // repoDir is the styletts2 folder under the given root.
    EXPECT_EQ(store->repoDir(), root / "styletts2");

    StyleTTS2Manager manager(root, coreml::MLComputeUnits::cpuAndGPU);
    const auto phonemizer = helloPhonemizer();
    manager.installForTesting(store, phonemizer);

    const std::string text = "Hello hello.";
    const auto ids = StyleTTS2TextCleaner::encode(phonemizer->phonemize(text), true);
    const auto wave = manager.synthesize(text, reference_);
    EXPECT_EQ(wave, styletts2test::tinyChainWaveform(ids));
    // Synthesizing the phonemized string directly gives the same samples as synthesizing the text.
    EXPECT_EQ(manager.synthesizeIPA(phonemizer->phonemize(text), reference_), wave);

    // 60 ids run the bucket-64 pair.
    std::vector<std::int32_t> many(60);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int32_t>(i % 7);
    EXPECT_EQ(manager.synthesize(many, reference_), styletts2test::tinyChainWaveform(many));
    // The 60-id call leaves exactly one bucket-64 bert model cached in the store.
    EXPECT_EQ(store->bucketBertModelsForTesting().count(64), 1u);
}

}  // namespace manager_tests
}  // namespace sonaric

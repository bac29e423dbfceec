// The Ferrady manager: lifecycle and availability, the front end's replacements, the chunk loop's
// seeds and skipped chunks, speed 0, and text to samples from the local hub through the tiny real
// bundles and the G2P pair.

#include <gtest/gtest.h>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/Ferrady/FerradyError.hpp"
#include "Sonaric/TTS/Ferrady/FerradyManager.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Ferrady/FerradyErrorCapture.hpp"
#include "tests/Sonaric/TTS/Ferrady/FerradyTestAssets.hpp"
#include "tests/Sonaric/TTS/Kokoro/EnglishFrontEndFixtures.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"

namespace ferrady_manager_tests {

using namespace sonaric;
namespace fs = std::filesystem;

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Models in the caller's directory; the G2P set and the lexicon in the default one under HOME.
class FerradyManagerTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        ferradytest::writeLocalFolder(models / "ferrady-8m-coreml" / "int8");
        englishfixtures::writeEnglishAssets(directory / "home" / ".cache" / "sonaric" / "Models");
        manager = std::make_unique<FerradyManager>(FerradyVariant::int8, models, coreml::MLComputeUnits::cpuOnly);
    }
    foundation_test::ScopedEnvironment ci_{"CI", std::nullopt};
    std::unique_ptr<FerradyManager> manager;
};

TEST_F(FerradyManagerTest, LifecycleAvailabilityAndNotInitialized) {
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(FerradyManager::sampleRate, 24000);
    EXPECT_EQ(ferradytest::caughtFerradyError([&] { manager->phonemes("hello"); }).errorCase(),
              FerradyError::Case::notInitialized);
    EXPECT_EQ(std::string(ferradytest::caughtFerradyError([&] { manager->synthesizeText(""); }).what()),
              "Ferrady backend is not initialized; call initialize() first.");
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_EQ(std::string(ferradytest::caughtFerradyError([&] { manager->synthesizeText(""); }).what()),
              "Ferrady input processing failed: no speakable phonemes in input");
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
    EXPECT_EQ(ferradytest::caughtFerradyError([&] { manager->synthesizePhonemes("ab"); }).errorCase(),
              FerradyError::Case::notInitialized);
    // Offline: the second initialize only reloads the models from disk.
    ModelHub::setOfflineMode(true);
    manager->initialize();
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(FerradyManagerTest, PhonemesMapFlapsAndGlottalStops) {
    manager->initialize();
    EXPECT_EQ(manager->phonemes("butter"), "bT");
    EXPECT_EQ(manager->phonemes("uh"), "at");
    EXPECT_EQ(manager->phonemes("Hello."), "ab.");
}

TEST_F(FerradyManagerTest, ChunkSeedsCountSkippedChunksAndAreRepeatable) {
    manager->initialize();
    // Sentences "ab." and "ab" with seeds 7 and 8: 2 frames per id, so 5 and 4 ids give 6,000 and
    // 4,800 samples.
    const auto text = manager->synthesizeText("Hello. Hello", 1.0f, 7);
    EXPECT_EQ(text, joined({GaussianNoise::generate(6000, 7), GaussianNoise::generate(4800, 8)}));
    EXPECT_EQ(manager->synthesizeText("Hello. Hello", 1.0f, 7), text);

    // The first chunk (509 × "x" and ",") holds nothing the vocabulary knows: skipped, yet it
    // still takes seed 0, so "ab" renders with seed 1.
    const auto direct = manager->synthesizePhonemes("ab", 1.0f, 0);
    EXPECT_EQ(direct, GaussianNoise::generate(4800, 0));
    const auto skipped = manager->synthesizePhonemes(std::string(509, 'x') + ", ab", 1.0f, 0);
    EXPECT_EQ(skipped, GaussianNoise::generate(4800, 1));

    // Speed is checked per chunk: nothing speakable still reports that.
    EXPECT_EQ(std::string(ferradytest::caughtFerradyError([&] { manager->synthesizePhonemes("xyz", 0.0f); }).what()),
              "Ferrady input processing failed: no speakable phonemes in input");
    EXPECT_EQ(std::string(ferradytest::caughtFerradyError([&] { manager->synthesizePhonemes("ab", 0.0f); }).what()),
              "Ferrady input processing failed: speed must be > 0, got 0.0");
}

TEST_F(FerradyManagerTest, CancellationIsCheckedBeforeTheFirstChunk) {
    manager->initialize();
    platform::Task<std::vector<float>> task([&] {
        while (!platform::Task<>::isCancelled()) platform::Task<>::yield();
        return manager->synthesizePhonemes("ab");
    });
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
}

class FerradyManagerHubTest : public kokorotest::KokoroHubTest {};

// Everything from the local hub: the two tiny bundles and the vocabulary into the caller's
// directory, the G2P pair and the lexicon into the default one; text to samples through the executor.
TEST_F(FerradyManagerHubTest, SpeaksEnglishFromTheLocalHub) {
    foundation_test::ScopedEnvironment ci("CI", std::nullopt);
    hub->addRepository(ferradytest::repository(staging));
    fakehub::HubRepository kokoro("Kestrow/kokoro-82m-coreml");
    englishfixtures::publishEnglishAssets(kokoro, staging);
    hub->addRepository(kokoro);
    FerradyManager manager(FerradyVariant::int8, models, coreml::MLComputeUnits::cpuOnly);
    manager.initialize();
    EXPECT_EQ(manager.phonemes("Hello"), "ab");
    EXPECT_EQ(manager.synthesizeText("Hello", 1.0f, 5), GaussianNoise::generate(4800, 5));
}

}  // namespace ferrady_manager_tests

/*
 * Checks that a v3 Kokoro model store rejects an unsupported OS version, variant or compute-unit
 * routing before it contacts the hub, and that synthesizing before a load fails. It then runs a v3
 * manager end to end against a fake hub: it downloads the pinned assets, synthesizes English
 * through both the fast and the legacy vocoder path, compiles bundles in place, fetches extra
 * voices, and reloads offline. The fixture publishes a pinned set into the hub, and its teardown
 * clears those pins again.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneManager.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "Sonaric/TTS/Kokoro/V3/KokoroAneV3Assets.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Kokoro/EnglishFrontEndFixtures.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroV3Fixture.hpp"

namespace kokoro_v3_store_tests {

namespace fs = std::filesystem;
namespace V3 = sonaric::KokoroAneV3Assets;
using kokorotest::caughtKokoroError;
using sonaric::KokoroAneComputeUnits;
using sonaric::KokoroAneError;
using sonaric::KokoroAneManager;
using sonaric::KokoroAneModelStore;
using sonaric::KokoroAneVariant;
using sonaric::KokoroAneVersion;

class KokoroV3StoreTest : public kokorotest::KokoroHubTest {
protected:
    // The pins are set through a namespace-level call, so they are cleared here to keep one test's
    // pinned set out of later tests.
    void TearDown() override {
        V3::setPins(std::nullopt);
        KokoroHubTest::TearDown();
    }

    // Builds the pinned set in the staging folder and installs its pins before publishing. It then
    // publishes the v3, base and English repositories, so a later load finds everything it asks
    // for.
    void publish() {
        set = kokorov3test::makePinnedSet(staging);
        V3::setPins(set.pins);
        hub->addRepository(set.v3);
        hub->addRepository(set.base);
        fakehub::HubRepository english(kokorov3test::repoId);
        englishfixtures::publishEnglishAssets(english, staging);
        hub->addRepository(english);
    }

    // Gives an empty string when the error carries no texts, so a comparison never reads past an
    // empty vector.
    static std::string text(const KokoroAneError& error) { return error.texts().empty() ? "" : error.texts().front(); }

    kokorov3test::PinnedSet set;
};

// Each case must fail with inputProcessingFailed and the listed message, and leave the store
// unloaded. The cases are: OS 14.6 is below 15; Spanish and French are unsupported even on 27;
// CPU-only and all-ANE routing are refused; and the CPU tail is refused on 26.
TEST_F(KokoroV3StoreTest, TheV3GatesComeBeforeAnyDownload) {
    struct Case {
        const char* os;
        KokoroAneVariant variant;
        KokoroAneComputeUnits units;
        std::string expected;
    };
    const std::string routing = "ANE-v3 uses its validated hybrid ANE/GPU routing; use default compute units";
    for (const auto& c :
         std::vector<Case>{{"14.6.0", KokoroAneVariant::english, KokoroAneComputeUnits::aneTailGpu(),
                            "ANE-v3 requires macOS 15 / iOS 18 or newer"},
                           {"27.0.0", KokoroAneVariant::spanish, KokoroAneComputeUnits::aneTailGpu(),
                            "ANE-v3 currently supports English, Japanese and Mandarin"},
                           {"27.0.0", KokoroAneVariant::french, KokoroAneComputeUnits::aneTailGpu(),
                            "ANE-v3 currently supports English, Japanese and Mandarin"},
                           {"27.0.0", KokoroAneVariant::english, KokoroAneComputeUnits::cpuOnly(), routing},
                           {"27.0.0", KokoroAneVariant::english, KokoroAneComputeUnits::allAne(), routing},
                           {"26.0.0", KokoroAneVariant::english, KokoroAneComputeUnits::aneTailCpu(), routing}}) {
        // Within this iteration, the OS version the gate checks comes from this variable.
        foundation_test::ScopedEnvironment os("SONARIC_PLATFORM_VERSION", std::string(c.os));
        KokoroAneModelStore store(models, c.units, c.variant, KokoroAneVersion::v3);
        const auto error = caughtKokoroError([&] { store.loadIfNeeded(); });
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        EXPECT_EQ(text(error), c.expected) << c.os;
        EXPECT_FALSE(store.isLoaded());
    }
    // This is checked only after all six cases, so no rejected load reached the hub.
    EXPECT_TRUE(hub->requests().empty());

    // Past the gates (both tail routings from 27 on, only the GPU one before): the hub is asked.
    for (const auto& [os, units] :
         std::vector<std::pair<const char*, KokoroAneComputeUnits>>{{"27.0.0", KokoroAneComputeUnits::aneTailCpu()},
                                                                    {"27.0.0", KokoroAneComputeUnits::aneTailGpu()},
                                                                    {"26.0.0", KokoroAneComputeUnits::aneTailGpu()}}) {
        foundation_test::ScopedEnvironment version("SONARIC_PLATFORM_VERSION", std::string(os));
        KokoroAneModelStore store(models, units, KokoroAneVariant::english, KokoroAneVersion::v3);
        // Nothing has been published here, so getting past the gates shows up as a hub failure
        // that names the manifest path. A load that succeeds is itself a failure.
        try {
            store.loadIfNeeded();
            ADD_FAILURE() << "the hub has no manifest";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("ANE-v3/manifest.json"), std::string::npos) << os;
        }
    }
}

// The store is never loaded, so synthesizeV3 must throw modelNotLoaded naming "ANE-v3". The ids
// and the two 128-value style vectors are otherwise valid shapes.
TEST_F(KokoroV3StoreTest, SynthesisBeforeALoadNeedsThePipeline) {
    KokoroAneModelStore store(models, KokoroAneComputeUnits::defaultUnits(), KokoroAneVariant::english,
                              KokoroAneVersion::v3);
    const std::vector<std::int32_t> ids{0, 5, 0};
    const std::vector<float> half(128, 0.5f);
    const auto error = caughtKokoroError([&] { store.synthesizeV3(ids, half, half, 1.0f); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::modelNotLoaded);
    EXPECT_EQ(text(error), "ANE-v3");
}

TEST_F(KokoroV3StoreTest, AV3ManagerSpeaksEnglishThroughTheFastAndTheLegacyPath) {
    foundation_test::ScopedEnvironment ci("CI", std::nullopt);
    publish();
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, models, KokoroAneComputeUnits::defaultUnits(),
                             nullptr, KokoroAneVersion::v3);
    manager.initialize();
    ASSERT_TRUE(manager.isAvailable());
    // The store must work in the variant's v3 asset root under the models folder, holding a
    // byte-for-byte copy of the published manifest.
    const fs::path root = V3::assetRoot(KokoroAneVariant::english, models);
    EXPECT_EQ(manager.store()->repoDirectory(), root);
    EXPECT_EQ(readFile(root / "manifest.json"), set.manifest);

    // With four ids and each duration 2, there are 8 acoustic frames; 8 frames × 600 samples each
    // gives the 4800 samples.
    const auto fast = manager.synthesizeDetailed("Hello", std::nullopt, kokorov3test::fastSpeed);
    EXPECT_EQ(fast.phonemes, "ab");
    EXPECT_EQ(fast.inputIds, (std::vector<std::int32_t>{0, 5, 7, 0}));
    EXPECT_EQ(fast.encoderTokens, 4);
    EXPECT_EQ(fast.sampleRate, 24000);
    EXPECT_EQ(fast.predictedDurations, (std::vector<std::int32_t>{2, 2, 2, 2}));
    EXPECT_EQ(fast.acousticFrames, 8);
    EXPECT_TRUE(fast.usedFastVocoder);
    ASSERT_EQ(fast.samples.size(), 4800u);
    // F0 + N of the first two positions, (20 + 0) and (220 + 10), scaled by 0.001, repeat every 16
    // samples on top of the harmonic features' mean.
    EXPECT_NEAR(fast.samples[1] - fast.samples[0], 0.21f, 1e-3f);
    EXPECT_EQ(fast.samples[16], fast.samples[0]);
    EXPECT_GT(fast.timings.albert, 0);
    EXPECT_GT(fast.timings.nativeSource, 0);
    EXPECT_GT(fast.timings.decoder, 0);
    EXPECT_GT(fast.timings.generator, 0);
    // The fast path skips the noise stage, and the legacy path below skips the native source, so
    // each records a zero timing.
    EXPECT_EQ(fast.timings.noise, 0);

    const auto legacy = manager.synthesizeDetailed("Hello", std::nullopt, kokorov3test::legacySpeed);
    EXPECT_FALSE(legacy.usedFastVocoder);
    EXPECT_EQ(legacy.acousticFrames, 208);
    // The legacy path keeps the same 600 samples per frame, but over 208 frames.
    ASSERT_EQ(legacy.samples.size(), 600u * 208u);
    // (2.5·F0 + N + 1)·0.001·0.5 for F0 = 20, 220, 300 and N = 0, 10, 14.
    EXPECT_NEAR(legacy.samples[0], 0.0255f, 1e-4f);
    EXPECT_NEAR(legacy.samples[1], 0.2805f, 1e-3f);
    EXPECT_NEAR(legacy.samples[2], 0.3825f, 1e-3f);
    EXPECT_GT(legacy.timings.noise, 0);
    EXPECT_GT(legacy.timings.vocoder, 0);
    EXPECT_GT(legacy.timings.tail, 0);
    EXPECT_EQ(legacy.timings.nativeSource, 0);
    // 44 + 2 × 4800 = 9644 bytes: a 44-byte header plus two bytes for each of the fast path's 4800
    // samples.
    EXPECT_EQ(manager.synthesize("Hello").size(), 44u + 2u * 4800u);

    // Packages were compiled once, beside themselves; another voice comes through the v3 assets.
    EXPECT_TRUE(fs::exists(root / "base/KokoroAlbert.mlmodelc/model.mil"));
    EXPECT_TRUE(fs::exists(root / "fast/KokoroAlbert_32.mlmodelc/model.mil"));
    EXPECT_TRUE(fs::exists(root / "decoder/KokoroDecoderPre_200.mlmodelc/model.mil"));
    // A voice that was not downloaded during initialization is fetched on request and stored under
    // voices/.
    EXPECT_NE(manager.store()->voicePack("af_bella"), nullptr);
    EXPECT_TRUE(fs::exists(root / "voices/af_bella.bin"));

    // After cleanup, the manager reports unavailable and the store refuses synthesis as not
    // loaded.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    const auto error = caughtKokoroError(
        [&] { manager.store()->synthesizeV3(fast.inputIds, std::vector<float>(128), std::vector<float>(128), 1.0f); });
    EXPECT_EQ(text(error), "ANE-v3");

    // A fresh store over the prepared root needs no hub and reuses the compiled bundles.
    sonaric::ModelHub::setOfflineMode(true);
    KokoroAneModelStore again(models, KokoroAneComputeUnits::aneTailGpu(), KokoroAneVariant::english,
                              KokoroAneVersion::v3);
    again.loadIfNeeded();
    EXPECT_TRUE(again.isLoaded());
}

}  // namespace kokoro_v3_store_tests

// The Prosel manager: the symbol table, blanks and pauses; the chunk loop over scripted models
// (pauses after the previous chunk, skipped chunks, seeds per chunk, no partial audio); the
// lifecycle; the front-end fallback; and text and IPA to samples in both sizes through tiny real
// bundles fetched from the local hub and run by the executor.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"
#include "Sonaric/TTS/Prosel/ProselError.hpp"
#include "Sonaric/TTS/Prosel/ProselManager.hpp"
#include "Sonaric/TTS/Prosel/ProselModelStore.hpp"
#include "Sonaric/TTS/Prosel/ProselSynthesizer.hpp"
#include "Sonaric/TTS/Runtime/GaussianNoise.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Kokoro/EnglishFrontEndFixtures.hpp"
#include "tests/Sonaric/TTS/Prosel/ProselTestModels.hpp"

namespace prosel_manager_tests {

using namespace sonaric;
namespace fs = std::filesystem;
using proseltest::caught;
using Ids = std::vector<std::int32_t>;

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(ProselSymbolsTest, TableOfScalarsWithTheApostropheAtItsLastPlace) {
    const auto& scalars = ProselManager::symbolScalars();
    ASSERT_EQ(scalars.size(), 178u);
    const std::vector<std::pair<std::size_t, char32_t>> places{
        {0, U'_'},       {1, U';'},        {6, U'?'},    {9, U'\u2014'},   {16, U' '},   {17, U'A'},       {68, U'z'},
        {69, U'\u0251'}, {173, U'\u2198'}, {174, U'\''}, {175, U'\u0329'}, {176, U'\''}, {177, U'\u1D7B'},
    };
    for (const auto& [id, scalar] : places) EXPECT_EQ(scalars[id], scalar) << id;
    EXPECT_EQ(ProselManager::allowedLexiconTokens().size(), 177u);
    EXPECT_TRUE(ProselManager::allowedLexiconTokens().contains("\u0329"));

    const std::vector<std::pair<std::string, Ids>> encoded{
        {"a", {43}},
        {"'", {176}},
        {"_", {0}},
        {"\u0329", {175}},
        {"1234", {}},
        {"", {}},
        {"h\u0259\u02C8lo\u028A!", {50, 83, 156, 54, 57, 135, 5}},
        {"\u0294\u00E9x", {148, 66}},  // é is not in the table
    };
    for (const auto& [text, ids] : encoded) EXPECT_EQ(ProselManager::encodeSymbols(text), ids) << text;

    EXPECT_EQ(ProselManager::intersperseBlank(Ids{}), (Ids{0}));
    EXPECT_EQ(ProselManager::intersperseBlank(Ids{43}), (Ids{0, 43, 0}));
    EXPECT_EQ(ProselManager::intersperseBlank(Ids{1, 2}), (Ids{0, 1, 0, 2, 0}));
    EXPECT_EQ(ProselManager::intersperseBlank(Ids(240, 5)).size(), 481u);
}

TEST(ProselSymbolsTest, PauseFollowsTheLastWholeCharacter) {
    const std::vector<std::pair<std::string, std::int64_t>> pauses{
        {"ab?", 6720}, {"ab!", 5760}, {"ab.", 5280},   {"ab;", 3840},      {"ab:", 3120},     {"ab,", 2160},
        {"ab", 1920},  {"", 1920},    {"a? \t", 6720}, {"a?\u0301", 1920}, {"a\u2026", 1920}, {"12", 1920},
    };
    for (const auto& [chunk, samples] : pauses) EXPECT_EQ(ProselManager::pauseSamples(chunk), samples) << chunk;
}

// A manager made ready with a scripted store: one frame per position; the synthesizers answer the
// first bucket × 256 values of their latent scaled by 0.1, so the audio follows the noise of the seed.
class ProselManagerScriptedTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::map<std::int64_t, ProselModelStore::ModelPtr> buckets;
        for (const std::int64_t bucket : {256, 512}) {
            auto& synthesizer = synthesizers[bucket];
            synthesizer.bucket = bucket;
            synthesizer.audio = [bucket](const std::vector<float>& latent) {
                std::vector<float> audio(static_cast<std::size_t>(bucket) * 256);
                for (std::size_t j = 0; j < audio.size(); ++j) audio[j] = latent[j % latent.size()] * 0.1f;
                return audio;
            };
            buckets[bucket] = synthesizer.model();
        }
        store->installForTesting(encoder.model(), std::nullopt, std::move(buckets));
        manager.installForTesting(store, phonemizer);
    }

    // One pass of `ipa`'s ids with the manager's settings.
    std::vector<float> pass(const std::string& ipa, std::uint64_t seed) {
        const auto ids = ProselManager::intersperseBlank(ProselManager::encodeSymbols(ipa));
        return ProselSynthesizer(store, ProselVariant::micro).synthesize(ids, 0.5f, 1.0f, seed);
    }

    proseltest::ScriptedEncoder encoder;
    std::map<std::int64_t, proseltest::ScriptedSynthesizer> synthesizers;
    std::shared_ptr<ProselModelStore> store =
        std::make_shared<ProselModelStore>(ProselVariant::micro, std::nullopt, coreml::MLComputeUnits::cpuOnly);
    std::shared_ptr<StyleTTS2Phonemizer> phonemizer = std::make_shared<StyleTTS2Phonemizer>(
        StyleTTS2Phonemizer::Lexicon{{"hello", {"a", "b"}}}, StyleTTS2Phonemizer::Lexicon{},
        [](const std::string&) { return std::nullopt; });
    ProselManager manager{ProselVariant::micro, std::nullopt, coreml::MLComputeUnits::cpuOnly, 0.5f, 1.0f};
};

TEST_F(ProselManagerScriptedTest, ChunksJoinWithThePauseOfThePreviousChunkAndTheirOwnSeeds) {
    const std::string first = std::string(239, 'a') + "?";
    const auto question = manager.synthesizeIPA(first + " ab", 7);
    EXPECT_EQ(question, joined({pass(first, 7), std::vector<float>(6720, 0.0f), pass("ab", 8)}));
    EXPECT_EQ(synthesizers[512].calls, 2);
    EXPECT_EQ(manager.synthesizeIPA(first + " ab", 7), question);

    const std::string comma = std::string(239, 'a') + ",";
    EXPECT_EQ(manager.synthesizeIPA(comma + " ab", 7),
              joined({pass(comma, 7), std::vector<float>(2160, 0.0f), pass("ab", 8)}));

    // A first chunk with nothing in the table adds no audio, yet the pause after its last character
    // ("1") comes before the second chunk, whose seed is still noiseSeed + 1: 2^64 − 1 wraps to 0.
    const auto wrapped =
        manager.synthesizeIPA(std::string(240, '1') + " ab", std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(wrapped, joined({std::vector<float>(1920, 0.0f), pass("ab", 0)}));
    EXPECT_EQ(pass("ab", 0), pass("ab", GaussianNoise::goldenGamma));
}

TEST_F(ProselManagerScriptedTest, NothingToSpeakAndFailingPasses) {
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeIPA(""); }).what()),
              "Prosel input processing failed: no speakable phonemes in input");
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeIPA(" \n\t"); }).what()),
              "Prosel input processing failed: no speakable phonemes in input");
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeIPA("1234"); }).what()),
              "Prosel input processing failed: synthesis produced no audio");

    // The second chunk fails (a scripted "logw" too short for its ids): the call ends with that error.
    encoder.logwCount = 10;
    store->installForTesting(encoder.model(), std::nullopt,
                             {{256, synthesizers[256].model()}, {512, synthesizers[512].model()}});
    EXPECT_EQ(caught([&] { manager.synthesizeIPA("ab, " + std::string(237, 'a') + ". ab"); }).errorCase(),
              ProselError::Case::predictionFailed);
}

TEST_F(ProselManagerScriptedTest, TextIsPhonemizedFirst) {
    EXPECT_EQ(manager.synthesizeText("Hello.", 3), manager.synthesizeIPA(phonemizer->phonemize("Hello."), 3));
    const auto error = caught([&] { manager.synthesizeText("qqq"); });
    EXPECT_EQ(error.errorCase(), ProselError::Case::phonemizationFailed);
    EXPECT_TRUE(error.text().starts_with("phonemizationFailed(")) << error.text();
}

TEST_F(ProselManagerScriptedTest, CleanupReturnsToTheCreatedState) {
    ASSERT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.hasPhonemizer());
    EXPECT_EQ(manager.store(), nullptr);
    EXPECT_FALSE(store->hasEncoder());
    const std::string message = "Prosel backend is not initialized; call initialize() first.";
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeIPA("ab"); }).what()), message);
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeText("hello"); }).what()), message);
}

TEST(ProselManagerStateTest, NewManagerHoldsNothing) {
    ProselManager manager(ProselVariant::nano, fs::path("/nonexistent"), coreml::MLComputeUnits::cpuAndGPU, 0.3f, 1.5f);
    EXPECT_EQ(manager.logger().category(), "ProselManager");
    EXPECT_EQ(manager.variant(), ProselVariant::nano);
    EXPECT_EQ(manager.noiseScale(), 0.3f);
    EXPECT_EQ(manager.speed(), 1.5f);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.hasPhonemizer());
    EXPECT_EQ(manager.store(), nullptr);
    const std::string message = "Prosel backend is not initialized; call initialize() first.";
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeText("hello"); }).what()), message);
    EXPECT_EQ(std::string(caught([&] { manager.synthesizeIPA("ab"); }).what()), message);
}

// Both sizes on the local hub as tiny real bundles; the English assets published for the caller's
// root and written into the default one, where the shared G2P network and the lexicon cache live.
class ProselManagerHubTest : public proseltest::ProselHubTest {
protected:
    void SetUp() override {
        ProselHubTest::SetUp();
        publishSizes({ProselVariant::micro, ProselVariant::nano});
    }

    void publishEnglish() {
        fakehub::HubRepository kokoro("Kestrow/kokoro-82m-coreml");
        englishfixtures::publishEnglishAssets(kokoro, staging);
        hub->addRepository(kokoro);
        englishfixtures::writeEnglishAssets(directory / "home" / ".cache" / "sonaric" / "Models");
    }

    foundation_test::ScopedEnvironment ci{"CI", std::nullopt};
};

// What the tiny bundles make of one pass: one frame per id, channel 0 of the latent (the id × 0.005
// plus the scaled noise draw of that frame) held for 256 samples, then cut, faded and limited.
std::vector<float> tinyPass(const Ids& ids, std::int64_t channels, std::uint64_t seed) {
    const auto frames = static_cast<std::int64_t>(ids.size());
    const auto noise = GaussianNoise::generate(static_cast<std::size_t>(frames * channels), seed);
    std::vector<float> samples;
    for (std::int64_t f = 0; f < frames; ++f) {
        const float mean = static_cast<float>(ids[f]) * 0.005f;
        const float value = mean + ProselConstants::defaultNoiseScale * (noise[f * channels] * 1.0f);
        samples.insert(samples.end(), 256, value);
    }
    ProselSynthesis::finishAudio(samples, frames);
    return samples;
}

TEST_F(ProselManagerHubTest, SpeaksTextAndIpaInBothSizesThroughRealBundles) {
    publishEnglish();
    const StyleTTS2Phonemizer phonemizer(StyleTTS2Phonemizer::Lexicon{{"hello", {"a", "b"}}},
                                         StyleTTS2Phonemizer::Lexicon{});
    for (const auto variant : proselVariantAllCases) {
        auto manager = ProselManager::downloadAndCreate(variant, models, coreml::MLComputeUnits::cpuOnly);
        ASSERT_TRUE(manager->isAvailable());
        EXPECT_EQ(manager->noiseScale(), 0.667f);
        EXPECT_EQ(manager->speed(), 1.0f);
        const std::string raw(rawValue(variant));
        EXPECT_TRUE(loggedIn("ProselManager", "Prosel " + raw + " ready \u2014 lexicon 5 entries, compute cpuOnly"));
        const std::int64_t channels = ProselConstants::interChannels(variant);

        // Two chunks: 481 ids in bucket 512, then 5 in bucket 256.
        const std::string first = std::string(239, 'a') + "?";
        const auto audio = manager->synthesizeIPA(first + " ab", 11);
        const auto firstIds = ProselManager::intersperseBlank(ProselManager::encodeSymbols(first));
        EXPECT_EQ(audio, joined({tinyPass(firstIds, channels, 11), std::vector<float>(6720, 0.0f),
                                 tinyPass(Ids{0, 43, 0, 44, 0}, channels, 12)}));
        EXPECT_EQ(manager->store()->loadedBuckets(), (std::vector<std::int64_t>{256, 512}));

        const auto ipa = phonemizer.phonemize("Hello.");
        EXPECT_EQ(manager->synthesizeText("Hello.", 4),
                  tinyPass(ProselManager::intersperseBlank(ProselManager::encodeSymbols(ipa)), channels, 4));
        manager->cleanup();
        EXPECT_FALSE(manager->isAvailable());
    }
}

TEST_F(ProselManagerHubTest, FrontEndFailureFallsBackToAnEmptyLexicon) {
    // No English assets anywhere: the models load, the front end does not.
    ProselManager manager(ProselVariant::micro, models, coreml::MLComputeUnits::cpuOnly);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(manager.hasPhonemizer());
    const auto warnings = [&] {
        std::size_t count = 0;
        for (const auto& m : messages("ProselManager"))
            if (m.starts_with("English frontend load failed (")) {
                ++count;
                EXPECT_NE(m.find("); text synthesis unavailable, use synthesize(ipa:). Detail: "), std::string::npos)
                    << m;
            }
        return count;
    };
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(manager.synthesizeIPA("ab", 2), tinyPass(Ids{0, 43, 0, 44, 0}, 192, 2));
    // Ready: a second initialize() does nothing, the fallback is not retried.
    manager.initialize();
    EXPECT_EQ(warnings(), 1u);

    // After cleanup() a failing store load leaves the manager as it was created.
    manager.cleanup();
    fs::remove_all(models / "prosel-v2-coreml" / "micro" / "encoder.mlmodelc");
    sonaric::ModelHub::setOfflineMode(true);
    EXPECT_EQ(caught([&] { manager.initialize(); }).errorCase(), ProselError::Case::downloadFailed);
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.store(), nullptr);
}

}  // namespace prosel_manager_tests

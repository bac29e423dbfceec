// The Kokoro manager: default voices, chunking at 510 scalars (from text and as phonemes), the
// one-chunk path, joined results, WAV bytes, the English front end (replacements, custom lexicon),
// the BNNS warning and cancellation between chunks, over a store with flexible scripted stages; and
// once end to end from the local hub through the tiny real bundles and the G2P pair.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "Platform/Concurrency/Task.hpp"
#include "Platform/Foundation/CancellationError.hpp"
#include "Sonaric/TTS/FrontEnd/KokoroAneError.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneManager.hpp"
#include "Sonaric/TTS/Kokoro/KokoroAneModelStore.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/Kokoro/EnglishFrontEndFixtures.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroErrorCapture.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroHubTest.hpp"
#include "tests/Sonaric/TTS/Kokoro/KokoroTestAssets.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

namespace kokoro_manager_tests {

using namespace sonaric;
namespace fs = std::filesystem;
namespace ct = coreml::testing;
using coreml::MLMultiArrayDataType;
using Stage = KokoroAneStage;

// Seven scripted stages taking any row length n: every output is [1, n] (durations 1), and the
// tail answers n samples of 0.25. Albert records the id counts it saw; a hook may run after tail.
struct FlexibleChain {
    std::mutex mutex;
    std::vector<std::size_t> albertLengths;
    std::function<void()> afterTail;

    KokoroAneModelStore::Models models() {
        KokoroAneModelStore::Models result;
        const std::vector<coreml::MLSizeRange> rowRange{{1, 1}, {1, 4096}};
        const auto row = [&](const std::string& name, MLMultiArrayDataType type) {
            return ct::rangedArrayFeature(name, type, rowRange);
        };
        const auto fixed = [](const std::string& name, MLMultiArrayDataType type, std::vector<std::int64_t> shape) {
            return ct::arrayFeature(name, type, std::move(shape));
        };
        constexpr auto F16 = MLMultiArrayDataType::Float16;
        constexpr auto F32 = MLMultiArrayDataType::Float32;
        constexpr auto I32 = MLMultiArrayDataType::Int32;
        const auto add = [&](Stage stage, std::vector<coreml::MLFeatureDescription> inputs,
                             std::vector<std::string> outputs, std::string lengthFrom) {
            std::vector<coreml::MLFeatureDescription> described;
            for (const auto& name : outputs) described.push_back(ct::arrayFeature(name, F32, {1, 1}));
            result[stage] = ct::makeScriptedModel(
                ct::describe(std::move(inputs), described),
                [this, stage, outputs, lengthFrom](const ct::ScriptInputs& in, coreml::MLState*) {
                    const auto n = in.multiArray(lengthFrom)->count();
                    if (stage == Stage::albert) {
                        std::lock_guard lock(mutex);
                        albertLengths.push_back(static_cast<std::size_t>(n));
                    }
                    ct::ScriptOutputs out;
                    for (const auto& name : outputs)
                        out[name] = ct::floatArray(
                            {1, n}, std::vector<float>(static_cast<std::size_t>(n), name == "audio" ? 0.25f : 1.0f));
                    if (stage == Stage::tail && afterTail) afterTail();
                    return out;
                });
        };
        const std::vector<std::int64_t> style{1, 128};
        add(Stage::albert, {row("input_ids", I32), row("attention_mask", I32)}, {"bert_dur"}, "input_ids");
        add(Stage::postAlbert,
            {row("bert_dur", F16), row("input_ids", I32), fixed("style_s", F16, style), fixed("speed", F16, {1}),
             row("attention_mask", I32)},
            {"duration", "d", "t_en"}, "input_ids");
        add(Stage::alignment, {row("pred_dur", I32), row("d", F16), row("t_en", F16)}, {"en", "asr"}, "d");
        add(Stage::prosody, {row("en", F16), fixed("style_s", F16, style)}, {"F0", "N"}, "en");
        add(Stage::noise, {row("F0_curve", F32), fixed("style_timbre", F32, style)}, {"x_source_0", "x_source_1"},
            "F0_curve");
        add(Stage::vocoder,
            {row("asr", F16), row("F0_curve", F16), row("N_pred", F16), row("x_source_0", F16), row("x_source_1", F16),
             fixed("style_timbre", F16, style)},
            {"x_pre"}, "asr");
        add(Stage::tail, {row("x_pre", F32)}, {"audio"}, "x_pre");
        return result;
    }
};

std::string repeated(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

class KokoroManagerTest : public kokorotest::KokoroHubTest {
protected:
    void SetUp() override {
        KokoroHubTest::SetUp();
        repoDirectory = directory / "repo";
        kokorotest::writeText(repoDirectory / "af_heart.bin", kokorotest::voiceBinary(1.0f));
        KokoroAneVocab vocab;
        vocab.map = {{"a", 5}, {"b", 7}, {"\u0259", 9}, {".", 4}, {"T", 11}, {"t", 12}, {"\u027E", 13}, {"\u0294", 14}};
        store = std::make_shared<KokoroAneModelStore>(std::nullopt, KokoroAneComputeUnits::cpuOnly(),
                                                      KokoroAneVariant::english);
        store->installLoadedForTesting(chain.models(), vocab, repoDirectory);
        // The shared G2P set and the lexicon in the default models directory below the test's HOME.
        englishfixtures::writeEnglishAssets(directory / "home" / ".cache" / "sonaric" / "Models");
        manager = std::make_unique<KokoroAneManager>(KokoroAneVariant::english, std::nullopt, std::nullopt,
                                                     KokoroAneComputeUnits::cpuOnly(), store);
    }

    foundation_test::ScopedEnvironment ci_{"CI", std::nullopt};
    fs::path repoDirectory;
    FlexibleChain chain;
    std::shared_ptr<KokoroAneModelStore> store;
    std::unique_ptr<KokoroAneManager> manager;
};

TEST(KokoroManagerConstructionTest, EachVariantStartsWithItsDefaultVoice) {
    const std::map<KokoroAneVariant, std::string> expected{{KokoroAneVariant::english, "af_heart"},
                                                           {KokoroAneVariant::mandarin, "zf_001"},
                                                           {KokoroAneVariant::japanese, "jf_alpha"},
                                                           {KokoroAneVariant::spanish, "ef_dora"},
                                                           {KokoroAneVariant::french, "ff_siwis"}};
    for (const auto& [variant, voice] : expected) {
        KokoroAneManager manager(variant);
        EXPECT_EQ(manager.defaultVoice(), voice);
        EXPECT_FALSE(manager.isAvailable());
    }
    KokoroAneManager chosen(KokoroAneVariant::english, std::string("bf_emma"));
    EXPECT_EQ(chosen.defaultVoice(), "bf_emma");
    chosen.setDefaultVoice("am_adam");
    EXPECT_EQ(chosen.defaultVoice(), "am_adam");
}

TEST_F(KokoroManagerTest, PhonemeInputIsLimitedTo510ScalarsAndEmptyGivesBosAndEos) {
    const auto at510 = manager->synthesizeFromPhonemesDetailed(repeated("a", 510));
    EXPECT_EQ(at510.inputIds.size(), 512u);
    EXPECT_EQ(at510.samples.size(), 512u);
    EXPECT_FALSE(at510.normalizedText);

    const auto error = kokorotest::caughtKokoroError([&] { manager->synthesizeFromPhonemes(repeated("a", 511)); });
    EXPECT_EQ(error.errorCase(), KokoroAneError::Case::phonemeSequenceTooLong);
    EXPECT_EQ(error.integers(), (std::vector<std::int64_t>{511}));

    const auto empty = manager->synthesizeFromPhonemesDetailed("");
    EXPECT_EQ(empty.inputIds, (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(empty.phonemes, "");
}

TEST_F(KokoroManagerTest, TextIsChunkedAt510ScalarsAndChunkResultsAreJoinedWithoutGaps) {
    // "alpha beta": 255 + 1 + 254 = 510 scalars, one model call with the whole string.
    const auto one = manager->synthesizeDetailed("alpha beta");
    EXPECT_EQ(one.phonemes, repeated("a", 255) + " " + repeated("a", 254));
    ASSERT_EQ(chain.albertLengths.size(), 1u);
    EXPECT_EQ(chain.albertLengths[0], 511u);  // the blank is not in the vocabulary
    EXPECT_EQ(one.normalizedText, "alpha beta");

    // "alpha alpha": 511 scalars, two chunks of 255 joined end to end.
    chain.albertLengths.clear();
    const auto two = manager->synthesizeDetailed("alpha alpha");
    ASSERT_EQ(chain.albertLengths.size(), 2u);
    EXPECT_EQ(chain.albertLengths[0], 257u);
    EXPECT_EQ(chain.albertLengths[1], 257u);
    EXPECT_EQ(two.samples.size(), 514u);
    EXPECT_EQ(two.inputIds.size(), 514u);
    EXPECT_EQ(two.phonemes, repeated("a", 255) + " " + repeated("a", 255));
    EXPECT_EQ(two.normalizedText, "alpha alpha");
}

TEST_F(KokoroManagerTest, OneChunkThatFitsOnlyAfterTrimmingIsSynthesisedNotRefused) {
    // The custom entry carries trailing blanks: 510 scalars of speech plus 2 that the chunker trims.
    manager->setEnglishCustomLexicon({{"gamma", repeated("a", 510) + "  "}});
    const auto phonemes = manager->phonemes("gamma");
    if (KokoroAneVocab::phonemeLength(phonemes) <= 510) GTEST_SKIP() << "the phonemizer trims the entry itself";
    const auto result = manager->synthesizeDetailed("gamma");
    ASSERT_EQ(chain.albertLengths.size(), 1u);
    EXPECT_EQ(chain.albertLengths[0], 512u);
    EXPECT_EQ(result.phonemes, phonemes);
}

TEST_F(KokoroManagerTest, EnglishReplacesFlapsAndFollowsANewCustomLexicon) {
    EXPECT_EQ(manager->englishPhonemes("butter"), "bT");
    EXPECT_EQ(manager->phonemes("hello"), "ab");
    // Kokoro keeps the glottal stop; only Ferrady maps it.
    EXPECT_EQ(manager->phonemes("uh"), "a\u0294");
    manager->setEnglishCustomLexicon({{"hello", "\u0259"}});
    EXPECT_EQ(manager->phonemes("hello"), "\u0259");
    // Numbers are written out before phonemizing.
    manager->setEnglishCustomLexicon({{"two", "b"}});
    EXPECT_EQ(manager->synthesizeDetailed("2").normalizedText, "two");
}

TEST_F(KokoroManagerTest, SynthesizeReturns16BitMonoWavAt24kHzWithoutNormalising) {
    const auto bytes = manager->synthesize("hello");
    ASSERT_EQ(bytes.size(), 44u + 2 * 4);
    const auto u16 = [&](std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
    const auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u16(22), 1);      // mono
    EXPECT_EQ(u32(24), 24000);  // sample rate
    EXPECT_EQ(u16(34), 16);     // bits per sample
    EXPECT_EQ(u16(44), 8191);   // 0.25 × 32767, not scaled to the peak
}

TEST_F(KokoroManagerTest, BnnsWarningOnlyOn26Point4And26Point5) {
    for (const auto& [version, warns] :
         std::vector<std::pair<std::string, bool>>{{"26.4", true}, {"26.5", true}, {"26.6", false}, {"27.4", false}}) {
        foundation_test::ScopedEnvironment os("SONARIC_PLATFORM_VERSION", version);
        const auto count = [&] {
            const auto all = messages("KokoroAneManager");
            return std::count(all.begin(), all.end(), KokoroAneManager::bnnsWarning());
        };
        const auto before = count();
        manager->initialize();
        EXPECT_EQ(count() - before, warns ? 1 : 0) << version;
    }
    EXPECT_TRUE(manager->isAvailable());
}

TEST_F(KokoroManagerTest, UnknownVoiceFailsWithoutFallingBackToTheDefault) {
    const auto error = kokorotest::caughtKokoroError(
        [&] { manager->synthesizeFromPhonemesDetailed("ab", std::string("zz_unknown")); });
    EXPECT_TRUE(error.errorCase() == KokoroAneError::Case::voiceNotFound ||
                error.errorCase() == KokoroAneError::Case::downloadFailed)
        << error.what();
    EXPECT_TRUE(chain.albertLengths.empty());
}

TEST_F(KokoroManagerTest, CancellationIsHonouredBetweenChunks) {
    std::atomic<bool> firstDone{false};
    chain.afterTail = [&] {
        firstDone = true;
        while (!platform::Task<>::isCancelled()) platform::Task<>::yield();
    };
    platform::Task<KokoroAneSynthesisResult> task([&] { return manager->synthesizeDetailed("alpha alpha"); });
    while (!firstDone.load()) platform::Task<>::yield();
    task.cancel();
    EXPECT_THROW(task.value(), platform::CancellationError);
    EXPECT_EQ(chain.albertLengths.size(), 1u);
}

// From the local hub: the seven tiny stages, vocabulary and voice of the English folder, the G2P
// pair and the lexicon at the repository root, text to WAV through the executor.
class KokoroManagerHubTest : public kokorotest::KokoroHubTest {};

TEST_F(KokoroManagerHubTest, SpeaksEnglishFromTheLocalHub) {
    foundation_test::ScopedEnvironment ci("CI", std::nullopt);
    foundation_test::ScopedEnvironment cache("XDG_CACHE_HOME", (directory / "xdg").string());
    auto repo = kokorotest::englishRepository(staging);
    englishfixtures::publishEnglishAssets(repo, staging);
    hub->addRepository(repo);
    KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, models, KokoroAneComputeUnits::cpuOnly());
    manager.initialize();
    // The stages follow the manager's directory; the shared English G2P set and lexicon stay in the
    // synthesis cache folder, the one place the shared network reads (README's table says so).
    EXPECT_TRUE(fs::exists(models / "kokoro-82m-coreml" / "ANE" / "vocab.json"));
    EXPECT_FALSE(fs::exists(models / "kokoro"));
    const fs::path shared = directory / "xdg" / "sonaric" / "Models" / "kokoro";
    for (const auto* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json", "us_lexicon_cache.json"})
        EXPECT_TRUE(fs::exists(shared / name)) << name;
    EXPECT_FALSE(fs::exists(directory / "xdg" / "sonaric" / "Models" / "kokoro-82m-coreml"));
    const auto result = manager.synthesizeDetailed("Hello");
    EXPECT_EQ(result.phonemes, "ab");
    EXPECT_EQ(result.samples, kokorotest::chainAudio);
    EXPECT_EQ(manager.synthesize("Hello").size(), 44u + 2 * kokorotest::chainAudio.size());
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
}

// Offline (here: a hub that has none of the repository), a first initialisation with the default
// folders fails and leaves no empty synthesis cache behind; one that existed before stays. The
// cache follows XDG_CACHE_HOME.
TEST_F(KokoroManagerHubTest, AFailedFirstDownloadLeavesNoEmptyDefaultFolder) {
    foundation_test::ScopedEnvironment ci("CI", std::nullopt);
    const fs::path home = directory / "home";
    struct Case {
        std::optional<std::string> xdgCacheHome;
        fs::path cache;
        bool existedBefore;
    };
    const Case cases[] = {
        {std::nullopt, home / ".cache" / "sonaric", false},
        {(directory / "xdg").string(), directory / "xdg" / "sonaric", false},
        {(directory / "xdg").string(), directory / "xdg" / "sonaric", true},
    };
    for (const auto& c : cases) {
        foundation_test::ScopedEnvironment xdg("XDG_CACHE_HOME", c.xdgCacheHome);
        fs::remove_all(c.cache);
        if (c.existedBefore) fs::create_directories(c.cache);
        KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, std::nullopt,
                                 KokoroAneComputeUnits::cpuOnly());
        EXPECT_ANY_THROW(manager.initialize()) << c.cache;
        EXPECT_EQ(fs::exists(c.cache), c.existedBefore) << c.cache;
    }
    EXPECT_FALSE(fs::exists(home / ".cache" / "sonaric")) << "the cache variable moves the folder";
}

}  // namespace kokoro_manager_tests

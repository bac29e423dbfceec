// The whole StyleTTS2 engine from an empty custom models root: the manager's initialize() fetches the tiny
// real stage bundles, the G2P networks and the lexicon cache from the fake hub, and synthesize(text)
// runs them through the executor; a 60-id call fetches and runs the bucket-64 pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2Phonemizer.hpp"
#include "Sonaric/TTS/FrontEnd/StyleTTS2TextCleaner.hpp"
#include "Sonaric/TTS/Runtime/StyleTTS2ResourceDownloader.hpp"
#include "Sonaric/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/TTS/FrontEnd/TinyG2PBundles.hpp"
#include "tests/Sonaric/TTS/StyleTTS2/StyleTTS2TinyBundles.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace manager_hub_tests {

namespace fs = std::filesystem;

// Every file of the bundles in `staging` as "<prefix><bundle>/<file>".
void publishFolder(fakehub::HubRepository& repository, const fs::path& staging, const std::string& prefix) {
    // Directories are skipped. Each regular file is read whole in binary and published under its
    // path relative to staging, with '/' separators after the prefix.
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        repository.addFile(prefix + fs::relative(entry.path(), staging).generic_string(), content);
    }
}

// The test starts from a fresh HOME, an empty custom models root and a fake hub that holds two
// repositories.
TEST(StyleTTS2ManagerHub, InitializesFromTheHubAndSynthesizesTextThroughRealBundles) {
    AppLogger::setMirrorsToConsole(false);
    testing::TemporaryDirectory home, models, staging;
    // HOME points at a temporary folder, so the default root below sits inside it.
    foundation_test::ScopedEnvironment homeVariable{"HOME", home.path().string()};

    fakehub::FakeHub hub;
    fakehub::HubRepository kokoro("Kestrow/kokoro-82m-coreml");
    fs::create_directories(staging.path() / "g2p");
    tiny_g2p::writeEnglishG2P(staging.path() / "g2p", {{1, 2}}, 10);
    publishFolder(kokoro, staging.path() / "g2p", "");
    // The vocabulary and the lexicon cache hold one entry each; the log check below reports the
    // single lower entry.
    kokoro.addFile("g2p_vocab.json", R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"5": "h"}})", false);
    kokoro.addFile("us_lexicon_cache.json", R"({"lower":{"hello":["h","ə","l","o"]},"caseSensitive":{}})", false);
    hub.addRepository(kokoro);
    fakehub::HubRepository style("Kestrow/StyleTTS-2-coreml");
    styletts2test::writeTinyDefaultBundles(staging.path() / "styletts2");
    styletts2test::writeTinyBucket(staging.path() / "styletts2", 64);
    // The stage bundles, including bucket 64, are published under "iteration_3/compiled/".
    publishFolder(style, staging.path() / "styletts2", "iteration_3/compiled/");
    hub.addRepository(style);
    tinydiarizer::HubRoute route(hub);

    const auto reference = staging.path() / "voice.wav";
    // The reference is 4800 mono float32 samples of a 220 Hz sine at 24 kHz, which is 0.2 s.
    testing::writeWav(reference, testing::sines(4800, 24000, {220.0}), 1, 24000, testing::WavSampleType::float32);

    // An empty default root: the shared G2P network reads only there, so the manager given its own
    // root fetches the G2P assets into both.
    const fs::path defaultRoot = home.path() / ".cache" / "sonaric" / "Models";

    testsupport::LogCapture logs;
    // Everything is fetched into the custom root given here, with CPU-only compute units.
    auto manager = StyleTTS2Manager::downloadAndCreate(models.path(), coreml::MLComputeUnits::cpuOnly);
    ASSERT_TRUE(manager->isAvailable());
    const auto lines = logs.messages("StyleTTS2Manager");
    // Exactly three manager log lines are expected; the second reports the lexicon counts and the
    // third reports readiness.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Loaded Misaki lexicon cache: 1 lower entries, 0 case-sensitive entries");
    EXPECT_EQ(lines[2], "StyleTTS2 ready (compute units: cpuOnly)");
    // The stage and G2P bundles land under the custom root, and the lexicon cache, vocabulary and
    // G2P decoder also land under the default root. No styletts2 folder appears there.
    EXPECT_TRUE(fs::exists(models.path() / "styletts2" / "decoder_pre_fp16.mlmodelc"));
    EXPECT_TRUE(fs::exists(models.path() / "kokoro" / "G2PEncoder.mlmodelc"));
    EXPECT_TRUE(fs::exists(models.path() / "kokoro" / "g2p_vocab.json"));
    EXPECT_TRUE(fs::exists(defaultRoot / "kokoro" / "us_lexicon_cache.json"));
    EXPECT_TRUE(fs::exists(defaultRoot / "kokoro" / "g2p_vocab.json"));
    EXPECT_TRUE(fs::exists(defaultRoot / "kokoro" / "G2PDecoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(defaultRoot / "styletts2"));

    // A local phonemizer with the same one-word lexicon computes the ids that the manager should
    // encode for this text.
    const StyleTTS2Phonemizer phonemizer(StyleTTS2Phonemizer::Lexicon{{"hello", {"h", "ə", "l", "o"}}},
                                         StyleTTS2Phonemizer::Lexicon{});
    const std::string text = "Hello, hello.";
    const auto ids = StyleTTS2TextCleaner::encode(phonemizer.phonemize(text), true);
    EXPECT_EQ(manager->synthesize(text, reference), styletts2test::tinyChainWaveform(ids));

    // Sixty ids, cycling 0..10, are too many for the default models. The call fetches the t64 bert
    // bundle into the custom root, as the next check shows.
    std::vector<std::int32_t> many(60);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::int32_t>(i % 11);
    EXPECT_EQ(manager->synthesize(many, reference), styletts2test::tinyChainWaveform(many));
    EXPECT_TRUE(fs::exists(models.path() / "styletts2" / "bert_fp16_t64.mlmodelc"));

    // After cleanup the manager reports unavailable.
    manager->cleanup();
    EXPECT_FALSE(manager->isAvailable());
}

// A failed first download must leave the temporary home exactly as it found it.
TEST(StyleTTS2ManagerHub, AFailedFirstDownloadLeavesNoEmptyDefaultFolder) {
    AppLogger::setMirrorsToConsole(false);
    testing::TemporaryDirectory home;
    foundation_test::ScopedEnvironment homeVariable{"HOME", home.path().string()};
    // Unsetting XDG_CACHE_HOME leaves HOME as the only base for the default root checked below.
    foundation_test::ScopedEnvironment cacheVariable{"XDG_CACHE_HOME", std::nullopt};
    fakehub::FakeHub hub;  // holds no repository: every file is missing
    tinydiarizer::HubRoute route(hub);
    // With no root given and every file missing, creation throws.
    EXPECT_ANY_THROW(StyleTTS2Manager::downloadAndCreate(std::nullopt, coreml::MLComputeUnits::cpuOnly));
    // Neither the cache folder nor any other entry is left behind in the home folder.
    EXPECT_FALSE(fs::exists(home.path() / ".cache" / "sonaric"));
    EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace manager_hub_tests
}  // namespace sonaric

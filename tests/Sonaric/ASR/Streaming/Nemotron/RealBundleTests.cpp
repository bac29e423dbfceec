// Tiny real releases of the three chunk sizes (tests/Support/NemotronRelease), served by the fake
// hub, installed and loaded through the hub, and run through the executor on generated audio:
// whole chunks streamed in 100 ms buffers, a finish, more audio and another finish. The expected
// transcripts come from the release's reference, worked out from the test's own log-mel front end.

#include <gtest/gtest.h>

#include "Sonaric/ASR/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/NemotronRelease/TinyNemotronRelease.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;

// Noise bursts between silences.
std::vector<float> speech(const std::vector<std::pair<double, bool>>& pieces, std::uint32_t seed) {
    return testing::noiseBursts(pieces, seed);
}

class NemotronRealBundleTest : public repotest::RepositoryTest {
protected:
    void publish() {
        const fs::path staging = directory / "staging";
        for (NemotronChunkSize size : allNemotronChunkSizes)
            nemotrontest::writeRelease(staging / subdirectory(size), size);
        const Repo repo = Repo::nemotronStreaming560;
        hub->addRepository(asrtest::publishFolder(staging, std::string(remotePath(repo)), std::string(revision(repo))));
    }

    // Streams each utterance in 100 ms buffers, finishing after each, and checks against the reference.
    void transcribe(StreamingNemotronAsrManager& asr, const std::vector<std::vector<float>>& utterances,
                    const nemotrontest::Expected& expected) {
        std::vector<std::string> partials;
        asr.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        for (std::size_t u = 0; u < utterances.size(); ++u) {
            SCOPED_TRACE("utterance " + std::to_string(u));
            partials.clear();
            const auto& audio = utterances[u];
            for (std::size_t at = 0; at < audio.size(); at += 1600) {
                asr.appendSamples(
                    std::span<const float>(audio).subspan(at, std::min<std::size_t>(1600, audio.size() - at)));
                asr.processBufferedAudio();
            }
            const auto [text, timings] = asr.finishWithTokenTimings();
            const auto& want = expected.utterances[u];
            EXPECT_EQ(text, want.text);
            EXPECT_EQ(partials, want.partials);
            ASSERT_EQ(timings.size(), want.tokens.size());
            for (std::size_t i = 0; i < timings.size(); ++i) {
                EXPECT_EQ(timings[i].tokenId, want.tokens[i]) << i;
                EXPECT_DOUBLE_EQ(timings[i].startTime, want.startTimes[i]) << i;
                EXPECT_DOUBLE_EQ(timings[i].endTime, want.startTimes[i] + 0.08) << i;
            }
        }
        EXPECT_EQ(asr.processedChunks(), expected.chunks);
    }
};

TEST_F(NemotronRealBundleTest, EveryChunkSizeInstallsFromTheHubAndTranscribesLiveAudio) {
    publish();
    const std::vector<std::vector<float>> utterances = {
        speech({{0.3, false}, {1.0, true}, {0.8, false}, {0.6, true}, {0.1, false}}, 7),
        speech({{0.5, true}, {0.2, false}}, 11)};
    for (NemotronChunkSize size : allNemotronChunkSizes) {
        SCOPED_TRACE(subdirectory(size));
        const auto expected = nemotrontest::expect(utterances, size);
        ASSERT_GT(expected.closestEnergy, 1e-3f);
        ASSERT_FALSE(expected.utterances[0].tokens.empty());
        ASSERT_FALSE(expected.utterances[1].tokens.empty());
        StreamingNemotronAsrManager asr(std::nullopt, size);
        EXPECT_EQ(asr.displayName(), "Nemotron 0.6B (2240ms)");
        coreml::MLModelConfiguration cpu;
        cpu.computeUnits = coreml::MLComputeUnits::cpuOnly;
        asr.loadModels(directory / "models", cpu);
        EXPECT_EQ(asr.mlConfiguration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(asr.displayName(), "Nemotron 0.6B (" + std::to_string(rawValue(size)) + "ms)");
        EXPECT_EQ(asr.config(), nemotrontest::releaseConfig(size));
        EXPECT_TRUE(logged("Loaded config: " + std::to_string(rawValue(size)) + "ms chunks, " +
                               std::to_string(rawValue(size) / 10) + " mel frames",
                           "NemotronStreaming"));
        EXPECT_TRUE(logged("Loaded fused decoder_joint (B1) — merged inner-loop path enabled", "NemotronStreaming"));
        transcribe(asr, utterances, expected);
        // Every file of the catalogue's set arrived in the chunk size's own folder.
        for (const auto& name : ModelNames::NemotronStreaming::requiredModels())
            EXPECT_TRUE(fs::exists(directory / "models" / std::string(folderName(repo(size))) / name)) << name;
    }

    // The separate decoder and joint give the same transcript as the fused model.
    const fs::path folder560 = directory / "models/nemotron-streaming/560ms";
    fs::remove_all(folder560 / "decoder_joint.mlmodelc");
    {
        StreamingNemotronAsrManager asr;
        asr.loadModels(folder560);
        transcribe(asr, utterances, nemotrontest::expect(utterances, NemotronChunkSize::ms560));
    }

    // A bundle without metadata keeps the configuration it had: here the constructed 2240 ms layout.
    const fs::path folder2240 = directory / "models/nemotron-streaming/2240ms";
    fs::remove(folder2240 / "metadata.json");
    log->clear();
    StreamingNemotronAsrManager asr;
    asr.loadModels(folder2240);
    EXPECT_EQ(asr.config(), NemotronStreamingConfig{});
    EXPECT_FALSE(loggedContaining("Loaded config", "NemotronStreaming"));
    EXPECT_TRUE(logged("Nemotron models loaded successfully (2240ms chunks).", "NemotronStreaming"));
}

TEST_F(NemotronRealBundleTest, WithoutAChunkSizeTheLongestBundleLoads) {
    publish();
    StreamingNemotronAsrManager asr;
    EXPECT_EQ(asr.modelDirectory(directory), directory / "nemotron-streaming/2240ms");
    EXPECT_EQ(StreamingNemotronAsrManager(std::nullopt, NemotronChunkSize::ms1120).modelDirectory(directory),
              directory / "nemotron-streaming/1120ms");
    asr.loadModels(directory, std::nullopt);
    EXPECT_TRUE(fs::is_directory(directory / "nemotron-streaming/2240ms/encoder/encoder_int8.mlmodelc"));
    EXPECT_FALSE(fs::exists(directory / "nemotron-streaming/560ms"));
    EXPECT_EQ(asr.displayName(), "Nemotron 0.6B (2240ms)");
}

}  // namespace
}  // namespace sonaric

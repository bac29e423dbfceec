// The tiny real release of the end-of-utterance recogniser (tests/Support/EouRelease), served by the
// fake hub, installed and loaded through the hub, and run through the executor on generated audio.
// The test works out the expected tokens itself from its own log-mel front end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "Sonaric/ASR/Streaming/EOU/RnntDecoder.hpp"
#include "Sonaric/ASR/Streaming/EOU/StreamingEouAsrManager.hpp"
#include "Sonaric/Core/AudioMelSpectrogram.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/EouRelease/TinyEouRelease.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using eoutest::quietThreshold;
using eoutest::writeRelease;

// What the release says for `audio`: the chunk loop, the joint's rule and the debounce, worked out
// from the test's own front end.
struct Expected {
    std::vector<std::int64_t> tokens;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> eouMs;
    std::int64_t chunks = 0;
};

Expected expect(const std::vector<float>& audio, StreamingChunkSize size, std::int64_t debounceMs) {
    const auto p = properties(size);
    AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                            false);
    Expected out;
    std::int64_t last = RnntDecoder::blankId;
    std::int64_t first = -1;  // -1: no end of utterance pending
    bool confirmed = false;
    const auto msPerFrame = std::llround(double(p.shiftSamples) * 1000.0 / double(p.validOutputLen * 16000));
    for (std::size_t start = 0; start + std::size_t(p.chunkSamples) <= audio.size();
         start += std::size_t(p.shiftSamples)) {
        const auto features =
            mel.computeFlat(std::span<const float>(audio).subspan(start, std::size_t(p.chunkSamples)), 0);
        double sum = 0;
        for (float v : features.mel) sum += v;
        const double e = sum / double(features.mel.size());
        EXPECT_GT(std::abs(e - quietThreshold), 1e-3) << "chunk " << out.chunks << " is too close to the threshold";
        const std::int64_t candidate = out.chunks % 5 + 1;
        std::size_t before = out.tokens.size();
        if (e > quietThreshold) {
            if (last != candidate) {
                out.tokens.push_back(candidate);
                out.times.push_back(out.chunks * p.validOutputLen * msPerFrame);
                last = candidate;
            }
        }
        const std::int64_t now = (out.chunks + 1) * p.shiftSamples;
        const bool found = e <= quietThreshold;
        if (out.tokens.size() > before) {
            first = -1;
        } else if (first >= 0 || found) {
            if (first < 0) first = now;
            if (!confirmed && (now - first) * 1000 / 16000 >= debounceMs) {
                confirmed = true;
                out.eouMs.push_back(now * 1000 / 16000);
            }
        }
        ++out.chunks;
    }
    return out;
}

class RealBundleTest : public repotest::RepositoryTest {};

TEST_F(RealBundleTest, InstallsFromTheHubAndTranscribesLiveAudio) {
    const fs::path staging = directory / "staging";
    for (StreamingChunkSize size : allStreamingChunkSizes)
        writeRelease(staging / std::string(properties(size).modelSubdirectory), size);
    const Repo repo = Repo::parakeetEou160;
    hub->addRepository(asrtest::publishFolder(staging, std::string(remotePath(repo)), std::string(revision(repo))));

    // 1 s of tone, 1.5 s of silence, 0.5 s of tone, then silence.
    std::vector<float> audio(16000 * 5, 0.0f);
    for (std::size_t i = 0; i < audio.size(); ++i)
        if (i < 16000 || (i >= 40000 && i < 48000)) audio[i] = 0.5f * std::sin(0.2f * float(i));
    Expected expected;

    auto transcribe = [&](StreamingEouAsrManager& asr) {
        std::vector<std::string> partials, eous;
        asr.setPartialTranscriptCallback([&](const std::string& t) { partials.push_back(t); });
        asr.setEouCallback([&](const std::string& t) { eous.push_back(t); });
        for (std::size_t at = 0; at < audio.size(); at += 1600) {
            asr.appendSamples(std::span<const float>(audio).subspan(at, 1600));
            asr.processBufferedAudio();
        }
        EXPECT_EQ(asr.processedChunks(), expected.chunks);
        EXPECT_EQ(asr.getTokenIds(), expected.tokens);
        EXPECT_EQ(asr.getTokenTimestampsMs(), expected.times);
        EXPECT_EQ(asr.getEouTimestampsMs(), expected.eouMs);
        EXPECT_EQ(eous.size(), expected.eouMs.size());
        EXPECT_EQ(partials.size(), expected.tokens.size());
        std::string text;
        const char* words[] = {"", "one", "two", "three", "four", "five"};
        for (auto id : expected.tokens) text += (text.empty() ? "" : " ") + std::string(words[id]);
        EXPECT_EQ(asr.getPartialTranscript(), text);
        EXPECT_EQ(asr.finish(), text);
        EXPECT_EQ(asr.processedChunks(), expected.chunks + 1);
    };

    // The hub installs each size's four required files (the fused bundle is not one of them).
    ::unsetenv("VEXA_EOU_FUSED");
    for (StreamingChunkSize size : allStreamingChunkSizes) {
        SCOPED_TRACE(std::string(properties(size).modelSubdirectory));
        expected = expect(audio, size, 320);
        ASSERT_FALSE(expected.tokens.empty());
        StreamingEouAsrManager asr({}, size, 320);
        asr.loadModels(directory / "models", std::nullopt);
        transcribe(asr);
    }
    expected = expect(audio, StreamingChunkSize::ms160, 320);
    ASSERT_FALSE(expected.eouMs.empty());
    const fs::path folder = directory / "models/parakeet-eou-streaming/160ms";
    EXPECT_TRUE(fs::is_regular_file(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "decoder_joint_decision_fused.mlmodelc"));

    // Without the fused bundle only the exact setting "1" warns, naming the folder; loading succeeds.
    const std::string warning = "VEXA_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                folder.string() + "; using reference decoder+joint path";
    for (const char* setting : {"true", "2", "1"}) {
        ::setenv("VEXA_EOU_FUSED", setting, 1);
        StreamingEouAsrManager asr({}, StreamingChunkSize::ms160);
        asr.loadModels(folder);
        EXPECT_EQ(logged(warning, "StreamingEOU"), std::string(setting) == "1") << setting;
    }

    // With the fused bundle in place, the same audio gives the same result through it.
    fs::copy(staging / "160ms/decoder_joint_decision_fused.mlmodelc", folder / "decoder_joint_decision_fused.mlmodelc",
             fs::copy_options::recursive);
    {
        StreamingEouAsrManager asr({}, StreamingChunkSize::ms160, 320);
        asr.loadModels(folder);
        EXPECT_TRUE(
            logged("VEXA_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)", "StreamingEOU"));
        transcribe(asr);
    }
    ::unsetenv("VEXA_EOU_FUSED");
}

}  // namespace
}  // namespace sonaric

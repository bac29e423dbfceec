// Tiny real step models written with the CoreML stand-in's BundleWriter and run through the
// executor: a merged "decoder_joint", and a bare "decoder" with its "joint". Both compute, from the
// encoder frame's first element e and the fed token p, the logits -(k - target)^2 over 21 classes
// with target = e, or the blank (20) when p already is e; h_out = h_in + 1 and c_out = c_in.
// The test works out the tokens itself from the frames it feeds.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/Clocks.hpp"
#include "Sonaric/ASR/Streaming/Multilingual/MultilingualEnvironment.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/TinyMultilingualBundles.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// Encoder output whose frame t holds values[t] in every element.
std::shared_ptr<coreml::MLMultiArray> frames(const std::vector<float>& values) {
    const auto count = static_cast<std::int64_t>(values.size());
    // The shape is [1, encoderDim, T] with frames on the last axis, so an empty vector gives a
    // zero-frame output, which is what the empty third chunk below feeds.
    auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, encoderDim, count},
                                                        coreml::MLMultiArrayDataType::Float32);
    for (std::int64_t i = 0; i < encoderDim; ++i) {
        for (std::int64_t t = 0; t < count; ++t) array->set({0, i, t}, values[static_cast<std::size_t>(t)]);
    }
    return array;
}

// The same four chunks are decoded once through the merged step model and once through the split
// decoder and joint; both layouts must give the same tokens, state, partials and timings.
TEST(MultilingualRealBundles, MergedAndSplitStepModelsDecodeThroughTheExecutor) {
    // The process id keeps parallel test processes out of each other's folder, and the first
    // remove_all clears leftovers from an earlier run that had the same id.
    const fs::path folder = fs::temp_directory_path() / ("multilingual-bundles-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeMerged(folder / "decoder_joint.mlmodelc");
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint.mlmodelc");

    // Trace: 3,3 emits 3 once; 7 emits, and the 7 starting the next chunk repeats it; 5 emits
    // once; 9 emits; 20 is the blank and emits nothing; the empty chunk adds no frames; 2 emits.
    // That gives 3+5+0+1 = 9 frames in all.
    const std::vector<std::vector<float>> chunks{{3, 3, 7}, {7, 5, 5, 9, 20}, {}, {2}};
    // The rule the models compute: a frame emits its value unless the last token already is it.
    std::vector<std::int64_t> expected;
    // Starting from the blank lets the first non-blank frame value emit.
    std::int64_t last = blank;
    for (const auto& chunk : chunks) {
        for (const float value : chunk) {
            if (static_cast<std::int64_t>(value) != last && static_cast<std::int64_t>(value) != blank) {
                last = static_cast<std::int64_t>(value);
                expected.push_back(last);
            }
        }
    }
    ASSERT_EQ(expected, (std::vector<std::int64_t>{3, 7, 5, 9, 2}));

    // SCOPED_TRACE tags each failure with the layout that produced it.
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "merged");
        Manager::Models models;
        if (split) {
            models.decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
            models.joint = coreml::MLModel::load(folder / "joint.mlmodelc");
        } else {
            models.decoderJoint = coreml::MLModel::load(folder / "decoder_joint.mlmodelc");
        }
        Manager manager;
        manager.installModels(std::move(models), testConfig(), testTokenizer());
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
        for (const auto& chunk : chunks) {
            manager.decodeChunk(frames(chunk), nullptr, {}, platform::uptimeNanoseconds());
        }
        const auto state = manager.streamState();
        EXPECT_EQ(state.accumulatedTokenIds, expected);
        // h_out = h_in + 1 on every step, yet h[0] must equal the token count (5). The state
        // therefore has to be kept after tokens and dropped after blanks.
        EXPECT_EQ(coreml::testing::values(*state.hState)[0], static_cast<float>(expected.size()));
        // 9 is the total frame count over the chunks, 3 + 5 + 0 + 1.
        EXPECT_EQ(state.absoluteFrameBase, 9);
        // The empty chunk still counts as processed.
        EXPECT_EQ(state.processedChunks, 4);
        // Only three partials arrive for four chunks: the empty chunk adds no token. Each piece
        // "▁wN" shows as "wN", joined by spaces.
        EXPECT_EQ(partials, (std::vector<std::string>{"w3 w7", "w3 w7 w5 w9", "w3 w7 w5 w9 w2"}));
        const auto timings = manager.getTokenTimings();
        ASSERT_EQ(timings.size(), expected.size());
        // Frames are 0.08 s apart. Chunk 1 fills frames 0-2 and chunk 2 fills frames 3-7.
        EXPECT_DOUBLE_EQ(timings[3].startTime, 6 * 0.08);  // 9 at the stream's frame 6
        EXPECT_GT(manager.decNanos(), 0u);
    }
    fs::remove_all(folder);
}

// Nine audio chunks run through encoder, decoder, joint and batched joint under five switch
// settings, and each setting must decode the same tokens.
TEST(MultilingualRealBundles, ChunksStreamThroughTheExecutorWithAndWithoutPrefetchAndWindow) {
    const fs::path folder = fs::temp_directory_path() / ("multilingual-stream-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    constexpr std::int64_t chunkMelFrames = 8;
    constexpr std::int64_t preEncodeCache = 3;
    auto config = testConfig();
    config.chunkMelFrames = chunkMelFrames;
    config.preEncodeCache = preEncodeCache;
    // 8 chunk frames plus 3 cached ones give 11, the mel length both encoders are written for.
    config.totalMelFrames = chunkMelFrames + preEncodeCache;
    writeEncoder(folder / "encoder.mlmodelc", config.totalMelFrames, false);
    writeEncoder(folder / "stateful.mlmodelc", config.totalMelFrames, true);
    writeDecoder(folder / "decoder.mlmodelc");
    writeJoint(folder / "joint.mlmodelc");
    // 4 is the batched joint's window of projected frames.
    writeBatchedJoint(folder / "joint_noencproj_batched.mlmodelc", 4);

    constexpr int chunks = 9;
    std::vector<std::vector<float>> audio;
    for (int n = 0; n < chunks; ++n) {
        std::vector<float> samples(static_cast<std::size_t>(config.chunkSamples()));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.2f * std::sin(0.003f * (n + 1) * static_cast<float>(i));
        audio.push_back(std::move(samples));
    }
    std::vector<std::int64_t> expected;
    std::int64_t last = blank;
    for (int c = 1; c <= chunks; ++c) {
        // The test expects chunk c's frame to carry (3c mod 13) + 1. For c = 1..9 that is
        // 4,7,10,13,3,6,9,12,2: no neighbours repeat and none is the blank, so every chunk emits
        // one token.
        const std::int64_t e = (3 * c) % 13 + 1;
        if (e != last) expected.push_back(last = e);
    }

    struct Run {
        bool prefetch, speculative, stateful;
    };
    // The stateful encoder is tried only together with prefetch and the speculative window.
    for (const Run run : {Run{false, false, false}, Run{true, false, false}, Run{false, true, false},
                          Run{true, true, false}, Run{true, true, true}}) {
        SCOPED_TRACE(std::string(run.prefetch ? "prefetch" : "no prefetch") +
                     (run.speculative ? ", window" : ", loop") + (run.stateful ? ", stateful" : ""));
        // These variables are set before the manager is built and unset at the end of each run, so
        // no setting leaks into the next run.
        if (run.stateful) ::setenv("SONARIC_PLATFORM_VERSION", "15.0", 1);
        if (!run.speculative) ::setenv("SONARIC_ENABLE_SMART_SPECULATIVE", "false", 1);
        Manager manager;
        Manager::Models models;
        models.encoder = coreml::MLModel::load(folder / (run.stateful ? "stateful.mlmodelc" : "encoder.mlmodelc"));
        models.decoder = coreml::MLModel::load(folder / "decoder.mlmodelc");
        models.joint = coreml::MLModel::load(folder / "joint.mlmodelc");
        models.jointNoEncProjBatched = coreml::MLModel::load(folder / "joint_noencproj_batched.mlmodelc");
        manager.installModels(std::move(models), config, testTokenizer());
        for (int n = 0; n < chunks; ++n) {
            // With prefetch, the next chunk's audio goes along with the current one; the last
            // chunk has no successor, so it goes alone.
            if (run.prefetch && n + 1 < chunks) {
                manager.processChunk(audio[n], std::span<const float>(audio[n + 1]));
            } else {
                manager.processChunk(audio[n]);
            }
        }
        EXPECT_EQ(manager.streamState().accumulatedTokenIds, expected);
        EXPECT_EQ(manager.streamState().processedChunks, chunks);
        // Speculative windows must have run exactly when they were not switched off.
        EXPECT_EQ(manager.specWindowsTotal() > 0, run.speculative);
        // An encoder state exists only when the stateful encoder is loaded.
        EXPECT_EQ(manager.encoderState() != nullptr, run.stateful);
        ::unsetenv("SONARIC_PLATFORM_VERSION");
        ::unsetenv("SONARIC_ENABLE_SMART_SPECULATIVE");
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace sonaric

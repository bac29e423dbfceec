// Loading variant folders of tiny real bundles: the decode layout each set of files gives, the
// window width, the compile cache, compute-unit overrides, missing files, and a whole stream from a
// loaded folder to final text.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/FileIO.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "tests/Sonaric/ASR/Streaming/Multilingual/TinyMultilingualBundles.hpp"

namespace sonaric {
namespace {

using namespace multilingual_testing;
using Manager = StreamingNemotronMultilingualAsrManager;

// Each case gives the model files a folder holds and the set the manager should load. The fused
// argmax model wins over the no-encoder-projection joint, which wins over the merged
// decoder_joint. A split decoder and joint load alongside decoder_joint when both are present.
TEST(MultilingualLoading, TheFilesDecideTheLayout) {
    struct Case {
        std::set<std::string> files;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {{"encoder", "decoder_joint_argmax", "decoder_joint_noencproj", "decoder_joint"},
         {"encoder", "decoder_joint_argmax"}},
        {{"encoder", "decoder_joint_noencproj", "decoder_joint"}, {"encoder", "decoder_joint_noencproj"}},
        {{"encoder", "decoder", "joint", "decoder_joint"}, {"encoder", "decoder", "joint", "decoder_joint"}},
        {{"encoder"}, {"encoder"}},
        {{"encoder", "decoder", "joint", "joint_noencproj_batched"},
         {"encoder", "decoder", "joint", "joint_noencproj_batched"}},
    };
    for (const auto& c : cases) {
        // Printing the file set in the trace names the failing case.
        SCOPED_TRACE(::testing::PrintToString(c.files));
        Folder folder("multilingual-layout");
        folder.with(c.files);
        Manager manager;
        manager.loadModels(folder.path);
        EXPECT_EQ(loaded(manager.models()), c.expected);
        EXPECT_EQ(manager.modelDirectory(), folder.path);
        // Every tiny bundle gives prompt id 2, 1280-sample chunks and a cache length starting at
        // 1, whatever the layout.
        EXPECT_EQ(manager.promptId(), 2);
        EXPECT_EQ(manager.config().chunkSamples(), 1280);
        EXPECT_EQ(manager.streamState().cacheLen->get(0).int64Value(), 1);
        // The window is 4 only when the batched joint is loaded; without it the width is 8.
        EXPECT_EQ(manager.jointNoEncProjBatchedK(), c.expected.contains("joint_noencproj_batched") ? 4 : 8);
    }

    // A second folder replaces the first set: its fused model does not linger.
    Folder first("multilingual-first");
    first.with({"encoder", "decoder_joint_argmax"});
    Folder second("multilingual-second");
    second.with({"encoder", "decoder_joint"});
    Manager manager;
    manager.loadModels(first.path);
    manager.loadModels(second.path);
    // Only the second folder's pair remains; decoder_joint_argmax from the first folder would
    // otherwise still show in the set.
    EXPECT_EQ(loaded(manager.models()), (std::set<std::string>{"encoder", "decoder_joint"}));
}

// Three folders each lack something: metadata.json, the encoder, or tokenizer.json. Each load must
// fail with its own error.
TEST(MultilingualLoading, MissingFilesFailWithTheirErrors) {
    {
        Folder folder("multilingual-nometa");
        Manager manager;
        try {
            manager.loadModels(folder.path);
            // Reached only if loading did not throw.
            FAIL();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), "metadata.json not found at " + (folder.path / "metadata.json").string() +
                                           ". The multilingual variant requires it for prompt_dictionary and "
                                           "lang_tag_token_ids.");
        }
        // The directory is recorded even though the load fails on the missing metadata.
        EXPECT_EQ(manager.modelDirectory(), folder.path);
    }
    {
        Folder folder("multilingual-noencoder");
        folder.with({"decoder_joint"});
        try {
            // A temporary manager is enough, since only the thrown message is checked.
            Manager().loadModels(folder.path);
            FAIL();
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(),
                      "Could not find encoder.mlmodelc or encoder.mlpackage in " + folder.path.string());
        }
    }
    {
        Folder folder("multilingual-notokenizer");
        folder.with({"encoder", "decoder_joint"});
        // Removing the tokenizer from an otherwise complete folder makes the load fail with a
        // platform error rather than an ASRError.
        fs::remove(folder.path / "tokenizer.json");
        Manager manager;
        EXPECT_THROW(manager.loadModels(folder.path), platform::PlatformError);
        // Nothing of the failed load was installed.
        EXPECT_EQ(loaded(manager.models()), std::set<std::string>{});
    }
}

// Packages are compiled into .mlmodelc bundles beside them on the first load. The second load must
// reuse those bundles rather than rebuild them.
TEST(MultilingualLoading, APackageIsCompiledOnceBesideIt) {
    Folder folder("multilingual-package");
    folder.with({"encoder", "decoder_joint"}, ".mlpackage");
    Manager manager;
    manager.loadModels(folder.path);
    // A model.mil inside the bundle shows the compile actually produced output.
    ASSERT_TRUE(fs::exists(folder.path / "encoder.mlmodelc" / "model.mil"));
    ASSERT_TRUE(fs::exists(folder.path / "decoder_joint.mlmodelc"));
    const auto compiledAt = fs::last_write_time(folder.path / "encoder.mlmodelc");
    manager.loadModels(folder.path);
    // An unchanged write time means the second load did not recompile.
    EXPECT_EQ(fs::last_write_time(folder.path / "encoder.mlmodelc"), compiledAt);
    // No staging folder is left behind.
    for (const auto& entry : fs::directory_iterator(folder.path)) {
        // Each entry's name is searched for the staging suffix anywhere in it.
        EXPECT_EQ(entry.path().filename().string().find(".staging"), std::string::npos) << entry.path();
    }
    // The compiled bundle wins over a package beside it.
    EXPECT_EQ(manager.loadOrCompileModel("encoder.mlmodelc", "encoder.mlpackage", folder.path),
              folder.path / "encoder.mlmodelc");
}

// When the folder cannot be written, the package is compiled into a directory elsewhere and the
// folder stays untouched.
TEST(MultilingualLoading, AFolderThatCannotTakeTheBundleUsesATemporaryOne) {
    // The superuser ignores permission bits, so the write would succeed and the test would prove
    // nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    Folder folder("multilingual-readonly");
    folder.with({"encoder"}, ".mlpackage");
    // Read and execute keep the package readable and listable, while nothing can be created in the
    // folder.
    fs::permissions(folder.path, fs::perms::owner_read | fs::perms::owner_exec);
    Manager manager;
    const auto first = manager.loadOrCompileModel("encoder.mlmodelc", "encoder.mlpackage", folder.path);
    EXPECT_NE(first.parent_path(), folder.path);
    EXPECT_TRUE(fs::exists(first / "model.mil"));
    EXPECT_FALSE(fs::exists(folder.path / "encoder.mlmodelc"));
}

// A recognised value of the named variable yields a new configuration with those units. An absent,
// empty, unknown or space-padded value returns the base unchanged. Both lower and upper case are
// accepted.
TEST(MultilingualLoading, ComputeUnitsFromTheEnvironment) {
    const AppLogger logger("Test");
    coreml::MLModelConfiguration base;
    base.computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    // The base sets the low-precision flag so a fresh configuration, where it is false, can be
    // told apart from the base.
    base.allowLowPrecisionAccumulationOnGPU = true;
    const std::pair<std::optional<const char*>, std::optional<coreml::MLComputeUnits>> cases[] = {
        {std::nullopt, std::nullopt},
        {"cpu", coreml::MLComputeUnits::cpuOnly},
        {"CPU_ONLY", coreml::MLComputeUnits::cpuOnly},
        {"cpu_and_gpu", coreml::MLComputeUnits::cpuAndGPU},
        {"ALL", coreml::MLComputeUnits::all},
        {"cpu_and_ne", coreml::MLComputeUnits::cpuAndNeuralEngine},
        {"GPU", std::nullopt},
        {"", std::nullopt},
        {" ALL", std::nullopt},
    };
    for (const auto& [value, units] : cases) {
        if (value) {
            ::setenv("SONARIC_TEST_CU", *value, 1);
        } else {
            ::unsetenv("SONARIC_TEST_CU");
        }
        const auto configuration = Manager::computeUnitsConfiguration("SONARIC_TEST_CU", base, logger);
        if (units) {
            EXPECT_EQ(configuration.computeUnits, *units) << *value;
            EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU) << *value;  // a fresh configuration
        } else {
            // value_or gives a printable label for the unset case.
            EXPECT_EQ(configuration.computeUnits, base.computeUnits) << value.value_or("(absent)");
            EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
        }
    }
    ::unsetenv("SONARIC_TEST_CU");

    // The fused-argmax variable governs that model only.
    ::setenv("SONARIC_DECODERJOINT_CU", "CPU", 1);
    // One manager loads two folders in turn. SONARIC_DECODERJOINT_CU applies to
    // decoder_joint_argmax, while the encoder and the merged decoder_joint keep the base's units.
    Folder argmax("multilingual-cu-argmax");
    argmax.with({"encoder", "decoder_joint_argmax"});
    Folder merged("multilingual-cu-merged");
    merged.with({"encoder", "decoder_joint"});
    // Built from the base, so models no variable covers get cpuAndNeuralEngine.
    Manager manager(base);
    manager.loadModels(argmax.path);
    EXPECT_EQ(manager.models().decoderJointArgmax->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.models().encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    manager.loadModels(merged.path);
    EXPECT_EQ(manager.models().decoderJoint->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    ::unsetenv("SONARIC_DECODERJOINT_CU");
}

// Three layouts stream the same signal to final text. These are a split decoder with a batched
// joint, a merged model shipped only as packages, and a stateful encoder.
TEST(MultilingualLoading, AFolderStreamsToFinalTextWithTimings) {
    struct Case {
        const char* name;
        std::set<std::string> models;
        const char* extension;
        bool stateful;
    };
    const Case cases[] = {
        {"split with window", {"encoder", "decoder", "joint", "joint_noencproj_batched"}, ".mlmodelc", false},
        {"merged, packages only", {"encoder", "decoder_joint"}, ".mlpackage", false},
        {"stateful encoder", {"encoder", "decoder", "joint"}, ".mlmodelc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // From platform version 15.0 a stateful encoder is given a state; the variable is cleared
        // at the end of each case.
        if (c.stateful) ::setenv("SONARIC_PLATFORM_VERSION", "15.0", 1);
        Folder folder("multilingual-stream");
        folder.with(c.models, c.extension, c.stateful);
        Manager manager;
        manager.loadModels(folder.path);
        EXPECT_EQ(manager.encoderState() != nullptr, c.stateful);
        std::vector<std::string> partials;
        manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });

        // 0.85 s in 20-ms pieces: ten whole chunks of 80 ms and a tail of 50 ms.
        std::vector<float> audio(13600);
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.02f * static_cast<float>(i));
        // Pieces are 320 samples. 13600 / 320 is 42.5, so the last piece is clamped to 160. During
        // streaming process returns no text, and partials arrive through the callback.
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            EXPECT_EQ(manager.process(
                          std::span<const float>(audio).subspan(at, std::min<std::size_t>(320, audio.size() - at))),
                      "");
        }
        // Set just before finishing so the period is added to the final text.
        manager.setAppendTerminalPunctuation(true);
        const auto [text, timings] = manager.finishWithTokenTimings();
        // The tiny bundle yields one token per chunk: the ten whole chunks plus the tail that
        // finishing processes.
        const auto tokens = expectedTokens(11);
        auto expectedText = textOf(tokens);
        // The final text has its first letter upper-cased.
        expectedText[0] = 'W';
        EXPECT_EQ(text, expectedText + ".");
        ASSERT_EQ(timings.size(), tokens.size());
        EXPECT_EQ(timings.front().startTime, 0.0);
        // Each token starts at its chunk index times 0.08 s, so the eleventh starts at 0.8 s.
        EXPECT_DOUBLE_EQ(timings.back().startTime, 10 * 0.08);
        EXPECT_FALSE(partials.empty());
        ::unsetenv("SONARIC_PLATFORM_VERSION");
    }
}

TEST(MultilingualLoading, AStereoRecordingAtAnotherRateIsConverted) {
    Folder folder("multilingual-stereo");
    folder.with({"encoder", "decoder_joint"});
    Manager manager;
    manager.loadModels(folder.path);
    // 0.2 s of 44.1 kHz stereo: 3,200 samples at 16 kHz, two and a half chunks.
    const auto format = platform::AudioFormat::standard(44100, 2);
    auto buffer = platform::AudioPCMBuffer::make(*format, 8820);
    for (std::uint32_t i = 0; i < 8820; ++i) {
        buffer->floatChannelData()[0][i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        // The right channel is constant and unlike the left, so the two channels differ.
        buffer->floatChannelData()[1][i] = 0.1f;
    }
    buffer->setFrameLength(8820);
    manager.process(*buffer);
    EXPECT_EQ(manager.streamState().processedChunks, 2);
    // Samples left unconsumed: 3200 − 2 × 1280 = 640, the half chunk.
    EXPECT_EQ(manager.bufferState().bufferedSamples - static_cast<std::size_t>(manager.bufferState().offset), 640u);
    // Finishing processes the leftover half chunk, giving the third token.
    EXPECT_EQ(manager.finish(), textOf(expectedTokens(3)));
}

TEST(MultilingualLoading, AStateBelongsToItsEncoder) {
    ::setenv("SONARIC_PLATFORM_VERSION", "15.0", 1);
    Folder stateful("multilingual-stateful");
    stateful.with({"encoder", "decoder_joint"}, ".mlmodelc", true);
    Folder plain("multilingual-plain");
    plain.with({"encoder", "decoder_joint"});
    Manager manager;
    manager.loadModels(stateful.path);
    // Platform version 15.0 lets the stateful encoder get a state.
    EXPECT_TRUE(manager.encoderState());
    // A plain encoder after a stateful one gets no state: the old one would steer its chunks to the
    // state path without the caches it needs.
    manager.loadModels(plain.path);
    EXPECT_FALSE(manager.encoderState());
    manager.process(std::vector<float>(1280, 0.1f));
    // The cache length going from 1 to 2 shows the chunk ran through the plain encoder and its
    // cache arrays.
    EXPECT_EQ(manager.streamState().cacheLen->get(0).int64Value(), 2);
    ::unsetenv("SONARIC_PLATFORM_VERSION");
}

}  // namespace
}  // namespace sonaric

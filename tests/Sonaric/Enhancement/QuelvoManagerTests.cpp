// The enhancement manager: its configuration and model names, its three ways to a model (the local
// hub, a folder, a model in hand), whole-signal processing and audio files with longer, shorter and
// absent references.

#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Enhancement/QuelvoError.hpp"
#include "Sonaric/Enhancement/QuelvoManager.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
#include "tests/Sonaric/Diarization/Offline/LogCapture.hpp"
#include "tests/Sonaric/Enhancement/QuelvoTestSupport.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"
#include "tests/Support/OfflineDiarizer/HubRoute.hpp"

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using quelvotest::DelayLineOptions;
using quelvotest::difference;
using quelvotest::ramp;
using quelvotest::scriptedDelayLine;

// Every test configuration uses variant v13 on the CPU, so only the chunk size varies between
// tests.
QuelvoConfig configFor(QuelvoChunk chunk) {
    return {QuelvoVariant::v13, chunk, coreml::MLComputeUnits::cpuOnly};
}

TEST(QuelvoConfigTests, TheDefaultSelectsTheBatchModelOnTheCpu) {
    const auto config = QuelvoConfig::defaultConfig();
    EXPECT_EQ(ModelNames::QUELVO::modelFile(config.variant, config.chunk), "quelvo-v1.3-4.8M-256ms.mlmodelc");
    EXPECT_EQ(ModelNames::QUELVO::variantKey(config.variant, config.chunk), "v1.3-256ms");
    // The batch chunk consumes 4096 samples per call, which at the hop of 256 is 4096 / 256 = 16
    // frames; the real-time chunk below is exactly one hop.
    EXPECT_EQ(samplesPerCall(config.chunk), 4096);
    EXPECT_EQ(framesPerCall(config.chunk), 16);
    EXPECT_EQ(samplesPerCall(QuelvoChunk::realtime16ms), 256);
    EXPECT_EQ(framesPerCall(QuelvoChunk::realtime16ms), 1);
    EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(quelvoVariantFromRawValue("v1.2"), QuelvoVariant::v12);
    // Raw values are matched exactly, so an upper-case spelling yields no chunk.
    EXPECT_EQ(quelvoChunkFromRawValue("16MS"), std::nullopt);
    EXPECT_EQ(QuelvoManager::sampleRate, 16000);
    EXPECT_EQ(QuelvoManager::hopSize, 256);
    EXPECT_EQ(QuelvoManager::outputDelaySamples, 256);
}

TEST(QuelvoManagerProcessing, WholeSignalsComeOutAsLongAsTheyWentIn) {
    for (const auto chunk : quelvoChunkAllCases) {
        // Each chunk gets a scripted model whose block matches it, so the manager's stream accepts
        // the model.
        QuelvoManager manager(configFor(chunk), scriptedDelayLine(DelayLineOptions().block(samplesPerCall(chunk))));
        EXPECT_TRUE(manager.isAvailable());
        EXPECT_TRUE(manager.process(std::vector<float>{}).empty());
        const auto mic = ramp(5000);
        // With no reference the delay line returns the microphone itself; equality needs the
        // 256-sample delay removed and the last partial block flushed, since 5000 is a multiple of
        // neither 256 nor 4096.
        EXPECT_EQ(manager.process(mic), mic);
        const auto reference = ramp(5000, 2e-5f);
        EXPECT_EQ(manager.process(mic, reference), difference(mic, reference));
        // A stream made by the manager takes the block size of the manager's configuration.
        EXPECT_EQ(manager.makeStream()->samplesPerCall(), samplesPerCall(chunk));
    }
}

TEST(QuelvoManagerProcessing, RefusalsReachTheCaller) {
    QuelvoManager manager(configFor(QuelvoChunk::realtime16ms), scriptedDelayLine());
    try {
        // Mic and reference of 100 and 99 samples are refused with both counts in the error.
        manager.process(ramp(100), ramp(99));
        FAIL();
    } catch (const QuelvoError& error) {
        EXPECT_EQ(error, QuelvoError::lengthMismatch(100, 99));
    }
    // A batch model under a real-time configuration is refused when it is first used, not before.
    QuelvoManager mismatched(configFor(QuelvoChunk::realtime16ms), scriptedDelayLine(DelayLineOptions().block(4096)));
    EXPECT_TRUE(mismatched.isAvailable());
    try {
        mismatched.process(ramp(10));
        FAIL();
    } catch (const QuelvoError& error) {
        // The refusal carries the same load-failure text the stream constructor gives, naming both
        // block sizes.
        EXPECT_EQ(error, QuelvoError::modelLoadingFailed("model consumes 4096 samples per call, expected 256"));
    }
    // A null model leaves the manager unavailable, and both processing and stream creation throw
    // instead of returning empty.
    QuelvoManager empty(configFor(QuelvoChunk::realtime16ms), std::shared_ptr<coreml::MLModel>());
    EXPECT_FALSE(empty.isAvailable());
    EXPECT_THROW(empty.process(ramp(10)), QuelvoError);
    EXPECT_THROW(empty.makeStream(), QuelvoError);
}

TEST(QuelvoManagerFiles, ReferencesAreCutOrExtendedToTheMicrophone) {
    sonaric::testing::TemporaryDirectory folder;
    QuelvoManager manager(configFor(QuelvoChunk::batch256ms), scriptedDelayLine(DelayLineOptions().block(4096)));
    // The negative offset keeps the microphone distinct from both references; every file is mono
    // float32 at the manager's 16 kHz.
    const auto mic = ramp(6000, 1e-4f, -0.3f);
    const auto longer = ramp(7000, 5e-5f);
    const auto shorter = ramp(2500, 5e-5f);
    using sonaric::testing::WavSampleType;
    sonaric::testing::writeWav(folder / "mic.wav", mic, 1, 16000, WavSampleType::float32);
    sonaric::testing::writeWav(folder / "longer.wav", longer, 1, 16000, WavSampleType::float32);
    sonaric::testing::writeWav(folder / "shorter.wav", shorter, 1, 16000, WavSampleType::float32);

    EXPECT_EQ(manager.process(folder / "mic.wav"), mic);
    // The 7000-sample reference is cut to the 6000 microphone samples, so the result is the plain
    // difference over those.
    EXPECT_EQ(manager.process(folder / "mic.wav", folder / "longer.wav"), difference(mic, longer));
    // The 2500-sample reference counts as zero past its end, so samples from 2500 on are the
    // microphone unchanged.
    EXPECT_EQ(manager.process(folder / "mic.wav", folder / "shorter.wav"), difference(mic, shorter));
    // A missing microphone or reference file throws instead of being read as silence.
    EXPECT_ANY_THROW(manager.process(folder / "absent.wav"));
    EXPECT_ANY_THROW(manager.process(folder / "mic.wav", folder / "absent.wav"));
}

TEST(QuelvoManagerLoading, LoadsARealBundleFromAFolder) {
    sonaric::testing::TemporaryDirectory folder;
    const auto config = configFor(QuelvoChunk::realtime16ms);
    // The bundle gets exactly the file name the configuration maps to, so the folder constructor
    // finds it by that name.
    quelvotest::writeDelayLineBundle(folder / ModelNames::QUELVO::modelFile(config.variant, config.chunk), 256);
    QuelvoManager manager(config, folder.path());
    ASSERT_TRUE(manager.isAvailable());
    const auto mic = ramp(1000);
    const auto reference = ramp(1000, 1e-5f);
    EXPECT_EQ(manager.process(mic, reference), difference(mic, reference));

    // Through the executor, piece by piece, with the 256-sample delay removed.
    const auto stream = manager.makeStream();
    // The written bundle has only the in_delay/out_delay pair, hence a single state.
    EXPECT_EQ(stream->stateCount(), 1);
    // The first 256-sample piece only fills the delay; with a zero reference the next piece
    // returns the first piece's microphone samples.
    EXPECT_TRUE(stream->enhance(std::vector<float>(mic.begin(), mic.begin() + 256), std::vector<float>(256)).empty());
    EXPECT_EQ(stream->enhance(std::vector<float>(mic.begin() + 256, mic.begin() + 512), std::vector<float>(256)),
              std::vector<float>(mic.begin(), mic.begin() + 256));

    // folder/v12 is never created, so loading must fail and name this path.
    const auto missing = folder / "v12" / ModelNames::QUELVO::modelFile(QuelvoVariant::v12, QuelvoChunk::realtime16ms);
    try {
        QuelvoManager absent({QuelvoVariant::v12, QuelvoChunk::realtime16ms, coreml::MLComputeUnits::cpuOnly},
                             folder / "v12");
        FAIL();
    } catch (const QuelvoError& error) {
        EXPECT_EQ(error.errorCase(), QuelvoError::Case::modelLoadingFailed);
        // The message must start with the missing path followed by ": ", checked by rfind at
        // position 0.
        EXPECT_EQ(error.message().rfind(missing.string() + ": ", 0), 0u) << error.message();
    }
}

TEST(QuelvoManagerLoading, LoadsTheBatchBundleFromTheLocalHub) {
    // Console mirroring is off, so log lines reach only the capture below.
    AppLogger::setMirrorsToConsole(false);
    sonaric::testing::TemporaryDirectory staging;
    sonaric::testing::TemporaryDirectory dataHome;
    const std::string name = ModelNames::QUELVO::modelFile(QuelvoVariant::v13, QuelvoChunk::batch256ms);
    quelvotest::writeDelayLineBundle(staging / name, 4096);
    fakehub::HubRepository repository("Kestrow/quelvo-coreml");
    repository.addTree(name, staging / name);
    // Another variant's file, which the configuration's variant key leaves alone.
    repository.addFile(ModelNames::QUELVO::modelFile(QuelvoVariant::v12, QuelvoChunk::batch256ms) + "/model.mil", "x");
    fakehub::FakeHub hub;
    hub.addRepository(repository);
    tinydiarizer::HubRoute route(hub);
    // The data home is pointed at a temporary folder, so downloads land under
    // dataHome/Sonaric/Models/quelvo as checked below.
    const ScopedEnvironment home("XDG_DATA_HOME", dataHome.path().string());
    testsupport::LogCapture log;

    // Given no folder and no model, the manager fetches the default batch bundle through the fake
    // hub.
    QuelvoManager manager(QuelvoConfig::defaultConfig());
    ASSERT_TRUE(manager.isAvailable());
    const auto models = dataHome.path() / "Sonaric" / "Models" / "quelvo";
    EXPECT_TRUE(fs::exists(models / name / "model.mil"));
    // The v1.2 entry is not fetched, because only entries under the configured variant key are
    // downloaded.
    EXPECT_FALSE(fs::exists(models / ModelNames::QUELVO::modelFile(QuelvoVariant::v12, QuelvoChunk::batch256ms)));
    const auto lines = log.messages("QuelvoManager");
    // Loading logs exactly one line: the variant key, then the load time, ending in the unit 's'.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("QUELVO v1.3/256ms loaded in ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].back(), 's');

    const auto mic = ramp(5000);
    EXPECT_EQ(manager.process(mic), mic);
}

}  // namespace
}  // namespace sonaric

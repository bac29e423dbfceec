// The Paraformer model set on tiny real bundles written with BundleWriter and run by the executor:
// loading from a folder (compiled bundles, a package only, missing models), transcription of a WAV
// file into text and timed words, the presence check, and download, forced download and the
// recovering load against the local fake hub.
//
// The tiny models: the preprocessor cuts the waveform into 60 ms frames (the real model's frame rate)
// and gives each frame's mean square as all 560 features; the encoder keeps the first 512 of them
// scaled by 1e-8; a frame louder than 0.1 there gets the CIF weight 0.5; the decoder scores token
// 3 + k mod 4 at row k by the first value of embedding k. A burst of two frames of a tone at 0.5 thus
// fires one token.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

namespace {

constexpr std::int64_t vocabularySize = 8;

enum class Form { compiled, package };

void write(BundleWriter& writer, const fs::path& folder, const std::string& name, Form form) {
    if (form == Form::compiled)
        writer.writeCompiled(folder / (name + ".mlmodelc"));
    else
        writer.writePackage(folder / (name + ".mlpackage"));
}

void writePreprocessor(const fs::path& folder, Form form = Form::compiled) {
    asrtest::writeEnergyPreprocessor(folder, "ParaformerPreprocessor", form == Form::package);
}

void writeEncoder(const fs::path& folder, const std::string& name, Form form = Form::compiled) {
    BundleWriter writer;
    auto& f = writer.function();
    auto speech = f.input("speech", DataType::fp32, {1, -1, 560});
    f.input("speech_lengths", DataType::int32, {1});
    auto head =
        f.op("slice_by_size",
             {{"x", speech}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"size", BundleWriter::int32s({-1, -1, 512})}},
             "head", DataType::fp32, {1, -1, 512});
    f.output(f.op("mul", {{"x", head}, {"y", BundleWriter::scalar(DataType::fp32, 1e-8)}}, "enc_out", DataType::fp32,
                  {1, -1, 512}));
    writer.setEnumeratedShapes("speech", {{1, 128, 560}, {1, 256, 560}, {1, 512, 560}});
    write(writer, folder, name, form);
}

void writeCifAlphas(const fs::path& folder) {
    BundleWriter writer;
    auto& f = writer.function();
    auto encoded = f.input("enc_out", DataType::fp32, {1, -1, 512});
    auto first =
        f.op("slice_by_size",
             {{"x", encoded}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"size", BundleWriter::int32s({-1, -1, 1})}},
             "first", DataType::fp32, {1, -1, 1});
    auto level = f.op("squeeze", {{"x", first}, {"axes", BundleWriter::int32s({2})}}, "level", DataType::fp32, {1, -1});
    auto loud = f.op("greater", {{"x", level}, {"y", BundleWriter::scalar(DataType::fp32, 0.1)}}, "loud",
                     DataType::boolean, {1, -1});
    auto weight =
        f.op("cast", {{"x", loud}, {"dtype", BundleWriter::string("fp32")}}, "weight", DataType::fp32, {1, -1});
    f.output(f.op("mul", {{"x", weight}, {"y", BundleWriter::scalar(DataType::fp32, 0.5)}}, "alphas", DataType::fp32,
                  {1, -1}));
    writer.setEnumeratedShapes("enc_out", {{1, 128, 512}, {1, 256, 512}, {1, 512, 512}});
    writer.writeCompiled(folder / "ParaformerCifAlphas.mlmodelc");
}

void writeDecoder(const fs::path& folder, const std::string& name) {
    BundleWriter writer;
    auto& f = writer.function();
    f.input("enc", DataType::fp32, {1, 512, 512});
    f.input("elen", DataType::int32, {1});
    auto ac = f.input("ac", DataType::fp32, {1, 128, 512});
    f.input("tn", DataType::int32, {1});
    auto first = f.op(
        "slice_by_size",
        {{"x", ac}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"size", BundleWriter::int32s({1, 128, 1})}}, "first");
    std::vector<double> pattern(128 * vocabularySize, 0.0);
    for (int k = 0; k < 128; ++k) pattern[static_cast<std::size_t>(k * vocabularySize + 3 + k % 4)] = 1.0;
    auto rows = f.constant("rows", BundleWriter::tensor(DataType::fp32, {1, 128, vocabularySize}, pattern));
    f.output(f.op("mul", {{"x", first}, {"y", rows}}, "logits"));
    writer.writeCompiled(folder / (name + ".mlmodelc"));
}

void writeVocabulary(const fs::path& folder) {
    std::ofstream(folder / "vocab.json")
        << R"(["<blank>", "<s>", "</s>", "\u2581ni", "hao@@", "\u2581ma", "\u2581ba", "\u2581zai"])";
}

// Both precisions' files, as the repository holds them.
void writeParaformerFolder(const fs::path& folder, bool withInt8 = true) {
    fs::create_directories(folder);
    writePreprocessor(folder);
    writeEncoder(folder, "ParaformerEncoder");
    writeCifAlphas(folder);
    writeDecoder(folder, "ParaformerDecoder");
    if (withInt8) {
        writeEncoder(folder, "ParaformerEncoder_int8");
        writeDecoder(folder, "ParaformerDecoder_int8");
    }
    writeVocabulary(folder);
}

// Eight silent frames, five bursts of two frames of a 440 Hz tone at 0.5 each followed by one silent
// frame, and eight silent frames: 31 frames of 960 samples (1.86 s).
std::vector<float> toneBursts() {
    std::vector<float> audio(31 * 960, 0.0f);
    for (int burst = 0; burst < 5; ++burst) {
        const int first = (8 + 3 * burst) * 960;
        for (int i = 0; i < 2 * 960; ++i)
            audio[static_cast<std::size_t>(first + i)] =
                0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
    }
    return audio;
}

void expectTranscribes(ParaformerManager& manager, const fs::path& wav) {
    EXPECT_EQ(manager.transcribe(wav), "nihao@@ ma ba ni");
    // Each token takes the burst nearest its fire time (a burst of blocks b…b+11 is voiced from b − 1
    // to b + 12 after smoothing); "hao@@" joins "ma" across two bursts.
    const std::vector<TimestampedSegment> expected = {
        {0.47, 0.60, "ni"}, {0.65, 0.96, "haoma"}, {1.01, 1.14, "ba"}, {1.19, 1.32, "ni"}};
    const auto words = manager.transcribeWithTimestamps(wav);
    ASSERT_EQ(words.size(), expected.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].text, expected[i].text);
        EXPECT_NEAR(words[i].startTime, expected[i].startTime, 1e-9);
        EXPECT_NEAR(words[i].endTime, expected[i].endTime, 1e-9);
    }
}

class ParaformerModelsTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        data = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (directory / "data").string());
        wav = directory / "tone.wav";
        sonaric::testing::writeWav(wav, toneBursts(), 1, 16000, sonaric::testing::WavSampleType::float32);
    }
    void TearDown() override {
        data.reset();
        RepositoryTest::TearDown();
    }
    fs::path repositoryFolder() const { return directory / "data" / "Sonaric" / "Models" / "paraformer-large-zh"; }
    void publish() {
        if (!fs::exists(directory / "staging")) writeParaformerFolder(directory / "staging");
        hub->addRepository(asrtest::publishFolder(directory / "staging", "Kestrow/paraformer-large-zh-coreml"));
    }

    std::unique_ptr<ScopedEnvironment> data;
    fs::path wav;
};

TEST_F(ParaformerModelsTest, RealBundlesTurnAWavFileIntoTextAndTimedWords) {
    const fs::path folder = directory / "set";
    writeParaformerFolder(folder, false);
    ParaformerManager manager(ParaformerModels::load(folder));
    EXPECT_EQ(manager.models().vocabulary.size(), 8u);
    EXPECT_EQ(manager.models().preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.models().decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logged("Loaded Paraformer (encoder/decoder: fp16, vocab: 8)", "ParaformerModels"));
    expectTranscribes(manager, wav);
    // Samples straight in: the same text.
    EXPECT_EQ(manager.transcribe(toneBursts()), "nihao@@ ma ba ni");
}

TEST_F(ParaformerModelsTest, APackageIsCompiledOnEveryLoadAndNeverKeptInTheFolder) {
    const fs::path folder = directory / "set";
    writeParaformerFolder(folder, false);
    fs::remove_all(folder / "ParaformerEncoder.mlmodelc");
    fs::remove_all(folder / "ParaformerPreprocessor.mlmodelc");
    writeEncoder(folder, "ParaformerEncoder", Form::package);
    writePreprocessor(folder, Form::package);
    // The compiler's temporary folders go under a private TMPDIR, which must end up empty.
    const fs::path temporary = directory / "tmp";
    fs::create_directories(temporary);
    {
        ScopedEnvironment tmp("TMPDIR", temporary.string());
        for (int load = 0; load < 2; ++load) {
            ParaformerManager manager(ParaformerModels::load(folder));
            EXPECT_TRUE(fs::is_empty(temporary));
            expectTranscribes(manager, wav);  // the loaded models outlive their compiled bundles
        }
    }
    EXPECT_FALSE(fs::exists(folder / "ParaformerEncoder.mlmodelc"));
    EXPECT_FALSE(ParaformerModels::modelsExist(folder));  // presence counts compiled bundles only

    // Neither form: the model's base name, in the load order.
    fs::remove_all(folder / "ParaformerEncoder.mlpackage");
    const struct {
        ParaformerPrecision precision;
        std::string missing;
    } cases[] = {{ParaformerPrecision::fp16, "ParaformerEncoder"},
                 {ParaformerPrecision::int8, "ParaformerEncoder_int8"}};
    for (const auto& c : cases) {
        try {
            ParaformerModels::load(folder, c.precision);
            FAIL() << c.missing;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
            EXPECT_STREQ(e.what(), ("ASR processing failed: Paraformer model not found: " + c.missing).c_str());
        }
    }
}

TEST_F(ParaformerModelsTest, PresenceFollowsThePrecision) {
    const fs::path folder = directory / "set";
    writeParaformerFolder(folder, false);
    EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8));
    EXPECT_EQ(
        ParaformerModels::requiredModelFiles(ParaformerPrecision::int8),
        (ModelNames::FileNameSet{"ParaformerCifAlphas.mlmodelc", "ParaformerDecoder_int8.mlmodelc",
                                 "ParaformerEncoder_int8.mlmodelc", "ParaformerPreprocessor.mlmodelc", "vocab.json"}));
    fs::remove(folder / "vocab.json");
    EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16));
    EXPECT_FALSE(ParaformerModels::modelsExist(directory / "nowhere"));
}

TEST_F(ParaformerModelsTest, DownloadsOnlyWhatIsMissingAndAgainWhenForced) {
    publish();
    EXPECT_EQ(ParaformerModels::download(), repositoryFolder());
    EXPECT_TRUE(ParaformerModels::modelsExist(repositoryFolder(), ParaformerPrecision::fp16));
    EXPECT_TRUE(ParaformerModels::modelsExist(repositoryFolder(), ParaformerPrecision::int8));
    EXPECT_TRUE(logged("Downloading Paraformer models from HuggingFace...", "ParaformerModels"));
    EXPECT_TRUE(logged("Successfully downloaded Paraformer models", "ParaformerModels"));

    hub->reset();  // the hub forgets the repository: anything asked of it now fails
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), repositoryFolder());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(logged("Paraformer models already present at: " + repositoryFolder().string(), "ParaformerModels"));

    publish();
    writeFile(repositoryFolder() / "stale.txt", "old");
    EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true), repositoryFolder());
    EXPECT_FALSE(fs::exists(repositoryFolder() / "stale.txt"));
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_TRUE(ParaformerModels::modelsExist(repositoryFolder()));

    // Offline, a forced download fails with the hub's error after the folder is gone.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(ParaformerModels::download(ParaformerPrecision::fp16, true), DownloadError);
}

TEST_F(ParaformerModelsTest, TheManagerLoadsThroughTheHubAndRecoversFromABrokenBundle) {
    publish();
    auto progress = std::make_shared<std::vector<double>>();
    auto manager = ParaformerManager::load(
        ParaformerPrecision::fp16, [progress](const DownloadProgress& p) { progress->push_back(p.fractionCompleted); });
    expectTranscribes(*manager, wav);
    EXPECT_FALSE(progress->empty());

    // A bundle without its program: the first load fails, the folder is fetched again, the second loads.
    fs::remove(repositoryFolder() / "ParaformerDecoder.mlmodelc" / "model.mil");
    const ParaformerModels models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
    EXPECT_TRUE(loggedContaining("First load failed: "));
    EXPECT_TRUE(fs::exists(repositoryFolder() / "ParaformerDecoder.mlmodelc" / "model.mil"));
    ParaformerManager again(models);
    expectTranscribes(again, wav);

    // Offline with a file missing: the hub's error, nothing loaded.
    fs::remove(repositoryFolder() / "vocab.json");
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(ParaformerManager::load(), DownloadError);
}

}  // namespace

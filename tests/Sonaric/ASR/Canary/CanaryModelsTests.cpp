// The Canary model set on tiny real bundles written with BundleWriter and run by the executor:
// transcription of a WAV file longer than one window (windows, merge, text), the load order and its
// "not found" cases, the presence check, and download and forced download against the local hub.
//
// The tiny models turn the loudness of the audio into tokens. The preprocessor gives the mean square
// of every 160-sample hop ("processed" [1, 1, 1500], "processed_length" = ceil(m / 160)); the
// encoder takes the loudest hop of every 8 (188 frames, "encoder_length" = ceil(length / 8)) into all
// 1024 channels; the decoder masks the frames, takes the loudest of every 6 frames (32 blocks of
// 0.48 s) and puts block b at position 9 + b of its 48 positions, so that with the 10-id English
// prompt step b reads block b; the projection scores token k by −|64 e − c_k|, with c_k = k from 4
// on and c_3 = 0: a block of constant samples sqrt(k) / 8 gives token k, silence the end token.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/ASR/Canary/CanaryManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"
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

constexpr std::int64_t modelVocabularySize = 64;
constexpr std::int64_t positions = 48;
constexpr std::int64_t blockSamples = 7680;  // 6 encoder frames of 1280 samples
constexpr std::int64_t blockCount = 42;      // 20 s of audio: 41 whole blocks and a part

enum class Form { compiled, package };

void write(const BundleWriter& writer, const fs::path& folder, const std::string& name, Form form = Form::compiled) {
    if (form == Form::compiled)
        writer.writeCompiled(folder / (name + ".mlmodelc"));
    else
        writer.writePackage(folder / (name + ".mlpackage"));
}

using asrtest::ceilDivided;

void writePreprocessor(const fs::path& folder, Form form = Form::compiled) {
    BundleWriter writer;
    auto& f = writer.function();
    auto audio = f.input("audio_signal", DataType::fp32, {1, 240000});
    auto length = f.input("audio_length", DataType::int32, {1});
    auto hops = f.op("reshape", {{"x", audio}, {"shape", BundleWriter::int32s({1, 1500, 160})}}, "hops");
    auto squares = f.op("mul", {{"x", hops}, {"y", hops}}, "squares");
    auto energy = f.op(
        "reduce_mean",
        {{"x", squares}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(false)}}, "energy");
    f.output(f.op("reshape", {{"x", energy}, {"shape", BundleWriter::int32s({1, 1, 1500})}}, "processed"));
    f.output(ceilDivided(f, length, 160.0, "processed_length"));
    write(writer, folder, "Preprocessor", form);
}

void writeEncoder(const fs::path& folder, const std::string& name, Form form = Form::compiled) {
    BundleWriter writer;
    auto& f = writer.function();
    auto features = f.input("features", DataType::fp32, {1, 1, 1500});
    auto length = f.input("features_length", DataType::int32, {1});
    auto padded = f.op("pad",
                       {{"x", features},
                        {"pad", BundleWriter::int32s({0, 0, 0, 0, 0, 4})},
                        {"mode", BundleWriter::string("constant")},
                        {"constant_val", BundleWriter::scalar(DataType::fp32, 0.0)}},
                       "padded");
    auto groups = f.op("reshape", {{"x", padded}, {"shape", BundleWriter::int32s({1, 188, 8})}}, "groups");
    auto frames = f.op("reduce_max",
                       {{"x", groups}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(true)}},
                       "frames");
    auto row = f.op("transpose", {{"x", frames}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "row");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 1024, 1}, std::vector<double>(1024, 1.0)));
    f.output(f.op("mul", {{"x", row}, {"y", ones}}, "encoder"));
    f.output(ceilDivided(f, length, 8.0, "encoder_length"));
    write(writer, folder, name, form);
}

void writeDecoder(const fs::path& folder, const std::string& name) {
    BundleWriter writer;
    auto& f = writer.function();
    f.input("input_ids", DataType::int32, {1, positions});
    f.input("decoder_mask", DataType::fp32, {1, positions});
    auto embeddings = f.input("encoder_embeddings", DataType::fp32, {1, 188, 1024});
    auto mask = f.input("encoder_mask", DataType::fp32, {1, 188});
    auto first = f.op(
        "slice_by_size",
        {{"x", embeddings}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"size", BundleWriter::int32s({1, 188, 1})}},
        "first");
    auto flat = f.op("reshape", {{"x", first}, {"shape", BundleWriter::int32s({1, 188})}}, "flat");
    auto masked = f.op("mul", {{"x", flat}, {"y", mask}}, "masked");
    auto padded = f.op("pad",
                       {{"x", masked},
                        {"pad", BundleWriter::int32s({0, 0, 0, 4})},
                        {"mode", BundleWriter::string("constant")},
                        {"constant_val", BundleWriter::scalar(DataType::fp32, 0.0)}},
                       "padded");
    auto groups = f.op("reshape", {{"x", padded}, {"shape", BundleWriter::int32s({1, 32, 6})}}, "groups");
    auto blocks = f.op(
        "reduce_max", {{"x", groups}, {"axes", BundleWriter::int32s({2})}, {"keep_dims", BundleWriter::boolean(false)}},
        "blocks");
    auto placed = f.op("pad",
                       {{"x", blocks},
                        {"pad", BundleWriter::int32s({0, 0, 9, positions - 41})},
                        {"mode", BundleWriter::string("constant")},
                        {"constant_val", BundleWriter::scalar(DataType::fp32, 0.0)}},
                       "placed");
    auto column = f.op("reshape", {{"x", placed}, {"shape", BundleWriter::int32s({1, positions, 1})}}, "column");
    auto ones = f.constant("ones", BundleWriter::tensor(DataType::fp32, {1, 1, 1024}, std::vector<double>(1024, 1.0)));
    f.output(f.op("mul", {{"x", column}, {"y", ones}}, "decoder"));
    write(writer, folder, name);
}

void writeProjection(const fs::path& folder) {
    BundleWriter writer;
    auto& f = writer.function();
    auto hidden = f.input("hidden", DataType::fp32, {1, 1024});
    auto energy = f.op("slice_by_size",
                       {{"x", hidden}, {"begin", BundleWriter::int32s({0, 0})}, {"size", BundleWriter::int32s({1, 1})}},
                       "energy");
    auto level = f.op("mul", {{"x", energy}, {"y", BundleWriter::scalar(DataType::fp32, 64.0)}}, "level");
    std::vector<double> centres(modelVocabularySize);
    for (std::int64_t k = 0; k < modelVocabularySize; ++k) centres[static_cast<std::size_t>(k)] = k >= 4 ? k : 1000.0;
    centres[3] = 0.0;
    auto table = f.constant("centres", BundleWriter::tensor(DataType::fp32, {1, modelVocabularySize}, centres));
    auto distance = f.op("abs", {{"x", f.op("sub", {{"x", level}, {"y", table}}, "difference")}}, "distance");
    f.output(f.op("mul", {{"x", distance}, {"y", BundleWriter::scalar(DataType::fp32, -1.0)}}, "logits"));
    write(writer, folder, "Projection");
}

void writeVocabulary(const fs::path& folder) {
    std::string json = R"({"0": "<unk>", "1": "<|en|>", "2": "<pad>", "3": "<|endoftext|>")";
    for (int k = 4; k < modelVocabularySize; ++k)
        json += ", \"" + std::to_string(k) + "\": \"\u2581w" + std::to_string(k) + "\"";
    std::ofstream(folder / "vocab.json") << json << "}";
}

// The precisions' files, as the repository holds them.
void writeCanaryFolder(const fs::path& folder, std::initializer_list<CanaryPrecision> precisions) {
    fs::create_directories(folder);
    writePreprocessor(folder);
    for (const auto precision : precisions) {
        writeEncoder(folder, std::string(CanaryModels::encoderName(precision)));
        writeDecoder(folder, std::string(CanaryModels::decoderName(precision)));
    }
    writeProjection(folder);
    writeVocabulary(folder);
}

// Block b holds the level 4 + (11 b mod 42): distinct levels, so windows overlap in one way only.
std::int64_t level(std::int64_t block) {
    return 4 + (11 * block) % 42;
}

std::vector<float> staircase(std::int64_t samples) {
    std::vector<float> audio(static_cast<std::size_t>(samples));
    for (std::int64_t i = 0; i < samples; ++i)
        audio[static_cast<std::size_t>(i)] =
            static_cast<float>(std::sqrt(static_cast<double>(level(i / blockSamples))) / 8.0);
    return audio;
}

std::string expectedText(std::int64_t blocks) {
    std::string text;
    for (std::int64_t b = 0; b < blocks; ++b) text += (b ? " w" : "w") + std::to_string(level(b));
    return text;
}

std::string notFound(const std::function<void()>& run) {
    try {
        run();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
        return e.message();
    }
    return "no error";
}

class CanaryModelsTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        data = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (directory / "data").string());
    }
    void TearDown() override {
        data.reset();
        RepositoryTest::TearDown();
    }
    fs::path repositoryFolder() const { return directory / "data" / "Sonaric" / "Models" / "canary-1b-v2"; }
    void publish() {
        if (!fs::exists(directory / "staging"))
            writeCanaryFolder(directory / "staging", {CanaryPrecision::int4, CanaryPrecision::fp16});
        hub->addRepository(asrtest::publishFolder(directory / "staging", "Kestrow/canary-1b-v2-coreml"));
    }

    std::unique_ptr<ScopedEnvironment> data;
};

TEST_F(CanaryModelsTest, RealBundlesTranscribeAWavFileLongerThanOneWindow) {
    const fs::path folder = directory / "set";
    writeCanaryFolder(folder, {CanaryPrecision::fp16});
    const auto& prompt = CanaryConfig::promptEnTranscribePnc;
    CanaryManager manager(CanaryModels::load(folder, CanaryPrecision::fp16),
                          std::vector<std::int32_t>(prompt.begin(), prompt.end()));
    EXPECT_TRUE(logged("Loaded Canary (encoder/decoder: fp16)", "CanaryModels"));
    EXPECT_EQ(manager.models().preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager.models().encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(manager.models().projection->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

    // 20 s: windows [0, 15 s) with blocks 0 ... 31 and [12 s, 20 s) with blocks 25 ... 41, joined
    // over their seven common blocks.
    const fs::path wav = directory / "staircase.wav";
    sonaric::testing::writeWav(wav, staircase(320000), 1, 16000, sonaric::testing::WavSampleType::float32);
    EXPECT_EQ(manager.transcribe(wav), expectedText(blockCount));
    // Shorter than a window: the blocks it holds, then silence ends the decoding.
    EXPECT_EQ(manager.transcribe(staircase(5 * blockSamples)), expectedText(5));
}

TEST_F(CanaryModelsTest, LoadsInOrderFromBundlesOrPackagesAndNamesWhatIsMissing) {
    const fs::path folder = directory / "set";
    writeCanaryFolder(folder, {CanaryPrecision::fp16});
    // The int8 set is absent: the first model of it named.
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder, CanaryPrecision::int8); }),
              "Canary model not found: EncoderInt8");
    // A package alone is compiled (into a private temporary folder that is removed again).
    writeEncoder(folder, "EncoderInt4", Form::package);
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder, CanaryPrecision::int4); }),
              "Canary model not found: DecoderInt4");
    writeDecoder(folder, "DecoderInt4");
    const fs::path temporary = directory / "tmp";
    fs::create_directories(temporary);
    {
        ScopedEnvironment tmp("TMPDIR", temporary.string());
        const auto models = CanaryModels::load(folder, CanaryPrecision::int4);
        EXPECT_TRUE(fs::is_empty(temporary));
        EXPECT_EQ(models.tokenizer->idToToken().size(), 64u);
        const auto& prompt = CanaryConfig::promptEnTranscribePnc;
        CanaryManager manager(models, std::vector<std::int32_t>(prompt.begin(), prompt.end()));
        EXPECT_EQ(manager.transcribe(staircase(2 * blockSamples)), expectedText(2));
    }
    EXPECT_FALSE(fs::exists(folder / "EncoderInt4.mlmodelc"));
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));  // a package does not count

    // Missing models are found in load order: the preprocessor before anything else.
    fs::rename(folder / "Preprocessor.mlmodelc", directory / "Preprocessor.mlmodelc");
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder, CanaryPrecision::fp16); }),
              "Canary model not found: Preprocessor");
    fs::rename(directory / "Preprocessor.mlmodelc", folder / "Preprocessor.mlmodelc");
    fs::remove_all(folder / "Projection.mlmodelc");
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder, CanaryPrecision::fp16); }),
              "Canary model not found: Projection");

    // The vocabulary is read last, after all four models loaded: its own error, nothing returned.
    writeProjection(folder);
    fs::remove(folder / "vocab.json");
    try {
        CanaryModels::load(folder, CanaryPrecision::fp16);
        FAIL() << "loaded without a vocabulary";
    } catch (const ASRError& e) {
        FAIL() << "expected the vocabulary reader's error, got " << e.what();
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(logged("Loaded Canary (encoder/decoder: fp16)", "CanaryModels"));
}

TEST_F(CanaryModelsTest, PresenceIsAPlainExistenceTestOfTheFiveNames) {
    const fs::path folder = directory / "set";
    fs::create_directories(folder);
    const auto required = ModelNames::Canary::requiredModels(CanaryPrecision::int8);
    ASSERT_EQ(required.size(), 5u);
    for (const auto& name : required) {
        if (name.ends_with(".mlmodelc"))
            fs::create_directories(folder / name);  // empty bundles count
        else
            writeFile(folder / name, "{}");
    }
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int8));
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    for (const auto& name : required) {
        fs::rename(folder / name, directory / "aside");
        EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int8)) << name;
        fs::rename(directory / "aside", folder / name);
    }
    EXPECT_FALSE(CanaryModels::modelsExist(directory / "nowhere", CanaryPrecision::int8));
}

TEST_F(CanaryModelsTest, DownloadsUnlessPresentAndAgainWhenForced) {
    publish();
    EXPECT_EQ(CanaryModels::defaultFolder(), repositoryFolder());
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), repositoryFolder());
    EXPECT_TRUE(logged("Downloading Canary models (fp16) from HuggingFace...", "CanaryModels"));
    EXPECT_TRUE(logged("Successfully downloaded Canary models", "CanaryModels"));
    EXPECT_TRUE(CanaryModels::modelsExist(repositoryFolder(), CanaryPrecision::fp16));
    EXPECT_FALSE(fs::exists(repositoryFolder() / "EncoderInt4.mlmodelc"));  // only the precision's files

    // All present: no request at all.
    hub->reset();
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16), repositoryFolder());
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(logged("Canary models already present at: " + repositoryFolder().string(), "CanaryModels"));

    // Forced: the folder is removed and fetched again.
    publish();
    writeFile(repositoryFolder() / "stale.txt", "old");
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::fp16, true), repositoryFolder());
    EXPECT_FALSE(fs::exists(repositoryFolder() / "stale.txt"));
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_TRUE(CanaryModels::modelsExist(repositoryFolder(), CanaryPrecision::fp16));

    // The manager downloads what the precision lacks and transcribes with the English prompt.
    auto progress = std::make_shared<std::vector<double>>();
    auto manager = CanaryManager::load(
        CanaryPrecision::int4, [progress](const DownloadProgress& p) { progress->push_back(p.fractionCompleted); });
    EXPECT_FALSE(progress->empty());
    EXPECT_TRUE(logged("Downloading Canary models (int4) from HuggingFace...", "CanaryModels"));
    EXPECT_EQ(manager->prompt(), std::vector<std::int32_t>(CanaryConfig::promptEnTranscribePnc.begin(),
                                                           CanaryConfig::promptEnTranscribePnc.end()));
    EXPECT_EQ(manager->transcribe(staircase(3 * blockSamples)), expectedText(3));

    // Offline, a forced download fails with the hub's error after the folder is gone.
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(CanaryModels::download(CanaryPrecision::fp16, true), DownloadError);
    EXPECT_FALSE(fs::exists(repositoryFolder()));
}

}  // namespace

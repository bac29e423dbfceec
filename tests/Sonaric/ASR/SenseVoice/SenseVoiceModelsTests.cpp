// The SenseVoice model set on tiny real bundles written with BundleWriter and run by the executor:
// loading from a folder (compiled bundles, packages only, missing models), transcription of a WAV file
// with its tags and language, decoding the encoder output greedily and by beam search, the presence
// check, and download, forced download and the manager's recovering load against the local fake hub.
//
// The tiny models: the preprocessor cuts the waveform into 60 ms frames and gives each frame's mean
// square as all 560 features; the encoder scores "▁hello" by that value times 1e-8 against a blank
// score of 0.5, and puts four query frames in front: the tag of the language id ("<|en|>" for 0,
// "<|zh|>" otherwise), "<|Speech|>", "<|HAPPY|>", and the tag of the text-normalisation id
// ("<|woitn|>" for 15, "<|withitn|>" for 14, blank otherwise). A frame of a tone at 0.5 is loud.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Sonaric/ASR/CTC/CtcBeamSearch.hpp"
#include "Sonaric/ASR/CTC/CtcGreedyDecoding.hpp"
#include "Sonaric/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

namespace {

// The vocabulary size and the width of every logits row; it matches the eight entries of
// vocab.json.
constexpr std::int64_t V = 8;

enum class Form { compiled, package };

// The form only picks the extension and the writer call: a compiled .mlmodelc folder or an
// .mlpackage.
void write(BundleWriter& writer, const fs::path& folder, const std::string& name, Form form) {
    if (form == Form::compiled)
        writer.writeCompiled(folder / (name + ".mlmodelc"));
    else
        writer.writePackage(folder / (name + ".mlpackage"));
}

void writePreprocessor(const fs::path& folder, Form form = Form::compiled) {
    asrtest::writeEnergyPreprocessor(folder, "SenseVoicePreprocessor", form == Form::package);
}

// Builds a rows × V table whose row r is 1 at token(r) and 0 elsewhere. For example, oneHot(1, 7)
// is a single row marking id 7.
std::vector<double> oneHot(std::int64_t rows, const std::function<std::int64_t(std::int64_t)>& token) {
    std::vector<double> values(static_cast<std::size_t>(rows * V), 0.0);
    for (std::int64_t r = 0; r < rows; ++r) values[static_cast<std::size_t>(r * V + token(r))] = 1.0;
    return values;
}

void writeEncoder(const fs::path& folder, const std::string& name, Form form = Form::compiled) {
    BundleWriter writer;
    auto& f = writer.function();
    auto speech = f.input("speech", DataType::fp32, {1, -1, 560});
    f.input("speech_lengths", DataType::int32, {1});
    auto language = f.input("language", DataType::int32, {1});
    auto textnorm = f.input("textnorm", DataType::int32, {1});
    // Takes only the first of the 560 features of each frame, giving shape [1, T, 1].
    auto first =
        f.op("slice_by_size",
             {{"x", speech}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"size", BundleWriter::int32s({-1, -1, 1})}},
             "first", DataType::fp32, {1, -1, 1});
    auto level = f.op("mul", {{"x", first}, {"y", BundleWriter::scalar(DataType::fp32, 1e-8)}}, "level", DataType::fp32,
                      {1, -1, 1});
    // Id 7 is "▁hello" in vocab.json.
    auto hello =
        f.constant("hello", BundleWriter::tensor(DataType::fp32, {1, 1, V}, oneHot(1, [](auto) { return 7; })));
    // Broadcasting [1, T, 1] against [1, 1, V] puts each frame's level in column 7 only.
    auto scores = f.op("mul", {{"x", level}, {"y", hello}}, "scores", DataType::fp32, {1, -1, V});
    std::vector<double> blankBias(V, 0.0);
    blankBias[0] = 0.5;
    auto bias = f.constant("bias", BundleWriter::tensor(DataType::fp32, {1, 1, V}, blankBias));
    // With the blank's 0.5 in column 0, a frame's best id is "▁hello" only when its first feature
    // times 1e-8 exceeds 0.5. That means the feature must be above 5e7. Otherwise the frame is
    // blank.
    auto frameLogits = f.op("add", {{"x", scores}, {"y", bias}}, "frame_logits", DataType::fp32, {1, -1, V});

    // Picks row `id` of a 16 × V table and reshapes it into one logits frame, so the query ids
    // must lie in 0 to 15.
    auto query = [&](const std::string& tag, const BundleWriter::Var& id, std::vector<double> table) {
        auto constant = f.constant(tag + "_table", BundleWriter::tensor(DataType::fp32, {16, V}, table));
        auto row =
            f.op("gather", {{"x", constant}, {"indices", id}, {"axis", BundleWriter::scalar(DataType::int32, 0)}},
                 tag + "_row", DataType::fp32, {1, V});
        return f.op("reshape", {{"x", row}, {"shape", BundleWriter::int32s({1, 1, V})}}, tag, DataType::fp32,
                    {1, 1, V});
    };
    // Language 0 gives id 1, "<|en|>"; every other language gives id 2, "<|zh|>".
    auto languageFrame = query("language_frame", language, oneHot(16, [](auto r) { return r == 0 ? 1 : 2; }));
    // Text normalisation 15 gives id 6, "<|woitn|>", and 14 gives id 5, "<|withitn|>". Every other
    // value gives blank.
    auto normFrame = query("textnorm_frame", textnorm, oneHot(16, [](auto r) -> std::int64_t {
                               return r == 15 ? 6 : r == 14 ? 5 : 0;
                           }));
    // The event and emotion frames are fixed at ids 3, "<|Speech|>", and 4, "<|HAPPY|>", whatever
    // the inputs.
    auto event =
        f.constant("event", BundleWriter::tensor(DataType::fp32, {1, 1, V}, oneHot(1, [](auto) { return 3; })));
    auto emotion =
        f.constant("emotion", BundleWriter::tensor(DataType::fp32, {1, 1, V}, oneHot(1, [](auto) { return 4; })));
    // Concatenating along the time axis puts the four query frames before the per-frame logits.
    // The output therefore has T + 4 rows, for example 128 + 4 = 132.
    f.output(f.op("concat",
                  {{"values", std::vector{languageFrame, event, emotion, normFrame, frameLogits}},
                   {"axis", BundleWriter::scalar(DataType::int32, 1)}},
                  "ctc_logits", DataType::fp32, {1, -1, V}));
    // The encoder accepts only these five bucket lengths, so its input must be padded to one of
    // them.
    writer.setEnumeratedShapes("speech", {{1, 128, 560}, {1, 256, 560}, {1, 512, 560}, {1, 1024, 560}, {1, 1800, 560}});
    write(writer, folder, name, form);
}

// The order of this list fixes ids 0 to 7 as used by the tables in writeEncoder.
void writeVocabulary(const fs::path& folder) {
    std::ofstream(folder / "vocab.json")
        << R"(["<blank>", "<|en|>", "<|zh|>", "<|Speech|>", "<|HAPPY|>", "<|withitn|>", "<|woitn|>", "\u2581hello"])";
}

// Every precision's files, as the repository holds them.
void writeSenseVoiceFolder(const fs::path& folder, bool allPrecisions = true) {
    fs::create_directories(folder);
    writePreprocessor(folder);
    writeEncoder(folder, "SenseVoiceSmall");
    // Without all precisions, only the fp16 encoder "SenseVoiceSmall" is written.
    if (allPrecisions) {
        writeEncoder(folder, "SenseVoiceSmall_int8");
        writeEncoder(folder, "SenseVoiceSmall_fp32");
    }
    writeVocabulary(folder);
}

// Four silent frames, two of a 440 Hz tone at 0.5, two silent, two of the tone, four silent.
std::vector<float> twoBursts() {
    // Each frame is 960 samples, which is 60 ms at 16 kHz.
    std::vector<float> audio(14 * 960, 0.0f);
    // Frames 4–5 and 8–9 carry the tone, so greedy decoding collapses each pair into one "▁hello".
    // The blank frames 6 and 7 keep the two words apart.
    for (const int start : {4, 8})
        for (int i = 0; i < 2 * 960; ++i)
            audio[static_cast<std::size_t>(start * 960 + i)] =
                0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 16000.0));
    return audio;
}

const SenseVoiceTranscription expected{"hello hello", "en", {"en", "Speech", "HAPPY", "woitn"}};

class SenseVoiceModelsTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        // Points the data home into the test directory, so downloads land under repositoryFolder.
        data = std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", (directory / "data").string());
        wav = directory / "tone.wav";
        sonaric::testing::writeWav(wav, twoBursts(), 1, 16000, sonaric::testing::WavSampleType::float32);
    }
    void TearDown() override {
        // Restores the environment before the base class removes the directory.
        data.reset();
        RepositoryTest::TearDown();
    }
    fs::path repositoryFolder() const { return directory / "data" / "Sonaric" / "Models" / "sensevoice-small"; }
    void publish() {
        // The staging folder is written once and reused by a later publish.
        if (!fs::exists(directory / "staging")) writeSenseVoiceFolder(directory / "staging");
        hub->addRepository(asrtest::publishFolder(directory / "staging", "Kestrow/sensevoice-small-coreml"));
    }

    std::unique_ptr<ScopedEnvironment> data;
    fs::path wav;
};

TEST_F(SenseVoiceModelsTest, RealBundlesTranscribeAWavFileWithTagsAndDecodeByBeamSearch) {
    const fs::path folder = directory / "set";
    writeSenseVoiceFolder(folder, false);
    const auto models = SenseVoiceModels::load(folder);
    EXPECT_EQ(models.vocabulary.size(), 8u);
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    // The fp16 encoder runs on CPU and Neural Engine, while the preprocessor runs on CPU only.
    EXPECT_EQ(models.encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(logged("Loaded SenseVoice (encoder: fp16, vocab: 8)", "SenseVoiceModels"));

    SenseVoiceManager manager(models, 0, 15);
    EXPECT_EQ(manager.transcribe(wav), "hello hello");
    EXPECT_EQ(manager.transcribeDetailed(twoBursts()), expected);
    // Language 2 selects "<|zh|>" and text normalisation 14 selects "<|withitn|>", so the query
    // frames follow the manager's settings.
    SenseVoiceManager other(models, 2, 14);
    EXPECT_EQ(other.transcribeDetailed(twoBursts()),
              (SenseVoiceTranscription{"hello hello", "zh", {"zh", "Speech", "HAPPY", "withitn"}}));

    // The encoder's output straight: greedy and beam search give the same raw text.
    auto waveform = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 14 * 960},
                                                           coreml::MLMultiArrayDataType::Float32);
    const auto audio = twoBursts();
    for (std::size_t i = 0; i < audio.size(); ++i)
        static_cast<float*>(waveform->dataPointer())[i] = audio[i] * 32768.0f;
    const auto features = models.preprocessor->prediction(coreml::MLDictionaryFeatureProvider({{"waveform", waveform}}))
                              ->multiArray("features");
    ASSERT_TRUE(features);
    // 14 × 960 samples give fourteen feature frames.
    ASSERT_EQ(features->shape()[1], 14);
    // Pads to the 128 bucket with zeros, and zero frames decode as blank.
    auto speech = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 128, 560},
                                                         coreml::MLMultiArrayDataType::Float32);
    std::fill_n(static_cast<float*>(speech->dataPointer()), 128 * 560, 0.0f);
    std::copy_n(static_cast<const float*>(features->dataPointer()), 14 * 560,
                static_cast<float*>(speech->dataPointer()));
    const auto scalar = [](std::int32_t v) { return coreml::testing::int32Array({1}, {v}); };
    const auto logits = models.encoder
                            ->prediction(coreml::MLDictionaryFeatureProvider({{"speech", speech},
                                                                              {"speech_lengths", scalar(14)},
                                                                              {"language", scalar(0)},
                                                                              {"textnorm", scalar(15)}}))
                            ->multiArray("ctc_logits");
    ASSERT_TRUE(logits);
    // The encoder emits rows for all 128 padded frames plus the four query frames.
    EXPECT_EQ(logits->shape(), (std::vector<std::int64_t>{1, 132, V}));
    const std::string raw = "<|en|><|Speech|><|HAPPY|><|woitn|> hello hello";
    EXPECT_EQ(ctcGreedyDecode(*logits, models.vocabulary, 0), raw);
    // The beam search wants log-probabilities: a log-softmax of the logits sharpened tenfold.
    const auto flat = coreml::testing::values(*logits);
    std::vector<std::vector<float>> rows(132, std::vector<float>(V));
    for (std::size_t t = 0; t < rows.size(); ++t) {
        double sum = 0;
        for (std::int64_t v = 0; v < V; ++v) sum += std::exp(10.0 * flat[t * V + static_cast<std::size_t>(v)]);
        for (std::int64_t v = 0; v < V; ++v)
            rows[t][static_cast<std::size_t>(v)] =
                static_cast<float>(10.0 * flat[t * V + static_cast<std::size_t>(v)] - std::log(sum));
    }
    // Beam search over these rows must agree with greedy decoding.
    EXPECT_EQ(ctcBeamSearch(rows, models.vocabulary, nullptr, 4, 1, 0, 0, 4), raw);
}

TEST_F(SenseVoiceModelsTest, PackagesAreCompiledAndMissingModelsNamed) {
    const fs::path folder = directory / "set";
    writeSenseVoiceFolder(folder, false);
    // This leaves the fp16 encoder only as a package.
    fs::remove_all(folder / "SenseVoiceSmall.mlmodelc");
    writeEncoder(folder, "SenseVoiceSmall", Form::package);
    SenseVoiceManager manager(SenseVoiceModels::load(folder), 0, 15);
    EXPECT_EQ(manager.transcribeDetailed(twoBursts()), expected);
    // Loading compiles the package without leaving a compiled bundle in the folder.
    EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall.mlmodelc"));
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder));  // presence counts compiled bundles only

    // With the package gone and no int8 or fp32 encoder written, every precision lacks its
    // encoder. Each error names that encoder.
    fs::remove_all(folder / "SenseVoiceSmall.mlpackage");
    const struct {
        SenseVoiceEncoderPrecision precision;
        std::string missing;
    } cases[] = {{SenseVoiceEncoderPrecision::fp16, "SenseVoiceSmall"},
                 {SenseVoiceEncoderPrecision::int8, "SenseVoiceSmall_int8"},
                 {SenseVoiceEncoderPrecision::fp32, "SenseVoiceSmall_fp32"}};
    for (const auto& c : cases) {
        try {
            SenseVoiceModels::load(folder, c.precision);
            FAIL() << c.missing;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
            EXPECT_STREQ(e.what(), ("ASR processing failed: SenseVoice model not found: " + c.missing).c_str());
        }
    }
    fs::remove(folder / "vocab.json");
    writeEncoder(folder, "SenseVoiceSmall_fp32");
    // A present encoder with no vocab.json still fails to load.
    EXPECT_THROW(SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp32), std::exception);
    writeVocabulary(folder);
    const auto fp32 = SenseVoiceModels::load(folder, SenseVoiceEncoderPrecision::fp32);
    // The fp32 encoder runs on all compute units, unlike the fp16 one.
    EXPECT_EQ(fp32.encoder->configuration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp32));
    // The int8 encoder was never written.
    EXPECT_FALSE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
}

TEST_F(SenseVoiceModelsTest, DownloadsOnlyWhatIsMissingAndAgainWhenForced) {
    publish();
    // The first download fetches into the data home and returns that folder.
    EXPECT_EQ(SenseVoiceModels::download(), repositoryFolder());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(repositoryFolder(), SenseVoiceEncoderPrecision::fp16));
    EXPECT_TRUE(logged("Downloading SenseVoice models from HuggingFace...", "SenseVoiceModels"));
    EXPECT_TRUE(logged("Successfully downloaded SenseVoice models", "SenseVoiceModels"));

    hub->reset();  // the hub forgets the repository: anything asked of it now fails
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16), repositoryFolder());
    // With the files present, the hub is not asked for anything.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_TRUE(logged("SenseVoice models already present at: " + repositoryFolder().string(), "SenseVoiceModels"));

    publish();
    writeFile(repositoryFolder() / "stale.txt", "old");
    // Forcing replaces the folder: the stale file disappears and files are fetched again.
    EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, true), repositoryFolder());
    EXPECT_FALSE(fs::exists(repositoryFolder() / "stale.txt"));
    EXPECT_FALSE(fileRequests().empty());
    EXPECT_TRUE(SenseVoiceModels::modelsExist(repositoryFolder()));

    ModelHub::setOfflineMode(true);
    // Offline, a forced download throws even though the files are already present.
    EXPECT_THROW(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16, true), DownloadError);
}

TEST_F(SenseVoiceModelsTest, TheManagerLoadsThroughTheHubWithTheDefaultQueries) {
    publish();
    // Shared so the callback's copy and the test fill and read the same vector.
    auto progress = std::make_shared<std::vector<double>>();
    auto manager = SenseVoiceManager::load(SenseVoiceEncoderPrecision::fp16, [progress](const DownloadProgress& p) {
        progress->push_back(p.fractionCompleted);
    });
    EXPECT_EQ(manager->language(), 0);
    EXPECT_EQ(manager->textNorm(), 15);
    // Language 0 and text normalisation 15 reach the encoder: its query frames say so.
    EXPECT_EQ(manager->transcribeDetailed(twoBursts()), expected);
    EXPECT_EQ(manager->transcribe(wav), "hello hello");
    EXPECT_FALSE(progress->empty());

    // A bundle without its program: the first load fails, the folder is fetched again, the second loads.
    fs::remove(repositoryFolder() / "SenseVoiceSmall.mlmodelc" / "model.mil");
    SenseVoiceManager again(SenseVoiceModels::downloadAndLoad(), 0, 15);
    EXPECT_TRUE(loggedContaining("First load failed: "));
    EXPECT_EQ(again.transcribeDetailed(twoBursts()), expected);

    fs::remove(repositoryFolder() / "vocab.json");
    ModelHub::setOfflineMode(true);
    // Without vocab.json the models are incomplete, and fetching them offline throws
    // DownloadError.
    EXPECT_THROW(SenseVoiceManager::load(), DownloadError);
}

}  // namespace

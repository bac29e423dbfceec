// The CAM++ embedder: tiny real bundles (the preprocessor as a package compiled on load) run on a
// generated WAV, the ×32768 input scale, embeddings of any data type, the norm floor, the cosine,
// missing models and outputs, and the download with and without force against the fake hub.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Sonaric/ASRShared/ASRError.hpp"
#include "Sonaric/TTS/Chatterbox/CampPlusEmbedder.hpp"
#include "tests/Sonaric/TTS/Runtime/TtsHubTest.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"
#include "tests/Support/FakeHub/BundlePublishing.hpp"

namespace campplus_tests {

using namespace sonaric;
namespace fs = std::filesystem;
namespace ct = coreml::testing;
using coreml::BundleWriter;
using coreml::MLMultiArrayDataType;
using coreml::mil::DataType;

// The preprocessor's features are the first four scaled samples; the network's embedding is
// features ÷ 16384 in half precision.
void writePreprocessor(BundleWriter& writer) {
    auto& f = writer.function();
    // The waveform input takes one row of any length; the embedder multiplies samples by 32768
    // before they reach it, as the scripted test further down observes.
    auto waveform = f.input("waveform", DataType::fp32, {1, -1});
    f.output(f.op("slice_by_size",
                  {{"x", waveform},
                   {"begin", f.constant("begin", BundleWriter::int32s({0, 0}))},
                   {"size", f.constant("size", BundleWriter::int32s({1, 4}))}},
                  "features", DataType::fp32, {1, 4}));
    // The second dimension's lower bound of four matches the fixed slice size of four; the 1600-
    // and 800-sample inputs these tests feed both lie inside the range.
    writer.setShapeRange("waveform", {{1, 1}, {4, -1}});
}

void writeNetwork(BundleWriter& writer) {
    auto& f = writer.function();
    auto feats = f.input("feats", DataType::fp32, {1, 4});
    // Dividing by 16384 turns a full-scale sample of 1.0, fed in as 32768, into an embedding value
    // of 2.
    auto scaled = f.op(
        "mul", {{"x", feats}, {"y", f.constant("scale", BundleWriter::scalar(DataType::fp32, 1.0 / 16384))}}, "scaled");
    // The cast makes the embedding half precision, so these bundles exercise the embedder's
    // reading of non-float32 outputs.
    f.output(f.op("cast", {{"x", scaled}, {"dtype", BundleWriter::string("fp16")}}, "embedding"));
}

// ASRError's message, or a marker for anything else.
template <class F>
std::string asrMessage(F&& call) {
    // Returns the ASRError description if the call throws one, and the what() text after "<other>:
    // " for any other std::exception. Returns "no error" when the call returns normally; a throw
    // of any other type passes through.
    try {
        call();
    } catch (const ASRError& error) {
        return error.errorDescription();
    } catch (const std::exception& error) {
        return std::string("<other>: ") + error.what();
    }
    return "no error";
}

// Points XDG_DATA_HOME and TMPDIR into the base fixture's directory for each test. Downloads and
// compilation scratch land in that per-test tree, and the host's values come back in TearDown.
class CampPlusTest : public ttshub::TtsHubTest {
protected:
    void SetUp() override {
        TtsHubTest::SetUp();
        // Captured before the overwrite: saved[0] is XDG_DATA_HOME and saved[1] is TMPDIR, the
        // order TearDown restores them in. A nullopt means the variable was unset and is unset
        // again.
        saved = {environment("XDG_DATA_HOME"), environment("TMPDIR")};
        ::setenv("XDG_DATA_HOME", (directory / "data").c_str(), 1);
        // The tmp folder has to exist because the first test calls fs::is_empty on it after
        // loading.
        fs::create_directories(directory / "tmp");
        ::setenv("TMPDIR", (directory / "tmp").c_str(), 1);
        // The models folder resolved under the redirected data home; the download test checks that
        // models land exactly here.
        folder = directory / "data" / "Sonaric" / "Models" / "campplus";
    }

    void TearDown() override {
        restore("XDG_DATA_HOME", saved[0]);
        restore("TMPDIR", saved[1]);
        TtsHubTest::TearDown();
    }

    // Gives nullopt for an unset variable, so an empty value and an absent one are restored
    // differently.
    static std::optional<std::string> environment(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    // The preprocessor as a package, the network compiled.
    void writeModels(const fs::path& into) {
        // The file names are the ones the loader looks for, as the not-found messages below show.
        // The preprocessor is written as an uncompiled package and the network as a compiled
        // bundle.
        fs::create_directories(into);
        BundleWriter preprocessor;
        writePreprocessor(preprocessor);
        preprocessor.writePackage(into / "CamPlusPreprocessor.mlpackage");
        BundleWriter network;
        writeNetwork(network);
        network.writeCompiled(into / "CamPlusPlus.mlmodelc");
    }

    // True when the base fixture recorded the given line under the CampPlusModels log category.
    bool loggedModels(const std::string& line) const { return loggedIn("CampPlusModels", line); }

    std::vector<std::optional<std::string>> saved;
    fs::path folder;
};

TEST_F(CampPlusTest, EmbedsAFileThroughRealBundles) {
    writeModels(folder);
    // A package is not a compiled model: the set counts as absent, yet it loads.
    EXPECT_FALSE(CampPlusModels::modelsExist(folder));
    CampPlusEmbedder embedder(CampPlusModels::load(folder));
    EXPECT_TRUE(loggedModels("Loaded CAM++ speaker-embedding models"));
    // The compiled copy of the package is gone once the model is loaded.
    EXPECT_TRUE(fs::is_empty(directory / "tmp"));

    // 1600 samples is 0.1 s at 16 kHz. Only the first three are non-zero, so the fourth feature is
    // zero.
    std::vector<float> samples(1600, 0.0f);
    samples[0] = 1.0f;
    samples[1] = -0.5f;
    samples[2] = 0.25f;
    const fs::path wav = directory / "voice.wav";
    // Float32 WAV samples keep 1.0, -0.5 and 0.25 exact, so the file path sees the same values as
    // the raw samples.
    sonaric::testing::writeWav(wav, samples, 1, 16000, sonaric::testing::WavSampleType::float32);
    const auto embedding = embedder.embed(wav);
    // Features 32768, -16384, 8192, 0; embedding 2, -1, 0.5, 0 over its norm √5.25.
    ASSERT_EQ(embedding.size(), 4u);
    // The norm of (2, -1, 0.5, 0) is √(4 + 1 + 0.25) = √5.25 ≈ 2.291.
    const float norm = std::sqrt(5.25f);
    EXPECT_NEAR(embedding[0], 2.0f / norm, 1e-5f);
    EXPECT_NEAR(embedding[1], -1.0f / norm, 1e-5f);
    EXPECT_NEAR(embedding[2], 0.5f / norm, 1e-5f);
    EXPECT_EQ(embedding[3], 0.0f);
    EXPECT_NEAR(CampPlusEmbedder::cosine(embedding, embedding), 1.0f, 1e-6f);
    // Embedding the samples directly must give exactly the file's result, element for element.
    EXPECT_EQ(embedder.embed(std::span<const float>(samples)), embedding);

    // Silence embeds to zeros: the norm floor keeps the division defined.
    EXPECT_EQ(embedder.embed(std::vector<float>(800, 0.0f)), std::vector<float>(4, 0.0f));
}

// Each non-finite variant of a clean 300 Hz tone must be refused on both entry points, the span
// and the WAV file, with the invalid-audio description.
TEST_F(CampPlusTest, NonFiniteSamplesAreInvalidAudio) {
    writeModels(folder);
    CampPlusEmbedder embedder(CampPlusModels::load(folder));
    const std::string invalid = ASRError::invalidAudioData().errorDescription();
    const std::vector<float> clean = sonaric::testing::sines(1600, 16000, {300.0});
    const fs::path wav = directory / "voice.wav";
    for (const auto& c : sonaric::testing::nonFiniteCases(clean)) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(asrMessage([&] { embedder.embed(std::span<const float>(c.samples)); }), invalid);
        // Each round overwrites the same file with the current variant.
        sonaric::testing::writeWav(wav, c.samples, 1, 16000, sonaric::testing::WavSampleType::float32);
        EXPECT_EQ(asrMessage([&] { embedder.embed(wav); }), invalid);
    }
    // After every refusal, the same embedder still embeds clean audio to the tiny network's four
    // values.
    EXPECT_EQ(embedder.embed(std::span<const float>(clean)).size(), 4u);
}

TEST_F(CampPlusTest, CosineOverTheShorterLength) {
    // a has 192 entries and b has 100, so a[150] lies past the end of b.
    std::vector<float> a(192, 0.0f), b(100, 0.0f);
    a[0] = 0.6f;
    a[1] = 0.8f;
    a[150] = 1.0f;
    b[0] = 0.6f;
    b[1] = 0.8f;
    // Over the first 100 entries both vectors are (0.6, 0.8, 0, …), with dot product 0.36 + 0.64 =
    // 1. The expected 1 in both argument orders shows a[150] plays no part.
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(a, b), 1.0f);
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine(b, a), 1.0f);
    // An empty operand yields 0.
    EXPECT_EQ(CampPlusEmbedder::cosine({}, a), 0.0f);
    // The constant is 192 even though the test network emits four values; embed returns whatever
    // length the model gives.
    EXPECT_EQ(CampPlusEmbedder::embeddingDim, 192);
}

TEST_F(CampPlusTest, MissingModelsAndOutputsAreNamed) {
    // With an empty folder, the preprocessor is the one reported missing.
    fs::create_directories(folder);
    EXPECT_EQ(asrMessage([&] { CampPlusModels::load(folder); }),
              "ASR processing failed: CAM++ model not found: CamPlusPreprocessor");
    BundleWriter preprocessor;
    writePreprocessor(preprocessor);
    // Once the preprocessor exists the report moves on to the network, so the loader checks them
    // in that order.
    preprocessor.writeCompiled(folder / "CamPlusPreprocessor.mlmodelc");
    EXPECT_EQ(asrMessage([&] { CampPlusModels::load(folder); }),
              "ASR processing failed: CAM++ model not found: CamPlusPlus");

    // Scripted models: the input the preprocessor sees, outputs of other names, other data types.
    std::vector<float> waveform;
    std::string featuresName = "features", embeddingName = "embedding";
    // Int32 values 3 and 4 have norm 5, so the embedding expected further down is (0.6, 0.8).
    std::shared_ptr<coreml::MLMultiArray> embeddingValue = ct::int32Array({1, 2}, {3, 4});
    CampPlusModels models;
    // This preprocessor names its output "out" rather than "features" and records the waveform it
    // was given.
    models.preprocessor = ct::makeScriptedModel(
        ct::describe({ct::rangedArrayFeature("waveform", MLMultiArrayDataType::Float32, {{1, 1}, {1, -1}})},
                     {ct::arrayFeature("out", MLMultiArrayDataType::Float32, {1, 2})}),
        [&](const ct::ScriptInputs& inputs, coreml::MLState*) {
            waveform = ct::values(*inputs.multiArray("waveform"));
            return ct::ScriptOutputs{{"out", ct::floatArray({1, 2}, {0.0f, 0.0f})}};
        });
    // Builds a scripted network whose single Int32 output takes the given name. The output name is
    // captured by value and embeddingValue by reference.
    const auto network = [&](const std::string& output) {
        return ct::makeScriptedModel(ct::describe({ct::arrayFeature("feats", MLMultiArrayDataType::Float32, {1, 2})},
                                                  {ct::arrayFeature(output, MLMultiArrayDataType::Int32, {1, 2})}),
                                     [&, output](const ct::ScriptInputs&, coreml::MLState*) {
                                         return ct::ScriptOutputs{{output, embeddingValue}};
                                     });
    };
    models.model = network("embedding");
    {
        CampPlusEmbedder embedder(models);
        EXPECT_EQ(asrMessage([&] {
                      embedder.embed(std::vector<float>{1.0f, -0.5f});
                  }),
                  "ASR processing failed: CAM++ preprocessor produced no `features`");
        // The preprocessor had already run when the error was raised: 1.0 and -0.5 arrived as
        // 32768 and -16384.
        EXPECT_EQ(waveform, (std::vector<float>{32768.0f, -16384.0f}));
        // An empty sample list is refused as invalid audio.
        EXPECT_EQ(asrMessage([&] { embedder.embed(std::vector<float>{}); }),
                  ASRError::invalidAudioData().errorDescription());
    }
    // This preprocessor does produce "features", so the remaining failures come from the network's
    // side.
    models.preprocessor = ct::makeScriptedModel(
        ct::describe({ct::rangedArrayFeature("waveform", MLMultiArrayDataType::Float32, {{1, 1}, {1, -1}})},
                     {ct::arrayFeature("features", MLMultiArrayDataType::Float32, {1, 2})}),
        [](const ct::ScriptInputs&, coreml::MLState*) {
            return ct::ScriptOutputs{{"features", ct::floatArray({1, 2}, {0.0f, 0.0f})}};
        });
    // An Int32 embedding is read element by element.
    EXPECT_EQ(CampPlusEmbedder(models).embed(std::vector<float>{0.1f}), (std::vector<float>{0.6f, 0.8f}));
    models.model = network("other");
    // A network whose output is not named "embedding" is refused, and the message names the
    // missing output.
    EXPECT_EQ(asrMessage([&] { CampPlusEmbedder(models).embed(std::vector<float>{0.1f}); }),
              "ASR processing failed: CAM++ produced no `embedding`");
}

TEST_F(CampPlusTest, DownloadsWithAndWithoutForce) {
    // The repository the fake hub serves; both compiled bundles are published into it under the
    // names the loader expects.
    fakehub::HubRepository repo("Kestrow/campplus-coreml");
    BundleWriter preprocessor, network;
    writePreprocessor(preprocessor);
    writeNetwork(network);
    fakehub::publishBundle(repo, "CamPlusPreprocessor.mlmodelc", preprocessor, directory / "staging");
    fakehub::publishBundle(repo, "CamPlusPlus.mlmodelc", network, directory / "staging");
    hub->addRepository(repo);

    // Absent: downloaded into the framework's models root, then loaded and used.
    const auto embedder = CampPlusEmbedder::load();
    EXPECT_TRUE(loggedModels("Downloading CAM++ models from HuggingFace..."));
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
    // 0.5 scales to 16384 and divides back to 1, whose norm is 1, so the embedding is (0, 1, 0,
    // 0).
    EXPECT_EQ(embedder->embed(std::vector<float>{0.0f, 0.5f, 0.0f, 0.0f}),
              (std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}));

    // Present: nothing is requested.
    const auto requests = hub->requests().size();
    EXPECT_EQ(CampPlusModels::download(), folder);
    EXPECT_TRUE(loggedModels("CAM++ models already present at: " + folder.string()));
    // An unchanged count shows the present folder was returned without contacting the hub.
    EXPECT_EQ(hub->requests().size(), requests);

    // Forced: the folder goes and everything is fetched again.
    fs::create_directories(folder / "stale");
    EXPECT_EQ(CampPlusModels::download(true), folder);
    EXPECT_GT(hub->requests().size(), requests);
    // Forcing deletes the existing folder before fetching, so the marker is gone while the fresh
    // models are in place.
    EXPECT_FALSE(fs::exists(folder / "stale"));
    EXPECT_TRUE(CampPlusModels::modelsExist(folder));
}

}  // namespace campplus_tests

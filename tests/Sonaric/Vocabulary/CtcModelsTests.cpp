// The CTC model catalogue, the vocabulary file, and the model set downloaded from the fake hub as tiny
// real bundles (a mel model and an encoder written with BundleWriter) and run by the executor: the
// hub path with one recovery case, the direct load, and the forced download.

#include <gtest/gtest.h>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Sonaric/ASRShared/AsrModelsError.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Sonaric/Hub/Repository/RepositoryTestSupport.hpp"
#include "tests/Support/AsrRelease/TinyAsrRelease.hpp"
#include "tests/Support/HostileFiles/HostileFiles.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;

namespace {

// y = x * factor over a [1, 4] Float32 tensor.
void writeScaleBundle(const fs::path& bundle, const std::string& input, const std::string& output, double factor) {
    // The bundle has one function: a [1, 4] fp32 input under the caller's name, a one-element
    // constant, and their product exposed under the caller's output name. The input and output
    // names are what let two of these bundles chain.
    BundleWriter writer;
    auto& main = writer.function();
    auto x = main.input(input, DataType::fp32, {1, 4});
    // A [1] constant broadcasts over all four elements, so a factor of 2 turns [1, 2, 3, 4] into
    // [2, 4, 6, 8].
    auto k = main.constant("k", BundleWriter::tensor(DataType::fp32, {1}, {factor}));
    main.output(main.op("mul", {{"x", x}, {"y", k}}, output));
    writer.writeCompiled(bundle);
}

void writeCtcFolder(const fs::path& folder) {
    // create_directories does not fail when the folder already exists, so the same path can be
    // written twice.
    fs::create_directories(folder);
    // The mel bundle reads "audio" and writes "mel", and the encoder reads "mel", so running the
    // two in turn multiplies by 2 and then by 3.
    writeScaleBundle(folder / "MelSpectrogram.mlmodelc", "audio", "mel", 2.0);
    writeScaleBundle(folder / "AudioEncoder.mlmodelc", "mel", "ctc_logits", 3.0);
    // Of these six keys, only "0", "1", "+2" and "-1" are kept as ids, which is why the download
    // test expects four entries and "b" at id 2. "x" and "1.5" are dropped.
    std::ofstream(folder / "vocab.json") << R"({"0":"<unk>","1":"\u2581a","+2":"b","-1":"c","x":"d","1.5":"e"})";
    // A minimal BPE tokenizer with an empty vocabulary and no merges is published alongside the
    // two bundles.
    std::ofstream(folder / "tokenizer.json") << R"({"model":{"type":"BPE","vocab":{},"merges":[]}})";
}

// The mel model then the encoder on [1, 2, 3, 4] gives six times the input.
void expectRuns(const CtcModels& models) {
    // The [1, 4] shape matches the input shape that both scale bundles declare.
    auto audio =
        std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 4}, coreml::MLMultiArrayDataType::Float32);
    // Setting flat indices 0 to 3 on a [1, 4] array fills it with [1, 2, 3, 4].
    for (int i = 0; i < 4; ++i) audio->set(i, static_cast<double>(i + 1));
    const auto mel = models.melSpectrogram->prediction(coreml::MLDictionaryFeatureProvider({{"audio", audio}}));
    const auto logits =
        models.encoder->prediction(coreml::MLDictionaryFeatureProvider({{"mel", mel->multiArray("mel")}}));
    const auto out = logits->multiArray("ctc_logits");
    ASSERT_NE(out, nullptr);
    const auto values = out->floatValues();
    ASSERT_EQ(values.size(), 4u);
    // 2 × 3 = 6, so element i must be 6(i + 1): 6, 12, 18 and 24.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(values[i], 6.0f * static_cast<float>(i + 1));
}

class CtcModelsTest : public repotest::RepositoryTest {
protected:
    void SetUp() override {
        // The base fixture goes first because it supplies `directory`, `hub` and the log capture
        // used below.
        RepositoryTest::SetUp();
        root = directory / "models";
        // The bundles are written to a staging folder and published to the fake hub under the 110M
        // CTC repository's path and revision. Every download in these tests comes from there,
        // never from `root`.
        writeCtcFolder(directory / "staging");
        hub->addRepository(asrtest::publishFolder(directory / "staging", std::string(remotePath(Repo::parakeetCtc110m)),
                                                  std::string(revision(Repo::parakeetCtc110m))));
    }
    // This is the repository's own folder name under `root`, the place a normal download fills.
    fs::path folder() const { return root / "parakeet-ctc-110m-coreml"; }

    fs::path root;
};

// Variant lookup is case-sensitive, rejects the empty string, and lists the 110M variant first.
TEST(CtcModelVariantTest, Catalogue) {
    EXPECT_EQ(ctcModelVariant("ctc06b"), CtcModelVariant::ctc06b);
    EXPECT_EQ(ctcModelVariant("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(ctcModelVariant("CTC06B"), std::nullopt);
    EXPECT_EQ(ctcModelVariant(""), std::nullopt);
    EXPECT_EQ(allCtcModelVariants[0], CtcModelVariant::ctc110m);
    EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(sonaric::rawValue(repo(CtcModelVariant::ctc06b)), "Kestrow/parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(folderName(repo(CtcModelVariant::ctc110m)), "parakeet-ctc-110m-coreml");
    // With XDG_DATA_HOME set, the default cache directory is that folder, then Sonaric/Models,
    // then the repository folder name.
    ScopedEnvironment data("XDG_DATA_HOME", "/data");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              fs::path("/data/Sonaric/Models/parakeet-ctc-0.6b-coreml"));
}

TEST_F(CtcModelsTest, VocabularyKeysAndShapes) {
    const struct {
        std::string json;
        std::unordered_map<std::int64_t, std::string> expected;
    } cases[] = {
        {R"({"5":"a","x":"b","-1":"c"})", {{5, "a"}, {-1, "c"}}},
        {R"({"+7":"a","07":"b"," 8":"c","9 ":"d","0x1":"e","1e2":"f","":"g","-":"h"})", {{7, "a"}, {7, "b"}}},
        {R"({"1":"a","2":3})", {}},
        {"[1, 2]", {}},
        {R"({"9223372036854775808":"a","-9223372036854775808":"b"})", {{INT64_MIN, "b"}}},
    };
    for (const auto& c : cases) {
        writeFile(directory / "v" / "vocab.json", c.json);
        const auto vocabulary = CtcModels::loadVocabulary(directory / "v");
        EXPECT_EQ(vocabulary.size(), c.expected.size()) << c.json;
        for (const auto& [id, text] : c.expected) {
            // Id 7 is skipped because the test does not fix which of the two colliding keys
            // supplies its text.
            if (id != 7) {
                EXPECT_EQ(vocabulary.at(id), text) << c.json;
            }
        }
    }
    // At least one of the empty cases must have logged a load of 0 tokens with the file's full
    // path.
    EXPECT_TRUE(
        logged("Loaded CTC vocabulary with 0 tokens from " + (directory / "v" / "vocab.json").string(), "CtcModels"));
    try {
        // A folder without vocab.json throws modelNotFound naming the file, not a file-system
        // error.
        CtcModels::loadVocabulary(directory / "none");
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(e.text(), "vocab.json");
    }
}

// The vocabulary comes from a model folder: what is not a regular file of a plausible size there is
// a file error at once, never a blocked or endless read or a sparse file read whole.
TEST_F(CtcModelsTest, VocabularyThatIsNotABoundedRegularFileIsRefused) {
    fs::create_directories(directory / "v");
    // Each hostile kind is planted in turn at the same path, sized against the vocabulary limit.
    // Each must raise a PlatformError that carries that path.
    for (const auto kind : test_support::allHostileFiles) {
        SCOPED_TRACE(test_support::name(kind));
        test_support::plantHostileFile(kind, directory / "v" / "vocab.json", CtcModels::maximumVocabularyBytes);
        try {
            CtcModels::loadVocabulary(directory / "v");
            ADD_FAILURE() << "loaded it";
        } catch (const platform::PlatformError& e) {
            EXPECT_EQ(e.filePath(), (directory / "v" / "vocab.json").string());
            if (kind == test_support::HostileFile::oversizedSparse) {
                // For the oversized sparse file, the description must quote the byte limit.
                EXPECT_NE(e.errorDescription().find("larger than 67108864 bytes"), std::string::npos);
            }
        }
    }
}

TEST_F(CtcModelsTest, DownloadsFromTheHubAndLoadsThroughTheExecutor) {
    // The fresh `root` holds nothing yet, so the folder is not complete before the first download.
    EXPECT_FALSE(CtcModels::modelsExist(folder()));
    EXPECT_EQ(CtcModels::download(folder()), folder());
    EXPECT_TRUE(CtcModels::modelsExist(folder()));
    EXPECT_TRUE(logged("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))", "CtcModels"));

    // The request count is taken here so the later comparison can show that downloadAndLoad
    // fetched nothing.
    const auto before = hub->requests().size();
    const CtcModels models = CtcModels::downloadAndLoad(folder());
    EXPECT_TRUE(logged("CTC models already present at: " + folder().string(), "CtcModels"));
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
    // The loaded configuration targets the CPU and Neural Engine and allows low-precision
    // accumulation on the GPU.
    EXPECT_EQ(models.configuration->computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration->allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models.vocabulary.size(), 4u);
    EXPECT_EQ(models.vocabulary.at(2), "b");
    expectRuns(models);
    EXPECT_EQ(hub->requests().size(), before);  // complete: nothing fetched again

    // loadDirect reads the bundles in place under the given variant, without the hub.
    const CtcModels direct = CtcModels::loadDirect(folder(), CtcModelVariant::ctc110m);
    expectRuns(direct);
    EXPECT_TRUE(logged("CTC models loaded with computeUnits: cpuAndNeuralEngine", "CtcModels"));
    EXPECT_TRUE(logged("Successfully loaded CTC models directly (4 vocab tokens)", "CtcModels"));
}

TEST_F(CtcModelsTest, ABundleWithoutItsDataIsDeletedFetchedAgainAndLoaded) {
    CtcModels::download(folder());
    // Removing coremldata.bin leaves the bundle folder present but unloadable.
    fs::remove(folder() / "AudioEncoder.mlmodelc" / "coremldata.bin");
    // load recovers by itself: the first attempt fails, the cache is deleted and fetched again,
    // and the second load runs. The log lines and the restored file below confirm each step.
    const CtcModels models = CtcModels::load(folder());
    expectRuns(models);
    EXPECT_TRUE(loggedContaining("First load failed: "));
    EXPECT_TRUE(logged("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(fs::exists(folder() / "AudioEncoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(CtcModelsTest, DirectLoadNeedsBothBundlesAndNeverDownloads) {
    // A folder name that matches no repository shows that loadDirect accepts any path.
    const fs::path elsewhere = directory / "any-name";
    writeCtcFolder(elsewhere);
    fs::remove_all(elsewhere / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(elsewhere));
    try {
        // The mel bundle loads first; the error then names the missing encoder by its base name
        // and carries its full .mlmodelc path.
        CtcModels::loadDirect(elsewhere);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(e.text(), "AudioEncoder");
        EXPECT_EQ(e.url(), elsewhere / "AudioEncoder.mlmodelc");
    }
    EXPECT_TRUE(logged("Loaded MelSpectrogram directly from: " + (elsewhere / "MelSpectrogram.mlmodelc").string(),
                       "CtcModels"));
    // No hub requests at all means the direct load never falls back to downloading.
    EXPECT_TRUE(hub->requests().empty());

    // A bundle that does not load is tried through the compiler, whose error is the one thrown.
    writeFile(elsewhere / "AudioEncoder.mlmodelc" / "model.mil", "not a program");
    EXPECT_ANY_THROW(CtcModels::loadDirect(elsewhere));
    EXPECT_TRUE(logged("Direct load failed, attempting compilation...", "CtcModels"));
}

TEST_F(CtcModelsTest, ForceRemovesOnlyTheRepositoryFolderAndFetchesAgain) {
    CtcModels::download(folder());
    // A stray file in the repository folder, which the forced download must wipe.
    writeFile(folder() / "stale.txt", "old");
    // A folder owned by the caller, beside the repository folder under `root`.
    const fs::path other = root / "my-own-folder";
    writeFile(other / "keep.txt", "mine");
    const auto before = hub->requests().size();

    // A differently named folder: the caller's files stay; the repository folder starts afresh.
    EXPECT_EQ(CtcModels::download(other, CtcModelVariant::ctc110m, true), other);
    EXPECT_EQ(readFile(other / "keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder()));
    // More requests than before show that the forced download fetched the files again rather than
    // reusing them.
    EXPECT_GT(hub->requests().size(), before);

    // Only "vocab.json" missing: not complete.
    fs::remove(folder() / "vocab.json");
    // vocab.json is part of what makes a folder complete: the bundles alone are not enough.
    EXPECT_FALSE(CtcModels::modelsExist(folder()));
}

}  // namespace

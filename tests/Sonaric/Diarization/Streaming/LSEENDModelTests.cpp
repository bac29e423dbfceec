/*
 * Tests how an LSEEND model is described and loaded. It covers decoding and validating the JSON
 * config, loading the tiny compiled bundle, and predicting with state carried inside LSEENDInput.
 * It also covers copying and resetting that state, checking input sizes, and fetching bundles
 * through a fake hub with a cache and offline mode. A suite-wide fixture writes the tiny bundle
 * once. The hub tests derive from that fixture and serve the bundle's files from a repository
 * built out of it.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Foundation/DecodingError.hpp"
#include "Platform/Foundation/Error.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDError.hpp"
#include "Sonaric/Diarization/Streaming/LSEEND/LSEENDModel.hpp"
#include "Sonaric/Hub/Catalogue/ModelRegistry.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "tests/Sonaric/Diarization/Streaming/LSEENDTestSupport.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/FakeHub/FakeHub.hpp"

namespace {

using namespace sonaric;
namespace fs = std::filesystem;
using Variant = ModelNames::LSEEND::Variant;
using StepSize = ModelNames::LSEEND::StepSize;

// ---- Metadata ----

TEST(LSEENDMetadataTest, SnakeAndCamelCaseKeysDecodeAlike) {
    const auto expected = lseendtest::tinyMetadata();
    // configText writes the keys in one case or the other, and decoding must return the same
    // metadata either way.
    EXPECT_EQ(LSEENDMetadata::decode(lseendtest::configText(expected, false)), expected);
    EXPECT_EQ(LSEENDMetadata::decode(lseendtest::configText(expected, true)), expected);
    // The window is 9 * 2 + 2 * 1 + 1 = 21 frames, matching the 21-frame mel windows the provider
    // emits.
    EXPECT_EQ(expected.melFrames(), 9 * 2 + 2 * 1 + 1);
    EXPECT_EQ(expected.nFFT(), 256);
    EXPECT_EQ(expected.headDim(), 2);

    EXPECT_EQ(convertFromSnakeCase("enc_n_layers"), "encNLayers");
    EXPECT_EQ(convertFromSnakeCase("chunkSize"), "chunkSize");
    // Underscores at either end are kept; only inner ones join words.
    EXPECT_EQ(convertFromSnakeCase("_private_key_"), "_privateKey_");
    // A run of inner underscores acts like one, and a name made only of underscores stays
    // unchanged.
    EXPECT_EQ(convertFromSnakeCase("a__b"), "aB");
    EXPECT_EQ(convertFromSnakeCase("___"), "___");
}

TEST(LSEENDMetadataTest, MissingKeysAndWrongTypesFailToDecode) {
    const auto text = lseendtest::configText(lseendtest::tinyMetadata(), true);
    // Removing any one of these keys must fail with keyNotFound rather than fall back to a
    // default.
    for (const char* key : {"chunk_size", "frame_duration_seconds", "conv_kernel_size"}) {
        SCOPED_TRACE(key);
        auto object = nlohmann::json::parse(text);
        object.erase(key);
        try {
            LSEENDMetadata::decode(object.dump());
            ADD_FAILURE() << "decoded without " << key;
        } catch (const platform::DecodingError& error) {
            EXPECT_EQ(error.errorCase(), platform::DecodingError::Case::keyNotFound);
        }
    }
    // A fractional number, a string and null are all rejected for chunk_size.
    for (const char* value : {"10.5", "\"10\"", "null"}) {
        SCOPED_TRACE(value);
        auto object = nlohmann::json::parse(text);
        object["chunk_size"] = nlohmann::json::parse(value);
        EXPECT_THROW(LSEENDMetadata::decode(object.dump()), platform::DecodingError);
    }
    auto exponent = nlohmann::json::parse(text);
    exponent["chunk_size"] = 1e1;  // a whole number written as a float counts
    EXPECT_EQ(LSEENDMetadata::decode(exponent.dump()).chunkSize, 10);
    // JSON that is not an object, and text that is not JSON, also fail as decoding errors.
    EXPECT_THROW(LSEENDMetadata::decode("[1,2]"), platform::DecodingError);
    EXPECT_THROW(LSEENDMetadata::decode("not json"), platform::DecodingError);
}

TEST(LSEENDMetadataTest, UnusableSizesAreRefused) {
    struct Case {
        const char* name;
        void (*edit)(LSEENDMetadata&);
    };
    // Each case breaks one size rule in otherwise valid tiny metadata, and validate must refuse it
    // with initializationFailed.
    const Case cases[] = {
        {"no heads", [](LSEENDMetadata& m) { m.nHeads = 0; }},
        {"more heads than units", [](LSEENDMetadata& m) { m.nHeads = 8; }},
        {"no chunk", [](LSEENDMetadata& m) { m.chunkSize = 0; }},
        {"negative delay", [](LSEENDMetadata& m) { m.convDelay = -1; }},
        {"no sample rate", [](LSEENDMetadata& m) { m.sampleRate = 0; }},
        {"zero frame duration", [](LSEENDMetadata& m) { m.frameDurationSeconds = 0.0f; }},
        {"hop past half the transform", [](LSEENDMetadata& m) { m.hopLength = 200; }},
        {"window shorter than its core", [](LSEENDMetadata& m) { m.contextSize = 0; }},
        {"huge state",
         [](LSEENDMetadata& m) {
             // Here the state sizes grow with 2^20 units over 1000 layers, and metadata that large
             // must be refused.
             m.nUnits = 1 << 20;
             m.nHeads = 1;
             m.encNLayers = 1000;
         }},
        {"overflowing sizes", [](LSEENDMetadata& m) { m.chunkSize = std::int64_t{1} << 40; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto metadata = lseendtest::tinyMetadata();
        c.edit(metadata);
        try {
            metadata.validate();
            ADD_FAILURE() << "accepted";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::initializationFailed);
        }
    }
    // The unedited metadata passes, so each failure above comes from its single edit.
    EXPECT_NO_THROW(lseendtest::tinyMetadata().validate());
}

// ---- Model, state and input ----

class LSEENDModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        AppLogger::setMirrorsToConsole(false);
        // The fixture is created once per suite and deleted in TearDownTestSuite; LSEENDHubTest
        // inherits it and reads the same bundle.
        directory = new Fixture();
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }
    struct Fixture {
        sonaric::testing::TemporaryDirectory temp;
        fs::path bundle = lseendtest::writeTinyBundle(temp / "tiny.mlmodelc");
    };
    static inline Fixture* directory = nullptr;

    static std::vector<float> features(float value) {
        // One window: 21 frames of 8 mel bands.
        return std::vector<float>(static_cast<std::size_t>(21 * 8), value);
    }
    // A 10-frame mask with every frame valid.
    static std::vector<float> ones() { return std::vector<float>(10, 1.0f); }
};

TEST_F(LSEENDModelTest, LoadsTheConfigurationFromEitherKeyCaseAndRefusesAMissingOne) {
    const LSEENDModel model(directory->bundle, coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(model.metadata(), lseendtest::tinyMetadata());

    sonaric::testing::TemporaryDirectory temp;
    const LSEENDModel snake(lseendtest::writeTinyBundle(temp / "snake.mlmodelc", lseendtest::ConfigKeys::snakeCase),
                            coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(snake.metadata(), model.metadata());
    try {
        LSEENDModel missing(lseendtest::writeTinyBundle(temp / "missing.mlmodelc", lseendtest::ConfigKeys::missing),
                            coreml::MLComputeUnits::cpuOnly);
        ADD_FAILURE() << "loaded without a configuration";
    } catch (const LSEENDError& error) {
        // what() gives only generic text with error number 0, so the detailed message is read from
        // the error object itself.
        EXPECT_EQ(error, LSEENDError::initializationFailed("No `config` found in model metadata"));
        EXPECT_EQ(std::string(error.what()),
                  "The operation couldn\u2019t be completed. (Sonaric.LSEENDError error 0.)");
    }
}

TEST_F(LSEENDModelTest, PredictionDropsWarmupFramesAndAdvancesTheStateInPlace) {
    const LSEENDModel model(directory->bundle, coreml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    auto mel = features(0.0f);
    for (std::size_t t = 0; t < 21; ++t) mel[t * 8 + 1] = 0.25f * static_cast<float>(t);  // a rising low band
    // The third argument sets two warm-up frames, which warmupFrames then reports.
    input.loadInputs(mel, ones(), 2);
    EXPECT_EQ(input.warmupFrames, 2);
    const auto probabilities = model.predict(input);
    // 10 frames minus 2 warm-up frames leave 8, times 2 speakers gives 16 probabilities, laid out
    // frame by frame.
    ASSERT_EQ(probabilities.size(), 8u * 2u);
    // Frame i of the result is model frame 2 + i; the rows come from the padded output tensor.
    const auto& out = *input.outputProbs();
    for (std::int64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(probabilities[static_cast<std::size_t>(i * 2)], out.get({0, 2 + i, 0}).floatValue());
        EXPECT_EQ(probabilities[static_cast<std::size_t>(i * 2 + 1)], out.get({0, 2 + i, 1}).floatValue());
    }
    // Index 14 is frame 7 for speaker 0, later in the rising band than frame 0.
    EXPECT_LT(probabilities[0], probabilities[14]);  // more low-band evidence later in the chunk
    // After one prediction the state scale reads 1; the state is updated inside the input.
    EXPECT_EQ(input.state().encRetScale()->get({0, 0}).floatValue(), 1.0f);

    input.loadInputs(mel, ones(), 10);
    // With all 10 frames masked as warm-up the result is empty, yet the state still advances to 2.
    EXPECT_TRUE(model.predict(input).empty());
    EXPECT_EQ(input.state().encRetScale()->get({0, 0}).floatValue(), 2.0f);
}

TEST_F(LSEENDModelTest, CopiesAreIndependentOfLaterPredictions) {
    const LSEENDModel model(directory->bundle, coreml::MLComputeUnits::cpuOnly);
    LSEENDInput input(model.metadata());
    input.loadInputs(features(0.5f), ones());
    const auto first = model.predict(input);
    // The copy is deep, so it holds its own tensor, distinct from the input's.
    const LSEENDState saved = input.state().copy();
    EXPECT_NE(saved.encRetScale(), input.state().encRetScale());
    const auto second = model.predict(input);
    // The inputs are identical, but the state advanced between the two calls, so the outputs
    // differ.
    EXPECT_NE(first, second);  // the state term moved the output
    EXPECT_EQ(saved.encRetScale()->get({0, 0}).floatValue(), 1.0f);
    EXPECT_EQ(input.state().encRetScale()->get({0, 0}).floatValue(), 2.0f);

    // Back to the copy: the next prediction repeats the second one.
    LSEENDState restored = saved.copy();
    // setState takes the copy by move, while saved still reads 1, so restoring did not touch the
    // saved state.
    input.setState(std::move(restored));
    EXPECT_EQ(model.predict(input), second);
    EXPECT_EQ(saved.encRetScale()->get({0, 0}).floatValue(), 1.0f);

    LSEENDState target(model.metadata());
    // This overload writes into an existing state instead of building a new one.
    saved.copy(target);
    EXPECT_EQ(target.encRetScale()->get({0, 0}).floatValue(), 1.0f);
    // Reset clears the scale back to 0.
    target.reset();
    EXPECT_EQ(target.encRetScale()->get({0, 0}).floatValue(), 0.0f);
    input.resetState();
    EXPECT_EQ(input.state().encRetScale()->get({0, 0}).floatValue(), 0.0f);
}

TEST_F(LSEENDModelTest, InputsCheckSizesAndCountWarmupFromTheMask) {
    LSEENDInput input(lseendtest::tinyMetadata());
    // The input carries eight named features; the model's output, probs, is not among them.
    EXPECT_EQ(input.featureNames(), (std::set<std::string>{"features", "enc_kv", "enc_scale", "enc_conv_cache",
                                                           "cnn_window", "dec_kv", "dec_scale", "valid_mask"}));
    EXPECT_TRUE(input.featureValue("dec_kv"));
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_EQ(input.outputProbs()->shape(), (std::vector<std::int64_t>{1, 10, 2}));
    // The output buffer is aligned to 64 bytes.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(input.outputProbs()->dataPointer()) % 64, 0u);

    try {
        input.loadInputs(features(0.0f), std::vector<float>(9, 1.0f));
        ADD_FAILURE() << "accepted a short mask";
    } catch (const LSEENDError& error) {
        // The message reports both the size given and the size expected.
        EXPECT_EQ(error, LSEENDError::invalidInputSize("Input size mismatch: new=9 expected=10"));
    }
    try {  // the mask is checked first
        // Both sizes are wrong here, yet the error reports the mask's 11, so the mask is checked
        // before the features.
        input.loadInputs(std::vector<float>(3), std::vector<float>(11, 1.0f));
        ADD_FAILURE() << "accepted";
    } catch (const LSEENDError& error) {
        EXPECT_EQ(error.message(), "Input size mismatch: new=11 expected=10");
    }
    auto mask = ones();
    mask[0] = 0.0f;
    // A negative zero counts as masked like a plain zero, so the two zero entries give 2 warm-up
    // frames.
    mask[1] = -0.0f;
    input.loadInputs(features(0.0f), mask);
    EXPECT_EQ(input.warmupFrames, 2);
}

TEST_F(LSEENDModelTest, AModelWithoutTheLSEENDOutputsIsRefused) {
    sonaric::testing::TemporaryDirectory temp;
    coreml::BundleWriter writer;
    auto& f = writer.function();
    // This bundle has a valid config but only a probs identity output, without the other features
    // LSEENDModel uses, and constructing the model from it throws.
    auto x = f.input("features", coreml::mil::DataType::fp32, {1, 21, 8});
    f.output(f.op("identity", {{"x", x}}, "probs"));
    writer.setUserMetadata("config", lseendtest::configText(lseendtest::tinyMetadata(), false));
    writer.writeCompiled(temp / "other.mlmodelc");
    EXPECT_THROW(LSEENDModel(temp / "other.mlmodelc", coreml::MLComputeUnits::cpuOnly), LSEENDError);
}

// ---- Loading from the hub ----

class LSEENDHubTest : public LSEENDModelTest {
protected:
    void SetUp() override {
        // The hub is created once, never deleted, and reset for each test; the registry points at
        // it with offline mode off.
        if (!hub) hub = new fakehub::FakeHub();
        hub->reset();
        ModelHub::setOfflineMode(false);
        ModelRegistry::setBaseURL(hub->baseURL());
    }
    // Only the base URL is restored here; tests that turn offline mode on turn it off again
    // themselves.
    void TearDown() override { ModelRegistry::resetBaseURL(); }

    // The bundle's files under the variant's step folder of the shared repository.
    static fakehub::HubRepository repository(bool withProgram = true) {
        fakehub::HubRepository repo("Kestrow/ls-eend-coreml");
        // The bundle's files are published under the relative path for dih3 at 100 ms.
        const std::string prefix = LSEENDModel::relativeModelPath(Variant::dihard3, StepSize::step100ms) + "/";
        for (const auto& entry : fs::recursive_directory_iterator(directory->bundle)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), directory->bundle).generic_string();
            // Leaving out model.mil makes the downloaded bundle incomplete.
            if (!withProgram && relative == "model.mil") continue;
            std::ifstream in(entry.path(), std::ios::binary);
            repo.addFile(prefix + relative, std::string(std::istreambuf_iterator<char>(in), {}));
        }
        // A file in the 200 ms folder lets the next test check that only the requested step's
        // folder is fetched.
        repo.addFile("optimized/dih3/200ms/ls_eend_dih3_200ms.mlmodelc/model.mil", "not fetched", false);
        return repo;
    }
    static inline fakehub::FakeHub* hub = nullptr;
};

TEST_F(LSEENDHubTest, FetchesOnlyTheStepsFolderAndLoadsFromTheCacheAfterwards) {
    hub->addRepository(repository());
    sonaric::testing::TemporaryDirectory cache;
    std::vector<double> fractions;
    auto model = LSEENDModel::loadFromHuggingFace(
        Variant::dihard3, StepSize::step100ms, cache.path(), coreml::MLComputeUnits::cpuOnly,
        [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
    EXPECT_EQ(model->metadata(), lseendtest::tinyMetadata());
    // The cache nests the repository path under ls-eend/dih3.
    EXPECT_TRUE(fs::exists(cache / "ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc/model.mil"));
    EXPECT_FALSE(fs::exists(cache / "ls-eend/dih3/optimized/dih3/200ms"));
    ASSERT_FALSE(fractions.empty());
    // The last progress report is exactly 1.0.
    EXPECT_EQ(fractions.back(), 1.0);

    const auto requests = hub->requests().size();
    ModelHub::setOfflineMode(true);  // a cached bundle needs no network
    EXPECT_NO_THROW(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, cache.path()));
    ModelHub::setOfflineMode(false);
    // The request count is unchanged, so the second load was served from the cache.
    EXPECT_EQ(hub->requests().size(), requests);
}

TEST_F(LSEENDHubTest, ABundleStillMissingAfterTheDownloadIsReported) {
    hub->addRepository(repository(false));
    sonaric::testing::TemporaryDirectory cache;
    try {
        LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms, cache.path());
        ADD_FAILURE() << "loaded";
    } catch (const LSEENDError& error) {
        const std::string relative = "optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";
        // The error names both the cache location it checked and the expected path in the
        // repository.
        EXPECT_EQ(error, LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " +
                                                           (cache.path() / "ls-eend/dih3" / relative).string() +
                                                           ". Expected HF path: " + relative));
    }
}

TEST_F(LSEENDHubTest, WithoutACacheDirectoryTheApplicationSupportFolderIsUsed) {
    sonaric::testing::TemporaryDirectory home;
    // The previous value is saved, then restored at the end, or unset if there was none.
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // With no cache directory given, the loader looks in Sonaric/Models under XDG_DATA_HOME;
    // offline mode shows the bundle is loaded from there without downloading.
    const fs::path expected = home / "Sonaric/Models/ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc";
    fs::create_directories(expected.parent_path());
    fs::copy(directory->bundle, expected, fs::copy_options::recursive);
    ModelHub::setOfflineMode(true);
    EXPECT_NO_THROW(LSEENDModel::loadFromHuggingFace(Variant::dihard3, StepSize::step100ms));
    ModelHub::setOfflineMode(false);
    if (previous) {
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace

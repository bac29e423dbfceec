/*
 * Tests the streaming and offline Sortformer model wrappers, both with scripted models and with
 * tiny real bundles written to a temporary folder. A scripted model records each run's inputs and
 * answers fixed outputs. For the streaming model the tests check the input arrays' shapes and how
 * inputs are copied in: cut when too long, zero-filled when short, cleared between runs. They also
 * check which output name is preferred, which missing or mistyped outputs raise inferenceFailed,
 * when Float16 embeddings are read, how the five geometry values are parsed from metadata, and
 * which compute units are recommended. For the offline model they check the preset constants, the
 * band-major input window, the prediction checks, and that loading a package leaves no compiled
 * copy behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Streaming/OfflineSortformerModels.hpp"
#include "Sonaric/Diarization/Streaming/SortformerError.hpp"
#include "Sonaric/Diarization/Streaming/SortformerModels.hpp"
#include "tests/Sonaric/Diarization/Streaming/SortformerModelTestSupport.hpp"
#include "tests/Sonaric/Hub/Catalogue/ScopedEnvironment.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
namespace ct = coreml::testing;
using coreml::MLComputeUnits;
using coreml::MLMultiArrayDataType;
using Variant = ModelNames::Sortformer::Variant;
using Precision = ModelNames::Sortformer::ModelPrecision;

namespace {

constexpr std::int64_t kModelDims = SortformerConfig::preEncoderDims;

// Lists the six streaming inputs, with shapes sized from the configuration. The scripted model is
// described with them, so runMainModel finds an array for every input it fills.
std::vector<coreml::MLFeatureDescription> streamingInputs(const SortformerConfig& config) {
    return {ct::arrayFeature("chunk", MLMultiArrayDataType::Float32, {1, config.chunkMelFrames(), 128}),
            ct::arrayFeature("chunk_lengths", MLMultiArrayDataType::Int32, {1}),
            ct::arrayFeature("spkcache", MLMultiArrayDataType::Float32, {1, config.spkcacheLen, kModelDims}),
            ct::arrayFeature("spkcache_lengths", MLMultiArrayDataType::Int32, {1}),
            ct::arrayFeature("fifo", MLMultiArrayDataType::Float32, {1, config.fifoLen, kModelDims}),
            ct::arrayFeature("fifo_lengths", MLMultiArrayDataType::Int32, {1})};
}

// A scripted streaming model answering `outputs` (by name) and recording the inputs of its last run.
struct Scripted {
    // The record is shared with the script's lambda, which copies each run's inputs into it.
    // input() therefore reads what the most recent run was given.
    std::shared_ptr<ct::ScriptInputs> lastInputs = std::make_shared<ct::ScriptInputs>();
    std::shared_ptr<coreml::MLModel> model;

    Scripted(const SortformerConfig& config, ct::ScriptOutputs outputs, coreml::MLModelMetadata metadata = {}) {
        std::vector<coreml::MLFeatureDescription> described;
        for (const auto& [name, array] : outputs)
            described.push_back(ct::arrayFeature(name, array->dataType(), array->shape()));
        auto record = lastInputs;
        model = ct::makeScriptedModel(ct::describe(streamingInputs(config), described, {}, std::move(metadata)),
                                      [record, outputs](const ct::ScriptInputs& inputs, coreml::MLState*) {
                                          *record = inputs;
                                          return outputs;
                                      });
    }
    std::vector<float> input(const std::string& name) const { return ct::values(*lastInputs->multiArray(name)); }
};

ct::ScriptOutputs fullOutputs() {
    // Both the plain and the _out name of each output are present, with different values. The
    // first test expects the _out values (1..8, 2, 0.5..2.5), which shows the _out name wins.
    return {{"speaker_preds_out", ct::floatArray({1, 2, 4}, {1, 2, 3, 4, 5, 6, 7, 8})},
            {"speaker_preds", ct::floatArray({1, 1, 4}, {9, 9, 9, 9})},
            {"chunk_pre_encoder_lengths_out", ct::int32Array({1}, {2})},
            {"chunk_pre_encoder_lengths", ct::int32Array({1}, {7})},
            {"chunk_pre_encoder_embs_out", ct::floatArray({1, 1, 3}, {0.5f, 1.5f, 2.5f})},
            {"chunk_pre_encoder_embs", ct::floatArray({1, 1, 3}, {9, 9, 9})}};
}

SortformerModels::MainModelOutput run(SortformerModels& models, const SortformerConfig& config) {
    // Passes ten ones with a length of 10 and no cache or FIFO. This is enough for tests that only
    // look at the outputs.
    return models.runMainModel(std::vector<float>(10, 1.0f), 10, {}, 0, {}, 0, config);
}

struct CapturedLog {
    // Turns console mirroring off, so the records go only to the capture sink that contains()
    // searches.
    CapturedLog() { AppLogger::setMirrorsToConsole(false); }
    bool contains(const std::string& part, const std::string& category) const {
        for (const auto& r : sink.records())
            if (r.category == category && r.message.find(part) != std::string::npos) return true;
        return false;
    }
    platform::logging::CaptureSink sink;
};

class TempDir {
public:
    // The folder name holds the process id and the test name, so separate processes and tests
    // never share a folder. It is removed before use and again on destruction.
    TempDir()
        : path_(fs::temp_directory_path() / ("sortformer-models-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

SortformerConfig tinyStreaming(std::optional<Variant> variant = std::nullopt) {
    // chunkLen 1, no left context, right context 1: 16 mel frames, 2 embedding frames per chunk.
    return SortformerConfig(variant, Precision::fp16, 1, 0, 1, 2, 16, 1, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f,
                            false);
}

}  // namespace

TEST(SortformerModels, ArraysInputsAndPreferredOutputs) {
    const SortformerConfig config = SortformerConfig::fastV2();
    Scripted scripted(config, fullOutputs());
    // The compilation duration given here is only stored and reported back by
    // compilationDuration().
    SortformerModels models(config, scripted.model, 1.25);
    EXPECT_EQ(models.compilationDuration(), 1.25);
    // fastV2's arrays are 112 mel frames of 128 bands for the chunk, 40 frames for the FIFO and
    // 188 frames for the speaker cache.
    EXPECT_EQ(models.chunkArray()->shape(), (std::vector<std::int64_t>{1, 112, 128}));
    EXPECT_EQ(models.fifoArray()->shape(), (std::vector<std::int64_t>{1, 40, kModelDims}));
    EXPECT_EQ(models.spkcacheArray()->shape(), (std::vector<std::int64_t>{1, 188, kModelDims}));
    EXPECT_EQ(models.chunkLengthArray()->dataType(), MLMultiArrayDataType::Int32);

    // A long spkcache is cut at the array, a short FIFO leaves zeros after it.
    std::vector<float> spkcache(188 * kModelDims + 7, 2.0f);
    std::vector<float> fifo = {3.0f, 4.0f};
    std::vector<float> chunk(112 * 128, 0.25f);
    const auto output = models.runMainModel(chunk, 112, spkcache, 188, fifo, 1, config);
    // The predictions come from speaker_preds_out (1..8), not speaker_preds (9s). The chunk length
    // is 2 from the _out output, not 7.
    EXPECT_EQ(output.predictions, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(output.chunkLength, 2);
    EXPECT_EQ(output.chunkEmbeddings, (std::vector<float>{0.5f, 1.5f, 2.5f}));
    // The seven spare spkcache values past 188 × D are dropped. The three length inputs carry the
    // counts passed in, read back here as floats.
    EXPECT_EQ(scripted.input("spkcache"), std::vector<float>(188 * kModelDims, 2.0f));
    std::vector<float> expectedFifo(40 * kModelDims, 0.0f);
    expectedFifo[0] = 3.0f, expectedFifo[1] = 4.0f;
    EXPECT_EQ(scripted.input("fifo"), expectedFifo);
    EXPECT_EQ(scripted.input("chunk"), chunk);
    EXPECT_EQ(scripted.input("chunk_lengths"), std::vector<float>{112});
    EXPECT_EQ(scripted.input("spkcache_lengths"), std::vector<float>{188});
    EXPECT_EQ(scripted.input("fifo_lengths"), std::vector<float>{1});

    // A second, shorter run clears what the first left in the arrays.
    models.runMainModel(std::vector<float>{9.0f}, 1, {}, 0, {}, 0, config);
    std::vector<float> expectedChunk(112 * 128, 0.0f);
    expectedChunk[0] = 9.0f;
    EXPECT_EQ(scripted.input("chunk"), expectedChunk);
    EXPECT_EQ(scripted.input("spkcache"), std::vector<float>(188 * kModelDims, 0.0f));

    // 2^31 is one more than the largest Int32. A chunk length that large is refused with a
    // SortformerError.
    EXPECT_THROW(models.runMainModel({}, std::int64_t{1} << 31, {}, 0, {}, 0, config), SortformerError);
}

TEST(SortformerModels, PlainOutputNamesAndMissingOutputs) {
    const SortformerConfig config = SortformerConfig::fastV2();
    {
        // With only the plain names present, those outputs are read instead.
        Scripted plain(config, {{"speaker_preds", ct::floatArray({1, 1, 4}, {1, 2, 3, 4})},
                                {"chunk_pre_encoder_lengths", ct::int32Array({1}, {5})},
                                {"chunk_pre_encoder_embs", ct::floatArray({1, 1, 2}, {6, 7})}});
        SortformerModels models(config, plain.model, 0);
        const auto output = run(models, config);
        EXPECT_EQ(output.predictions, (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(output.chunkLength, 5);
        EXPECT_EQ(output.chunkEmbeddings, (std::vector<float>{6, 7}));
    }
    // The version variable is unset for these rows. The version decides whether Float16 embeddings
    // are read, as the next test shows.
    const ScopedEnvironment version("SONARIC_PLATFORM_VERSION", std::nullopt);
    struct Row {
        const char* name;
        std::vector<std::string> drop;
        ct::ScriptOutputs replace;
        std::string message;
    };
    // Each row drops outputs and may put one back in a wrong form. A Float16 prediction array, an
    // empty or Float32 lengths array, and an absent output all give the same "Missing" message.
    const Row rows[] = {
        {"no predictions", {"speaker_preds_out", "speaker_preds"}, {}, "Missing speaker_preds or speaker_preds_out"},
        {"Float16 predictions only",
         {"speaker_preds"},
         {{"speaker_preds_out", ct::halfArray({1, 1, 4}, {1, 2, 3, 4})}},
         "Missing speaker_preds or speaker_preds_out"},
        {"no lengths",
         {"chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths"},
         {},
         "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"empty lengths",
         {"chunk_pre_encoder_lengths"},
         {{"chunk_pre_encoder_lengths_out", ct::int32Array({0}, {})}},
         "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"Float32 lengths",
         {"chunk_pre_encoder_lengths"},
         {{"chunk_pre_encoder_lengths_out", ct::floatArray({1}, {2})}},
         "Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out"},
        {"no embeddings",
         {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"},
         {},
         "Missing chunk_pre_encoder_embs_out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ct::ScriptOutputs outputs = fullOutputs();
        for (const auto& name : row.drop) outputs.erase(name);
        // Replacements are applied after the drops, so a row can put back one of the names it
        // removed, with a different type or shape.
        for (const auto& [name, array] : row.replace) outputs[name] = array;
        Scripted scripted(config, outputs);
        SortformerModels models(config, scripted.model, 0);
        try {
            run(models, config);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            // Errors compare by value, so both the case and the exact message must match.
            EXPECT_EQ(error, SortformerError::inferenceFailed(row.message));
        }
    }
}

TEST(SortformerModels, Float16EmbeddingsOnlyFromVersion15On) {
    const SortformerConfig config = SortformerConfig::fastV2();
    ct::ScriptOutputs outputs = fullOutputs();
    outputs.erase("chunk_pre_encoder_embs");
    // The only embeddings are Float16, under the _out name. 0.5, -2 and 1024 are exact in half
    // precision, so the conversion must return them unchanged.
    outputs["chunk_pre_encoder_embs_out"] = ct::halfArray({1, 1, 3}, {0.5f, -2.0f, 1024.0f});
    Scripted scripted(config, outputs);
    SortformerModels models(config, scripted.model, 0);
    // Versions 15.0 and 27.3 both read the Float16 embeddings. 14.6.0 treats them as missing, with
    // the same message as an absent output.
    for (const char* version : {"15.0", "27.3"}) {
        const ScopedEnvironment environment("SONARIC_PLATFORM_VERSION", version);
        EXPECT_EQ(run(models, config).chunkEmbeddings, (std::vector<float>{0.5f, -2.0f, 1024.0f})) << version;
    }
    const ScopedEnvironment older("SONARIC_PLATFORM_VERSION", "14.6.0");
    try {
        run(models, config);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error, SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out"));
    }
}

TEST(SortformerModels, EmbeddedGeometryFromMetadata) {
    const SortformerConfig config = SortformerConfig::fastV2();
    // Values with an explicit + or - sign parse. The unrelated "other" key is ignored.
    const std::map<std::string, std::string> valid = {{"chunk_len", "6"},           {"chunk_left_context", "+1"},
                                                      {"chunk_right_context", "7"}, {"fifo_len", "-40"},
                                                      {"spkcache_len", "188"},      {"other", "x"}};
    struct Row {
        const char* name;
        std::optional<std::map<std::string, std::string>> metadata;
        std::optional<SortformerModels::EmbeddedConfig> expected;
    };
    // Returns the valid metadata with `key` set to `value`, or with `key` erased when no value is
    // given.
    auto with = [&](const std::string& key, std::optional<std::string> value) {
        auto m = valid;
        value ? void(m[key] = *value) : void(m.erase(key));
        return m;
    };
    // Any malformed value or missing key drops the whole embedded configuration to nullopt, never
    // a partial one. INT64_MIN parses, while 9223372036854775808, one past INT64_MAX, counts as
    // overflow.
    const Row rows[] = {
        {"all five", valid, SortformerModels::EmbeddedConfig{6, 1, 7, -40, 188}},
        {"no metadata", std::nullopt, std::nullopt},
        {"trailing space", with("chunk_len", "6 "), std::nullopt},
        {"leading space", with("chunk_len", " 6"), std::nullopt},
        {"missing key", with("spkcache_len", std::nullopt), std::nullopt},
        {"empty", with("fifo_len", ""), std::nullopt},
        {"sign only", with("fifo_len", "+"), std::nullopt},
        {"decimal point", with("fifo_len", "4.0"), std::nullopt},
        {"overflow", with("fifo_len", "9223372036854775808"), std::nullopt},
        {"lowest", with("fifo_len", "-9223372036854775808"), SortformerModels::EmbeddedConfig{6, 1, 7, INT64_MIN, 188}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        coreml::MLModelMetadata metadata;
        // creatorDefined carries the metadata map. The nullopt row builds a model that has none.
        metadata.creatorDefined = row.metadata;
        Scripted scripted(config, fullOutputs(), metadata);
        EXPECT_EQ(SortformerModels(config, scripted.model, 0).embeddedConfig(), row.expected);
    }
}

TEST(SortformerModels, ComputeUnitsByVariantPrecisionAndMemory) {
    CapturedLog log;
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // 15 / 2 GiB is 7.5 GiB, which lies between the 4 GiB and 8 GiB rows.
    const std::uint64_t sevenAndAHalf = 15 * gib / 2;
    SortformerConfig palettized = SortformerConfig::highContextV2_1();
    palettized.precision = Precision::palettized;
    struct Row {
        const char* name;
        SortformerConfig config;
        std::uint64_t memory;
        MLComputeUnits expected;
    };
    // Only fp16 high-context configurations on the 7.5 and 4 GiB devices get cpuOnly. The same
    // fp16 head at 8 GiB, the palettized head, the fast variant and a configuration without a
    // variant all get all.
    const Row rows[] = {
        {"high context fp16, 7.5 GiB", SortformerConfig::highContextV2_1(), sevenAndAHalf, MLComputeUnits::cpuOnly},
        {"high context v2 fp16, 4 GiB", SortformerConfig::highContextV2(), 4 * gib, MLComputeUnits::cpuOnly},
        {"high context fp16, 8 GiB", SortformerConfig::highContextV2_1(), 8 * gib, MLComputeUnits::all},
        {"high context palettized, 7.5 GiB", palettized, sevenAndAHalf, MLComputeUnits::all},
        {"fast fp16, 7.5 GiB", SortformerConfig::fastV2(), sevenAndAHalf, MLComputeUnits::all},
        {"no variant", tinyStreaming(), 1 * gib, MLComputeUnits::all},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(row.config, row.memory), row.expected);
    }
    // The fallback's log names the variant and the memory. 7.5 GiB appears as 7.5GB with one
    // decimal, so the figure is the byte count divided by 2^30.
    EXPECT_TRUE(
        log.contains("Loading large fp16 highContextV2_1 head on a 7.5GB device with .cpuOnly to avoid the "
                     "multi-minute ANE compile hang. Use SortformerConfig.precision = .palettized for an "
                     "ANE-friendly ~330MB build, or pass computeUnits explicitly to override.",
                     "SortformerModels"));
    EXPECT_TRUE(log.contains("Loading large fp16 highContextV2 head on a 4.0GB device", "SortformerModels"));
}

TEST(SortformerModels, LocalLoadRunsATinyRealBundle) {
    TempDir dir;
    CapturedLog log;
    const SortformerConfig config = tinyStreaming();
    // The metadata repeats tinyStreaming's geometry, so embeddedConfig() must read back exactly
    // {1, 0, 1, 2, 16}.
    const fs::path bundle = sortformertest::writeStreamingBundle(config, dir.path() / "Tiny.mlmodelc",
                                                                 {{"chunk_len", "1"},
                                                                  {"chunk_left_context", "0"},
                                                                  {"chunk_right_context", "1"},
                                                                  {"fifo_len", "2"},
                                                                  {"spkcache_len", "16"}});
    SortformerModels models = SortformerModels::load(config, bundle, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{1, 0, 1, 2, 16}));
    // The log shows the compute units as a number, 0 for the cpuOnly passed here.
    EXPECT_TRUE(log.contains("Loaded main Sortformer model (computeUnits=0)", "SortformerModels"));
    EXPECT_TRUE(log.contains("Models loaded in ", "SortformerModels"));

    std::vector<float> chunk(16 * 128);
    // Chunk values follow their position modulo 1024. Embedding frame i, value j must therefore
    // equal chunk[i × 1024 + j], since the bundle groups 8 frames of 128 and keeps the first 512.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 1024) / 1024.0f;
    const std::vector<float> spkcache(16 * kModelDims, 0.5f);
    const std::vector<float> fifo(1 * kModelDims, -1.0f);  // one valid frame, the other left zero
    // With the bundle's weights, a frame whose values are all v gives sigmoid((k + 1) v) for
    // speaker k. The 0.5 cache gives (k + 1) × 0.5, the -1 FIFO frame gives -(k + 1), and the
    // zeroed FIFO slot gives sigmoid(0) = 0.5.
    const auto output = models.runMainModel(chunk, 16, spkcache, 16, fifo, 1, config);
    EXPECT_EQ(output.chunkLength, 2);
    ASSERT_EQ(output.chunkEmbeddings.size(), static_cast<std::size_t>(2 * kModelDims));
    for (std::int64_t i = 0; i < 2; ++i)
        for (std::int64_t j = 0; j < kModelDims; ++j)
            ASSERT_EQ(output.chunkEmbeddings[i * kModelDims + j], chunk[i * 1024 + j]) << i << ", " << j;
    // There is one prediction row for each of the 16 cache, 2 FIFO and 2 chunk frames, with 4
    // speakers each. Cache rows come first, then FIFO rows from index 16.
    ASSERT_EQ(output.predictions.size(), static_cast<std::size_t>((16 + 2 + 2) * 4));
    const auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(output.predictions[k], sigmoid((k + 1) * 0.5), 1e-5);      // cache frame 0
        EXPECT_NEAR(output.predictions[16 * 4 + k], sigmoid(-(k + 1)), 1e-5);  // FIFO frame 0
        EXPECT_NEAR(output.predictions[17 * 4 + k], 0.5, 1e-6);                // the empty FIFO slot
    }
    // Without explicit units the recommendation applies.
    EXPECT_EQ(SortformerModels::load(config, bundle).mainModel()->configuration().computeUnits, MLComputeUnits::all);
}

// Besides the constants, the frame duration is 8 × 160 / 16000 = 0.08 s: one output frame per 8
// mel strides of 160 samples.
TEST(OfflineSortformerModels, ConfigurationPreset) {
    const OfflineSortformerConfig preset = OfflineSortformerConfig::offlineV2_1();
    EXPECT_EQ(preset.precision, Precision::fp16);
    EXPECT_EQ(preset.overlapOutputFrames, 100);
    EXPECT_EQ(OfflineSortformerConfig::windowOutputFrames, 384);
    EXPECT_EQ(OfflineSortformerConfig::windowMelFrames(), 3072);
    EXPECT_EQ(OfflineSortformerConfig::numSpeakers, 4);
    EXPECT_EQ(OfflineSortformerConfig::melFeatures, 128);
    EXPECT_EQ(OfflineSortformerConfig::sampleRate, 16000);
    EXPECT_EQ(OfflineSortformerConfig::melWindow, 400);
    EXPECT_EQ(OfflineSortformerConfig::melStride, 160);
    EXPECT_EQ(OfflineSortformerConfig::subsamplingFactor, 8);
    EXPECT_EQ(preset.frameDurationSeconds(), 8.0f * 160.0f / 16000.0f);
    const OfflineSortformerConfig custom(Precision::palettized, 0);
    EXPECT_EQ(custom.precision, Precision::palettized);
    EXPECT_EQ(custom.overlapOutputFrames, 0);
}

TEST(OfflineSortformerModels, WindowIsBandMajorAndClearedPastTheValidFrames) {
    auto lastInputs = std::make_shared<ct::ScriptInputs>();
    auto model = ct::makeScriptedModel(
        ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 128, 3072}),
                      ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1})},
                     {ct::arrayFeature("speaker_preds", MLMultiArrayDataType::Float32, {1, 384, 4})}),
        [lastInputs](const ct::ScriptInputs& inputs, coreml::MLState*) {
            *lastInputs = inputs;
            return ct::ScriptOutputs{{"speaker_preds", ct::floatArray({1, 384, 4}, std::vector<float>(1536, 0.25f))}};
        });
    OfflineSortformerModels models(OfflineSortformerConfig::offlineV2_1(), model, 0);
    EXPECT_EQ(models.melArray()->shape(), (std::vector<std::int64_t>{1, 128, 3072}));

    // Frame t, band b holds t x 1000 + b.
    std::vector<float> mel(4000 * 128);
    for (std::int64_t t = 0; t < 4000; ++t)
        for (std::int64_t b = 0; b < 128; ++b) mel[t * 128 + b] = static_cast<float>(t * 1000 + b);
    // The 4000 input frames exceed the 3072-frame window, so only the first 3072 are copied and
    // mel_length is capped at 3072.
    EXPECT_EQ(models.runOffline(mel, 4000), std::vector<float>(1536, 0.25f));
    auto window = ct::values(*lastInputs->multiArray("mel"));
    EXPECT_EQ(ct::values(*lastInputs->multiArray("mel_length")), std::vector<float>{3072});
    // The window is band-major: frame t of band b sits at b × 3072 + t, transposing the
    // frame-major input.
    for (std::int64_t b : {0, 1, 127})
        for (std::int64_t t : {0, 1, 3071}) EXPECT_EQ(window[b * 3072 + t], static_cast<float>(t * 1000 + b));

    // A one-frame run leaves only frame 0 in each band. Everything the 4000-frame run wrote after
    // it must be zeroed.
    models.runOffline(mel, 1);
    window = ct::values(*lastInputs->multiArray("mel"));
    EXPECT_EQ(ct::values(*lastInputs->multiArray("mel_length")), std::vector<float>{1});
    for (std::int64_t b = 0; b < 128; ++b) {
        ASSERT_EQ(window[b * 3072], static_cast<float>(b));
        for (std::int64_t t = 1; t < 3072; ++t) ASSERT_EQ(window[b * 3072 + t], 0.0f) << b << ", " << t;
    }
    // 127 values cannot hold one frame of 128 bands, and a negative frame count is refused too.
    EXPECT_THROW(models.runOffline(std::vector<float>(127), 1), SortformerError);
    EXPECT_THROW(models.runOffline(mel, -1), SortformerError);
}

TEST(OfflineSortformerModels, MissingWrongTypeOrShortPredictions) {
    struct Row {
        const char* name;
        std::string outputName;
        std::shared_ptr<coreml::MLMultiArray> output;
        std::string message;
    };
    // A wrong name and a Float16 array are both reported as missing. A 383-frame output holds 1532
    // values, short of 384 × 4 = 1536.
    const Row rows[] = {
        {"other name", "preds", ct::floatArray({1, 384, 4}, std::vector<float>(1536)), "Missing speaker_preds"},
        {"Float16", "speaker_preds", ct::halfArray({1, 384, 4}, std::vector<float>(1536)), "Missing speaker_preds"},
        {"short", "speaker_preds", ct::floatArray({1, 383, 4}, std::vector<float>(1532)),
         "speaker_preds holds 1532 values, expected at least 1536"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto output = row.output;
        auto model =
            ct::makeScriptedModel(ct::describe({ct::arrayFeature("mel", MLMultiArrayDataType::Float32, {1, 128, 3072}),
                                                ct::arrayFeature("mel_length", MLMultiArrayDataType::Int32, {1})},
                                               {ct::arrayFeature(row.outputName, output->dataType(), output->shape())}),
                                  [name = row.outputName, output](const ct::ScriptInputs&, coreml::MLState*) {
                                      return ct::ScriptOutputs{{name, output}};
                                  });
        OfflineSortformerModels models(OfflineSortformerConfig::offlineV2_1(), model, 0);
        try {
            models.runOffline(std::vector<float>(128, 1.0f), 1);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error, SortformerError::inferenceFailed(row.message));
        }
    }
}

TEST(OfflineSortformerModels, LocalLoadRunsATinyRealBundleFromABundleOrAPackage) {
    TempDir dir;
    CapturedLog log;
    std::vector<float> mel(3072 * 128);
    for (std::int64_t t = 0; t < 3072; ++t)
        for (std::int64_t b = 0; b < 128; ++b) mel[t * 128 + b] = t < 8 ? 0.5f : (t < 16 ? -1.0f : 0.0f);
    const fs::path compiled = sortformertest::writeOfflineBundle(dir.path() / "Offline.mlmodelc");
    const fs::path package = sortformertest::writeOfflineBundle(dir.path() / "Offline.mlpackage", true);
    // A copy with an upper-case .MLMODELC extension must load just like the compiled bundle.
    fs::copy(compiled, dir.path() / "Upper.MLMODELC", fs::copy_options::recursive);
    for (const fs::path& path : {compiled, package, dir.path() / "Upper.MLMODELC"}) {
        SCOPED_TRACE(path.filename().string());
        OfflineSortformerModels models =
            OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), path, MLComputeUnits::cpuOnly);
        const auto preds = models.runOffline(mel, 3072);
        ASSERT_EQ(preds.size(), 1536u);
        const auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
        for (int k = 0; k < 4; ++k) {
            // Output frame 0 averages 0.5 in every band, frame 1 -1, the rest 0.
            EXPECT_NEAR(preds[k], sigmoid((k + 1) * 0.5), 1e-5);
            EXPECT_NEAR(preds[4 + k], sigmoid(-(k + 1)), 1e-5);
            EXPECT_NEAR(preds[8 + k], 0.5, 1e-6);
        }
    }
    EXPECT_TRUE(log.contains("Loaded offline Sortformer model in ", "OfflineSortformerModels"));
    // As in the streaming log, cpuOnly shows as computeUnits=0.
    EXPECT_TRUE(log.contains("s (computeUnits=0)", "OfflineSortformerModels"));
}

TEST(OfflineSortformerModels, ALoadedPackageLeavesNoCompiledCopyBehind) {
    // Each load of a package compiles it; a copy left in the temporary folder every time would fill
    // the disk with the model's weights over a long-running process.
    TempDir dir;
    const fs::path scratch = dir.path() / "tmp";
    fs::create_directories(scratch);
    // TMPDIR points at an empty scratch folder, so any compiled copy a load leaves behind would
    // show up there.
    const ScopedEnvironment temporary("TMPDIR", scratch.string());
    const fs::path package = sortformertest::writeOfflineBundle(dir.path() / "Offline.mlpackage", true);
    for (int load = 0; load < 2; ++load) {
        OfflineSortformerModels models =
            OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), package, MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.runOffline(std::vector<float>(3072 * 128, 0.0f), 3072).size(), 1536u);
        // The folder is checked after each of the two loads while the model is still alive, so a
        // copy kept for the model's lifetime would also fail.
        EXPECT_TRUE(fs::is_empty(scratch)) << "load " << load;
    }
    EXPECT_TRUE(fs::is_directory(package)) << "the package itself stays";
}

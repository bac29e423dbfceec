// The Cohere pipeline on tiny real bundles written with BundleWriter and run by the executor, loaded
// from folders: short and long audio through both decoder variants, and the loading errors.
//
// The tiny models: the encoder hands the first 438 frames of its features on, transposed to
// [1, 438, 128]. The decoder adds 1 to every cache value at every step, so a cache value counts the
// steps it has been through; its logits are table[position] + table[that count], where row p of the
// table favours the token of position p. Only when every step's caches come back as the next step's
// inputs do the two rows agree; otherwise the end token ties and wins at the first generated step.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/CoreML/Bundle/BundleWriter.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/ASR/Cohere/CohereAsrError.hpp"
#include "Sonaric/ASR/Cohere/CoherePipeline.hpp"
#include "tests/Support/AudioFixtures/AudioFixtures.hpp"
#include "tests/Support/Cohere/ScriptedCohere.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
using coreml::BundleWriter;
using coreml::mil::DataType;
using Variant = CoherePipeline::DecoderVariant;

namespace {

// Width of every logits row and of each table row, so every favoured token id (20 to 24 and the
// end token) must stay below 32.
constexpr std::int64_t tinyVocabulary = 32;
const std::vector<std::int64_t> spoken = {20, 21, 22, 23, 24};  // "hello worldé"

// The encoder's feature_length input is declared but feeds no op; only input_features reaches the
// output, through a fixed slice of its first 438 frames.
void writeEncoder(const fs::path& folder) {
    BundleWriter writer;
    auto& f = writer.function();
    auto features = f.input("input_features", DataType::fp32, {1, 128, 3500});
    f.input("feature_length", DataType::int32, {1});
    auto head = f.op(
        "slice_by_size",
        {{"x", features}, {"begin", BundleWriter::int32s({0, 0, 0})}, {"size", BundleWriter::int32s({1, 128, 438})}},
        "head");
    // The perm {0, 2, 1} swaps the last two axes, turning the [1, 128, 438] slice into [1, 438,
    // 128], the shape the decoder declares for encoder_hidden_states.
    f.output(f.op("transpose", {{"x", head}, {"perm", BundleWriter::int32s({0, 2, 1})}}, "hidden_states"));
    // The loading test expects the log line "Loading encoder from
    // <folder>/cohere_encoder.mlmodelc", so the pipeline looks for this exact bundle name.
    writer.writeCompiled(folder / "cohere_encoder.mlmodelc");
}

// With withCaches false the sixteen state inputs are named k_state_i and v_state_i while the
// outputs keep their _cache_ names, which is what LoadingErrors uses to build a decoder the loader
// refuses for lacking k_cache_0.
void writeDecoder(const fs::path& folder, Variant variant, bool withCaches = true) {
    BundleWriter writer;
    auto& f = writer.function();
    f.input("input_id", DataType::int32, {1, 1});
    auto position = f.input("position_id", DataType::int32, {1, 1});
    f.input("encoder_hidden_states", DataType::fp32, {1, 438, 128});
    f.input("cross_attention_mask", DataType::fp16, {1, 1, 1, 438});
    // v1 gets an attention mask whose last axis is flexible, ranged 1 to 108; v2 fixes it at 108,
    // so the two variants differ only in this input's shape and the bundle name.
    if (variant == Variant::v1) {
        f.input("attention_mask", DataType::fp16, {1, 1, 1, -1});
        writer.setShapeRange("attention_mask", {{1, 1}, {1, 1}, {1, 1}, {1, 108}});
    } else {
        f.input("attention_mask", DataType::fp16, {1, 1, 1, 108});
    }
    std::vector<BundleWriter::Var> caches;
    // Inputs are pushed as k0, v0, k1, v1 and so on, so caches[0] is layer 0's k cache, the one
    // read as the step counter, and index i maps back to kind i % 2 and layer i / 2 when the
    // outputs are named.
    for (int i = 0; i < 8; ++i)
        for (const char* kind : {"k", "v"})
            caches.push_back(f.input(std::string(kind) + (withCaches ? "_cache_" : "_state_") + std::to_string(i),
                                     DataType::fp16, {1, 8, 108, 128}));

    // Each of the 108 rows holds a single 1.0. Row p marks spoken[p − 9] for p from 9 to 13 and
    // the end token otherwise, so row 9 marks 20, row 13 marks 24, and rows 0 and 14 mark the end
    // token.
    std::vector<double> table(static_cast<std::size_t>(108 * tinyVocabulary), 0.0);
    for (std::int64_t p = 0; p < 108; ++p) {
        const std::int64_t index = p - 9;
        const std::int64_t token = index >= 0 && index < static_cast<std::int64_t>(spoken.size())
                                       ? spoken[static_cast<std::size_t>(index)]
                                       : CohereAsrConfig::SpecialTokens::eosToken;
        table[static_cast<std::size_t>(p * tinyVocabulary + token)] = 1.0;
    }
    auto rows = f.constant("table", BundleWriter::tensor(DataType::fp32, {108, tinyVocabulary}, table));
    auto positionIndex = f.op("reshape", {{"x", position}, {"shape", BundleWriter::int32s({1})}}, "position_index");
    // Only element [0, 0, 0, 0] of k_cache_0 is read. Every cache value gains 1 per step, so this
    // one value stands for the step count of all sixteen caches.
    auto first = f.op(
        "slice_by_size",
        {{"x", caches[0]}, {"begin", BundleWriter::int32s({0, 0, 0, 0})}, {"size", BundleWriter::int32s({1, 1, 1, 1})}},
        "first_value");
    auto flat = f.op("reshape", {{"x", first}, {"shape", BundleWriter::int32s({1})}}, "count_value");
    // The fp16 count is cast to int32 so it can serve as a gather index into the table.
    auto count = f.op("cast", {{"x", flat}, {"dtype", BundleWriter::string("int32")}}, "count_index");
    auto byPosition =
        f.op("gather", {{"x", rows}, {"indices", positionIndex}, {"axis", BundleWriter::scalar(DataType::int32, 0)}},
             "by_position");
    auto byCount = f.op("gather", {{"x", rows}, {"indices", count}, {"axis", BundleWriter::scalar(DataType::int32, 0)}},
                        "by_count");
    // Worked case: at position 11 a fed-back count of 11 gives 2.0 at token 22 and 0 elsewhere. A
    // count of 0 gives 1.0 at token 22 and 1.0 at the end token, because row 0 marks the end
    // token.
    auto sum = f.op("add", {{"x", byPosition}, {"y", byCount}}, "sum");
    f.output(f.op("reshape",
                  {{"x", sum}, {"shape", BundleWriter::int32s({1, 1, static_cast<std::int32_t>(tinyVocabulary)})}},
                  "logits"));
    // Each output is its input plus 1. Feeding the outputs back as the next step's inputs is what
    // keeps the count equal to the position.
    for (std::size_t i = 0; i < caches.size(); ++i) {
        const std::string name = std::string(i % 2 ? "v" : "k") + "_cache_" + std::to_string(i / 2) + "_out";
        f.output(f.op("add", {{"x", caches[i]}, {"y", BundleWriter::scalar(DataType::fp16, 1.0)}}, name));
    }
    // Each variant's bundle gets its own name, so both decoders live in the same folder next to
    // the encoder and vocab.json. For v2 the name is cohere_decoder_cache_external_v2.mlmodelc.
    writer.writeCompiled(folder / std::string(compiledFileName(variant)));
}

// Eight entries, matching the loaded size checked in both tests. Ids 23 and 24 are byte pieces
// that the expected text shows joined into é.
void writeVocabulary(const fs::path& folder) {
    std::ofstream(folder / "vocab.json") << R"({"3": "</s>", "4": "<s>", "20": "\u2581hello", "21": "\u2581wor",
        "22": "ld", "23": "<0xC3>", "24": "<0xA9>", "25": "<|en|>"})";
}

class CohereRealBundleTest : public ::testing::Test {
protected:
    // Built once for the whole suite into one temporary directory, shared by every test. It is
    // freed in TearDownTestSuite.
    static void SetUpTestSuite() {
        folder = new sonaric::testing::TemporaryDirectory();
        writeEncoder(folder->path());
        writeDecoder(folder->path(), Variant::v2);
        writeDecoder(folder->path(), Variant::v1);
        writeVocabulary(folder->path());
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    // The same folder serves as the encoder, decoder and vocabulary folder. Loading on the CPU
    // only is what the test checks through the decoder's configuration.
    static CoherePipeline::LoadedModels load(Variant variant) {
        return CoherePipeline::loadModels(folder->path(), folder->path(), folder->path(), variant,
                                          coreml::MLComputeUnits::cpuOnly);
    }
    // Passes only when run throws a CohereAsrError with both the case and the exact message. Any
    // other exception escapes to gtest and fails the test.
    template <class Run>
    static void expectCohereError(Run run, CohereAsrError::Case errorCase, const std::string& message) {
        try {
            run();
            ADD_FAILURE() << "no error; expected " << message;
        } catch (const CohereAsrError& e) {
            EXPECT_EQ(e.errorCase(), errorCase);
            EXPECT_EQ(e.message(), message);
        }
    }

    static sonaric::testing::TemporaryDirectory* folder;
    CoherePipeline pipeline{std::make_shared<CohereMelSpectrogram>(coheretest::modelConfig())};
};

sonaric::testing::TemporaryDirectory* CohereRealBundleTest::folder = nullptr;

TEST_F(CohereRealBundleTest, BothVariantsTranscribeShortAndLongRecordings) {
    for (const auto variant : {Variant::v2, Variant::v1}) {
        // The sink is created before loading so it captures the three load messages. Other
        // categories are filtered out below.
        platform::logging::CaptureSink log;
        const auto models = load(variant);
        EXPECT_EQ(models.decoderVariant, variant);
        EXPECT_EQ(models.vocabulary.size(), 8u);
        EXPECT_EQ(models.decoder->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
        std::vector<std::string> messages;
        for (const auto& record : log.records())
            if (record.category == "CoherePipeline") messages.push_back(record.message);
        EXPECT_EQ(messages,
                  (std::vector<std::string>{
                      "Loading encoder from " + (folder->path() / "cohere_encoder.mlmodelc").string(),
                      "Loading decoder from " + (folder->path() / std::string(compiledFileName(variant))).string(),
                      "Loaded vocabulary with 8 tokens"}));

        // The tiny decoder never reads input_id, so the language prompt cannot change the tokens.
        // French here and English below must yield the same ids.
        const auto shortResult =
            pipeline.transcribe(coheretest::speechLike(32000), models, CohereAsrConfig::Language::french, 20, 1.0f, 3);
        EXPECT_EQ(shortResult.tokenIds, spoken);
        EXPECT_EQ(shortResult.text, "hello world\u00e9");
        EXPECT_GT(shortResult.encoderSeconds, 0.0);
        EXPECT_GT(shortResult.decoderSeconds, 0.0);
        // The total time is at least the sum of the encoder and decoder times.
        EXPECT_GE(shortResult.totalSeconds, shortResult.encoderSeconds + shortResult.decoderSeconds);

        // Three tokens at most: the prompt's last step and two more.
        EXPECT_EQ(
            pipeline.transcribe(coheretest::speechLike(32000), models, CohereAsrConfig::Language::english, 2, 1.0f, 0)
                .tokenIds,
            (std::vector<std::int64_t>{20, 21, 22}));

        // 62.5 s: two windows that decode the same five tokens, which the merge keeps once.
        const auto longResult = pipeline.transcribeLong(coheretest::speechLike(1000000), models,
                                                        CohereAsrConfig::Language::english, 20, 1.0f, 0);
        EXPECT_EQ(longResult.tokenIds, spoken);
        EXPECT_EQ(longResult.text, "hello world\u00e9");
        EXPECT_GT(longResult.encoderSeconds, 0.0);
        EXPECT_GT(longResult.decoderSeconds, 0.0);
        EXPECT_GE(longResult.totalSeconds, longResult.encoderSeconds + longResult.decoderSeconds);
    }
}

TEST_F(CohereRealBundleTest, LoadingErrors) {
    sonaric::testing::TemporaryDirectory other;
    // Three separate folders show that loadModels resolves the encoder, the decoder and vocab.json
    // independently.
    const fs::path encoders = other / "encoders", decoders = other / "decoders", vocabularies = other / "vocab";
    for (const auto& dir : {encoders, decoders, vocabularies}) fs::create_directories(dir);

    // No decoder: refused before anything is loaded, even with the encoder missing too.
    for (const auto variant : {Variant::v2, Variant::v1})
        expectCohereError(
            [&] { CoherePipeline::loadModels(encoders, decoders, vocabularies, variant, coreml::MLComputeUnits::all); },
            CohereAsrError::Case::modelNotFound,
            "Decoder not found at " + (decoders / std::string(compiledFileName(variant))).string() +
                " (variant: " + std::string(caseName(variant)) + ").");

    // A decoder without external caches.
    writeDecoder(decoders, Variant::v2, false);
    // The encoder and vocabulary are present here, so the only thing left to reject is the
    // decoder's missing k_cache_0 input.
    writeEncoder(encoders);
    writeVocabulary(vocabularies);
    expectCohereError(
        [&] { CoherePipeline::loadModels(encoders, decoders, vocabularies, Variant::v2, coreml::MLComputeUnits::all); },
        CohereAsrError::Case::decodingFailed,
        "Decoder at " + (decoders / "cohere_decoder_cache_external_v2.mlmodelc").string() +
            " is not cache-external (missing k_cache_0).");

    // The folders may differ; a bad vocabulary file is the format error, a missing one the file's.
    fs::remove_all(decoders / "cohere_decoder_cache_external_v2.mlmodelc");
    // This rewrites the decoder with its k_cache_ inputs, so the load below succeeds from three
    // different folders.
    writeDecoder(decoders, Variant::v2);
    const auto models =
        CoherePipeline::loadModels(encoders, decoders, vocabularies, Variant::v2, coreml::MLComputeUnits::all);
    EXPECT_EQ(models.vocabulary.size(), 8u);
    // This is valid JSON but an array rather than an object. It gives the format error, which is
    // reported under the modelNotFound case.
    std::ofstream(vocabularies / "vocab.json", std::ios::trunc) << R"(["a"])";
    expectCohereError(
        [&] { CoherePipeline::loadModels(encoders, decoders, vocabularies, Variant::v2, coreml::MLComputeUnits::all); },
        CohereAsrError::Case::modelNotFound, "Invalid vocab.json format");
    // With vocab.json gone, the test only requires some std::exception.
    fs::remove(vocabularies / "vocab.json");
    EXPECT_THROW(CoherePipeline::loadModels(encoders, decoders, vocabularies, Variant::v2, coreml::MLComputeUnits::all),
                 std::exception);

    // A missing encoder is the loader's own error.
    writeVocabulary(vocabularies);
    fs::remove_all(encoders / "cohere_encoder.mlmodelc");
    // Passes only if the loader throws an exception other than CohereAsrError.
    try {
        CoherePipeline::loadModels(encoders, decoders, vocabularies, Variant::v2, coreml::MLComputeUnits::all);
        ADD_FAILURE() << "loaded without an encoder";
    } catch (const CohereAsrError& e) {
        ADD_FAILURE() << e.what();
    } catch (const std::exception&) {
    }
}

}  // namespace

/*
 * Tests the English G2PModel and the MultilingualG2PModel with scripted CoreML encoders and
 * decoders handed in through a loader function, under a scratch HOME that holds the model folder.
 * The scripted networks record every input, so the tests check the ids each model encodes, every
 * step of the greedy decoding loop and how many decoder passes it takes. Other cases cover
 * vocabulary parsing, missing files, the CI fallback, load counting and prediction errors. Tiny
 * real bundles run the full path, and a concurrency test checks that words never overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/CoreML/MLModelError.hpp"
#include "Platform/Logging/UnifiedLog.hpp"
#include "Sonaric/TTS/FrontEnd/G2PModel.hpp"
#include "Sonaric/TTS/FrontEnd/MultilingualG2PModel.hpp"
#include "tests/Platform/Foundation/FoundationTestSupport.hpp"
#include "tests/Sonaric/TTS/FrontEnd/TinyG2PBundles.hpp"
#include "tests/Support/CoreML/ScriptedModel.hpp"

using namespace sonaric;
namespace fs = std::filesystem;
namespace ct = coreml::testing;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Ids = std::vector<std::int32_t>;
using Tokens = std::vector<std::string>;

namespace {

// A multi-array feature of the given rank whose every dimension may be any size.
coreml::MLFeatureDescription flexible(const std::string& name, MLMultiArrayDataType type, std::size_t rank) {
    // The all-ones shape is only a default; the range constraint with an upper bound of -1 is what
    // lets each dimension take any size.
    auto description = ct::arrayFeature(name, type, std::vector<std::int64_t>(rank, 1));
    auto& constraint = description.multiArrayConstraint->shapeConstraint;
    constraint.type = coreml::MLMultiArrayShapeConstraintType::range;
    constraint.sizeRangeForDimension.assign(rank, coreml::MLSizeRange{1, -1});
    return description;
}

Ids ints(const MLMultiArray& array) {
    Ids result;
    // ct::values yields floats whatever the array type, so ids come back truncated to int32.
    for (const float value : ct::values(array)) result.push_back(static_cast<std::int32_t>(value));
    return result;
}

// [1, n, V] logits whose row n - 1 holds `scores` and whose other rows are all 9 (never read).
std::shared_ptr<MLMultiArray> lastRow(std::int64_t n, const std::vector<float>& scores) {
    const auto v = static_cast<std::int64_t>(scores.size());
    std::vector<float> values(std::size_t(n * v), 9.0f);
    // Copying into the last V slots fills row n - 1: for n = 3 and V = 12 the 36 values hold the
    // scores in slots 24 to 35.
    std::copy(scores.begin(), scores.end(), values.end() - v);
    return ct::floatArray({1, n, v}, values);
}

// One-hot scores over V ids.
std::vector<float> oneHot(int id, int vocabulary) {
    std::vector<float> scores(std::size_t(vocabulary), 0.0f);
    scores[std::size_t(id)] = 1.0f;
    return scores;
}

// The logits a scripted decoder answers for its input ids.
using DecoderAnswer = std::function<std::shared_ptr<MLMultiArray>(const Ids& decoderIds)>;

// Every decoder call's inputs, and the encoder's.
struct Calls {
    // One map per encoder call, from input name to ids.
    std::vector<std::map<std::string, Ids>> encoder;
    // One map per decoder pass, from each declared input name to its values as floats.
    std::vector<std::map<std::string, std::vector<float>>> decoder;
    // The compute units asked for by each load, in load order.
    std::vector<coreml::MLComputeUnits> loadUnits;
    int loads = 0;
};

// A decoder's answers, the tokens they give, and the decoder passes they take.
struct DecodingCase {
    const char* name;
    DecoderAnswer answer;
    // nullopt when phonemize is expected to return no tokens.
    std::optional<Tokens> expected;
    // The number of decoder calls the case takes, including the pass that yields the end id.
    std::size_t passes;
};

template <typename Error>
std::optional<Error> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

std::vector<std::string> messages(const platform::logging::CaptureSink& sink, const std::string& category) {
    std::vector<std::string> result;
    for (const auto& record : sink.records())
        if (record.category == category) result.push_back(record.message);
    return result;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// HOME in a scratch folder, CI cleared, and the Kokoro model folder under it.
class G2PTestBase : public ::testing::Test {
protected:
    fs::path modelDirectory() const {
        // Creates the folder on every call, so writeFile and placeBundle work in any order.
        const auto directory = scratch_.path() / ".cache" / "sonaric" / "Models" / "kokoro";
        fs::create_directories(directory);
        return directory;
    }
    void writeFile(const std::string& name, const std::string& text) const {
        std::ofstream(modelDirectory() / name, std::ios::binary | std::ios::trunc) << text;
    }
    // An empty folder is enough, since the loader only compares the bundle's file name and never
    // opens it.
    void placeBundle(const std::string& name) const { fs::create_directories(modelDirectory() / name); }

    // A decoder with these inputs that records them all and answers logits for its decoder ids.
    std::shared_ptr<coreml::MLModel> scriptedDecoder(std::vector<coreml::MLFeatureDescription> inputs,
                                                     DecoderAnswer answer) {
        std::vector<std::string> names;
        // The names are copied before inputs is moved into describe, so the recorder can still
        // look each one up.
        for (const auto& input : inputs) names.push_back(input.name);
        return ct::makeScriptedModel(
            ct::describe(std::move(inputs), {flexible(logitsName_, MLMultiArrayDataType::Float32, 3)}),
            [this, answer, names](const ct::ScriptInputs& inputs, coreml::MLState*) {
                std::map<std::string, std::vector<float>> record;
                for (const auto& name : names) record[name] = ct::values(*inputs.multiArray(name));
                calls_.decoder.push_back(record);
                // The answer sees the decoder ids as integers, and the recorded inputs exclude the
                // logits returned.
                return ct::ScriptOutputs{{logitsName_, answer(ints(*inputs.multiArray("decoder_input_ids")))}};
            });
    }

    // A loader that counts loads, records their compute units, runs `loadFailure_` for the decoder,
    // and hands out the encoder for the bundle named `encoderBundle`, the decoder otherwise.
    G2PModel::ModelLoader loader(std::shared_ptr<coreml::MLModel> encoder, std::shared_ptr<coreml::MLModel> decoder,
                                 std::string encoderBundle) {
        // loadFailure_ runs after the load has been counted, so failed loads show in calls_.loads;
        // the encoder is told apart by its bundle's file name only.
        return [this, encoder, decoder, encoderBundle](const fs::path& bundle,
                                                       const coreml::MLModelConfiguration& configuration) {
            ++calls_.loads;
            calls_.loadUnits.push_back(configuration.computeUnits);
            const bool isEncoder = bundle.filename() == encoderBundle;
            if (loadFailure_ && !isEncoder) loadFailure_();
            return isEncoder ? encoder : decoder;
        };
    }

    foundation_test::ScratchFolder scratch_;
    // Members start in declaration order, so scratch_ exists before HOME points into it.
    foundation_test::ScopedEnvironment home_{"HOME", scratch_.path().string()};
    foundation_test::ScopedEnvironment ci_{"CI", std::nullopt};
    Calls calls_;
    // When set, the scripted encoders run this before recording anything.
    std::function<void()> encoderFailure_;
    // The decoder's output name; anything but "logits" leaves the prediction without logits.
    std::string logitsName_ = "logits";
    std::function<void()> loadFailure_;
};

// ======================================================================================
// English model
// ======================================================================================

// Graphemes a=5, b=6, é=7; phonemes 5 "h", 6 "ə", 7 "l", 8 "o", 0 "zero", 1 "bos", 3 "unk".
const char* kVocabulary = R"({"grapheme_to_id": {"a": 5, "b": 6, "é": 7, "ab": 9},
    "id_to_phoneme": {"5": "h", "6": "ə", "7": "l", "8": "o", "0": "zero", "1": "bos", "3": "unk", "x": "ignored"}})";

class G2PModelTest : public G2PTestBase {
protected:
    void SetUp() override {
        writeFile("g2p_vocab.json", kVocabulary);
        placeBundle("G2PEncoder.mlmodelc");
        placeBundle("G2PDecoder.mlmodelc");
    }

    std::unique_ptr<G2PModel> makeModel(DecoderAnswer answer) {
        // The encoder echoes its ids as [1, n, 1] hidden states, so the decoder's record shows
        // exactly what the encoder received.
        auto encoder = ct::makeScriptedModel(
            ct::describe({flexible("input_ids", MLMultiArrayDataType::Int32, 2)},
                         {flexible("encoder_hidden_states", MLMultiArrayDataType::Float32, 3)}),
            [this](const ct::ScriptInputs& inputs, coreml::MLState*) {
                if (encoderFailure_) encoderFailure_();
                const auto ids = inputs.multiArray("input_ids");
                calls_.encoder.push_back({{"input_ids", ints(*ids)}});
                return ct::ScriptOutputs{
                    {"encoder_hidden_states", ct::floatArray({1, ids->shape()[1], 1}, ct::values(*ids))}};
            });
        auto decoder = scriptedDecoder({flexible("decoder_input_ids", MLMultiArrayDataType::Int32, 2),
                                        flexible("encoder_hidden_states", MLMultiArrayDataType::Float32, 3),
                                        flexible("position_ids", MLMultiArrayDataType::Int32, 2),
                                        flexible("causal_mask", MLMultiArrayDataType::Float32, 3)},
                                       answer);
        return std::make_unique<G2PModel>(loader(encoder, decoder, "G2PEncoder.mlmodelc"));
    }

    // A decoder that answers the given ids in turn, then the end id.
    static DecoderAnswer sequence(Ids answers, int vocabulary = 12) {
        return [answers, vocabulary](const Ids& ids) {
            // The step is the decoder length minus one, counting the start id. For answers {5, 6,
            // 7}, passes one to three yield 5, 6 and 7 and pass four yields the end id 2, giving
            // four passes.
            const auto step = ids.size() - 1;
            return lastRow(std::int64_t(ids.size()), oneHot(step < answers.size() ? answers[step] : 2, vocabulary));
        };
    }
};

TEST_F(G2PModelTest, EncodesTheWordAndDecodesGreedilyOnTheCpu) {
    platform::logging::CaptureSink sink;
    auto model = makeModel(sequence({5, 6, 7}));
    EXPECT_EQ(model->phonemize("ab?"), (Tokens{"h", "ə", "l"}));
    // bos, a, b, unknown "?", eos; the two-character key "ab" never matches.
    ASSERT_EQ(calls_.encoder.size(), 1u);
    // Bos 1, a 5, b 6, the unknown id 3 for "?", then eos 2.
    EXPECT_EQ(calls_.encoder[0]["input_ids"], (Ids{1, 5, 6, 3, 2}));
    ASSERT_EQ(calls_.decoder.size(), 4u);
    // The third pass: the whole sequence, positions from 2, and the causal mask.
    EXPECT_EQ(calls_.decoder[2]["decoder_input_ids"], (std::vector<float>{1, 5, 6}));
    EXPECT_EQ(calls_.decoder[2]["position_ids"], (std::vector<float>{2, 3, 4}));
    // A 3 by 3 mask in row order: row i allows positions up to i and puts -10000 after it.
    EXPECT_EQ(calls_.decoder[2]["causal_mask"], (std::vector<float>{0, -10000, -10000, 0, 0, -10000, 0, 0, 0}));
    EXPECT_EQ(calls_.decoder[2]["encoder_hidden_states"], (std::vector<float>{1, 5, 6, 3, 2}));
    EXPECT_EQ(calls_.loadUnits,
              (std::vector<coreml::MLComputeUnits>{coreml::MLComputeUnits::cpuOnly, coreml::MLComputeUnits::cpuOnly}));
    const auto lines = messages(sink, "G2PModel");
    // Three graphemes although the file lists four keys; the seven phonemes count only numeric
    // keys, so "x" is left out.
    EXPECT_TRUE(contains(lines, "Loaded G2P vocab (3 graphemes, 7 phonemes)"));
    EXPECT_TRUE(contains(lines, "Loaded G2P CoreML models"));
    // Loaded once.
    model->phonemize("a");
    // Two loads in all: the second word reuses both networks.
    EXPECT_EQ(calls_.loads, 2);
}

TEST_F(G2PModelTest, EncodingEdges) {
    auto model = makeModel(sequence({5}));
    model->phonemize("");
    model->phonemize("e\u0301");  // a decomposed é finds the precomposed key
    ASSERT_EQ(calls_.encoder.size(), 2u);
    // An empty word still encodes as bos then eos.
    EXPECT_EQ(calls_.encoder[0]["input_ids"], (Ids{1, 2}));
    EXPECT_EQ(calls_.encoder[1]["input_ids"], (Ids{1, 7, 2}));
}

TEST_F(G2PModelTest, SpecialIdsFromTheVocabulary) {
    writeFile("g2p_vocab.json", R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"5": "h", "1": "one", "2": "two"},
        "bos_token_id": 10, "eos_token_id": 11, "unk_token_id": 4})");
    // The decoder answers 5, then 1 and 2 (plain ids now), then the end id 11.
    auto model = makeModel([](const Ids& ids) {
        const int answers[] = {5, 1, 2, 11};
        // min keeps the index at 3, so every later pass answers 11.
        return lastRow(std::int64_t(ids.size()), oneHot(answers[std::min<std::size_t>(ids.size() - 1, 3)], 12));
    });
    EXPECT_EQ(model->phonemize("a?"), (Tokens{"h", "one", "two"}));
    // The file's bos 10, unk 4 and eos 11 replace the defaults 1, 3 and 2.
    EXPECT_EQ(calls_.encoder[0]["input_ids"], (Ids{10, 5, 4, 11}));
    EXPECT_EQ(calls_.decoder[0]["decoder_input_ids"], (std::vector<float>{10}));
}

TEST_F(G2PModelTest, GreedyLoopEdges) {
    const std::vector<DecodingCase> cases = {
        {"end at once", sequence({}), std::nullopt, 1},
        // Ids 0, bos and unk take part in decoding but are dropped; 11 has no phoneme.
        {"dropped ids", sequence({0, 5, 1, 3, 11, 6}), Tokens{"h", "ə"}, 7},
        {"only dropped ids", sequence({0, 3}), std::nullopt, 3},
        // Equal top scores: the lower id wins; a NaN never does.
        {"tie",
         [](const Ids& ids) {
             if (ids.size() > 1) return lastRow(std::int64_t(ids.size()), oneHot(2, 12));
             // On the first pass ids 6, 7 and 8 tie at 4 and id 6 wins, which gives "ə"; the NaN
             // at id 0 never wins.
             return lastRow(1, {NAN, 0, 0, 0, 0, 0, 4, 4, 4, 0, 0, 0});
         },
         Tokens{"ə"}, 2},
        // Nothing beats negative infinity: id 0, which is dropped.
        {"no score",
         [](const Ids& ids) {
             if (ids.size() > 1) return lastRow(std::int64_t(ids.size()), oneHot(2, 12));
             return lastRow(1, std::vector<float>(12, -INFINITY));
         },
         std::nullopt, 2},
        // Never the end id: 64 added ids, all mapped.
        {"cap", [](const Ids& ids) { return lastRow(std::int64_t(ids.size()), oneHot(8, 12)); }, Tokens(64, "o"), 64},
        // Half-precision logits with padded rows read through their strides.
        {"strided half",
         [](const Ids& ids) {
             const auto n = std::int64_t(ids.size());
             // Row stride 16 over 12 logits leaves 4 padding slots per row; the first pass marks
             // id 7, which gives "l", and later passes mark the end id 2.
             auto array =
                 std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, n, 12}, MLMultiArrayDataType::Float16,
                                                std::vector<std::int64_t>{n * 16, 16, 1});
             array->set({0, n - 1, n == 1 ? 7 : 2}, 1.0);
             return array;
         },
         Tokens{"l"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records so each case counts only its own passes.
        calls_ = {};
        auto model = makeModel(c.answer);
        EXPECT_EQ(model->phonemize("ab"), c.expected);
        EXPECT_EQ(calls_.decoder.size(), c.passes);
    }
}

TEST_F(G2PModelTest, UnusableOutputsArePredictionFailures) {
    using Case = G2PModel::G2PModelError::Case;
    struct Row {
        const char* name;
        DecoderAnswer answer;
    };
    const std::vector<Row> rows = {
        {"too few rows", [](const Ids&) { return lastRow(1, oneHot(5, 12)); }},
        {"no dimensions",
         [](const Ids&) {
             return std::make_shared<MLMultiArray>(std::vector<std::int64_t>{}, MLMultiArrayDataType::Float32);
         }},
        {"one dimension", [](const Ids&) { return ct::floatArray({12}, oneHot(5, 12)); }},
        {"throws", [](const Ids&) -> std::shared_ptr<MLMultiArray> { throw std::runtime_error("boom"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first pass (one row) succeeds where it can, so "too few rows" shows on the second.
        auto model = makeModel([&row](const Ids& ids) {
            // Only "too few rows" answers a valid first pass; every other row fails on the first
            // pass.
            return ids.size() == 1 && std::string(row.name) == "too few rows" ? lastRow(1, oneHot(5, 12))
                                                                              : row.answer(ids);
        });
        const auto error = errorOf<G2PModel::G2PModelError>([&] { model->phonemize("a"); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), Case::decoderPredictionFailed);
        EXPECT_STREQ(error->what(), "G2P decoder prediction failed.");
    }

    // The decoder's output is now named "scores", so the prediction has no logits.
    logitsName_ = "scores";
    auto missingLogits = makeModel(sequence({5}));
    EXPECT_EQ(errorOf<G2PModel::G2PModelError>([&] { missingLogits->phonemize("a"); })->errorCase(),
              Case::decoderPredictionFailed);

    logitsName_ = "logits";
    // The encoder throws inside its prediction, which the model reports as an encoder failure.
    encoderFailure_ = [] { throw std::runtime_error("encoder down"); };
    auto failingEncoder = makeModel(sequence({5}));
    const auto error = errorOf<G2PModel::G2PModelError>([&] { failingEncoder->phonemize("a"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::encoderPredictionFailed);
    EXPECT_STREQ(error->what(), "G2P encoder prediction failed.");
}

TEST_F(G2PModelTest, MissingFilesFailUnlessCiIsSet) {
    const auto directory = modelDirectory();
    struct Case {
        const char* missing;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"g2p_vocab.json",
         "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + (directory / "g2p_vocab.json").string()},
        {"G2PEncoder.mlmodelc", "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                                    (directory / "G2PEncoder.mlmodelc").string()},
        {"G2PDecoder.mlmodelc", "Failed to load G2P CoreML model: G2PDecoder.mlmodelc not found at " +
                                    (directory / "G2PDecoder.mlmodelc").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.missing);
        fs::rename(directory / c.missing, scratch_.path() / "aside");
        for (const std::optional<std::string>& ci :
             {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("true")}) {
            foundation_test::ScopedEnvironment setting("CI", ci);
            auto model = makeModel(sequence({5}));
            // Loading alone always fails; both checks come before either network loads.
            EXPECT_EQ(errorOf<G2PModel::G2PModelError>([&] { model->ensureModelsLoaded(); })->errorDescription(),
                      c.description);
            // No network loaded: the file checks reject the load before either network is
            // requested.
            EXPECT_EQ(calls_.loads, 0);
            platform::logging::CaptureSink sink;
            if (!ci) {
                EXPECT_EQ(errorOf<G2PModel::G2PModelError>([&] { model->phonemize("xyz"); })->errorDescription(),
                          c.description);
            } else {
                EXPECT_EQ(model->phonemize("xyz"), std::nullopt);
                EXPECT_TRUE(contains(messages(sink, "G2PModel"), "G2P unavailable in CI, returning nil for word: xyz"));
            }
        }
        // The file goes back so the next case starts from a full folder.
        fs::rename(scratch_.path() / "aside", directory / c.missing);
    }
}

TEST_F(G2PModelTest, AMissingNetworkMakesTheNextCallLoadTheVocabularyAgain) {
    fs::remove(modelDirectory() / "G2PDecoder.mlmodelc");
    auto model = makeModel(sequence({9}));
    // The failed load keeps no vocabulary, so the next call reads the rewritten file and uses id
    // 9's new phoneme.
    EXPECT_THROW(model->ensureModelsLoaded(), G2PModel::G2PModelError);
    writeFile("g2p_vocab.json", R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"9": "new"}})");
    placeBundle("G2PDecoder.mlmodelc");
    EXPECT_EQ(model->phonemize("a"), Tokens{"new"});
}

TEST_F(G2PModelTest, VocabulariesOfTheWrongShape) {
    // Each file is valid JSON of the wrong shape; 4294967296 is 2^32, one past the largest 32-bit
    // value.
    const char* files[] = {
        "[1, 2]",
        R"({"id_to_phoneme": {}})",
        R"({"grapheme_to_id": {}})",
        R"({"grapheme_to_id": [], "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": "5"}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1.5}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"5": 5}})",
        // Ids that do not fit 32 bits.
        R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"4294967296": "x"}})",
        R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {}, "eos_token_id": -4294967296})",
    };
    for (const char* file : files) {
        SCOPED_TRACE(file);
        writeFile("g2p_vocab.json", file);
        auto model = makeModel(sequence({5}));
        const auto error = errorOf<G2PModel::G2PModelError>([&] { model->ensureModelsLoaded(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorDescription(), "Failed to load G2P g2p_vocab.json: invalid JSON structure");
    }
    // Text that is not JSON is the platform's error, not the model's.
    writeFile("g2p_vocab.json", "{");
    auto model = makeModel(sequence({5}));
    // Passes only when some std::exception other than G2PModelError is thrown.
    try {
        model->ensureModelsLoaded();
        ADD_FAILURE();
    } catch (const G2PModel::G2PModelError&) {
        ADD_FAILURE();
    } catch (const std::exception&) {
    }
    // A special id of another type is ignored.
    writeFile("g2p_vocab.json", R"({"grapheme_to_id": {"a": 5}, "id_to_phoneme": {"5": "h"}, "bos_token_id": "7"})");
    auto tolerant = makeModel(sequence({5}));
    EXPECT_EQ(tolerant->phonemize("a"), Tokens{"h"});
    EXPECT_EQ(calls_.encoder.back()["input_ids"], (Ids{1, 5, 2}));
}

TEST_F(G2PModelTest, TinyRealBundlesRunThroughTheExecutor) {
    fs::remove_all(modelDirectory() / "G2PEncoder.mlmodelc");
    fs::remove_all(modelDirectory() / "G2PDecoder.mlmodelc");
    // bos -> 5 -> 6 -> 7 -> eos.
    tiny_g2p::writeEnglishG2P(modelDirectory(), {{1, 5}, {5, 6}, {6, 7}}, 12);
    // The default constructor loads the real bundles from the scratch HOME; "ab" and "ba" give the
    // same phonemes because the decoder's answers never depend on the encoded letters.
    G2PModel model;
    EXPECT_EQ(model.phonemize("ab"), (Tokens{"h", "ə", "l"}));
    EXPECT_EQ(model.phonemize("ba"), (Tokens{"h", "ə", "l"}));
}

// ======================================================================================
// Multilingual model
// ======================================================================================

TEST(MultilingualG2PLanguage, CodesPrefixesAndVoices) {
    namespace L = MultilingualG2PLanguages;
    using enum MultilingualG2PLanguage;
    // The order must match allCases, and each code is both the raw value and the charsiuCode.
    const std::vector<std::pair<MultilingualG2PLanguage, const char*>> codes = {
        {americanEnglish, "eng-us"},
        {britishEnglish, "eng-uk"},
        {spanish, "spa"},
        {french, "fra"},
        {hindi, "hin"},
        {italian, "ita"},
        {japanese, "jpn"},
        {brazilianPortuguese, "por-bz"},
        {mandarinChinese, "cmn"},
    };
    ASSERT_EQ(L::allCases().size(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(L::allCases()[i], codes[i].first);
        EXPECT_EQ(L::rawValue(codes[i].first), codes[i].second);
        EXPECT_EQ(L::charsiuCode(codes[i].first), codes[i].second);
        EXPECT_EQ(L::fromRawValue(codes[i].second), codes[i].first);
    }
    EXPECT_EQ(L::prefix(french), "<fra>: ");
    // Codes match exactly: no change of case and no prefix of a longer code.
    EXPECT_EQ(L::fromRawValue("FRA"), std::nullopt);
    EXPECT_EQ(L::fromRawValue("eng"), std::nullopt);

    // The first letter picks the language, and the second must be f or m. Ids with anything else
    // there, uppercase ids, ids shorter than two letters and combining marks give nullopt.
    const std::vector<std::pair<const char*, std::optional<MultilingualG2PLanguage>>> voices = {
        {"af_heart", americanEnglish},
        {"am", americanEnglish},
        {"bm_x", britishEnglish},
        {"ef", spanish},
        {"ff_siwis", french},
        {"hm", hindi},
        {"if", italian},
        {"jf_alpha", japanese},
        {"pm", brazilianPortuguese},
        {"zm_voice", mandarinChinese},
        {"xx_voice", std::nullopt},
        {"a", std::nullopt},
        {"", std::nullopt},
        {"ax_voice", std::nullopt},
        {"AF_heart", std::nullopt},
        {"a\u0301f", std::nullopt},
    };
    for (const auto& [voice, expected] : voices) EXPECT_EQ(L::fromKokoroVoice(voice), expected) << voice;
}

class MultilingualG2PModelTest : public G2PTestBase {
protected:
    // Unlike the English model, no vocabulary file is placed: ids come straight from bytes.
    void SetUp() override {
        placeBundle("MultilingualG2PEncoder.mlmodelc");
        placeBundle("MultilingualG2PDecoder.mlmodelc");
    }

    std::unique_ptr<MultilingualG2PModel> makeModel(DecoderAnswer answer) {
        auto encoder = ct::makeScriptedModel(
            ct::describe({flexible("input_ids", MLMultiArrayDataType::Int32, 2),
                          flexible("attention_mask", MLMultiArrayDataType::Int32, 2)},
                         {flexible("last_hidden_state", MLMultiArrayDataType::Float32, 3)}),
            [this](const ct::ScriptInputs& inputs, coreml::MLState*) {
                if (encoderFailure_) encoderFailure_();
                const auto ids = inputs.multiArray("input_ids");
                // The attention mask is recorded beside the ids, so its length can be checked
                // against the tagged text.
                calls_.encoder.push_back(
                    {{"input_ids", ints(*ids)}, {"attention_mask", ints(*inputs.multiArray("attention_mask"))}});
                return ct::ScriptOutputs{
                    {"last_hidden_state", ct::floatArray({1, ids->shape()[1], 1}, ct::values(*ids))}};
            });
        auto decoder = scriptedDecoder({flexible("decoder_input_ids", MLMultiArrayDataType::Int32, 2),
                                        flexible("encoder_hidden_states", MLMultiArrayDataType::Float32, 3),
                                        flexible("encoder_attention_mask", MLMultiArrayDataType::Int32, 2)},
                                       answer);
        return std::make_unique<MultilingualG2PModel>(loader(encoder, decoder, "MultilingualG2PEncoder.mlmodelc"));
    }

    // A decoder that answers the given ids in turn, then the end id 1, over 300 ids.
    static DecoderAnswer sequence(Ids answers) {
        return [answers](const Ids& ids) {
            // After the answers run out, each pass yields the end id 1 from 300 scores.
            const auto step = ids.size() - 1;
            return lastRow(std::int64_t(ids.size()), oneHot(step < answers.size() ? answers[step] : 1, 300));
        };
    }
    // The ids of a text's bytes.
    static Ids byteIds(std::string_view text) {
        Ids ids;
        // Each UTF-8 byte is shifted by 3, clear of start 0, end 1 and the other reserved id 2;
        // 'a' (97) becomes 100.
        for (const unsigned char byte : text) ids.push_back(byte + 3);
        return ids;
    }
};

TEST_F(MultilingualG2PModelTest, EncodesTheTaggedBytesAndDecodesCharacters) {
    platform::logging::CaptureSink sink;
    auto model = makeModel(sequence(byteIds("\u0283a")));
    EXPECT_EQ(model->phonemize("chat", MultilingualG2PLanguage::french), (Tokens{"\u0283", "a"}));
    ASSERT_EQ(calls_.encoder.size(), 1u);
    // "<fra>: chat" is 11 bytes, so the ids and the all-ones mask are 11 long.
    EXPECT_EQ(calls_.encoder[0]["input_ids"], byteIds("<fra>: chat"));
    EXPECT_EQ(calls_.encoder[0]["attention_mask"], Ids(11, 1));
    ASSERT_EQ(calls_.decoder.size(), 4u);
    const auto ids = byteIds("\u0283a");
    // Decoding starts from id 0 and appends each chosen byte id.
    EXPECT_EQ(calls_.decoder[2]["decoder_input_ids"], (std::vector<float>{0, float(ids[0]), float(ids[1])}));
    EXPECT_EQ(calls_.decoder[2]["encoder_attention_mask"], std::vector<float>(11, 1));
    EXPECT_EQ(calls_.loadUnits,
              (std::vector<coreml::MLComputeUnits>{coreml::MLComputeUnits::cpuOnly, coreml::MLComputeUnits::cpuOnly}));
    EXPECT_TRUE(contains(messages(sink, "MultilingualG2PModel"),
                         "Loaded multilingual G2P CoreML models from " + modelDirectory().string()));
}

TEST_F(MultilingualG2PModelTest, DecodingEdges) {
    // 0 and 2 lie below the byte range, and 259 and 299 lie past 258, the id of byte 255.
    Ids withSpecials = {0, 2, 259, 299};  // skipped: not bytes
    for (const auto id : byteIds("a \tb\nc")) withSpecials.push_back(id);
    const std::vector<DecodingCase> cases = {
        {"end at once", sequence({}), std::nullopt, 1},
        {"only non-byte ids", sequence({0, 2, 260}), std::nullopt, 4},
        {"blanks dropped, newline kept", sequence(withSpecials), Tokens{"a", "b", "\n", "c"}, 11},
        {"only blanks", sequence(byteIds("  ")), Tokens{}, 3},
        {"invalid UTF-8", sequence({0xC3 + 3}), std::nullopt, 2},
        {"cap", [](const Ids& ids) { return lastRow(std::int64_t(ids.size()), oneHot('a' + 3, 300)); },
         Tokens(128, "a"), 128},
        {"tie",
         [](const Ids& ids) {
             if (ids.size() > 1) return lastRow(std::int64_t(ids.size()), oneHot(1, 300));
             auto scores = oneHot('b' + 3, 300);
             // b and c tie, and the lower id, b, wins.
             scores['c' + 3] = 1.0f;
             return lastRow(1, scores);
         },
         Tokens{"b"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls_ = {};
        auto model = makeModel(c.answer);
        EXPECT_EQ(model->phonemize("w", MultilingualG2PLanguage::spanish), c.expected);
        EXPECT_EQ(calls_.decoder.size(), c.passes);
    }
}

TEST_F(MultilingualG2PModelTest, UnusableOutputsArePredictionFailures) {
    using Case = MultilingualG2PError::Case;
    // Every answer has one row, which suits only the first pass; the second pass, with two ids,
    // fails.
    auto tooFewRows = makeModel([](const Ids&) { return lastRow(1, oneHot('a' + 3, 300)); });
    auto error = errorOf<MultilingualG2PError>([&] { tooFewRows->phonemize("w", MultilingualG2PLanguage::french); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), Case::decoderPredictionFailed);
    EXPECT_STREQ(error->what(), "Multilingual G2P decoder prediction failed.");

    logitsName_ = "scores";
    auto missing = makeModel(sequence({}));
    EXPECT_EQ(
        errorOf<MultilingualG2PError>([&] { missing->phonemize("w", MultilingualG2PLanguage::french); })->errorCase(),
        Case::decoderPredictionFailed);

    logitsName_ = "logits";
    encoderFailure_ = [] { throw std::runtime_error("encoder down"); };
    auto failing = makeModel(sequence({}));
    error = errorOf<MultilingualG2PError>([&] { failing->phonemize("w", MultilingualG2PLanguage::french); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "Multilingual G2P encoder prediction failed.");
}

TEST_F(MultilingualG2PModelTest, MissingFilesAndLoadFailures) {
    const auto directory = modelDirectory();
    for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
        SCOPED_TRACE(name);
        fs::rename(directory / name, scratch_.path() / "aside");
        const std::string description = std::string("Failed to load multilingual G2P CoreML model: ") + name +
                                        " not found at " + (directory / name).string();
        auto model = makeModel(sequence({}));
        EXPECT_EQ(errorOf<MultilingualG2PError>([&] { model->ensureModelsAvailable(); })->errorDescription(),
                  description);
        // Calling phonemize with CI cleared throws the same missing-file error.
        EXPECT_EQ(errorOf<MultilingualG2PError>([&] {
                      model->phonemize("w", MultilingualG2PLanguage::french);
                  })->errorDescription(),
                  description);
        EXPECT_EQ(calls_.loads, 0);
        // An empty CI counts as set, so both values return nullopt and log.
        for (const char* ci : {"", "1"}) {
            foundation_test::ScopedEnvironment setting("CI", ci);
            platform::logging::CaptureSink sink;
            EXPECT_EQ(model->phonemize("mot", MultilingualG2PLanguage::french), std::nullopt);
            EXPECT_TRUE(contains(messages(sink, "MultilingualG2PModel"),
                                 "Multilingual G2P unavailable in CI, returning nil for word: mot"));
        }
        fs::rename(scratch_.path() / "aside", directory / name);
    }

    // A network that fails to load: the platform's error; the next call loads both again.
    loadFailure_ = [] { throw std::runtime_error("corrupt"); };
    auto model = makeModel(sequence(byteIds("a")));
    // The platform's error propagates unchanged; the encoder loaded and the decoder failed, making
    // two loads.
    EXPECT_THROW(model->phonemize("w", MultilingualG2PLanguage::french), std::runtime_error);
    EXPECT_EQ(calls_.loads, 2);
    {
        foundation_test::ScopedEnvironment setting("CI", "true");
        // Under CI the failing loads run again, adding two more, and the error turns into nullopt.
        EXPECT_EQ(model->phonemize("w", MultilingualG2PLanguage::french), std::nullopt);
    }
    loadFailure_ = nullptr;
    EXPECT_EQ(model->phonemize("w", MultilingualG2PLanguage::french), Tokens{"a"});
    // 2 + 2 + 2: after a failed load neither network is kept, so the successful call loads both
    // again.
    EXPECT_EQ(calls_.loads, 6);
}

TEST_F(MultilingualG2PModelTest, TinyRealBundlesPhonemizeAFrenchWord) {
    fs::remove_all(modelDirectory() / "MultilingualG2PEncoder.mlmodelc");
    fs::remove_all(modelDirectory() / "MultilingualG2PDecoder.mlmodelc");
    // start 0 -> the bytes of "ʃa" -> end.
    const auto ids = byteIds("\u0283a");
    // The pairs chain start 0 to the three bytes of "ʃa" in turn; 260 covers every byte id.
    tiny_g2p::writeMultilingualG2P(modelDirectory(), {{0, ids[0]}, {ids[0], ids[1]}, {ids[1], ids[2]}}, 260);
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("chat", MultilingualG2PLanguage::french), (Tokens{"\u0283", "a"}));
}

}  // namespace

namespace {

// Concurrent callers queue: one word's whole encoding and decoding runs alone.
TEST_F(G2PModelTest, ConcurrentWordsRunOneAtATime) {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto model = makeModel([&](const Ids& ids) {
        // Any second decoder call entering before the first leaves sets overlapped.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        // Id 5 until the decoder holds 4 ids, then the end id 2, so each word gives three "h".
        return lastRow(std::int64_t(ids.size()), oneHot(ids.size() < 4 ? 5 : 2, 12));
    });
    std::vector<std::thread> threads;
    std::vector<std::optional<Tokens>> results(4);
    // Four threads phonemize the same word at once, each writing only its own slot in results.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[std::size_t(i)] = model->phonemize("ab"); });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    for (const auto& result : results) EXPECT_EQ(result, (Tokens{"h", "h", "h"}));
}

}  // namespace

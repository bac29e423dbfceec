/*
 * Checks the catalogue's parametrised name builders, which turn enum cases, optional variant
 * texts, bucket sizes and an environment variable into model file names and required-file sets.
 * Each test builds the expected names by hand, usually from a table of rows, and compares them
 * with what ModelNames returns. A wrong separator, casing or folder prefix therefore shows up as a
 * set mismatch. The rows fix how odd input is handled: unknown, mis-cased, padded or empty texts
 * mostly fall back to a default set, and for QUELVO to every model file. Only the LuxTts tests
 * read outside state, the SONARIC_LUXTTS_VARIANT variable, which each ScopedEnvironment object
 * applies before the call.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ScopedEnvironment.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

using namespace sonaric;
using ModelNames::FileNameSet;

namespace {

// Copies each view into a FileNameSet so expectations can be compared with the catalogue's sets by
// value; the views only need to stay alive for the call.
FileNameSet parametrisedSet(std::initializer_list<std::string_view> names) {
    FileNameSet set;
    for (std::string_view n : names) set.emplace(n);
    return set;
}

std::string show(std::optional<std::string_view> text) {
    return text ? "\"" + std::string(*text) + "\"" : std::string("<none>");
}

}  // namespace

// The enumerations other families own, taken here as parameters.
TEST(ParameterEnumerations, CasesAndRawValues) {
    // Each AllCases array is compared as a whole, so its order is part of the contract.
    // FromRawValue is case-sensitive: "fp16" round-trips while "FP16" gives nullopt.
    EXPECT_EQ(unifiedEncoderPrecisionAllCases,
              (std::array{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}));
    EXPECT_EQ(rawValue(UnifiedEncoderPrecision::int8), "int8");
    EXPECT_EQ(rawValue(UnifiedEncoderPrecision::fp16), "fp16");
    EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("fp16"), UnifiedEncoderPrecision::fp16);
    EXPECT_EQ(unifiedEncoderPrecisionFromRawValue("FP16"), std::nullopt);

    // Canary's case order is int4, fp16, int8, which is not sorted by width. The int16 probe
    // checks that a raw value outside the cases is rejected rather than mapped to a neighbouring
    // case.
    EXPECT_EQ(canaryPrecisionAllCases,
              (std::array{CanaryPrecision::int4, CanaryPrecision::fp16, CanaryPrecision::int8}));
    EXPECT_EQ(rawValue(CanaryPrecision::int4), "int4");
    EXPECT_EQ(rawValue(CanaryPrecision::fp16), "fp16");
    EXPECT_EQ(rawValue(CanaryPrecision::int8), "int8");
    EXPECT_EQ(canaryPrecisionFromRawValue("int8"), CanaryPrecision::int8);
    EXPECT_EQ(canaryPrecisionFromRawValue("int16"), std::nullopt);

    EXPECT_EQ(quelvoVariantAllCases, (std::array{QuelvoVariant::v13, QuelvoVariant::v12}));
    EXPECT_EQ(rawValue(QuelvoVariant::v13), "v1.3");
    EXPECT_EQ(rawValue(QuelvoVariant::v12), "v1.2");
    EXPECT_EQ(quelvoVariantFromRawValue("v1.2"), QuelvoVariant::v12);
    // The Quelvo raw values carry a dot ("v1.2"), so the dotless spelling must not parse.
    EXPECT_EQ(quelvoVariantFromRawValue("v12"), std::nullopt);

    EXPECT_EQ(quelvoChunkAllCases, (std::array{QuelvoChunk::realtime16ms, QuelvoChunk::batch256ms}));
    EXPECT_EQ(rawValue(QuelvoChunk::realtime16ms), "16ms");
    EXPECT_EQ(rawValue(QuelvoChunk::batch256ms), "256ms");
    EXPECT_EQ(quelvoChunkFromRawValue("256ms"), QuelvoChunk::batch256ms);
    EXPECT_EQ(quelvoChunkFromRawValue("256MS"), std::nullopt);

    EXPECT_EQ(chatterboxTindelOutputCapacityAllCases,
              (std::array{ChatterboxTindelOutputCapacity::standard, ChatterboxTindelOutputCapacity::extended}));
    EXPECT_EQ(rawValue(ChatterboxTindelOutputCapacity::standard), "standard");
    EXPECT_EQ(rawValue(ChatterboxTindelOutputCapacity::extended), "extended");
    EXPECT_EQ(chatterboxTindelOutputCapacityFromRawValue("extended"), ChatterboxTindelOutputCapacity::extended);
    EXPECT_EQ(chatterboxTindelOutputCapacityFromRawValue("Extended"), std::nullopt);

    // Only the order of the PocketTts precision cases is checked here; how precision affects file
    // names is tested in PocketTtsByPrecisionAndPlacement.
    EXPECT_EQ(pocketTtsPrecisionAllCases, (std::array{PocketTtsPrecision::fp16, PocketTtsPrecision::int8}));

    EXPECT_EQ(pocketTtsModelPlacementAllCases, (std::array{PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                                                           PocketTtsModelPlacement::aneState}));
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::gpu), "gpu");
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::ane), "ane");
    EXPECT_EQ(rawValue(PocketTtsModelPlacement::aneState), "ane-state");
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("ane-state"), PocketTtsModelPlacement::aneState);
    // The aneState case has the hyphenated raw value "ane-state", so the enumerator's camel-case
    // spelling is not accepted as text.
    EXPECT_EQ(pocketTtsModelPlacementFromRawValue("aneState"), std::nullopt);
}

TEST(ParametrisedNames, ParakeetV3ByPrecision) {
    const std::pair<ParakeetEncoderPrecision, std::string_view> rows[] = {
        {ParakeetEncoderPrecision::int8, "Encoder.mlmodelc"},
        {ParakeetEncoderPrecision::int8V2, "Encoder_v2.mlmodelc"},
        {ParakeetEncoderPrecision::int4, "EncoderInt4.mlmodelc"},
    };
    // Only the encoder file changes with precision. The preprocessor, decoder and joint files are
    // the same in every row, and the precision's raw value labels a failing row.
    for (auto [precision, encoder] : rows) {
        EXPECT_EQ(ModelNames::ASR::requiredModelsV3(precision),
                  parametrisedSet({"Preprocessor.mlmodelc", encoder, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}))
            << rawValue(precision);
    }
}

TEST(ParametrisedNames, SenseVoiceByPrecisionText) {
    // The precision text picks the encoder. Only the exact texts "int8" and "fp32" select suffixed
    // files. An absent text, "fp16", an upper-case text, an empty text and "int8 " with a trailing
    // space all give the plain SenseVoiceSmall encoder.
    const std::pair<std::optional<std::string_view>, std::string_view> rows[] = {
        {std::nullopt, "SenseVoiceSmall.mlmodelc"}, {"int8", "SenseVoiceSmall_int8.mlmodelc"},
        {"fp32", "SenseVoiceSmall_fp32.mlmodelc"},  {"fp16", "SenseVoiceSmall.mlmodelc"},
        {"INT8", "SenseVoiceSmall.mlmodelc"},       {"", "SenseVoiceSmall.mlmodelc"},
        {"int8 ", "SenseVoiceSmall.mlmodelc"},
    };
    for (auto [precision, encoder] : rows) {
        EXPECT_EQ(ModelNames::SenseVoice::requiredModels(precision),
                  parametrisedSet({"SenseVoicePreprocessor.mlmodelc", encoder}))
            << show(precision);
    }
}

TEST(ParametrisedNames, CanaryByPrecision) {
    // Encoder and decoder both follow the precision, and fp16 uses the unsuffixed names; the
    // preprocessor, projection and vocab.json are fixed.
    const std::tuple<CanaryPrecision, std::string_view, std::string_view> rows[] = {
        {CanaryPrecision::int4, "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc"},
        {CanaryPrecision::fp16, "Encoder.mlmodelc", "Decoder.mlmodelc"},
        {CanaryPrecision::int8, "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc"},
    };
    for (auto [precision, encoder, decoder] : rows) {
        EXPECT_EQ(ModelNames::Canary::requiredModels(precision),
                  parametrisedSet({"Preprocessor.mlmodelc", "Projection.mlmodelc", encoder, decoder, "vocab.json"}))
            << rawValue(precision);
    }
}

TEST(ParametrisedNames, QuelvoFilesAndKeys) {
    struct Row {
        QuelvoVariant variant;
        QuelvoChunk chunk;
        std::string_view file;
        std::string_view key;
    };
    // Each variant and chunk pair maps to one file and one key. The file carries a size segment
    // that is fixed per variant. The key joins the two raw values with a hyphen, so v13 with
    // batch256ms gives "v1.3-256ms".
    const Row rows[] = {
        {QuelvoVariant::v13, QuelvoChunk::realtime16ms, "quelvo-v1.3-4.8M-16ms.mlmodelc", "v1.3-16ms"},
        {QuelvoVariant::v13, QuelvoChunk::batch256ms, "quelvo-v1.3-4.8M-256ms.mlmodelc", "v1.3-256ms"},
        {QuelvoVariant::v12, QuelvoChunk::realtime16ms, "quelvo-v1.2-1.3M-16ms.mlmodelc", "v1.2-16ms"},
        {QuelvoVariant::v12, QuelvoChunk::batch256ms, "quelvo-v1.2-1.3M-256ms.mlmodelc", "v1.2-256ms"},
    };
    // Gathers every row's file so that allModels can be checked to hold exactly the four
    // combinations.
    FileNameSet all;
    for (const Row& row : rows) {
        EXPECT_EQ(ModelNames::QUELVO::modelFile(row.variant, row.chunk), row.file);
        EXPECT_EQ(ModelNames::QUELVO::variantKey(row.variant, row.chunk), row.key);
        // A known key makes requiredModels return only that one file.
        EXPECT_EQ(ModelNames::QUELVO::requiredModels(row.key), parametrisedSet({row.file})) << row.key;
        all.emplace(row.file);
    }
    EXPECT_EQ(ModelNames::QUELVO::allModels(), all);
    // Every input here gets the full set of four files: no text at all, a mis-cased key, a bare
    // variant, an empty text, and even a full model file name.
    for (std::optional<std::string_view> other :
         {std::optional<std::string_view>(), std::optional<std::string_view>("V1.2-16MS"),
          std::optional<std::string_view>("v1.3"), std::optional<std::string_view>(""),
          std::optional<std::string_view>("quelvo-v1.3-4.8M-256ms.mlmodelc")}) {
        EXPECT_EQ(ModelNames::QUELVO::requiredModels(other), all) << show(other);
    }
}

TEST(ParametrisedNames, UnifiedParakeetEncodersAndSets) {
    using ModelNames::ParakeetUnified::offlineEncoderFile;
    using ModelNames::ParakeetUnified::streamingEncoderFile;
    // For the 70_13_13 shape, the built names must equal the named constants, so those constants
    // have to stay in step with the builder.
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              ModelNames::ParakeetUnified::streamingEncoderFp16File);
    // Other shapes are spliced in verbatim and int8 appends _int8. An empty shape is kept too,
    // which leaves a bare trailing underscore before the extension.
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_7_1"),
              "parakeet_unified_encoder_streaming_70_7_1_int8.mlmodelc");
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, ""), "parakeet_unified_encoder_streaming_.mlmodelc");
    // The offline encoder adds _int8 only for int8; fp16 uses the plain name.
    EXPECT_EQ(offlineEncoderFile(UnifiedEncoderPrecision::int8), "parakeet_unified_encoder_int8.mlmodelc");
    EXPECT_EQ(offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");

    // Every variant needs these four files; the rows below only say which encoder, if any, is
    // added to them.
    const FileNameSet base =
        parametrisedSet({"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                         "vocab.json", "metadata.json"});
    // Texts starting with "offline" add an encoder. It is the fp16 encoder only when fp16 is
    // spelled in lower case ("offline-fp16" or "offlinefp16"), and int8 otherwise, even for
    // "offline-FP16". Streaming, capitalised, empty and absent variants get the base set alone.
    const std::pair<std::optional<std::string_view>, std::optional<std::string_view>> rows[] = {
        {std::nullopt, std::nullopt},
        {"offline", "parakeet_unified_encoder_int8.mlmodelc"},
        {"offline-fp16", "parakeet_unified_encoder.mlmodelc"},
        {"offlinefp16", "parakeet_unified_encoder.mlmodelc"},
        {"offline-int8", "parakeet_unified_encoder_int8.mlmodelc"},
        {"offline-FP16", "parakeet_unified_encoder_int8.mlmodelc"},
        {"streaming-fp16", std::nullopt},
        {"Offline-fp16", std::nullopt},
        {"", std::nullopt},
    };
    for (auto [variant, extra] : rows) {
        // Expected starts as a fresh copy of base on each pass, so an encoder added for one row
        // never leaks into the next.
        FileNameSet expected = base;
        if (extra) expected.emplace(*extra);
        EXPECT_EQ(ModelNames::ParakeetUnified::requiredModels(variant), expected) << show(variant);
    }
}

TEST(ParametrisedNames, SortformerPrecisionsVariantsAndBundles) {
    namespace S = ModelNames::Sortformer;
    EXPECT_EQ(S::modelPrecisionAllCases, (std::array{S::ModelPrecision::fp16, S::ModelPrecision::palettized}));
    EXPECT_EQ(rawValue(S::ModelPrecision::fp16), "fp16");
    EXPECT_EQ(rawValue(S::ModelPrecision::palettized), "palettized");
    // The subdirectory puts v3/ in front of the precision's raw value; fileName and bundle below
    // are built under it.
    EXPECT_EQ(S::subdirectory(S::ModelPrecision::fp16), "v3/fp16");
    EXPECT_EQ(S::subdirectory(S::ModelPrecision::palettized), "v3/palettized");
    EXPECT_EQ(S::modelPrecisionFromRawValue("palettized"), S::ModelPrecision::palettized);
    EXPECT_EQ(S::modelPrecisionFromRawValue("Palettized"), std::nullopt);
    EXPECT_EQ(S::modelPrecisionFromRawValue("int8"), std::nullopt);

    struct Row {
        S::Variant variant;
        std::string_view name;
    };
    const Row rows[] = {
        {S::Variant::fastV2, "Sortformer_v2"},
        {S::Variant::fastV2_1, "Sortformer_v2.1"},
        {S::Variant::balancedV2, "SortformerNvidiaLow_v2"},
        {S::Variant::balancedV2_1, "SortformerNvidiaLow_v2.1"},
        {S::Variant::highContextV2, "SortformerNvidiaHigh_v2"},
        {S::Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1"},
        {S::Variant::efficientV2_1, "SortformerEfficient_v2.1"},
    };
    // The ASSERT stops the test before the loop can read past variantAllCases if the case count
    // changes. Rows must follow the declaration order, because row i is compared with
    // variantAllCases[i].
    ASSERT_EQ(S::variantAllCases.size(), std::size(rows));
    FileNameSet fp16Bundles;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        EXPECT_EQ(S::variantAllCases[i], row.variant);
        EXPECT_EQ(S::name(row.variant), row.name);
        // For example, fastV2 gives v3/fp16/Sortformer_v2.mlmodelc and
        // v3/palettized/Sortformer_v2.mlmodelc.
        std::string fp16 = "v3/fp16/" + std::string(row.name) + ".mlmodelc";
        std::string palettized = "v3/palettized/" + std::string(row.name) + ".mlmodelc";
        // Without a precision argument, fileName and bundle both default to fp16.
        EXPECT_EQ(S::fileName(row.variant), fp16);
        EXPECT_EQ(S::fileName(row.variant, S::ModelPrecision::fp16), fp16);
        EXPECT_EQ(S::fileName(row.variant, S::ModelPrecision::palettized), palettized);
        EXPECT_EQ(S::bundle(row.variant), fp16);
        EXPECT_EQ(S::bundle(row.variant, S::ModelPrecision::palettized), palettized);
        fp16Bundles.insert(fp16);
    }
    // requiredModels holds only the fp16 bundle of each variant, seven files in all, with no
    // palettized ones.
    EXPECT_EQ(S::requiredModels(), fp16Bundles);
    EXPECT_EQ(S::defaultVariant, S::Variant::fastV2_1);
    // defaultBundle must be the fp16 file of defaultVariant, that is,
    // v3/fp16/Sortformer_v2.1.mlmodelc.
    EXPECT_EQ(S::fileName(S::defaultVariant), S::defaultBundle);
    // The offline bundle is not a Variant case; it is a fixed name placed under each precision
    // folder.
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
    EXPECT_EQ(S::offlineBundle(S::ModelPrecision::palettized), "v3/palettized/SortformerOffline_v2.1.mlmodelc");
}

TEST(ParametrisedNames, LseendVariantsStepsAndBundles) {
    namespace L = ModelNames::LSEEND;
    const std::tuple<L::Variant, std::string_view, Repo> variants[] = {
        {L::Variant::ami, "ls_eend_ami", Repo::lseendAmi},
        {L::Variant::callhome, "ls_eend_ch", Repo::lseendCallHome},
        {L::Variant::dihard2, "ls_eend_dih2", Repo::lseendDihard2},
        {L::Variant::dihard3, "ls_eend_dih3", Repo::lseendDihard3},
    };
    ASSERT_EQ(L::variantAllCases.size(), std::size(variants));
    for (std::size_t i = 0; i < std::size(variants); ++i) {
        auto [variant, text, repo] = variants[i];
        EXPECT_EQ(L::variantAllCases[i], variant);
        EXPECT_EQ(L::description(variant), text);
        EXPECT_EQ(L::name(variant), text);
        EXPECT_EQ(L::repo(variant), repo);
        // The four LSEEND repos sit at Repo case indices 30 to 33, in the same order as the
        // variants. Reordering either enum breaks this check.
        EXPECT_EQ(caseIndex(L::repo(variant)), 30 + i);
    }

    // Step raw values count whole 100 ms units: step300ms has raw value 3 and text "300ms".
    const std::tuple<L::StepSize, std::int64_t, std::string_view> steps[] = {
        {L::StepSize::step100ms, 1, "100ms"}, {L::StepSize::step200ms, 2, "200ms"},
        {L::StepSize::step300ms, 3, "300ms"}, {L::StepSize::step400ms, 4, "400ms"},
        {L::StepSize::step500ms, 5, "500ms"},
    };
    ASSERT_EQ(L::stepSizeAllCases.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        auto [step, raw, text] = steps[i];
        EXPECT_EQ(L::stepSizeAllCases[i], step);
        EXPECT_EQ(rawValue(step), raw);
        EXPECT_EQ(L::description(step), text);
        EXPECT_EQ(L::stepSizeFromRawValue(raw), step);
    }
    // Raw values outside 1 to 5 are rejected. That includes zero, negatives, and 100, the
    // millisecond figure of the first step.
    for (std::int64_t raw : {0, 6, -1, 100}) EXPECT_EQ(L::stepSizeFromRawValue(raw), std::nullopt) << raw;

    // A name joins the variant name and step text with an underscore. fileName then puts the file
    // into a folder named after the step, so dihard2 at 300 ms gives
    // 300ms/ls_eend_dih2_300ms.mlmodelc.
    EXPECT_EQ(L::name(L::Variant::dihard2, L::StepSize::step300ms), "ls_eend_dih2_300ms");
    EXPECT_EQ(L::fileName(L::Variant::dihard2, L::StepSize::step300ms), "300ms/ls_eend_dih2_300ms.mlmodelc");
    // bundle returns a vector holding one file, unlike the functions here that return sets.
    EXPECT_EQ(L::bundle(L::Variant::callhome, L::StepSize::step500ms),
              std::vector<std::string>{"500ms/ls_eend_ch_500ms.mlmodelc"});
    EXPECT_EQ(L::defaultVariant, L::Variant::dihard3);
    EXPECT_EQ(L::defaultStep, L::StepSize::step100ms);
    EXPECT_EQ(L::defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
    // requiredModels is the full cross product: four variants times five steps gives twenty files.
    EXPECT_EQ(L::requiredModels(),
              parametrisedSet({"100ms/ls_eend_ami_100ms.mlmodelc",  "200ms/ls_eend_ami_200ms.mlmodelc",
                               "300ms/ls_eend_ami_300ms.mlmodelc",  "400ms/ls_eend_ami_400ms.mlmodelc",
                               "500ms/ls_eend_ami_500ms.mlmodelc",  "100ms/ls_eend_ch_100ms.mlmodelc",
                               "200ms/ls_eend_ch_200ms.mlmodelc",   "300ms/ls_eend_ch_300ms.mlmodelc",
                               "400ms/ls_eend_ch_400ms.mlmodelc",   "500ms/ls_eend_ch_500ms.mlmodelc",
                               "100ms/ls_eend_dih2_100ms.mlmodelc", "200ms/ls_eend_dih2_200ms.mlmodelc",
                               "300ms/ls_eend_dih2_300ms.mlmodelc", "400ms/ls_eend_dih2_400ms.mlmodelc",
                               "500ms/ls_eend_dih2_500ms.mlmodelc", "100ms/ls_eend_dih3_100ms.mlmodelc",
                               "200ms/ls_eend_dih3_200ms.mlmodelc", "300ms/ls_eend_dih3_300ms.mlmodelc",
                               "400ms/ls_eend_dih3_400ms.mlmodelc", "500ms/ls_eend_dih3_500ms.mlmodelc"}));
}

TEST(ParametrisedNames, PocketTtsByPrecisionAndPlacement) {
    // Precision only changes the flowlm step file; int8 uses the v2 name.
    EXPECT_EQ(ModelNames::PocketTTS::flowlmStepFile(PocketTtsPrecision::fp16), "flowlm_step.mlmodelc");
    EXPECT_EQ(ModelNames::PocketTTS::flowlmStepFile(PocketTtsPrecision::int8), "flowlm_stepv2.mlmodelc");
    // The ANE placements ignore precision: both rows of each placement expect the same set, and
    // aneState needs only three files.
    const FileNameSet ane = parametrisedSet({"cond_prefill_ane.mlmodelc", "flowlm_step_ane.mlmodelc",
                                             "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"});
    const FileNameSet aneState = parametrisedSet({"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"});
    const std::tuple<PocketTtsPrecision, PocketTtsModelPlacement, FileNameSet> rows[] = {
        {PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu,
         parametrisedSet({"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc",
                          "mimi_decoder.mlmodelc", "constants_bin"})},
        {PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu,
         parametrisedSet({"cond_prefill.mlmodelc", "flowlm_stepv2.mlmodelc", "flow_decoder_fused.mlmodelc",
                          "mimi_decoder.mlmodelc", "constants_bin"})},
        {PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane, ane},
        {PocketTtsPrecision::int8, PocketTtsModelPlacement::ane, ane},
        {PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState, aneState},
        {PocketTtsPrecision::int8, PocketTtsModelPlacement::aneState, aneState},
    };
    for (const auto& [precision, placement, expected] : rows) {
        EXPECT_EQ(ModelNames::PocketTTS::requiredModels(precision, placement), expected) << rawValue(placement);
        // The one-argument requiredModels must equal the gpu placement, so gpu acts as its
        // default.
        if (placement == PocketTtsModelPlacement::gpu) {
            EXPECT_EQ(ModelNames::PocketTTS::requiredModels(precision), expected);
        }
    }
}

TEST(ParametrisedNames, StyleTtsBuckets) {
    EXPECT_EQ(ModelNames::StyleTTS2::bucketModels(64),
              parametrisedSet({"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}));
    EXPECT_EQ(ModelNames::StyleTTS2::bucketModels(128),
              parametrisedSet({"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}));
    EXPECT_EQ(ModelNames::StyleTTS2::bucketModels(256),
              parametrisedSet({"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}));
    // Only the exact buckets 64, 128 and 256 have models. The value 512, zero, a negative, and the
    // values one off a bucket all give an empty set rather than rounding to a nearby bucket.
    for (std::int64_t t : {512, 0, -64, 63, 65}) EXPECT_TRUE(ModelNames::StyleTTS2::bucketModels(t).empty()) << t;
}

TEST(ParametrisedNames, SupertonicEstimators) {
    using ModelNames::Supertonic3::vectorEstimatorFile;
    using ModelNames::Supertonic3::vectorEstimatorName;
    // The length is added as _L<n> before _<precision>, and each part appears only when given. An
    // empty precision still adds its underscore, giving VectorEstimator_.
    EXPECT_EQ(vectorEstimatorName("fp16", 128), "VectorEstimator_L128_fp16");
    EXPECT_EQ(vectorEstimatorName("fp16", std::nullopt), "VectorEstimator_fp16");
    EXPECT_EQ(vectorEstimatorName(std::nullopt, 256), "VectorEstimator_L256");
    EXPECT_EQ(vectorEstimatorName(), "VectorEstimator");
    EXPECT_EQ(vectorEstimatorName("", std::nullopt), "VectorEstimator_");
    // With no arguments the file sits at the top level. Any given argument, even an empty
    // precision, moves it into VectorEstimatorVariants/.
    EXPECT_EQ(vectorEstimatorFile(), "VectorEstimator.mlmodelc");
    EXPECT_EQ(vectorEstimatorFile("", std::nullopt), "VectorEstimatorVariants/VectorEstimator_.mlmodelc");
    EXPECT_EQ(vectorEstimatorFile(std::nullopt, 512), "VectorEstimatorVariants/VectorEstimator_L512.mlmodelc");
    EXPECT_EQ(vectorEstimatorFile("q8", 128), "VectorEstimatorVariants/VectorEstimator_L128_q8.mlmodelc");

    const FileNameSet common = parametrisedSet(
        {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json", "unicode_indexer.json"});
    // A "dyn-" prefix adds one estimator without a length, using the rest of the text as the
    // precision. An "ane-" prefix adds one estimator for each length 128, 256 and 512. Prefixes
    // are case-sensitive, and any other text, including a bare "dyn", gives the default estimator.
    const std::pair<std::optional<std::string_view>, std::vector<std::string_view>> rows[] = {
        {std::nullopt, {"VectorEstimator.mlmodelc"}},
        {"dyn-fp16", {"VectorEstimatorVariants/VectorEstimator_fp16.mlmodelc"}},
        {"dyn-", {"VectorEstimatorVariants/VectorEstimator_.mlmodelc"}},
        {"ane-fp16",
         {"VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L256_fp16.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L512_fp16.mlmodelc"}},
        {"ane-",
         {"VectorEstimatorVariants/VectorEstimator_L128_.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L256_.mlmodelc",
          "VectorEstimatorVariants/VectorEstimator_L512_.mlmodelc"}},
        {"DYN-fp16", {"VectorEstimator.mlmodelc"}},
        {"ANE-fp16", {"VectorEstimator.mlmodelc"}},
        {"dyn", {"VectorEstimator.mlmodelc"}},
        {"", {"VectorEstimator.mlmodelc"}},
    };
    for (const auto& [variant, estimators] : rows) {
        FileNameSet expected = common;
        // Each row's estimators are added to a fresh copy of the five common files.
        for (std::string_view e : estimators) expected.emplace(e);
        EXPECT_EQ(ModelNames::Supertonic3::requiredFiles(variant), expected) << show(variant);
    }
    // "ane-fp16" needs the five common files plus three estimators, eight in all.
    EXPECT_EQ(ModelNames::Supertonic3::requiredFiles("ane-fp16").size(), 8u);
}

TEST(ParametrisedNames, ProselSynthesizerFiles) {
    // The frame count is printed as a plain decimal with no range check, so zero and -1 still
    // produce names.
    EXPECT_EQ(ModelNames::Prosel::synthesizerFile(256), "synthesizer_f256.mlmodelc");
    EXPECT_EQ(ModelNames::Prosel::synthesizerFile(2048), "synthesizer_f2048.mlmodelc");
    EXPECT_EQ(ModelNames::Prosel::synthesizerFile(0), "synthesizer_f0.mlmodelc");
    EXPECT_EQ(ModelNames::Prosel::synthesizerFile(-1), "synthesizer_f-1.mlmodelc");
}

TEST(ParametrisedNames, LuxTtsDefaultVariantFromTheEnvironment) {
    // The environment value is trimmed of Unicode white space at both ends and compared with "ane"
    // without regard to case. Any other value gives gpu: unset, empty, inner spaces, extra
    // characters, a leading zero-width space, or a leading invalid byte.
    const std::pair<std::optional<std::string>, std::string_view> rows[] = {
        {std::nullopt, "gpu"},
        {"gpu", "gpu"},
        {"ane", "ane"},
        {"ANE", "ane"},
        {" \n ANE \t\r\n", "ane"},
        {"\u00A0Ane\u3000\u2028", "ane"},  // no-break and ideographic spaces, a line separator
        {"GPU", "gpu"},
        {"cpu", "gpu"},
        {"", "gpu"},
        {"a ne", "gpu"},
        {"ane2", "gpu"},
        {"\u200Bane", "gpu"},  // a zero-width space is not white space
        {"\xFF"
         "ane",
         "gpu"},  // ill-formed UTF-8 is kept, not trimmed
    };
    for (const auto& [value, expected] : rows) {
        // Each pass makes a new env object that applies the row's value before defaultVariant
        // reads the variable.
        ScopedEnvironment env("SONARIC_LUXTTS_VARIANT", value);
        EXPECT_EQ(ModelNames::LuxTts::defaultVariant(), expected) << value.value_or("<unset>");
    }
}

TEST(ParametrisedNames, LuxTtsRequiredFiles) {
    // The folder prefix is taken verbatim from the variant argument.
    EXPECT_EQ(ModelNames::LuxTts::textEncoderFile("ane"), "ane/TextEncoder.mlmodelc");
    EXPECT_EQ(ModelNames::LuxTts::fmDecoderFile("gpu"), "gpu/FmDecoder.mlmodelc");
    // Only the text encoder and decoder depend on the folder; the two vocoders, tokens.txt and
    // config.json are shared.
    auto expectedFor = [](std::string_view folder) {
        return parametrisedSet({std::string(folder) + "/TextEncoder.mlmodelc",
                                std::string(folder) + "/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                                "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"});
    };
    {
        ScopedEnvironment env("SONARIC_LUXTTS_VARIANT", " ANE\n");
        // With no variant argument, the environment value " ANE\n" is trimmed and lower-cased, so
        // it selects the ane folder.
        EXPECT_EQ(ModelNames::LuxTts::requiredFiles(std::nullopt), expectedFor("ane"));
        // A given variant wins and is used unchanged.
        EXPECT_EQ(ModelNames::LuxTts::requiredFiles("gpu"), expectedFor("gpu"));
        // An explicit "GPU" is not normalised, so the folders become GPU/..., unlike the
        // environment path.
        EXPECT_EQ(ModelNames::LuxTts::requiredFiles("GPU"), expectedFor("GPU"));
    }
    {
        ScopedEnvironment env("SONARIC_LUXTTS_VARIANT", "metal");
        // An environment value that is neither ane nor gpu, such as "metal", falls back to gpu.
        EXPECT_EQ(ModelNames::LuxTts::requiredFiles(std::nullopt), expectedFor("gpu"));
    }
}

TEST(ParametrisedNames, KokoroPerLanguageSets) {
    const FileNameSet stages = parametrisedSet(
        {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody_v2.mlmodelc",
         "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail_v2.mlmodelc"});
    // Each language set is the seven shared stage models plus a few extra files.
    auto with = [&](std::initializer_list<std::string_view> more) {
        FileNameSet set = stages;
        for (std::string_view n : more) set.emplace(n);
        return set;
    };
    EXPECT_EQ(ModelNames::KokoroAne::requiredModels(), with({"vocab.json", "af_heart.bin"}));
    // The Zh set differs from the others by its own voice file and an extra g2pw model; each set
    // includes vocab.json.
    EXPECT_EQ(ModelNames::KokoroAne::requiredModelsZh(),
              with({"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}));
    EXPECT_EQ(ModelNames::KokoroAne::requiredModelsJa(), with({"vocab.json", "voices/jf_alpha.bin"}));
}

TEST(ParametrisedNames, ChatterboxTindelByCapacity) {
    // Standard capacity must equal the no-argument set, so standard is the default; extended
    // yields exactly these four files.
    EXPECT_EQ(ModelNames::ChatterboxTindel::requiredModels(ChatterboxTindelOutputCapacity::standard),
              ModelNames::ChatterboxTindel::requiredModels());
    EXPECT_EQ(
        ModelNames::ChatterboxTindel::requiredModels(ChatterboxTindelOutputCapacity::extended),
        parametrisedSet({"T3Tindel-Prefill-T512-M1536-fp16.mlmodelc", "T3Tindel-Decode-M1536-fp16-stateful.mlmodelc",
                         "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}));
}

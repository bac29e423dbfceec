/*
 * Tests requiredModelNames, which maps a repository and an optional variant text to the set of
 * file names its install must hold. The first test pairs every repository with its expected set in
 * the order of repoAllCases, so a repository added without a row fails the count or order check.
 * The second test feeds variant texts, both ones that pick a different set and near misses (other
 * letter case, unknown words) that the expectations show falling back to the default set. The
 * third pins the sizes of a few sets. Each test sets or clears SONARIC_LUXTTS_VARIANT through
 * ScopedEnvironment, because the luxtts expectation depends on it.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ScopedEnvironment.hpp"
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

using namespace sonaric;
using ModelNames::FileNameSet;
using ModelNames::requiredModelNames;

namespace {

// Lets expected sets be written inline as literals; each view is emplaced, so the set builds its
// own element from it.
FileNameSet requiredSet(std::initializer_list<std::string_view> names) {
    FileNameSet set;
    for (std::string_view n : names) set.emplace(n);
    return set;
}

// The default four-file set of parakeetV3. parakeetVelden, parakeetZarin and tarvik2 expect it
// too, and VariantTexts shows them keeping it whatever variant is passed.
const FileNameSet parakeetInt8V3 =
    requiredSet({"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"});

}  // namespace

// Every repository without a variant.
TEST(RequiredModelNames, EveryRepositoryWithoutVariant) {
    // With the variable cleared, the luxtts row below expects the bundles under "gpu/".
    ScopedEnvironment lux("SONARIC_LUXTTS_VARIANT", std::nullopt);
    // Rows must follow the order of repoAllCases exactly, because the loop compares them position
    // by position.
    const std::pair<Repo, FileNameSet> rows[] = {
        {Repo::zimS1Forms, ModelNames::ZimS1Forms::requiredModels()},
        {Repo::vad, ModelNames::VAD::requiredModels()},
        {Repo::quelvo, ModelNames::QUELVO::allModels()},
        {Repo::parakeetV3, parakeetInt8V3},
        {Repo::parakeetVelden, parakeetInt8V3},
        {Repo::parakeetZarin, parakeetInt8V3},
        {Repo::tarvik2, parakeetInt8V3},
        {Repo::parakeetV2, ModelNames::ASR::requiredModels()},
        {Repo::parakeetCtc110m, ModelNames::CTC::requiredModels()},
        {Repo::parakeetCtc06b, ModelNames::CTC::requiredModels()},
        {Repo::senseVoiceSmall, requiredSet({"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"})},
        {Repo::campPlus, ModelNames::CampPlus::requiredModels()},
        {Repo::fsmnVad, ModelNames::FsmnVad::requiredModels()},
        {Repo::paraformerLargeZh, ModelNames::ParaformerZh::requiredModels()},
        {Repo::parakeetJa, ModelNames::TDTJa::requiredModels()},
        {Repo::parakeetEou160, ModelNames::ParakeetEOU::requiredModels()},
        {Repo::parakeetEou320, ModelNames::ParakeetEOU::requiredModels()},
        {Repo::parakeetEou1280, ModelNames::ParakeetEOU::requiredModels()},
        {Repo::nemotronStreaming2240, ModelNames::NemotronStreaming::requiredModels()},
        {Repo::nemotronStreaming1120, ModelNames::NemotronStreaming::requiredModels()},
        {Repo::nemotronStreaming560, ModelNames::NemotronStreaming::requiredModels()},
        {Repo::parakeetUnified,
         requiredSet({"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                      "vocab.json", "metadata.json"})},
        {Repo::nemotronMultilingual,
         requiredSet({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                      "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                      "joint_noencproj_batched.mlmodelc"})},
        {Repo::diarizer, requiredSet({"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})},
        {Repo::kokoro, ModelNames::G2P::requiredModels()},
        {Repo::kokoroAne, ModelNames::KokoroAne::requiredModels()},
        {Repo::kokoroAneZh, ModelNames::KokoroAne::requiredModelsZh()},
        {Repo::kokoroAneJa, ModelNames::KokoroAne::requiredModelsJa()},
        {Repo::sortformer, ModelNames::Sortformer::requiredModels()},
        {Repo::nemotron3Diarization, requiredSet({"learnable_sil_emb.bin", "pre_encode_proj_t.bin"})},
        {Repo::lseendAmi, ModelNames::LSEEND::requiredModels()},
        {Repo::lseendCallHome, ModelNames::LSEEND::requiredModels()},
        {Repo::lseendDihard2, ModelNames::LSEEND::requiredModels()},
        {Repo::lseendDihard3, ModelNames::LSEEND::requiredModels()},
        {Repo::pocketTts, ModelNames::PocketTTS::requiredModels()},
        {Repo::multilingualG2p, ModelNames::MultilingualG2P::requiredModels()},
        {Repo::parakeetTdtCtc110m, ModelNames::ASR::requiredModelsFused()},
        {Repo::cohereTranscribeCoreml, ModelNames::CohereTranscribe::requiredModels()},
        {Repo::canary1bV2, requiredSet({"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc",
                                        "DecoderInt4.mlmodelc", "vocab.json"})},
        {Repo::styletts2, ModelNames::StyleTTS2::requiredModels()},
        {Repo::supertonic3, ModelNames::Supertonic3::requiredFiles()},
        {Repo::neuTts, ModelNames::NeuTts::requiredModels()},
        {Repo::luxtts, requiredSet({"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
                                    "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"})},
        {Repo::proselMicro, ModelNames::Prosel::requiredModels()},
        {Repo::proselNano, ModelNames::Prosel::requiredModels()},
        {Repo::ferradyInt8, ModelNames::Ferrady::requiredModels()},
        {Repo::ferradyFp32, ModelNames::Ferrady::requiredModels()},
        {Repo::chatterbox, ModelNames::Chatterbox::requiredModels()},
        {Repo::chatterboxTindel, ModelNames::ChatterboxTindel::requiredModels()},
    };
    // ASSERT rather than EXPECT, so that a count mismatch stops the test before the loop can index
    // repoAllCases past its end.
    ASSERT_EQ(std::size(rows), repoAllCases.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Once the order breaks, every later row would be checked against the wrong repository, so
        // the test stops at the first break.
        ASSERT_EQ(rows[i].first, repoAllCases[i]);
        // Called without a variant; rawValue in the message names the repository that failed.
        EXPECT_EQ(requiredModelNames(rows[i].first), rows[i].second) << rawValue(rows[i].first);
        // An empty expectation would let an empty result pass, so each expected set must name at
        // least one file.
        EXPECT_FALSE(rows[i].second.empty()) << rawValue(rows[i].first);
    }
}

// Variant texts: those that select something, and near misses that fall back to the default.
TEST(RequiredModelNames, VariantTexts) {
    // With the variable at "ane", luxtts with no variant expects the "ane/" folder, while an
    // explicit "gpu" row still gets "gpu/". The explicit variant wins over the environment.
    ScopedEnvironment luxEnvironment("SONARIC_LUXTTS_VARIANT", "ane");
    // variant is optional so that "no variant" (nullopt) and an empty text ("") can be told apart.
    // They give different results: parakeetV3 with "" gets its default, sortformer with "" gets
    // the set {""}, and lseendAmi with "" gets {".mlmodelc"}.
    struct Row {
        Repo repo;
        std::optional<std::string_view> variant;
        FileNameSet expected;
    };
    // The diarizer's default set, which "Offline" and "" are expected to fall back to; only the
    // exact lowercase "offline" picks the five-file set.
    const FileNameSet diarizerOnline = requiredSet({"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"});
    // The StyleTTS2 default, expected for "T128" (wrong case) and "t512" (no such bucket).
    const FileNameSet styleBase = ModelNames::StyleTTS2::requiredModels();
    // The infix goes into both the encoder and decoder names. For example, canary("Int8") gives
    // EncoderInt8.mlmodelc and DecoderInt8.mlmodelc. "fp16" expects an empty infix
    // (Encoder.mlmodelc), and the unknown "fp32" expects the Int4 default.
    auto canary = [](std::string_view infix) {
        return requiredSet({"Preprocessor.mlmodelc", "Projection.mlmodelc",
                            "Encoder" + std::string(infix) + ".mlmodelc", "Decoder" + std::string(infix) + ".mlmodelc",
                            "vocab.json"});
    };
    // Only the encoder bundle changes between parakeetV3 variants; the other three files stay the
    // same.
    auto v3 = [](std::string_view encoder) {
        return requiredSet({"Preprocessor.mlmodelc", encoder, "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"});
    };
    // The folder prefixes only the two model bundles; the vocoder bundles, tokens.txt and
    // config.json are the same in every variant.
    auto lux = [](std::string_view folder) {
        return requiredSet({std::string(folder) + "/TextEncoder.mlmodelc", std::string(folder) + "/FmDecoder.mlmodelc",
                            "vocoder/Vocoder282.mlmodelc", "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"});
    };
    // Matching is case-sensitive: "V1.3-256ms", "INT4", "Offline", "T128" and "Extended" all get
    // defaults. vad and pocketTts ignore the variant. For sortformer and nemotron3Diarization the
    // variant itself becomes the one file name, and the lseend repositories append ".mlmodelc" to
    // it, as in "x" → "x.mlmodelc". kokoroAneZh keeps its Chinese set when given "ja".
    const Row rows[] = {
        {Repo::quelvo, "v1.3-256ms", requiredSet({"quelvo-v1.3-4.8M-256ms.mlmodelc"})},
        {Repo::quelvo, "v1.2-16ms", requiredSet({"quelvo-v1.2-1.3M-16ms.mlmodelc"})},
        {Repo::quelvo, "V1.3-256ms", ModelNames::QUELVO::allModels()},
        {Repo::parakeetV3, "int8", v3("Encoder.mlmodelc")},
        {Repo::parakeetV3, "int8-v2", v3("Encoder_v2.mlmodelc")},
        {Repo::parakeetV3, "int4", v3("EncoderInt4.mlmodelc")},
        {Repo::parakeetV3, "INT4", v3("Encoder.mlmodelc")},
        {Repo::parakeetV3, "", v3("Encoder.mlmodelc")},
        {Repo::parakeetVelden, "int4", parakeetInt8V3},
        {Repo::parakeetZarin, "int8-v2", parakeetInt8V3},
        {Repo::tarvik2, "int4", parakeetInt8V3},
        {Repo::senseVoiceSmall, "int8",
         requiredSet({"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"})},
        {Repo::senseVoiceSmall, "fp32",
         requiredSet({"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"})},
        {Repo::senseVoiceSmall, "fp16", requiredSet({"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"})},
        {Repo::parakeetUnified, "offline-fp16",
         requiredSet({"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                      "vocab.json", "metadata.json", "parakeet_unified_encoder.mlmodelc"})},
        {Repo::parakeetUnified, "offline",
         requiredSet({"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc",
                      "vocab.json", "metadata.json", "parakeet_unified_encoder_int8.mlmodelc"})},
        {Repo::nemotronMultilingual, "offline", requiredModelNames(Repo::nemotronMultilingual)},
        {Repo::diarizer, "offline",
         requiredSet({"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                      "plda-parameters.json"})},
        {Repo::diarizer, "Offline", diarizerOnline},
        {Repo::diarizer, "", diarizerOnline},
        {Repo::kokoroAneZh, "ja", ModelNames::KokoroAne::requiredModelsZh()},
        {Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc", requiredSet({"v3/fp16/Sortformer_v2.1.mlmodelc"})},
        {Repo::sortformer, "", requiredSet({""})},
        {Repo::nemotron3Diarization, "Nemotron3Diarizer_fast.mlmodelc",
         requiredSet({"Nemotron3Diarizer_fast.mlmodelc"})},
        {Repo::lseendAmi, "300ms/ls_eend_ch_300ms", requiredSet({"300ms/ls_eend_ch_300ms.mlmodelc"})},
        {Repo::lseendCallHome, "100ms/ls_eend_ami_100ms", requiredSet({"100ms/ls_eend_ami_100ms.mlmodelc"})},
        {Repo::lseendDihard2, "x", requiredSet({"x.mlmodelc"})},
        {Repo::lseendDihard3, "500ms/ls_eend_dih3_500ms", requiredSet({"500ms/ls_eend_dih3_500ms.mlmodelc"})},
        {Repo::lseendAmi, "", requiredSet({".mlmodelc"})},
        {Repo::canary1bV2, "int4", canary("Int4")},
        {Repo::canary1bV2, "fp16", canary("")},
        {Repo::canary1bV2, "int8", canary("Int8")},
        {Repo::canary1bV2, "fp32", canary("Int4")},
        {Repo::styletts2, "all", ModelNames::StyleTTS2::allModels()},
        {Repo::styletts2, "t64", ModelNames::StyleTTS2::bucketModels(64)},
        {Repo::styletts2, "t128",
         requiredSet({"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"})},
        {Repo::styletts2, "t256", ModelNames::StyleTTS2::bucketModels(256)},
        {Repo::styletts2, "T128", styleBase},
        {Repo::styletts2, "t512", styleBase},
        {Repo::supertonic3, "dyn-fp16", ModelNames::Supertonic3::requiredFiles("dyn-fp16")},
        {Repo::supertonic3, "ane-fp16", ModelNames::Supertonic3::requiredFiles("ane-fp16")},
        {Repo::luxtts, std::nullopt, lux("ane")},
        {Repo::luxtts, "gpu", lux("gpu")},
        {Repo::chatterboxTindel, "extended",
         requiredSet({"T3Tindel-Prefill-T512-M1536-fp16.mlmodelc", "T3Tindel-Decode-M1536-fp16-stateful.mlmodelc",
                      "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"})},
        {Repo::chatterboxTindel, "standard", ModelNames::ChatterboxTindel::requiredModels()},
        {Repo::chatterboxTindel, "Extended", ModelNames::ChatterboxTindel::requiredModels()},
        {Repo::vad, "anything", ModelNames::VAD::requiredModels()},
        {Repo::pocketTts, "ane", ModelNames::PocketTTS::requiredModels()},
    };
    // EXPECT rather than ASSERT, so every failing row is reported in one run.
    for (const Row& row : rows) {
        EXPECT_EQ(requiredModelNames(row.repo, row.variant), row.expected)
            << rawValue(row.repo) << " with " << (row.variant ? std::string(*row.variant) : "<none>");
    }
}

// Pins the counts of sets built elsewhere, so that a bundle added or dropped there shows up here.
TEST(RequiredModelNames, SetSizesOfNote) {
    // lseendCallHome's default set has 20 names and includes a bundle under an "ami" name, so the
    // default covers more than the repository's own data set.
    EXPECT_EQ(requiredModelNames(Repo::lseendCallHome).size(), 20u);
    EXPECT_TRUE(requiredModelNames(Repo::lseendCallHome).contains("100ms/ls_eend_ami_100ms.mlmodelc"));
    // "all" gives 14 names, against 2 for one bucket; the two differ by more than a single
    // bucket's files.
    EXPECT_EQ(requiredModelNames(Repo::styletts2, "all").size(), 14u);
    EXPECT_EQ(requiredModelNames(Repo::styletts2, "t128").size(), 2u);
    // The wrong-case "T128" falls back to the 8-name base set (styleBase above), not the 2-name
    // bucket.
    EXPECT_EQ(requiredModelNames(Repo::styletts2, "T128").size(), 8u);
    // sortformer with no variant needs 7 names, while any variant text narrows it to the single
    // file it names.
    EXPECT_EQ(requiredModelNames(Repo::sortformer).size(), 7u);
}

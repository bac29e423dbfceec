/*
 * Pins every file and folder name the model catalogue exposes: single names, the fixed sets of
 * files a family needs, and two ordered lists of auxiliary files. Each table pairs a label, the
 * value read from ModelNames and the expected text, and one loop per table compares them, printing
 * the label on a mismatch. Further tests check relations between members: sets that must differ
 * from similar ones, fixed sets that must equal a builder called with defaults, one vocabulary
 * name shared by every repository, and that concurrent first reads of a set all receive the same
 * object.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

using namespace sonaric;
using ModelNames::FileNameSet;

namespace {

// A member's value, whether a constant or a builder's result.
struct Text {
    // Non-explicit so a table row can name a string_view constant directly; the text is copied
    // into value.
    Text(std::string_view v) : value(v) {}
    // Takes a builder's returned string by value and moves it in, so rows such as
    // PocketTTS::flowlmStepFile() keep the result after the temporary it came from is gone.
    Text(std::string v) : value(std::move(v)) {}
    // Both constructors end here, so the loop compares a std::string against the expected view
    // whatever kind of member the row named.
    std::string value;
};

// One row of the text table: a printable label, the value read from the catalogue, and the text it
// must equal.
struct TextMember {
    // Printed only when the row fails, to name the member; it is never compared.
    std::string_view member;
    Text actual;
    // The exact expected text, extension and any subfolder included, e.g.
    // encoder/encoder_int8.mlmodelc.
    std::string_view expected;
};

// One row of the set table; the whole set is compared, so a missing or extra name fails the row.
struct SetMember {
    std::string_view member;
    // Taking the address compiles only because each accessor returns an lvalue reference, so the
    // pointer refers to the object the catalogue hands out.
    const FileNameSet* actual;
    // Kept as a written list so that a repeated name still counts toward its length.
    std::initializer_list<std::string_view> expected;
};

// Like SetMember, but for members held as vectors, where order is part of the value.
struct ListMember {
    std::string_view member;
    // A pointer for the same reason as SetMember::actual: the accessor's result is an lvalue.
    const std::vector<std::string>* actual;
    std::initializer_list<std::string_view> expected;
};

// Each view is passed to emplace, which constructs the set's own element from it.
FileNameSet setOf(std::initializer_list<std::string_view> names) {
    FileNameSet set;
    // If FileNameSet keeps each name once, a name written twice is folded here, which is why the
    // table loop also checks the count.
    for (std::string_view n : names) set.emplace(n);
    return set;
}

}  // namespace

// Every text member of every family, as the hub and the loaders must see it.
TEST(ModelNames, EveryTextMember) {
    // Members named with File or Path mostly add .mlmodelc to their base member, e.g. ASR::encoder
    // "Encoder" gives ASR::encoderFile "Encoder.mlmodelc". Several families reuse the same text,
    // such as vocab.json or Preprocessor, so each row carries its family in the label. Some values
    // hold a subfolder, like LuxTts::vocoder282File, and Sortformer::defaultBundle starts with
    // modelsSubdirectory's "v3/fp16". PocketTTS::StateFunction rows are plain names with no
    // extension, and a few values come from a call, like Supertonic3::vectorEstimatorFile().
    const TextMember members[] = {
        {"ZimS1Forms::model", ModelNames::ZimS1Forms::model, "zim_s1_forms_fp16_options32"},
        {"ZimS1Forms::modelFile", ModelNames::ZimS1Forms::modelFile, "zim_s1_forms_fp16_options32.mlmodelc"},
        {"Diarizer::segmentation", ModelNames::Diarizer::segmentation, "pyannote_segmentation"},
        {"Diarizer::segmentationFile", ModelNames::Diarizer::segmentationFile, "pyannote_segmentation.mlmodelc"},
        {"Diarizer::embedding", ModelNames::Diarizer::embedding, "wespeaker_v2"},
        {"Diarizer::embeddingFile", ModelNames::Diarizer::embeddingFile, "wespeaker_v2.mlmodelc"},
        {"OfflineDiarizer::segmentation", ModelNames::OfflineDiarizer::segmentation, "Segmentation"},
        {"OfflineDiarizer::segmentationFile", ModelNames::OfflineDiarizer::segmentationFile, "Segmentation.mlmodelc"},
        {"OfflineDiarizer::segmentationPath", ModelNames::OfflineDiarizer::segmentationPath, "Segmentation.mlmodelc"},
        {"OfflineDiarizer::embedding", ModelNames::OfflineDiarizer::embedding, "Embedding"},
        {"OfflineDiarizer::embeddingFile", ModelNames::OfflineDiarizer::embeddingFile, "Embedding.mlmodelc"},
        {"OfflineDiarizer::embeddingPath", ModelNames::OfflineDiarizer::embeddingPath, "Embedding.mlmodelc"},
        {"OfflineDiarizer::pldaRho", ModelNames::OfflineDiarizer::pldaRho, "PldaRho"},
        {"OfflineDiarizer::pldaRhoFile", ModelNames::OfflineDiarizer::pldaRhoFile, "PldaRho.mlmodelc"},
        {"OfflineDiarizer::pldaRhoPath", ModelNames::OfflineDiarizer::pldaRhoPath, "PldaRho.mlmodelc"},
        {"OfflineDiarizer::fbank", ModelNames::OfflineDiarizer::fbank, "FBank"},
        {"OfflineDiarizer::fbankFile", ModelNames::OfflineDiarizer::fbankFile, "FBank.mlmodelc"},
        {"OfflineDiarizer::fbankPath", ModelNames::OfflineDiarizer::fbankPath, "FBank.mlmodelc"},
        {"OfflineDiarizer::pldaParameters", ModelNames::OfflineDiarizer::pldaParameters, "plda-parameters.json"},
        {"ASR::preprocessor", ModelNames::ASR::preprocessor, "Preprocessor"},
        {"ASR::preprocessorFile", ModelNames::ASR::preprocessorFile, "Preprocessor.mlmodelc"},
        {"ASR::encoder", ModelNames::ASR::encoder, "Encoder"},
        {"ASR::encoderFile", ModelNames::ASR::encoderFile, "Encoder.mlmodelc"},
        {"ASR::decoder", ModelNames::ASR::decoder, "Decoder"},
        {"ASR::decoderFile", ModelNames::ASR::decoderFile, "Decoder.mlmodelc"},
        {"ASR::joint", ModelNames::ASR::joint, "JointDecision"},
        {"ASR::jointFile", ModelNames::ASR::jointFile, "JointDecision.mlmodelc"},
        {"ASR::ctcHead", ModelNames::ASR::ctcHead, "CtcHead"},
        {"ASR::ctcHeadFile", ModelNames::ASR::ctcHeadFile, "CtcHead.mlmodelc"},
        {"ASR::jointV3File", ModelNames::ASR::jointV3File, "JointDecisionv3.mlmodelc"},
        {"ASR::vocabularyFile", ModelNames::ASR::vocabularyFile, "parakeet_vocab.json"},
        {"ASR::encoderV2File", ModelNames::ASR::encoderV2File, "Encoder_v2.mlmodelc"},
        {"ASR::encoderInt4File", ModelNames::ASR::encoderInt4File, "EncoderInt4.mlmodelc"},
        {"CTC::melSpectrogram", ModelNames::CTC::melSpectrogram, "MelSpectrogram"},
        {"CTC::melSpectrogramPath", ModelNames::CTC::melSpectrogramPath, "MelSpectrogram.mlmodelc"},
        {"CTC::audioEncoder", ModelNames::CTC::audioEncoder, "AudioEncoder"},
        {"CTC::audioEncoderPath", ModelNames::CTC::audioEncoderPath, "AudioEncoder.mlmodelc"},
        {"CTC::vocabularyPath", ModelNames::CTC::vocabularyPath, "vocab.json"},
        {"SenseVoice::encoder", ModelNames::SenseVoice::encoder, "SenseVoiceSmall"},
        {"SenseVoice::encoderFile", ModelNames::SenseVoice::encoderFile, "SenseVoiceSmall.mlmodelc"},
        {"SenseVoice::encoderInt8", ModelNames::SenseVoice::encoderInt8, "SenseVoiceSmall_int8"},
        {"SenseVoice::encoderInt8File", ModelNames::SenseVoice::encoderInt8File, "SenseVoiceSmall_int8.mlmodelc"},
        {"SenseVoice::encoderFp32", ModelNames::SenseVoice::encoderFp32, "SenseVoiceSmall_fp32"},
        {"SenseVoice::encoderFp32File", ModelNames::SenseVoice::encoderFp32File, "SenseVoiceSmall_fp32.mlmodelc"},
        {"SenseVoice::preprocessor", ModelNames::SenseVoice::preprocessor, "SenseVoicePreprocessor"},
        {"SenseVoice::preprocessorFile", ModelNames::SenseVoice::preprocessorFile, "SenseVoicePreprocessor.mlmodelc"},
        {"SenseVoice::vocabularyFile", ModelNames::SenseVoice::vocabularyFile, "vocab.json"},
        {"CampPlus::preprocessor", ModelNames::CampPlus::preprocessor, "CamPlusPreprocessor"},
        {"CampPlus::preprocessorFile", ModelNames::CampPlus::preprocessorFile, "CamPlusPreprocessor.mlmodelc"},
        {"CampPlus::model", ModelNames::CampPlus::model, "CamPlusPlus"},
        {"CampPlus::modelFile", ModelNames::CampPlus::modelFile, "CamPlusPlus.mlmodelc"},
        {"FsmnVad::preprocessor", ModelNames::FsmnVad::preprocessor, "FsmnVadPreprocessor"},
        {"FsmnVad::preprocessorFile", ModelNames::FsmnVad::preprocessorFile, "FsmnVadPreprocessor.mlmodelc"},
        {"FsmnVad::scorer", ModelNames::FsmnVad::scorer, "FsmnVad"},
        {"FsmnVad::scorerFile", ModelNames::FsmnVad::scorerFile, "FsmnVad.mlmodelc"},
        {"Canary::preprocessor", ModelNames::Canary::preprocessor, "Preprocessor"},
        {"Canary::preprocessorFile", ModelNames::Canary::preprocessorFile, "Preprocessor.mlmodelc"},
        {"Canary::projection", ModelNames::Canary::projection, "Projection"},
        {"Canary::projectionFile", ModelNames::Canary::projectionFile, "Projection.mlmodelc"},
        {"Canary::encoderInt4", ModelNames::Canary::encoderInt4, "EncoderInt4"},
        {"Canary::encoder", ModelNames::Canary::encoder, "Encoder"},
        {"Canary::encoderInt8", ModelNames::Canary::encoderInt8, "EncoderInt8"},
        {"Canary::decoderInt4", ModelNames::Canary::decoderInt4, "DecoderInt4"},
        {"Canary::decoder", ModelNames::Canary::decoder, "Decoder"},
        {"Canary::decoderInt8", ModelNames::Canary::decoderInt8, "DecoderInt8"},
        {"Canary::vocabularyFile", ModelNames::Canary::vocabularyFile, "vocab.json"},
        {"ParaformerZh::encoderInt8", ModelNames::ParaformerZh::encoderInt8, "ParaformerEncoder_int8"},
        {"ParaformerZh::encoderInt8File", ModelNames::ParaformerZh::encoderInt8File, "ParaformerEncoder_int8.mlmodelc"},
        {"ParaformerZh::encoder", ModelNames::ParaformerZh::encoder, "ParaformerEncoder"},
        {"ParaformerZh::encoderFile", ModelNames::ParaformerZh::encoderFile, "ParaformerEncoder.mlmodelc"},
        {"ParaformerZh::decoderInt8", ModelNames::ParaformerZh::decoderInt8, "ParaformerDecoder_int8"},
        {"ParaformerZh::decoderInt8File", ModelNames::ParaformerZh::decoderInt8File, "ParaformerDecoder_int8.mlmodelc"},
        {"ParaformerZh::decoder", ModelNames::ParaformerZh::decoder, "ParaformerDecoder"},
        {"ParaformerZh::decoderFile", ModelNames::ParaformerZh::decoderFile, "ParaformerDecoder.mlmodelc"},
        {"ParaformerZh::preprocessor", ModelNames::ParaformerZh::preprocessor, "ParaformerPreprocessor"},
        {"ParaformerZh::preprocessorFile", ModelNames::ParaformerZh::preprocessorFile,
         "ParaformerPreprocessor.mlmodelc"},
        {"ParaformerZh::cifAlphas", ModelNames::ParaformerZh::cifAlphas, "ParaformerCifAlphas"},
        {"ParaformerZh::cifAlphasFile", ModelNames::ParaformerZh::cifAlphasFile, "ParaformerCifAlphas.mlmodelc"},
        {"ParaformerZh::vocabularyFile", ModelNames::ParaformerZh::vocabularyFile, "vocab.json"},
        {"TDTJa::preprocessor", ModelNames::TDTJa::preprocessor, "Preprocessor"},
        {"TDTJa::preprocessorFile", ModelNames::TDTJa::preprocessorFile, "Preprocessor.mlmodelc"},
        {"TDTJa::encoder", ModelNames::TDTJa::encoder, "Encoder"},
        {"TDTJa::encoderFile", ModelNames::TDTJa::encoderFile, "Encoder.mlmodelc"},
        {"TDTJa::decoder", ModelNames::TDTJa::decoder, "Decoderv2"},
        {"TDTJa::decoderFile", ModelNames::TDTJa::decoderFile, "Decoderv2.mlmodelc"},
        {"TDTJa::joint", ModelNames::TDTJa::joint, "Jointerv2"},
        {"TDTJa::jointFile", ModelNames::TDTJa::jointFile, "Jointerv2.mlmodelc"},
        {"TDTJa::vocabularyFile", ModelNames::TDTJa::vocabularyFile, "vocab.json"},
        {"VAD::sileroVad", ModelNames::VAD::sileroVad, "silero-vad-unified-256ms-v6.2.1"},
        {"VAD::sileroVadFile", ModelNames::VAD::sileroVadFile, "silero-vad-unified-256ms-v6.2.1.mlmodelc"},
        {"ParakeetEOU::encoder", ModelNames::ParakeetEOU::encoder, "streaming_encoder"},
        {"ParakeetEOU::encoderFile", ModelNames::ParakeetEOU::encoderFile, "streaming_encoder.mlmodelc"},
        {"ParakeetEOU::decoder", ModelNames::ParakeetEOU::decoder, "decoder"},
        {"ParakeetEOU::decoderFile", ModelNames::ParakeetEOU::decoderFile, "decoder.mlmodelc"},
        {"ParakeetEOU::joint", ModelNames::ParakeetEOU::joint, "joint_decision"},
        {"ParakeetEOU::jointFile", ModelNames::ParakeetEOU::jointFile, "joint_decision.mlmodelc"},
        {"ParakeetEOU::vocab", ModelNames::ParakeetEOU::vocab, "vocab.json"},
        {"NemotronStreaming::decoder", ModelNames::NemotronStreaming::decoder, "decoder"},
        {"NemotronStreaming::decoderFile", ModelNames::NemotronStreaming::decoderFile, "decoder.mlmodelc"},
        {"NemotronStreaming::preprocessor", ModelNames::NemotronStreaming::preprocessor, "preprocessor"},
        {"NemotronStreaming::preprocessorFile", ModelNames::NemotronStreaming::preprocessorFile,
         "preprocessor.mlmodelc"},
        {"NemotronStreaming::encoder", ModelNames::NemotronStreaming::encoder, "encoder"},
        {"NemotronStreaming::encoderFile", ModelNames::NemotronStreaming::encoderFile, "encoder.mlmodelc"},
        {"NemotronStreaming::joint", ModelNames::NemotronStreaming::joint, "joint"},
        {"NemotronStreaming::jointFile", ModelNames::NemotronStreaming::jointFile, "joint.mlmodelc"},
        {"NemotronStreaming::metadata", ModelNames::NemotronStreaming::metadata, "metadata.json"},
        {"NemotronStreaming::decoderJointFile", ModelNames::NemotronStreaming::decoderJointFile,
         "decoder_joint.mlmodelc"},
        {"NemotronStreaming::tokenizer", ModelNames::NemotronStreaming::tokenizer, "tokenizer.json"},
        {"NemotronStreaming::encoderInt8File", ModelNames::NemotronStreaming::encoderInt8File,
         "encoder/encoder_int8.mlmodelc"},
        {"ParakeetUnified::decoderFile", ModelNames::ParakeetUnified::decoderFile, "parakeet_unified_decoder.mlmodelc"},
        {"ParakeetUnified::jointDecisionFile", ModelNames::ParakeetUnified::jointDecisionFile,
         "parakeet_unified_joint_decision_single_step.mlmodelc"},
        {"ParakeetUnified::vocab", ModelNames::ParakeetUnified::vocab, "vocab.json"},
        {"ParakeetUnified::metadata", ModelNames::ParakeetUnified::metadata, "metadata.json"},
        {"ParakeetUnified::streamingEncoderInt8File", ModelNames::ParakeetUnified::streamingEncoderInt8File,
         "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"},
        {"ParakeetUnified::streamingEncoderFp16File", ModelNames::ParakeetUnified::streamingEncoderFp16File,
         "parakeet_unified_encoder_streaming_70_13_13.mlmodelc"},
        {"ParakeetUnified::offlineEncoderInt8File", ModelNames::ParakeetUnified::offlineEncoderInt8File,
         "parakeet_unified_encoder_int8.mlmodelc"},
        {"ParakeetUnified::offlineEncoderFp16File", ModelNames::ParakeetUnified::offlineEncoderFp16File,
         "parakeet_unified_encoder.mlmodelc"},
        {"NemotronMultilingualStreaming::decoder", ModelNames::NemotronMultilingualStreaming::decoder, "decoder"},
        {"NemotronMultilingualStreaming::decoderFile", ModelNames::NemotronMultilingualStreaming::decoderFile,
         "decoder.mlmodelc"},
        {"NemotronMultilingualStreaming::decoderPackage", ModelNames::NemotronMultilingualStreaming::decoderPackage,
         "decoder.mlpackage"},
        {"NemotronMultilingualStreaming::preprocessor", ModelNames::NemotronMultilingualStreaming::preprocessor,
         "preprocessor"},
        {"NemotronMultilingualStreaming::preprocessorFile", ModelNames::NemotronMultilingualStreaming::preprocessorFile,
         "preprocessor.mlmodelc"},
        {"NemotronMultilingualStreaming::preprocessorPackage",
         ModelNames::NemotronMultilingualStreaming::preprocessorPackage, "preprocessor.mlpackage"},
        {"NemotronMultilingualStreaming::encoder", ModelNames::NemotronMultilingualStreaming::encoder, "encoder"},
        {"NemotronMultilingualStreaming::encoderFile", ModelNames::NemotronMultilingualStreaming::encoderFile,
         "encoder.mlmodelc"},
        {"NemotronMultilingualStreaming::encoderPackage", ModelNames::NemotronMultilingualStreaming::encoderPackage,
         "encoder.mlpackage"},
        {"NemotronMultilingualStreaming::joint", ModelNames::NemotronMultilingualStreaming::joint, "joint"},
        {"NemotronMultilingualStreaming::jointFile", ModelNames::NemotronMultilingualStreaming::jointFile,
         "joint.mlmodelc"},
        {"NemotronMultilingualStreaming::jointPackage", ModelNames::NemotronMultilingualStreaming::jointPackage,
         "joint.mlpackage"},
        {"NemotronMultilingualStreaming::metadata", ModelNames::NemotronMultilingualStreaming::metadata,
         "metadata.json"},
        {"NemotronMultilingualStreaming::tokenizer", ModelNames::NemotronMultilingualStreaming::tokenizer,
         "tokenizer.json"},
        {"Nemotron3::silenceEmbeddingFile", ModelNames::Nemotron3::silenceEmbeddingFile, "learnable_sil_emb.bin"},
        {"Nemotron3::preEncodeProjectionFile", ModelNames::Nemotron3::preEncodeProjectionFile, "pre_encode_proj_t.bin"},
        {"Nemotron3::weightsVersion", ModelNames::Nemotron3::weightsVersion, "ga-2026-09-23"},
        {"Nemotron3::weightsVersionFile", ModelNames::Nemotron3::weightsVersionFile, ".sonaric-nemotron3-weights"},
        {"Sortformer::modelsSubdirectory", ModelNames::Sortformer::modelsSubdirectory, "v3/fp16"},
        {"Sortformer::defaultBundle", ModelNames::Sortformer::defaultBundle, "v3/fp16/Sortformer_v2.1.mlmodelc"},
        {"Sortformer::offlineModelName", ModelNames::Sortformer::offlineModelName, "SortformerOffline_v2.1"},
        {"PocketTTS::condStep", ModelNames::PocketTTS::condStep, "cond_step"},
        {"PocketTTS::condStepFile", ModelNames::PocketTTS::condStepFile, "cond_step.mlmodelc"},
        {"PocketTTS::condPrefill", ModelNames::PocketTTS::condPrefill, "cond_prefill"},
        {"PocketTTS::condPrefillFile", ModelNames::PocketTTS::condPrefillFile, "cond_prefill.mlmodelc"},
        {"PocketTTS::flowlmStep", ModelNames::PocketTTS::flowlmStep, "flowlm_step"},
        {"PocketTTS::flowlmStepFile", ModelNames::PocketTTS::flowlmStepFile(), "flowlm_step.mlmodelc"},
        {"PocketTTS::flowlmStepV2", ModelNames::PocketTTS::flowlmStepV2, "flowlm_stepv2"},
        {"PocketTTS::flowlmStepV2File", ModelNames::PocketTTS::flowlmStepV2File, "flowlm_stepv2.mlmodelc"},
        {"PocketTTS::flowDecoder", ModelNames::PocketTTS::flowDecoder, "flow_decoder"},
        {"PocketTTS::flowDecoderFile", ModelNames::PocketTTS::flowDecoderFile, "flow_decoder.mlmodelc"},
        {"PocketTTS::flowDecoderFused", ModelNames::PocketTTS::flowDecoderFused, "flow_decoder_fused"},
        {"PocketTTS::flowDecoderFusedFile", ModelNames::PocketTTS::flowDecoderFusedFile, "flow_decoder_fused.mlmodelc"},
        {"PocketTTS::flowlmStepAne", ModelNames::PocketTTS::flowlmStepAne, "flowlm_step_ane"},
        {"PocketTTS::flowlmStepAneFile", ModelNames::PocketTTS::flowlmStepAneFile, "flowlm_step_ane.mlmodelc"},
        {"PocketTTS::condPrefillAne", ModelNames::PocketTTS::condPrefillAne, "cond_prefill_ane"},
        {"PocketTTS::condPrefillAneFile", ModelNames::PocketTTS::condPrefillAneFile, "cond_prefill_ane.mlmodelc"},
        {"PocketTTS::pocketState", ModelNames::PocketTTS::pocketState, "pocket_state"},
        {"PocketTTS::pocketStateFile", ModelNames::PocketTTS::pocketStateFile, "pocket_state.mlmodelc"},
        {"PocketTTS::mimiDecoder", ModelNames::PocketTTS::mimiDecoder, "mimi_decoder"},
        {"PocketTTS::mimiDecoderFile", ModelNames::PocketTTS::mimiDecoderFile, "mimi_decoder.mlmodelc"},
        {"PocketTTS::mimiEncoder", ModelNames::PocketTTS::mimiEncoder, "mimi_encoderv2"},
        {"PocketTTS::mimiEncoderFile", ModelNames::PocketTTS::mimiEncoderFile, "mimi_encoderv2.mlmodelc"},
        {"PocketTTS::mimiEncoderV3", ModelNames::PocketTTS::mimiEncoderV3, "mimi_encoderv3"},
        {"PocketTTS::mimiEncoderV3File", ModelNames::PocketTTS::mimiEncoderV3File, "mimi_encoderv3.mlmodelc"},
        {"PocketTTS::StateFunction.writeState", ModelNames::PocketTTS::StateFunction::writeState, "write_state"},
        {"PocketTTS::StateFunction.prefill", ModelNames::PocketTTS::StateFunction::prefill, "prefill"},
        {"PocketTTS::StateFunction.generate", ModelNames::PocketTTS::StateFunction::generate, "generate"},
        {"PocketTTS::constantsBinDir", ModelNames::PocketTTS::constantsBinDir, "constants_bin"},
        {"PocketTTS::speakerProjWeightFile", ModelNames::PocketTTS::speakerProjWeightFile, "speaker_proj_weight.bin"},
        {"PocketTTS::encoderRecoverPinvFile", ModelNames::PocketTTS::encoderRecoverPinvFile,
         "encoder_recover_pinv.bin"},
        {"StyleTTS2::textEncoder", ModelNames::StyleTTS2::textEncoder, "text_encoder_fp16"},
        {"StyleTTS2::textEncoderFile", ModelNames::StyleTTS2::textEncoderFile, "text_encoder_fp16.mlmodelc"},
        {"StyleTTS2::bert", ModelNames::StyleTTS2::bert, "bert_fp16"},
        {"StyleTTS2::bertFile", ModelNames::StyleTTS2::bertFile, "bert_fp16.mlmodelc"},
        {"StyleTTS2::refEncoder", ModelNames::StyleTTS2::refEncoder, "ref_encoder_fp16"},
        {"StyleTTS2::refEncoderFile", ModelNames::StyleTTS2::refEncoderFile, "ref_encoder_fp16.mlmodelc"},
        {"StyleTTS2::fusedDiffusionSampler", ModelNames::StyleTTS2::fusedDiffusionSampler,
         "fused_diffusion_sampler_fp16"},
        {"StyleTTS2::fusedDiffusionSamplerFile", ModelNames::StyleTTS2::fusedDiffusionSamplerFile,
         "fused_diffusion_sampler_fp16.mlmodelc"},
        {"StyleTTS2::durationPredictor", ModelNames::StyleTTS2::durationPredictor, "duration_predictor_fp16"},
        {"StyleTTS2::durationPredictorFile", ModelNames::StyleTTS2::durationPredictorFile,
         "duration_predictor_fp16.mlmodelc"},
        {"StyleTTS2::fusedF0nHarSource", ModelNames::StyleTTS2::fusedF0nHarSource, "fused_f0n_har_source"},
        {"StyleTTS2::fusedF0nHarSourceFile", ModelNames::StyleTTS2::fusedF0nHarSourceFile,
         "fused_f0n_har_source.mlmodelc"},
        {"StyleTTS2::decoderPre", ModelNames::StyleTTS2::decoderPre, "decoder_pre_fp16"},
        {"StyleTTS2::decoderPreFile", ModelNames::StyleTTS2::decoderPreFile, "decoder_pre_fp16.mlmodelc"},
        {"StyleTTS2::decoderUpsample", ModelNames::StyleTTS2::decoderUpsample, "decoder_upsample_fp16"},
        {"StyleTTS2::decoderUpsampleFile", ModelNames::StyleTTS2::decoderUpsampleFile,
         "decoder_upsample_fp16.mlmodelc"},
        {"StyleTTS2::bertT64File", ModelNames::StyleTTS2::bertT64File, "bert_fp16_t64.mlmodelc"},
        {"StyleTTS2::bertT128File", ModelNames::StyleTTS2::bertT128File, "bert_fp16_t128.mlmodelc"},
        {"StyleTTS2::bertT256File", ModelNames::StyleTTS2::bertT256File, "bert_fp16_t256.mlmodelc"},
        {"StyleTTS2::fusedDiffusionSamplerT64File", ModelNames::StyleTTS2::fusedDiffusionSamplerT64File,
         "fused_diffusion_sampler_fp16_t64.mlmodelc"},
        {"StyleTTS2::fusedDiffusionSamplerT128File", ModelNames::StyleTTS2::fusedDiffusionSamplerT128File,
         "fused_diffusion_sampler_fp16_t128.mlmodelc"},
        {"StyleTTS2::fusedDiffusionSamplerT256File", ModelNames::StyleTTS2::fusedDiffusionSamplerT256File,
         "fused_diffusion_sampler_fp16_t256.mlmodelc"},
        {"Supertonic3::textEncoder", ModelNames::Supertonic3::textEncoder, "TextEncoder"},
        {"Supertonic3::textEncoderFile", ModelNames::Supertonic3::textEncoderFile, "TextEncoder.mlmodelc"},
        {"Supertonic3::durationPredictor", ModelNames::Supertonic3::durationPredictor, "DurationPredictor"},
        {"Supertonic3::durationPredictorFile", ModelNames::Supertonic3::durationPredictorFile,
         "DurationPredictor.mlmodelc"},
        {"Supertonic3::vectorEstimator", ModelNames::Supertonic3::vectorEstimator, "VectorEstimator"},
        {"Supertonic3::vectorEstimatorFile", ModelNames::Supertonic3::vectorEstimatorFile(),
         "VectorEstimator.mlmodelc"},
        {"Supertonic3::vocoder", ModelNames::Supertonic3::vocoder, "Vocoder"},
        {"Supertonic3::vocoderFile", ModelNames::Supertonic3::vocoderFile, "Vocoder.mlmodelc"},
        {"Supertonic3::configFile", ModelNames::Supertonic3::configFile, "tts.json"},
        {"Supertonic3::unicodeIndexerFile", ModelNames::Supertonic3::unicodeIndexerFile, "unicode_indexer.json"},
        {"Supertonic3::variantsSubdir", ModelNames::Supertonic3::variantsSubdir, "VectorEstimatorVariants"},
        {"Prosel::encoderFile", ModelNames::Prosel::encoderFile, "encoder.mlmodelc"},
        {"Ferrady::vocabFile", ModelNames::Ferrady::vocabFile, "vocab.json"},
        {"Ferrady::textFile", ModelNames::Ferrady::textFile, "FerradyText.mlmodelc"},
        {"Ferrady::acousticFile", ModelNames::Ferrady::acousticFile, "FerradyAcoustic.mlmodelc"},
        {"LuxTts::gpuVariant", ModelNames::LuxTts::gpuVariant, "gpu"},
        {"LuxTts::aneVariant", ModelNames::LuxTts::aneVariant, "ane"},
        {"LuxTts::tokensFile", ModelNames::LuxTts::tokensFile, "tokens.txt"},
        {"LuxTts::configFile", ModelNames::LuxTts::configFile, "config.json"},
        {"LuxTts::vocoder282File", ModelNames::LuxTts::vocoder282File, "vocoder/Vocoder282.mlmodelc"},
        {"LuxTts::vocoder555File", ModelNames::LuxTts::vocoder555File, "vocoder/Vocoder555.mlmodelc"},
        {"MultilingualG2P::encoder", ModelNames::MultilingualG2P::encoder, "MultilingualG2PEncoder"},
        {"MultilingualG2P::encoderFile", ModelNames::MultilingualG2P::encoderFile, "MultilingualG2PEncoder.mlmodelc"},
        {"MultilingualG2P::decoder", ModelNames::MultilingualG2P::decoder, "MultilingualG2PDecoder"},
        {"MultilingualG2P::decoderFile", ModelNames::MultilingualG2P::decoderFile, "MultilingualG2PDecoder.mlmodelc"},
        {"CohereTranscribe::encoder", ModelNames::CohereTranscribe::encoder, "cohere_encoder"},
        {"CohereTranscribe::encoderCompiledFile", ModelNames::CohereTranscribe::encoderCompiledFile,
         "cohere_encoder.mlmodelc"},
        {"CohereTranscribe::decoderCacheExternal", ModelNames::CohereTranscribe::decoderCacheExternal,
         "cohere_decoder_cache_external"},
        {"CohereTranscribe::decoderCacheExternalCompiledFile",
         ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile, "cohere_decoder_cache_external.mlmodelc"},
        {"CohereTranscribe::decoderCacheExternalV2", ModelNames::CohereTranscribe::decoderCacheExternalV2,
         "cohere_decoder_cache_external_v2"},
        {"CohereTranscribe::decoderCacheExternalV2CompiledFile",
         ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile, "cohere_decoder_cache_external_v2.mlmodelc"},
        {"CohereTranscribe::vocab", ModelNames::CohereTranscribe::vocab, "vocab.json"},
        {"G2P::encoder", ModelNames::G2P::encoder, "G2PEncoder"},
        {"G2P::encoderFile", ModelNames::G2P::encoderFile, "G2PEncoder.mlmodelc"},
        {"G2P::decoder", ModelNames::G2P::decoder, "G2PDecoder"},
        {"G2P::decoderFile", ModelNames::G2P::decoderFile, "G2PDecoder.mlmodelc"},
        {"G2P::vocabulary", ModelNames::G2P::vocabulary, "g2p_vocab"},
        {"G2P::vocabularyFile", ModelNames::G2P::vocabularyFile, "g2p_vocab.json"},
        {"KokoroAne::vocab", ModelNames::KokoroAne::vocab, "vocab.json"},
        {"KokoroAne::albert", ModelNames::KokoroAne::albert, "KokoroAlbert.mlmodelc"},
        {"KokoroAne::postAlbert", ModelNames::KokoroAne::postAlbert, "KokoroPostAlbert.mlmodelc"},
        {"KokoroAne::alignment", ModelNames::KokoroAne::alignment, "KokoroAlignment.mlmodelc"},
        {"KokoroAne::prosody", ModelNames::KokoroAne::prosody, "KokoroProsody_v2.mlmodelc"},
        {"KokoroAne::noise", ModelNames::KokoroAne::noise, "KokoroNoise_v2.mlmodelc"},
        {"KokoroAne::vocoder", ModelNames::KokoroAne::vocoder, "KokoroVocoder.mlmodelc"},
        {"KokoroAne::tail", ModelNames::KokoroAne::tail, "KokoroTail_v2.mlmodelc"},
        {"KokoroAne::defaultVoiceFile", ModelNames::KokoroAne::defaultVoiceFile, "af_heart.bin"},
        {"KokoroAne::defaultVoiceFileZh", ModelNames::KokoroAne::defaultVoiceFileZh, "voices/zf_001.bin"},
        {"KokoroAne::defaultVoiceFileJa", ModelNames::KokoroAne::defaultVoiceFileJa, "voices/jf_alpha.bin"},
        {"KokoroAne::g2pwModelZh", ModelNames::KokoroAne::g2pwModelZh, "g2pw/g2pw.mlmodelc"},
        {"NeuTts::tokenizerFile", ModelNames::NeuTts::tokenizerFile, "tokenizer.json"},
        {"NeuTts::prefillFile", ModelNames::NeuTts::prefillFile, "LM-Prefill-T768-M2048-fp16.mlmodelc"},
        {"NeuTts::decodeFile", ModelNames::NeuTts::decodeFile, "LM-Decode-M2048-fp16-stateful.mlmodelc"},
        {"NeuTts::codecFile", ModelNames::NeuTts::codecFile, "NeuCodec-Decoder-fp16.mlmodelc"},
        {"Chatterbox::prefillFile", ModelNames::Chatterbox::prefillFile, "T3-Prefill-T256-M1024-fp16.mlmodelc"},
        {"Chatterbox::decodeFile", ModelNames::Chatterbox::decodeFile, "T3-Decode-M1024-fp16-stateful.mlmodelc"},
        {"Chatterbox::flowFile", ModelNames::Chatterbox::flowFile, "Flow-N500-fp16.mlmodelc"},
        {"Chatterbox::vocoderFile", ModelNames::Chatterbox::vocoderFile, "HiFT-T1000-fp16.mlmodelc"},
        {"Chatterbox::tablesFile", ModelNames::Chatterbox::tablesFile, "tables/tables.safetensors"},
        {"Chatterbox::defaultVoiceFile", ModelNames::Chatterbox::defaultVoiceFile, "tables/voice-default.safetensors"},
        {"Chatterbox::tokenizerFile", ModelNames::Chatterbox::tokenizerFile,
         "tokenizer/grapheme_mtl_merged_expanded_v1.json"},
        {"ChatterboxTindel::prefillFile", ModelNames::ChatterboxTindel::prefillFile,
         "T3Tindel-Prefill-T512-M1536-fp16.mlmodelc"},
        {"ChatterboxTindel::decodeFile", ModelNames::ChatterboxTindel::decodeFile,
         "T3Tindel-Decode-M1536-fp16-stateful.mlmodelc"},
        {"ChatterboxTindel::flowFile", ModelNames::ChatterboxTindel::flowFile, "FlowMean-N500-fp16.mlmodelc"},
        {"ChatterboxTindel::vocoderFile", ModelNames::ChatterboxTindel::vocoderFile, "HiFT-T1000-fp16.mlmodelc"},
        {"ChatterboxTindel::flowFileExtended", ModelNames::ChatterboxTindel::flowFileExtended,
         "FlowMean-N1000-fp16.mlmodelc"},
        {"ChatterboxTindel::vocoderFileExtended", ModelNames::ChatterboxTindel::vocoderFileExtended,
         "HiFT-T2000-fp16.mlmodelc"},
        {"ChatterboxTindel::tablesFile", ModelNames::ChatterboxTindel::tablesFile, "tables/tables.safetensors"},
        {"ChatterboxTindel::defaultVoiceFile", ModelNames::ChatterboxTindel::defaultVoiceFile,
         "tables/voice-default.safetensors"},
        {"ChatterboxTindel::vocabFile", ModelNames::ChatterboxTindel::vocabFile, "tokenizer/vocab.json"},
        {"ChatterboxTindel::mergesFile", ModelNames::ChatterboxTindel::mergesFile, "tokenizer/merges.txt"},
        {"ChatterboxTindel::addedTokensFile", ModelNames::ChatterboxTindel::addedTokensFile,
         "tokenizer/added_tokens.json"},
    };
    // The row count is fixed so that adding or dropping a row without changing this number fails,
    // even though every remaining row would still pass.
    EXPECT_EQ(std::size(members), 262u);
    // EXPECT rather than ASSERT: every mismatching row is reported in one run, each tagged with
    // its label.
    for (const TextMember& m : members) EXPECT_EQ(m.actual.value, m.expected) << m.member;
}

// Every fixed set, compared whole (no missing and no extra name).
TEST(ModelNames, EveryFixedSet) {
    // Each expected list is the full content. Neighbouring sets show how they relate:
    // StyleTTS2::allModels is its 8 required models plus 6 length variants, 14 in all;
    // Supertonic3::requiredFiles is its 4 required models plus the 2 companion files, 6 in all;
    // sharedModelFiles is the required models without VectorEstimator. CohereTranscribe's two sets
    // differ only in the decoder, v2 against the older one. Prosel's synthesizer files appear only
    // in its set, with no text member of their own.
    const SetMember sets[] = {
        {"ZimS1Forms::requiredModels",
         &ModelNames::ZimS1Forms::requiredModels(),
         {"zim_s1_forms_fp16_options32.mlmodelc"}},
        {"Diarizer::requiredModels",
         &ModelNames::Diarizer::requiredModels(),
         {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {"OfflineDiarizer::requiredModels",
         &ModelNames::OfflineDiarizer::requiredModels(),
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {"ASR::requiredModels",
         &ModelNames::ASR::requiredModels(),
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {"ASR::requiredModelsFused",
         &ModelNames::ASR::requiredModelsFused(),
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {"CTC::requiredModels",
         &ModelNames::CTC::requiredModels(),
         {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {"SenseVoice::requiredModels",
         &ModelNames::SenseVoice::requiredModels(),
         {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {"CampPlus::requiredModels",
         &ModelNames::CampPlus::requiredModels(),
         {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
        {"FsmnVad::requiredModels",
         &ModelNames::FsmnVad::requiredModels(),
         {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {"ParaformerZh::requiredModels",
         &ModelNames::ParaformerZh::requiredModels(),
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {"TDTJa::requiredModels",
         &ModelNames::TDTJa::requiredModels(),
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {"VAD::requiredModels", &ModelNames::VAD::requiredModels(), {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {"ParakeetEOU::requiredModels",
         &ModelNames::ParakeetEOU::requiredModels(),
         {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}},
        {"NemotronStreaming::requiredModels",
         &ModelNames::NemotronStreaming::requiredModels(),
         {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
          "decoder_joint.mlmodelc", "tokenizer.json", "metadata.json"}},
        {"Nemotron3::requiredAssets",
         &ModelNames::Nemotron3::requiredAssets(),
         {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {"PocketTTS::requiredModels",
         &ModelNames::PocketTTS::requiredModels(),
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {"StyleTTS2::requiredModels",
         &ModelNames::StyleTTS2::requiredModels(),
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
          "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"}},
        {"StyleTTS2::allModels",
         &ModelNames::StyleTTS2::allModels(),
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
          "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc", "bert_fp16_t64.mlmodelc",
          "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc",
          "fused_diffusion_sampler_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {"Supertonic3::requiredModels",
         &ModelNames::Supertonic3::requiredModels(),
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc"}},
        {"Supertonic3::requiredFiles",
         &ModelNames::Supertonic3::requiredFiles(),
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc",
          "tts.json", "unicode_indexer.json"}},
        {"Supertonic3::sharedModelFiles",
         &ModelNames::Supertonic3::sharedModelFiles(),
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc"}},
        {"Supertonic3::companionFiles",
         &ModelNames::Supertonic3::companionFiles(),
         {"tts.json", "unicode_indexer.json"}},
        {"Prosel::requiredModels",
         &ModelNames::Prosel::requiredModels(),
         {"encoder.mlmodelc", "synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc", "synthesizer_f512.mlmodelc",
          "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc", "synthesizer_f896.mlmodelc",
          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"}},
        {"Ferrady::requiredModels",
         &ModelNames::Ferrady::requiredModels(),
         {"FerradyText.mlmodelc", "FerradyAcoustic.mlmodelc", "vocab.json"}},
        {"MultilingualG2P::requiredModels",
         &ModelNames::MultilingualG2P::requiredModels(),
         {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {"CohereTranscribe::requiredModels",
         &ModelNames::CohereTranscribe::requiredModels(),
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {"CohereTranscribe::requiredModelsLegacy",
         &ModelNames::CohereTranscribe::requiredModelsLegacy(),
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
        {"G2P::requiredModels",
         &ModelNames::G2P::requiredModels(),
         {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {"KokoroAne::requiredCoreMLModels",
         &ModelNames::KokoroAne::requiredCoreMLModels(),
         {"KokoroAlbert.mlmodelc", "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc", "KokoroProsody_v2.mlmodelc",
          "KokoroNoise_v2.mlmodelc", "KokoroVocoder.mlmodelc", "KokoroTail_v2.mlmodelc"}},
        {"NeuTts::requiredModels",
         &ModelNames::NeuTts::requiredModels(),
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {"Chatterbox::requiredModels",
         &ModelNames::Chatterbox::requiredModels(),
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {"ChatterboxTindel::requiredModels",
         &ModelNames::ChatterboxTindel::requiredModels(),
         {"T3Tindel-Prefill-T512-M1536-fp16.mlmodelc", "T3Tindel-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
    };
    for (const SetMember& s : sets) {
        // One missing or extra name fails the row, and the label says which member it was.
        EXPECT_EQ(*s.actual, setOf(s.expected)) << s.member;
        // Compares against the written list's length: with a repeated name setOf folds the repeat,
        // the first check can still pass, and only this count differs, e.g. 3 written names
        // against a set of 2.
        EXPECT_EQ(s.actual->size(), s.expected.size()) << s.member << " lists a name twice";
    }
}

// Ordered lists keep their order.
TEST(ModelNames, OrderedLists) {
    // Here order matters; both auxFiles lists are compared element by element as vectors.
    const ListMember lists[] = {
        {"Chatterbox::auxFiles",
         &ModelNames::Chatterbox::auxFiles(),
         {"tables/tables.safetensors", "tables/voice-default.safetensors",
          "tokenizer/grapheme_mtl_merged_expanded_v1.json"}},
        {"ChatterboxTindel::auxFiles",
         &ModelNames::ChatterboxTindel::auxFiles(),
         {"tables/tables.safetensors", "tables/voice-default.safetensors", "tokenizer/vocab.json",
          "tokenizer/merges.txt", "tokenizer/added_tokens.json"}},
    };
    for (const ListMember& l : lists) {
        // Builds a vector from the written list so operator== checks the length and each position;
        // swapping two entries fails the row.
        EXPECT_EQ(*l.actual, std::vector<std::string>(l.expected.begin(), l.expected.end())) << l.member;
    }
    // The extra parentheses keep the braced list's commas from splitting the macro arguments, and
    // the right side is spelled as std::array<std::int64_t, 3> so both sides have one type.
    EXPECT_EQ(ModelNames::Supertonic3::aneBuckets, (std::array<std::int64_t, 3>{128, 256, 512}));
}

// Checks members that sit next to similar ones and must not be confused with them, and that fixed
// sets equal their builders at default arguments.
TEST(ModelNames, SetsThatDifferFromTheirNeighbours) {
    // Bound by reference, so the three checks below read the catalogue's own set.
    const FileNameSet& fused = ModelNames::ASR::requiredModelsFused();
    // The fused ASR set has 3 names where ASR::requiredModels has 4: Encoder.mlmodelc is the one
    // left out.
    EXPECT_EQ(fused.size(), 3u);
    EXPECT_FALSE(fused.contains("Encoder.mlmodelc"));
    // The Nemotron streaming set needs its int8 encoder from the encoder subfolder, and the plain
    // top-level encoder name is not in it.
    EXPECT_TRUE(ModelNames::NemotronStreaming::requiredModels().contains("encoder/encoder_int8.mlmodelc"));
    EXPECT_FALSE(ModelNames::NemotronStreaming::requiredModels().contains("encoder.mlmodelc"));
    // constants_bin is a folder name without the .mlmodelc suffix, yet it is a required PocketTTS
    // entry.
    EXPECT_TRUE(ModelNames::PocketTTS::requiredModels().contains("constants_bin"));
    EXPECT_TRUE(ModelNames::Prosel::requiredModels().contains("synthesizer_f2048.mlmodelc"));
    // The Path and File members hold the same text, as the table above also shows for
    // segmentation, embedding and pldaRho.
    EXPECT_EQ(ModelNames::OfflineDiarizer::fbankPath, ModelNames::OfflineDiarizer::fbankFile);
    // The fixed set equals the builder without a precision.
    EXPECT_EQ(ModelNames::SenseVoice::requiredModels(), ModelNames::SenseVoice::requiredModels(std::nullopt));
    // The parameterless PocketTTS set is the one the builder gives for fp16 on the gpu placement.
    EXPECT_EQ(ModelNames::PocketTTS::requiredModels(),
              ModelNames::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu));
    // As with SenseVoice, passing no value to the Supertonic3 builder yields the fixed
    // requiredFiles set of 6 names.
    EXPECT_EQ(ModelNames::Supertonic3::requiredFiles(), ModelNames::Supertonic3::requiredFiles(std::nullopt));
}

// Every Repo case maps to parakeet_vocab.json, a different name from TDTJa's vocab.json.
TEST(ModelNames, ParakeetVocabularyIsTheSameForEveryRepository) {
    // rawValue(repo) tags a failure with the case that produced it.
    for (Repo repo : repoAllCases)
        EXPECT_EQ(ModelNames::ASR::vocabulary(repo), "parakeet_vocab.json") << rawValue(repo);
    // Even Repo::parakeetJa gets parakeet_vocab.json, not TDTJa::vocabularyFile, so the ASR
    // accessor cannot stand in for the TDTJa name.
    EXPECT_NE(ModelNames::ASR::vocabulary(Repo::parakeetJa), ModelNames::TDTJa::vocabularyFile);
}

// A set member is built once: threads reading it for the first time at once all get one object.
TEST(ModelNames, SetsAreBuiltOnceUnderConcurrentFirstReads) {
    // Only this test in the file reads KokoroAne::requiredModelsZh, and eight threads give the
    // first reads a real chance to overlap.
    constexpr int threadCount = 8;
    // Counts threads that have started; each waits until all eight have checked in, so the reads
    // begin at nearly the same moment.
    std::atomic<int> ready{0};
    // Sized up front so each thread writes only its own slot and the vector is never resized while
    // threads run.
    std::vector<const FileNameSet*> seen(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value because the loop variable changes; everything else is shared by
        // reference.
        threads.emplace_back([&, t] {
            // fetch_add is atomic, so eight concurrent increments always reach exactly eight.
            ready.fetch_add(1);
            // Busy-waits on the atomic instead of a barrier; the empty body just polls until the
            // count reaches eight.
            while (ready.load() < threadCount) {
            }
            // Stores the address of the set each thread got, not a copy, so the threads' results
            // can be compared by identity.
            seen[t] = &ModelNames::KokoroAne::requiredModelsZh();
        });
    }
    // Joining every thread before reading seen makes each slot's write visible to this thread.
    for (auto& thread : threads) thread.join();
    // A thread that got its own separately built set would record a different address and fail
    // here.
    for (const FileNameSet* s : seen) EXPECT_EQ(s, seen[0]);
    // The set holds 10 names, three more than the 7 in KokoroAne::requiredCoreMLModels above.
    EXPECT_EQ(seen[0]->size(), 10u);
}

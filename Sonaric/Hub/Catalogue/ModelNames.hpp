#pragma once
// The file names inside every model family's repository folder, and the sets of files that must be
// present before a family can load.
//
// Every loader and the hub take their names from here, so that the names on disk, the names asked
// of the hub and the names handed to the model runtime are always the same texts. A name is relative
// to the repository folder and may contain "/" for a file in a sub-folder; compiled bundles end in
// ".mlmodelc", packages in ".mlpackage".
//
// Text members are constants. Set and list members are functions that build their value once, on
// first call (safely when several threads call at once), and return the same object afterwards.
// Where a parameterised builder shares its name with a constant, the builder's defaults give the
// constant (`PocketTTS::flowlmStepFile()`, `Supertonic3::vectorEstimatorFile()`).
//
// Path safety: these are names, not paths. Whoever turns a name (especially one built from a
// caller's variant text) into a path joins it through ModelPath (ModelPath.hpp), which refuses names
// that would leave the models directory.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaric/Hub/Catalogue/CanaryPrecision.hpp"
#include "Sonaric/Hub/Catalogue/ChatterboxTindelOutputCapacity.hpp"
#include "Sonaric/Hub/Catalogue/FileNameSet.hpp"
#include "Sonaric/Hub/Catalogue/LseendModelNames.hpp"
#include "Sonaric/Hub/Catalogue/ParakeetEncoderPrecision.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsModelPlacement.hpp"
#include "Sonaric/Hub/Catalogue/PocketTtsPrecision.hpp"
#include "Sonaric/Hub/Catalogue/QuelvoChunk.hpp"
#include "Sonaric/Hub/Catalogue/QuelvoVariant.hpp"
#include "Sonaric/Hub/Catalogue/Repo.hpp"
#include "Sonaric/Hub/Catalogue/SortformerModelNames.hpp"
#include "Sonaric/Hub/Catalogue/UnifiedEncoderPrecision.hpp"

namespace sonaric::ModelNames {

// The files that must exist in the folder of `repo` before its models can be loaded, and therefore
// what a download must fetch. `variant` matters for 13 cases and is compared exactly (an empty text
// is a present variant). Never fails; the names are not checked against anything, and a name made
// from the variant text is the caller's to validate before it becomes a path. The `luxtts` case
// without a variant reads SONARIC_LUXTTS_VARIANT.
FileNameSet requiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

// Form-option scoring classifier (`Repo::zimS1Forms`).
namespace ZimS1Forms {
inline constexpr std::string_view model = "zim_s1_forms_fp16_options32";
inline constexpr std::string_view modelFile = "zim_s1_forms_fp16_options32.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace ZimS1Forms

// Segmentation and speaker embedding of the online diarizer (`Repo::diarizer`).
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace Diarizer

// The offline diarization pipeline (`Repo::diarizer` with the variant "offline").
namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view segmentationPath = "Segmentation.mlmodelc";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = "PldaRho.mlmodelc";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = "FBank.mlmodelc";
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const FileNameSet& requiredModels();
}  // namespace OfflineDiarizer

// Parakeet TDT transducer recognisers (`parakeetV2`, `parakeetV3`, `parakeetVelden`, `parakeetZarin`,
// `tarvik2`, `parakeetTdtCtc110m`).
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
// The v2 model.
const FileNameSet& requiredModels();
// The fused model without a separate encoder (`parakeetTdtCtc110m`).
const FileNameSet& requiredModelsFused();
// The v3 family: preprocessor, the precision's encoder, decoder and "JointDecisionv3.mlmodelc".
FileNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// "parakeet_vocab.json" for every repository.
std::string_view vocabulary(Repo repo) noexcept;
}  // namespace ASR

// Parakeet CTC models (`parakeetCtc110m`, `parakeetCtc06b`).
namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const FileNameSet& requiredModels();
}  // namespace CTC

// SenseVoice Small (`senseVoiceSmall`).
namespace SenseVoice {
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The same as requiredModels(std::nullopt).
const FileNameSet& requiredModels();
// Preprocessor plus the encoder of the precision text: exactly "int8" or "fp32" choose those
// encoders; no text, "fp16" or any other text the plain one.
FileNameSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

// CAM++ speaker embedding (`campPlus`).
namespace CampPlus {
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor.mlmodelc";
inline constexpr std::string_view model = "CamPlusPlus";
inline constexpr std::string_view modelFile = "CamPlusPlus.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace CampPlus

// FSMN voice-activity scorer (`fsmnVad`).
namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace FsmnVad

// Canary 1B v2 (`canary1bV2`).
namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Preprocessor, projection, the precision's encoder and decoder, and the vocabulary.
FileNameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

// Paraformer large, Chinese (`paraformerLargeZh`). The set holds the plain and the int8 builds.
namespace ParaformerZh {
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const FileNameSet& requiredModels();
}  // namespace ParaformerZh

// Japanese Parakeet TDT (`parakeetJa`).
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const FileNameSet& requiredModels();
}  // namespace TDTJa

// Silero voice activity (`vad`).
namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace VAD

// Voice-quality enhancement (`quelvo`): one model per version and block size.
namespace QUELVO {
// Model id + "-" + chunk tag + ".mlmodelc", e.g. "quelvo-v1.3-4.8M-256ms.mlmodelc".
std::string modelFile(QuelvoVariant variant, QuelvoChunk chunk);
// Version + "-" + chunk tag, e.g. "v1.3-256ms".
std::string variantKey(QuelvoVariant variant, QuelvoChunk chunk);
// The four model files.
const FileNameSet& allModels();
// The one model whose variantKey equals the text exactly; with no text or no match, allModels().
FileNameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace QUELVO

// Parakeet end-of-utterance streaming (`parakeetEou160`, `parakeetEou320`, `parakeetEou1280`).
namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const FileNameSet& requiredModels();
}  // namespace ParakeetEOU

// English Nemotron streaming (`nemotronStreaming2240`, `...1120`, `...560`). The set names the
// int8 encoder in its "encoder/" sub-folder, not `encoderFile`.
namespace NemotronStreaming {
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace NemotronStreaming

// Unified Parakeet streaming and offline recogniser (`parakeetUnified`).
namespace ParakeetUnified {
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
// "parakeet_unified_encoder_streaming_" + suffix + ("_int8" for int8) + ".mlmodelc".
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
// "parakeet_unified_encoder_int8.mlmodelc" or "parakeet_unified_encoder.mlmodelc".
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) noexcept;
// Decoder, joint, vocabulary and metadata; a text beginning with "offline" adds the offline encoder
// (fp16 when the text ends with "fp16", else int8). Never a streaming encoder.
FileNameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

// Multilingual Nemotron streaming (`nemotronMultilingual`): compiled and package forms. The set this
// repository requires is the lookup's own (requiredModelNames).
namespace NemotronMultilingualStreaming {
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view tokenizer = "tokenizer.json";
}  // namespace NemotronMultilingualStreaming

// Auxiliary assets of the Nemotron-3 diarizer (`nemotron3Diarization`).
namespace Nemotron3 {
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
// The version tag of the weights, and the marker file in the model folder that records it.
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
inline constexpr std::string_view weightsVersionFile = ".sonaric-nemotron3-weights";
const FileNameSet& requiredAssets();
}  // namespace Nemotron3

// PocketTTS (`pocketTts`).
namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view flowlmStep = "flowlm_step";
// "flowlm_step.mlmodelc" for fp16 (the default), "flowlm_stepv2.mlmodelc" for int8.
constexpr std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16) noexcept {
    return precision == PocketTtsPrecision::int8 ? "flowlm_stepv2.mlmodelc" : "flowlm_step.mlmodelc";
}
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
// The three functions of the stateful model.
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
}  // namespace StateFunction
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";
// The fp16 set for the GPU placement.
const FileNameSet& requiredModels();
// requiredModels(precision, PocketTtsModelPlacement::gpu).
FileNameSet requiredModels(PocketTtsPrecision precision);
// The set of the placement; the precision matters only for `gpu`.
FileNameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement);
}  // namespace PocketTTS

// StyleTTS2 (`styletts2`). The "_t64", "_t128", "_t256" files are the token-length buckets of the
// BERT and diffusion-sampler models.
namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
const FileNameSet& requiredModels();
// requiredModels() plus the six bucket files.
const FileNameSet& allModels();
// The two bucket files for 64, 128 or 256; the empty set for any other value.
FileNameSet bucketModels(std::int64_t t);
}  // namespace StyleTTS2

// Supertonic 3 (`supertonic3`). Estimator variants live in "VectorEstimatorVariants".
namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// Sequence-length buckets of the Neural Engine vector estimators.
inline constexpr std::array<std::int64_t, 3> aneBuckets{128, 256, 512};
const FileNameSet& requiredModels();
// requiredModels() plus companionFiles().
const FileNameSet& requiredFiles();
const FileNameSet& sharedModelFiles();
const FileNameSet& companionFiles();
// "VectorEstimator", then "_L" + bucket when given, then "_" + suffix when given.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<std::int64_t> bucket = std::nullopt);
// "VectorEstimator.mlmodelc" when both are absent (the default); otherwise
// "VectorEstimatorVariants/" + vectorEstimatorName(...) + ".mlmodelc". An empty suffix is present.
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<std::int64_t> bucket = std::nullopt);
// sharedModelFiles() and companionFiles() plus the estimator(s) of the variant text: "dyn-" + suffix
// adds the dynamic estimator with that suffix, "ane-" + suffix the three bucketed ones, anything
// else (or no text) the plain estimator. Prefixes are case-sensitive.
FileNameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

// The micro/nano encoder-synthesizer TTS (`proselMicro`, `proselNano`).
namespace Prosel {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// The encoder plus one synthesizer per frame bucket 256, 384, 512, 640, 768, 896, 1024, 2048.
const FileNameSet& requiredModels();
// "synthesizer_f" + frames + ".mlmodelc"; any integer is accepted.
std::string synthesizerFile(std::int64_t frames);
}  // namespace Prosel

// The two-model synthesiser (`ferradyInt8`, `ferradyFp32`).
namespace Ferrady {
inline constexpr std::string_view vocabFile = "vocab.json";
inline constexpr std::string_view textFile = "FerradyText.mlmodelc";
inline constexpr std::string_view acousticFile = "FerradyAcoustic.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace Ferrady

// LuxTTS voice cloning (`luxtts`): the text encoder and decoder come in a "gpu" and an "ane" folder.
namespace LuxTts {
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// SONARIC_LUXTTS_VARIANT, read at every call: trimmed of white space and line breaks and
// lower-cased, it is used when it is "gpu" or "ane"; otherwise "gpu".
std::string defaultVariant();
// variant + "/TextEncoder.mlmodelc"; the variant is not validated.
std::string textEncoderFile(std::string_view variant);
// variant + "/FmDecoder.mlmodelc"; the variant is not validated.
std::string fmDecoderFile(std::string_view variant);
// The variant's two models, both vocoders, "tokens.txt" and "config.json". A given variant is used
// unchanged; without one, defaultVariant().
FileNameSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

// Multilingual grapheme-to-phoneme, CharsiuG2P ByT5 (`multilingualG2p`).
namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace MultilingualG2P

// Cohere Transcribe (`cohereTranscribeCoreml`).
namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// With the v2 external-cache decoder.
const FileNameSet& requiredModels();
// With the first external-cache decoder.
const FileNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

// English grapheme-to-phoneme (`kokoro`).
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const FileNameSet& requiredModels();
}  // namespace G2P

// The seven-stage Kokoro Neural Engine pipeline (`kokoroAne`, `kokoroAneZh`, `kokoroAneJa`).
namespace KokoroAne {
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
const FileNameSet& requiredCoreMLModels();
// requiredCoreMLModels() plus the vocabulary and the English default voice.
const FileNameSet& requiredModels();
// requiredCoreMLModels() plus the vocabulary, the Chinese default voice and the G2PW model.
const FileNameSet& requiredModelsZh();
// requiredCoreMLModels() plus the vocabulary and the Japanese default voice.
const FileNameSet& requiredModelsJa();
}  // namespace KokoroAne

// NeuTTS speech language model and codec decoder (`neuTts`).
namespace NeuTts {
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
const FileNameSet& requiredModels();
}  // namespace NeuTts

// Chatterbox multilingual (`chatterbox`).
namespace Chatterbox {
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
const FileNameSet& requiredModels();
// The non-model files the family loads besides the four bundles, in this order.
const std::vector<std::string>& auxFiles();
}  // namespace Chatterbox

// Chatterbox Tindel (`chatterboxTindel`). The "...Extended" bundles belong to the extended capacity.
namespace ChatterboxTindel {
inline constexpr std::string_view prefillFile = "T3Tindel-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Tindel-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = flowModelFile(ChatterboxTindelOutputCapacity::standard);
inline constexpr std::string_view vocoderFile = vocoderModelFile(ChatterboxTindelOutputCapacity::standard);
inline constexpr std::string_view flowFileExtended = flowModelFile(ChatterboxTindelOutputCapacity::extended);
inline constexpr std::string_view vocoderFileExtended = vocoderModelFile(ChatterboxTindelOutputCapacity::extended);
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
// The standard-capacity set.
const FileNameSet& requiredModels();
// requiredModels() for `standard`; prefill, decode and the extended flow and vocoder for `extended`.
FileNameSet requiredModels(ChatterboxTindelOutputCapacity capacity);
// The non-model files the family loads besides the four bundles, in this order.
const std::vector<std::string>& auxFiles();
}  // namespace ChatterboxTindel

}  // namespace sonaric::ModelNames

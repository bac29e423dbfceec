/*
 * Builds the file-name sets that the header declares for each model family, from the name
 * constants declared there. Fixed sets live in function-local statics, built on the first call and
 * then handed out by reference for the rest of the run. Parameterised builders (precision,
 * placement, variant text, bucket) make a new set on every call, often by copying one of those
 * statics and adding to it. Every name is assembled with the helpers below, so a set member is
 * always the exact text of a header constant or a concatenation of them.
 */
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

#include <cstdlib>
#include <initializer_list>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::ModelNames {

namespace {

// Each view is copied into an owned string, so the set does not depend on the lifetime of the
// views passed in.
FileNameSet makeSet(std::initializer_list<std::string_view> names) {
    FileNameSet set;
    for (std::string_view n : names) set.emplace(n);
    return set;
}

// Works on a copy, so the static set passed as `base` is left unchanged and other callers still
// see it as it was.
FileNameSet unite(const FileNameSet& base, std::initializer_list<std::string_view> more) {
    FileNameSet set = base;
    for (std::string_view n : more) set.emplace(n);
    return set;
}

// Sums the part sizes first so the text is allocated once. For example {"Encoder", "Int8",
// ".mlmodelc"} reserves 7 + 4 + 9 = 20 characters and gives "EncoderInt8.mlmodelc".
std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view p : parts) size += p.size();
    std::string text;
    text.reserve(size);
    for (std::string_view p : parts) text.append(p);
    return text;
}

// substr clamps the count to the text's length, so a prefix longer than the text compares against
// a shorter piece and gives false. An empty prefix is always true.
bool startsWith(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) noexcept {
    // The size check has to come first: with a suffix longer than the text, the start position
    // would wrap around and substr would throw std::out_of_range.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

namespace ZimS1Forms {
const FileNameSet& requiredModels() {
    // A function-local static is initialised once, even with concurrent first calls, and the
    // returned reference stays valid until the program exits.
    static const FileNameSet set = makeSet({modelFile});
    return set;
}
}  // namespace ZimS1Forms

namespace Diarizer {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({segmentationFile, embeddingFile});
    return set;
}
}  // namespace Diarizer

namespace OfflineDiarizer {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}
}  // namespace OfflineDiarizer

namespace ASR {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
// The same as the v2 set without "Encoder.mlmodelc", because the fused model has no separate
// encoder bundle.
const FileNameSet& requiredModelsFused() {
    static const FileNameSet set = makeSet({preprocessorFile, decoderFile, jointFile});
    return set;
}
FileNameSet requiredModelsV3(ParakeetEncoderPrecision precision) {
    // A fresh set on every call, because the encoder name depends on the precision passed in.
    return makeSet({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}
// The repository is ignored, so every repository gets the same vocabulary name.
std::string_view vocabulary(Repo) noexcept {
    return vocabularyFile;
}
}  // namespace ASR

namespace CTC {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({melSpectrogramPath, audioEncoderPath});
    return set;
}
}  // namespace CTC

namespace SenseVoice {
const FileNameSet& requiredModels() {
    // Delegates to the optional overload with no precision, which selects the plain encoder.
    static const FileNameSet set = requiredModels(std::nullopt);
    return set;
}
FileNameSet requiredModels(std::optional<std::string_view> precision) {
    std::string_view encoderName = encoderFile;
    // Comparing an optional with a literal is false when the optional is empty, and otherwise an
    // exact, case-sensitive match. So "INT8" or "int8 " falls through to the plain encoder.
    if (precision == "int8")
        encoderName = encoderInt8File;
    else if (precision == "fp32")
        encoderName = encoderFp32File;
    return makeSet({preprocessorFile, encoderName});
}
}  // namespace SenseVoice

namespace CampPlus {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({preprocessorFile, modelFile});
    return set;
}
}  // namespace CampPlus

namespace FsmnVad {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({preprocessorFile, scorerFile});
    return set;
}
}  // namespace FsmnVad

namespace Canary {
FileNameSet requiredModels(CanaryPrecision precision) {
    // int4 gives "Int4" and int8 gives "Int8". Any other precision gives an empty infix, so the
    // names are "Encoder.mlmodelc" and "Decoder.mlmodelc"; with int8 they are
    // "EncoderInt8.mlmodelc" and "DecoderInt8.mlmodelc".
    std::string_view infix = precision == CanaryPrecision::int4   ? "Int4"
                             : precision == CanaryPrecision::int8 ? "Int8"
                                                                  : "";
    return makeSet({preprocessorFile, projectionFile, concat({encoder, infix, ".mlmodelc"}),
                    concat({decoder, infix, ".mlmodelc"}), vocabularyFile});
}
}  // namespace Canary

namespace ParaformerZh {
const FileNameSet& requiredModels() {
    // Holds both the plain and the int8 encoder and decoder, so a download of this family fetches
    // both precisions.
    static const FileNameSet set =
        makeSet({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}
}  // namespace ParaformerZh

namespace TDTJa {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}
}  // namespace TDTJa

namespace VAD {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({sileroVadFile});
    return set;
}
}  // namespace VAD

namespace QUELVO {
namespace {
constexpr std::string_view modelId(QuelvoVariant variant) noexcept {
    // Only v12 maps to the 1.3M id; every other value maps to the v1.3 id.
    return variant == QuelvoVariant::v12 ? "quelvo-v1.2-1.3M" : "quelvo-v1.3-4.8M";
}
// The four combinations in the order the lookup walks them.
constexpr std::array<std::pair<QuelvoVariant, QuelvoChunk>, 4> combinations{{
    {QuelvoVariant::v13, QuelvoChunk::realtime16ms},
    {QuelvoVariant::v13, QuelvoChunk::batch256ms},
    {QuelvoVariant::v12, QuelvoChunk::realtime16ms},
    {QuelvoVariant::v12, QuelvoChunk::batch256ms},
}};
}  // namespace

std::string modelFile(QuelvoVariant variant, QuelvoChunk chunk) {
    return concat({modelId(variant), "-", rawValue(chunk), ".mlmodelc"});
}
std::string variantKey(QuelvoVariant variant, QuelvoChunk chunk) {
    return concat({rawValue(variant), "-", rawValue(chunk)});
}
const FileNameSet& allModels() {
    static const FileNameSet set = [] {
        FileNameSet models;
        // Walks the same four combinations as the lookup below, so this set and the single-file
        // answers are built from the same modelFile texts.
        for (auto [variant, chunk] : combinations) models.insert(modelFile(variant, chunk));
        return models;
    }();
    return set;
}
// Scans the four combinations and compares each variantKey exactly with the text. The first match
// returns a set holding just that model; a text with no match, such as one with different case,
// falls through to a copy of allModels().
FileNameSet requiredModels(std::optional<std::string_view> variant) {
    if (variant) {
        for (auto [v, chunk] : combinations)
            if (variantKey(v, chunk) == *variant) return FileNameSet{modelFile(v, chunk)};
    }
    return allModels();
}
}  // namespace QUELVO

namespace ParakeetEOU {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({encoderFile, decoderFile, jointFile, vocab});
    return set;
}
}  // namespace ParakeetEOU

namespace NemotronStreaming {
const FileNameSet& requiredModels() {
    static const FileNameSet set =
        makeSet({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}
}  // namespace NemotronStreaming

namespace ParakeetUnified {
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    // For int8 with suffix "70_13_13" this gives
    // "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc", the same text as
    // streamingEncoderInt8File.
    return concat({"parakeet_unified_encoder_streaming_", contextSuffix,
                   precision == UnifiedEncoderPrecision::int8 ? "_int8" : "", ".mlmodelc"});
}
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision) noexcept {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}
FileNameSet requiredModels(std::optional<std::string_view> variant) {
    FileNameSet set = makeSet({decoderFile, jointDecisionFile, vocab, metadata});
    // "offline-fp16" adds the fp16 offline encoder. "offline" or "offline-int8" adds the int8 one.
    // A text not starting with "offline" adds no encoder.
    if (variant && startsWith(*variant, "offline")) {
        auto precision = endsWith(*variant, "fp16") ? UnifiedEncoderPrecision::fp16 : UnifiedEncoderPrecision::int8;
        set.emplace(offlineEncoderFile(precision));
    }
    return set;
}
}  // namespace ParakeetUnified

namespace Nemotron3 {
const FileNameSet& requiredAssets() {
    static const FileNameSet set = makeSet({silenceEmbeddingFile, preEncodeProjectionFile});
    return set;
}
}  // namespace Nemotron3

namespace PocketTTS {
const FileNameSet& requiredModels() {
    // Built by the two-argument overload with fp16 precision and GPU placement.
    static const FileNameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return set;
}
FileNameSet requiredModels(PocketTtsPrecision precision) {
    return requiredModels(precision, PocketTtsModelPlacement::gpu);
}
FileNameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    // Both Neural Engine placements return their own sets and ignore the precision. `gpu` breaks
    // out of the switch to the shared return below, which also serves any value not listed.
    switch (placement) {
        case PocketTtsModelPlacement::ane:
            return makeSet(
                {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::aneState:
            return makeSet({pocketStateFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::gpu:
            break;
    }
    return makeSet(
        {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
}
}  // namespace PocketTTS

namespace StyleTTS2 {
const FileNameSet& requiredModels() {
    static const FileNameSet set =
        makeSet({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
                 fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}
const FileNameSet& allModels() {
    static const FileNameSet set =
        unite(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                 fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
    return set;
}
FileNameSet bucketModels(std::int64_t t) {
    // Only the exact values 64, 128 and 256 match; a length such as 100 is not rounded to a bucket
    // and gives the empty set.
    switch (t) {
        case 64:
            return makeSet({bertT64File, fusedDiffusionSamplerT64File});
        case 128:
            return makeSet({bertT128File, fusedDiffusionSamplerT128File});
        case 256:
            return makeSet({bertT256File, fusedDiffusionSamplerT256File});
        default:
            return {};
    }
}
}  // namespace StyleTTS2

namespace Supertonic3 {
const FileNameSet& requiredModels() {
    static const FileNameSet set =
        makeSet({textEncoderFile, durationPredictorFile, "VectorEstimator.mlmodelc", vocoderFile});
    return set;
}
const FileNameSet& requiredFiles() {
    static const FileNameSet set = unite(requiredModels(), {configFile, unicodeIndexerFile});
    return set;
}
const FileNameSet& sharedModelFiles() {
    static const FileNameSet set = makeSet({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}
const FileNameSet& companionFiles() {
    static const FileNameSet set = makeSet({configFile, unicodeIndexerFile});
    return set;
}
// The bucket is appended before the suffix: suffix "int8" with bucket 256 gives
// "VectorEstimator_L256_int8".
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<std::int64_t> bucket) {
    std::string text(vectorEstimator);
    if (bucket) text.append("_L").append(std::to_string(*bucket));
    if (precisionSuffix) text.append("_").append(*precisionSuffix);
    return text;
}
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix, std::optional<std::int64_t> bucket) {
    // Only when both are absent is the name the top-level bundle. Otherwise it goes under the
    // variants folder, e.g. suffix "fp16" with bucket 128 gives
    // "VectorEstimatorVariants/VectorEstimator_L128_fp16.mlmodelc".
    if (!precisionSuffix && !bucket) return concat({vectorEstimator, ".mlmodelc"});
    return concat({variantsSubdir, "/", vectorEstimatorName(precisionSuffix, bucket), ".mlmodelc"});
}
FileNameSet requiredFiles(std::optional<std::string_view> veVariant) {
    FileNameSet set = sharedModelFiles();
    set.insert(companionFiles().begin(), companionFiles().end());
    constexpr std::string_view dynamicPrefix = "dyn-";
    constexpr std::string_view anePrefix = "ane-";
    // "dyn-int8" strips the four-character prefix to "int8" and gives
    // "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc". "dyn-" alone leaves an empty
    // suffix, which counts as present, so the name ends in "_".
    if (veVariant && startsWith(*veVariant, dynamicPrefix)) {
        set.insert(vectorEstimatorFile(veVariant->substr(dynamicPrefix.size()), std::nullopt));
    } else if (veVariant && startsWith(*veVariant, anePrefix)) {
        // One estimator per bucket, so an "ane-" variant adds three files, for 128, 256 and 512.
        for (std::int64_t bucket : aneBuckets)
            set.insert(vectorEstimatorFile(veVariant->substr(anePrefix.size()), bucket));
    } else {
        set.insert(vectorEstimatorFile());
    }
    return set;
}
}  // namespace Supertonic3

namespace Prosel {
const FileNameSet& requiredModels() {
    static const FileNameSet set = [] {
        FileNameSet models{std::string(encoderFile)};
        // The encoder plus eight synthesizers, e.g. frames 256 gives "synthesizer_f256.mlmodelc".
        for (std::int64_t frames : {256, 384, 512, 640, 768, 896, 1024, 2048}) models.insert(synthesizerFile(frames));
        return models;
    }();
    return set;
}
std::string synthesizerFile(std::int64_t frames) {
    return concat({"synthesizer_f", std::to_string(frames), ".mlmodelc"});
}
}  // namespace Prosel

namespace Ferrady {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({textFile, acousticFile, vocabFile});
    return set;
}
}  // namespace Ferrady

namespace LuxTts {
std::string defaultVariant() {
    // Read on each call and not cached, so a change to the environment takes effect on the next
    // lookup. An unset variable means "gpu".
    const char* value = std::getenv("SONARIC_LUXTTS_VARIANT");
    if (value == nullptr) return std::string(gpuVariant);
    std::string text =
        platform::Unicode::lowercased(platform::trimming(value, platform::CharacterSet::whitespacesAndNewlines()));
    // " ANE\n" trims and lower-cases to "ane" and selects that variant; any other text, "cpu"
    // included, falls back to "gpu".
    if (text == aneVariant) return std::string(aneVariant);
    return std::string(gpuVariant);
}
std::string textEncoderFile(std::string_view variant) {
    return concat({variant, "/TextEncoder.mlmodelc"});
}
std::string fmDecoderFile(std::string_view variant) {
    return concat({variant, "/FmDecoder.mlmodelc"});
}
FileNameSet requiredFiles(std::optional<std::string_view> variant) {
    // A given variant is used as is, without trimming or case folding. The environment is
    // consulted only when the variant is absent.
    std::string chosen = variant ? std::string(*variant) : defaultVariant();
    return makeSet(
        {textEncoderFile(chosen), fmDecoderFile(chosen), vocoder282File, vocoder555File, tokensFile, configFile});
}
}  // namespace LuxTts

namespace MultilingualG2P {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({encoderFile, decoderFile});
    return set;
}
}  // namespace MultilingualG2P

namespace CohereTranscribe {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}
const FileNameSet& requiredModelsLegacy() {
    static const FileNameSet set = makeSet({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}
}  // namespace CohereTranscribe

namespace G2P {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({encoderFile, decoderFile, vocabularyFile});
    return set;
}
}  // namespace G2P

namespace KokoroAne {
const FileNameSet& requiredCoreMLModels() {
    // The seven Core ML stages that the English, Chinese and Japanese sets below share; each of
    // those adds its own voice, and the Chinese one also adds its G2PW model.
    static const FileNameSet set = makeSet({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}
const FileNameSet& requiredModels() {
    static const FileNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFile});
    return set;
}
const FileNameSet& requiredModelsZh() {
    static const FileNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
    return set;
}
const FileNameSet& requiredModelsJa() {
    static const FileNameSet set = unite(requiredCoreMLModels(), {vocab, defaultVoiceFileJa});
    return set;
}
}  // namespace KokoroAne

namespace NeuTts {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({prefillFile, decodeFile, codecFile});
    return set;
}
}  // namespace NeuTts

namespace Chatterbox {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
const std::vector<std::string>& auxFiles() {
    // A vector rather than a set, so callers get these files in this fixed order.
    static const std::vector<std::string> list{std::string(tablesFile), std::string(defaultVoiceFile),
                                               std::string(tokenizerFile)};
    return list;
}
}  // namespace Chatterbox

namespace ChatterboxTindel {
const FileNameSet& requiredModels() {
    static const FileNameSet set = makeSet({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}
FileNameSet requiredModels(ChatterboxTindelOutputCapacity capacity) {
    // The extended capacity swaps in the extended flow and vocoder. Any other capacity returns a
    // copy of the standard static set.
    if (capacity == ChatterboxTindelOutputCapacity::extended)
        return makeSet({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    return requiredModels();
}
const std::vector<std::string>& auxFiles() {
    static const std::vector<std::string> list{std::string(tablesFile), std::string(defaultVoiceFile),
                                               std::string(vocabFile), std::string(mergesFile),
                                               std::string(addedTokensFile)};
    return list;
}
}  // namespace ChatterboxTindel

}  // namespace sonaric::ModelNames

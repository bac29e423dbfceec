/*
 * Answers which file names must be present for a catalogue case, given an optional variant text.
 * Most cases forward to a per-family helper in ModelNames. Precision variants are parsed into
 * enumerations through parseOr with a per-case default, some helpers take the raw variant text
 * themselves, and a few cases build their set inline. Cases grouped under one label get the same
 * set from the same helper.
 */
#include "Sonaric/Hub/Catalogue/ModelNames.hpp"

namespace sonaric::ModelNames {

namespace {

// The variant text as the raw value of an enumeration, or the fallback when it is absent or matches
// no raw value exactly.
template <class Enum, std::size_t N>
Enum parseOr(std::optional<std::string_view> variant, const std::array<Enum, N>& cases, Enum fallback) {
    // Linear scan over the cases. Matching is exact and case-sensitive, so "INT4" falls back to
    // the default rather than selecting int4.
    if (!variant) return fallback;
    for (Enum value : cases)
        if (rawValue(value) == *variant) return value;
    return fallback;
}

// Wraps a caller-given file name as a one-element set; the name is not checked against anything.
FileNameSet singleName(std::string name) {
    return FileNameSet{std::move(name)};
}

}  // namespace

FileNameSet requiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    switch (repo) {
        case Repo::zimS1Forms:
            return ZimS1Forms::requiredModels();
        case Repo::vad:
            return VAD::requiredModels();
        case Repo::quelvo:
            return QUELVO::requiredModels(variant);
        case Repo::parakeetV3:
            // Example: the variant "int8-v2" selects the int8V2 encoder, while no variant or
            // "fp16" gives the int8 default.
            return ASR::requiredModelsV3(
                parseOr(variant, parakeetEncoderPrecisionAllCases, ParakeetEncoderPrecision::int8));
        case Repo::parakeetVelden:
        case Repo::parakeetZarin:
        case Repo::tarvik2:
            // These repositories ship only the int8 encoder, whatever the caller asks for.
            return FileNameSet{std::string(ASR::preprocessorFile), std::string(ASR::encoderFile),
                               std::string(ASR::decoderFile), std::string(ASR::jointV3File)};
        case Repo::parakeetV2:
            return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b:
            return CTC::requiredModels();
        case Repo::senseVoiceSmall:
            return SenseVoice::requiredModels(variant);
        case Repo::campPlus:
            return CampPlus::requiredModels();
        case Repo::fsmnVad:
            return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh:
            return ParaformerZh::requiredModels();
        case Repo::parakeetJa:
            return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280:
            return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560:
            return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified:
            return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            // The seven compiled models are listed inline, and the variant is ignored.
            return FileNameSet{"preprocessor.mlmodelc",
                               "encoder.mlmodelc",
                               "decoder.mlmodelc",
                               "joint.mlmodelc",
                               "decoder_joint.mlmodelc",
                               "decoder_joint_noencproj.mlmodelc",
                               "joint_noencproj_batched.mlmodelc"};
        case Repo::diarizer:
            // Comparing an optional with a text is false when the optional is empty. So a missing
            // variant, like any text other than "offline", selects Diarizer's set.
            return variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
        case Repo::kokoro:
            return G2P::requiredModels();
        case Repo::kokoroAne:
            return KokoroAne::requiredModels();
        case Repo::kokoroAneZh:
            return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa:
            return KokoroAne::requiredModelsJa();
        case Repo::sortformer:
            // Any variant text becomes the only required name, taken verbatim. Without a variant,
            // the full Sortformer set is required.
            return variant ? singleName(std::string(*variant)) : Sortformer::requiredModels();
        case Repo::nemotron3Diarization:
            // Same rule as sortformer, with Nemotron3's asset list as the default.
            return variant ? singleName(std::string(*variant)) : Nemotron3::requiredAssets();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Here the variant is a bare model name: "x" yields {"x.mlmodelc"}. The four cases
            // share one default set.
            return variant ? singleName(std::string(*variant) + ".mlmodelc") : LSEEND::requiredModels();
        case Repo::pocketTts:
            return PocketTTS::requiredModels();
        case Repo::multilingualG2p:
            return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m:
            return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml:
            return CohereTranscribe::requiredModels();
        case Repo::canary1bV2:
            // No variant, or an unrecognised one, defaults to int4, unlike parakeetV3, which
            // defaults to int8.
            return Canary::requiredModels(parseOr(variant, canaryPrecisionAllCases, CanaryPrecision::int4));
        case Repo::styletts2:
            // Only the exact texts "all", "t64", "t128" and "t256" select a subset, and 64, 128 or
            // 256 is passed as the bucket size. Any other text, or none, gives the default set.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3:
            return Supertonic3::requiredFiles(variant);
        case Repo::neuTts:
            return NeuTts::requiredModels();
        case Repo::luxtts:
            return LuxTts::requiredFiles(variant);
        case Repo::proselMicro:
        case Repo::proselNano:
            return Prosel::requiredModels();
        case Repo::ferradyInt8:
        case Repo::ferradyFp32:
            return Ferrady::requiredModels();
        case Repo::chatterbox:
            return Chatterbox::requiredModels();
        case Repo::chatterboxTindel:
            // Only the exact text "extended" picks the extended output capacity; no variant or any
            // other text gives standard.
            return ChatterboxTindel::requiredModels(variant == "extended" ? ChatterboxTindelOutputCapacity::extended
                                                                          : ChatterboxTindelOutputCapacity::standard);
    }
    // Reached only for a value outside the enumeration, which needs a cast; it yields an empty
    // set, so no file is required.
    return {};
}

}  // namespace sonaric::ModelNames

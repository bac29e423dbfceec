/*
 * Maps each legacy stage to its case name and compiled bundle through one table indexed by the
 * enum's value. It also implements the timing and result arithmetic the header declares. The two
 * stage lookups index the table directly, so its rows must stay in the enum's declaration order;
 * the reverse lookup scans all seven rows. Merging joins chunk results in the order given.
 */
#include "Sonaric/TTS/Kokoro/KokoroAneSynthesisResult.hpp"

#include "Sonaric/TTS/Kokoro/KokoroAneConstants.hpp"

namespace sonaric {

namespace {

struct StageNames {
    KokoroAneStage stage;
    std::string_view raw;
    std::string_view bundle;
};

// Row i must describe the stage whose enum value is i, because rawValue and bundleName index this
// array by the enumerator; reordering the rows or the enum would pair stages with the wrong names,
// and nothing here detects it.
constexpr std::array<StageNames, 7> kStages{{
    {KokoroAneStage::albert, "albert", "KokoroAlbert.mlmodelc"},
    {KokoroAneStage::postAlbert, "postAlbert", "KokoroPostAlbert.mlmodelc"},
    {KokoroAneStage::alignment, "alignment", "KokoroAlignment.mlmodelc"},
    {KokoroAneStage::prosody, "prosody", "KokoroProsody_v2.mlmodelc"},
    {KokoroAneStage::noise, "noise", "KokoroNoise_v2.mlmodelc"},
    {KokoroAneStage::vocoder, "vocoder", "KokoroVocoder.mlmodelc"},
    {KokoroAneStage::tail, "tail", "KokoroTail_v2.mlmodelc"},
}};

}  // namespace

std::string_view rawValue(KokoroAneStage stage) noexcept {
    return kStages[static_cast<std::size_t>(stage)].raw;
}

// A linear scan with exact comparison, so an unknown or differently cased name such as "Albert"
// gives nullopt.
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) noexcept {
    for (const StageNames& names : kStages) {
        if (names.raw == raw) return names.stage;
    }
    return std::nullopt;
}

std::string_view bundleName(KokoroAneStage stage) noexcept {
    return kStages[static_cast<std::size_t>(stage)].bundle;
}

// A result from the legacy synthesizer leaves the last three fields at 0, since it fills only the
// seven stage fields.
double KokoroAneStageTimings::totalMs() const noexcept {
    return albert + postAlbert + alignment + prosody + noise + vocoder + tail + nativeSource + decoder + generator;
}

KokoroAneStageTimings& KokoroAneStageTimings::operator+=(const KokoroAneStageTimings& other) noexcept {
    albert += other.albert;
    postAlbert += other.postAlbert;
    alignment += other.alignment;
    prosody += other.prosody;
    noise += other.noise;
    vocoder += other.vocoder;
    tail += other.tail;
    nativeSource += other.nativeSource;
    decoder += other.decoder;
    generator += other.generator;
    return *this;
}

double KokoroAneSynthesisResult::durationSeconds() const noexcept {
    // A zero rate would divide by zero; no samples at no rate last no time.
    if (sampleRate == 0) return 0;
    // For example, 48000 samples at 24000 Hz give 2.0 seconds.
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
}

KokoroAneSynthesisResult KokoroAneSynthesisResult::merging(std::span<const KokoroAneSynthesisResult> results) {
    KokoroAneSynthesisResult merged;
    // Only the first result's rate is taken; the rates of later results are not compared with it.
    merged.sampleRate = results.empty() ? KokoroAneConstants::sampleRate : results.front().sampleRate;
    // Counting first lets reserve allocate the sample buffer once instead of letting it grow chunk
    // by chunk.
    std::size_t sampleCount = 0;
    for (const KokoroAneSynthesisResult& result : results) sampleCount += result.samples.size();
    merged.samples.reserve(sampleCount);
    // This starts true only when there is something to merge, then is ANDed with each result. An
    // empty span therefore gives false, and a single legacy chunk makes the whole merge false.
    merged.usedFastVocoder = !results.empty();
    for (const KokoroAneSynthesisResult& result : results) {
        merged.samples.insert(merged.samples.end(), result.samples.begin(), result.samples.end());
        merged.encoderTokens += result.encoderTokens;
        merged.acousticFrames += result.acousticFrames;
        merged.inputIds.insert(merged.inputIds.end(), result.inputIds.begin(), result.inputIds.end());
        merged.predictedDurations.insert(merged.predictedDurations.end(), result.predictedDurations.begin(),
                                         result.predictedDurations.end());
        merged.timings += result.timings;
        merged.usedFastVocoder = merged.usedFastVocoder && result.usedFastVocoder;
    }
    return merged;
}

}  // namespace sonaric

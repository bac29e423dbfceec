#pragma once
// What both Kokoro pipelines share: the seven legacy stages and their model bundles, per-stage
// timings, and the synthesis result the manager joins across chunks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonaric {

enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<KokoroAneStage, 7> kokoroAneStageAllCases{
    KokoroAneStage::albert, KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,  KokoroAneStage::vocoder,    KokoroAneStage::tail};

// The case name: "albert", "postAlbert", ...
std::string_view rawValue(KokoroAneStage stage) noexcept;
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) noexcept;
// The compiled model the stage loads, e.g. "KokoroProsody_v2.mlmodelc".
std::string_view bundleName(KokoroAneStage stage) noexcept;

// Milliseconds per stage: the seven legacy stages, then the three of the v3 pipeline.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;
    double nativeSource = 0;
    double decoder = 0;
    double generator = 0;

    double totalMs() const noexcept;
    KokoroAneStageTimings& operator+=(const KokoroAneStageTimings& other) noexcept;
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples;  // mono
    int sampleRate = 24000;
    std::int64_t encoderTokens = 0;
    // The sum of the predicted durations.
    std::int64_t acousticFrames = 0;
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations;
    std::optional<std::string> normalizedText;
    std::string phonemes;
    KokoroAneStageTimings timings;
    // True only when the v3 pipeline's fast decoder produced the audio.
    bool usedFastVocoder = false;

    double durationSeconds() const noexcept;

    // Chunk results end to end: sums of counts and timings, concatenated ids, the first sample
    // rate (24000 for none), fast vocoder only when every result used it. Text fields stay empty
    // for the caller to fill.
    static KokoroAneSynthesisResult merging(std::span<const KokoroAneSynthesisResult> results);
};

}  // namespace sonaric

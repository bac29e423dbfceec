#pragma once
// The fixed numbers of vocabulary boosting (context biasing) and the readers of its tuning variables.
// The tunable defaults are functions, not stored values: each read consults the environment afresh.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sonaric::ContextBiasingConstants {

inline constexpr std::int64_t wildcardTokenId = -1;
inline constexpr std::int64_t defaultBlankId = 1024;
inline constexpr float defaultMinSpotterScore = -15.0f;
inline constexpr float defaultMinVocabCtcScore = -12.0f;
inline constexpr float ctcTemperature = 1.0f;
inline constexpr float blankBias = 0.0f;
inline constexpr float minSimilarityFloor = 0.5f;
inline constexpr float defaultMinSimilarity = 0.52f;
inline constexpr float defaultMinCombinedConfidence = 0.54f;
inline constexpr float lengthRatioThreshold = 0.75f;
inline constexpr float shortWordSimilarity = 0.8f;
inline constexpr float stopwordSpanSimilarity = 0.85f;
inline constexpr float defaultCbw = 3.0f;
inline constexpr float defaultAlpha = 0.5f;
inline constexpr double defaultMarginSeconds = 0.1;
inline constexpr std::int64_t largeVocabThreshold = 10;
inline constexpr std::int64_t extraLargeVocabThreshold = 100;
inline constexpr std::int64_t baselineTokenCountForThreshold = 3;
inline constexpr float thresholdRelaxationPerToken = 1.0f;
inline constexpr std::int64_t defaultReferenceTokenCount = 3;
inline constexpr bool defaultUseAdaptiveThresholds = true;
inline constexpr std::int64_t shortWordMaxLength = 4;
inline constexpr bool useBkTree = false;
inline constexpr std::int64_t bkTreeMaxDistance = 3;

inline constexpr std::string_view cbwTaperPivotVariable = "VEXA_CBW_TAPER_PIVOT";
inline constexpr std::string_view cbwTaperExponentVariable = "VEXA_CBW_TAPER_EXP";
inline constexpr std::string_view spotterMinSimilarityVariable = "VEXA_SPOTTER_MIN_SIM";
inline constexpr std::string_view spotterMinSimilarityMultiVariable = "VEXA_SPOTTER_MIN_SIM_MULTI";
inline constexpr std::string_view spotterRescueVariable = "VEXA_SPOTTER_RESCUE";

// Read afresh on every call; the default applies when the variable is unset or does not parse.
std::int64_t defaultShortTermCbwTaperPivot();        // VEXA_CBW_TAPER_PIVOT, 1
float defaultShortTermCbwTaperExponent();            // VEXA_CBW_TAPER_EXP, 2.0
float defaultSpotterRescueMinSimilarity();           // VEXA_SPOTTER_MIN_SIM, 0.0
float defaultSpotterRescueMultiWordMinSimilarity();  // VEXA_SPOTTER_MIN_SIM_MULTI, 0.0
bool defaultSpotterRescueEnabled();                  // VEXA_SPOTTER_RESCUE, true

// The rescorer's thresholds for a vocabulary of a given size.
class VocabSizeConfig {
public:
    VocabSizeConfig(float minSimilarity, float cbw) : minSimilarity_(minSimilarity), cbw_(cbw) {}
    float minSimilarity() const noexcept { return minSimilarity_; }
    float cbw() const noexcept { return cbw_; }
    bool operator==(const VocabSizeConfig&) const = default;

private:
    float minSimilarity_;
    float cbw_;
};

// 10 terms or fewer: 0.5; 11 to 100: 0.55; more: 0.6. The weight is 4.5 at every size.
VocabSizeConfig rescorerConfig(std::int64_t vocabSize) noexcept;

// None when the variable is unset or its whole value does not parse. Nothing is trimmed and no range
// is checked. Integers: optional sign and decimal digits within 64 bits. Floats: the C library's
// forms in the C locale, nothing before or after. Flags: 1/true/yes/on and 0/false/no/off in any case.
std::optional<std::int64_t> readEnvironmentInt(std::string_view name);
std::optional<float> readEnvironmentFloat(std::string_view name);
std::optional<bool> readEnvironmentBool(std::string_view name);

}  // namespace sonaric::ContextBiasingConstants

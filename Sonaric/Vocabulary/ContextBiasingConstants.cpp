/*
 * Supplies the tunable defaults of context biasing and the rescorer's per-size thresholds. Each
 * default function reads its environment variable on every call through one of three readers, and
 * falls back to a fixed value when the reader yields nothing. The readers look the variable up,
 * then parse the whole value as an integer or a float, or match it against fixed flag words.
 */
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"

#include <string>

#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/Unicode.hpp"

namespace sonaric::ContextBiasingConstants {

std::int64_t defaultShortTermCbwTaperPivot() {
    return readEnvironmentInt(cbwTaperPivotVariable).value_or(1);
}

float defaultShortTermCbwTaperExponent() {
    return readEnvironmentFloat(cbwTaperExponentVariable).value_or(2.0f);
}

float defaultSpotterRescueMinSimilarity() {
    return readEnvironmentFloat(spotterMinSimilarityVariable).value_or(0.0f);
}

float defaultSpotterRescueMultiWordMinSimilarity() {
    return readEnvironmentFloat(spotterMinSimilarityMultiVariable).value_or(0.0f);
}

bool defaultSpotterRescueEnabled() {
    return readEnvironmentBool(spotterRescueVariable).value_or(true);
}

VocabSizeConfig rescorerConfig(std::int64_t vocabSize) noexcept {
    constexpr float cbw = 4.5f;
    // Example: 10 terms get the floor of 0.5, 11 terms get 0.55 and 101 terms get 0.6. Zero and
    // negative sizes also take the first case.
    if (vocabSize <= largeVocabThreshold) return {minSimilarityFloor, cbw};
    if (vocabSize <= extraLargeVocabThreshold) return {0.55f, cbw};
    return {0.6f, cbw};
}

std::optional<std::int64_t> readEnvironmentInt(std::string_view name) {
    const auto value = platform::ProcessInfo::environmentValue(name);
    if (!value) return std::nullopt;
    return platform::NumberText::parseInt(*value);
}

std::optional<float> readEnvironmentFloat(std::string_view name) {
    const auto value = platform::ProcessInfo::environmentValue(name);
    if (!value) return std::nullopt;
    return platform::NumberText::parseFloat(*value);
}

std::optional<bool> readEnvironmentBool(std::string_view name) {
    const auto value = platform::ProcessInfo::environmentValue(name);
    if (!value) return std::nullopt;
    // Lower-casing first makes "TRUE" and "On" count. Any other word, the empty value included, is
    // neither true nor false and yields nothing, so the caller's default applies.
    const std::string lowered = platform::Unicode::lowercased(*value);
    if (lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on") return true;
    if (lowered == "0" || lowered == "false" || lowered == "no" || lowered == "off") return false;
    return std::nullopt;
}

}  // namespace sonaric::ContextBiasingConstants

#pragma once
// The framework's inverse-text-normalisation entry point. The normalisation engine is not linked
// into this framework, so every operation hands its input back unchanged, reports that no rule
// exists, or (for `addRule`) logs that the rule was ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaric {

class TextNormalizer {
public:
    // The process-wide instance.
    static TextNormalizer& shared();

    TextNormalizer() = default;

    // A recognition result, unchanged (no field is read or written).
    template <class Result>
    requires requires(const Result& result) { result.performanceMetrics; }
    Result normalize(Result result) const { return result; }

    std::string normalize(std::string_view text) const { return std::string(text); }
    std::string normalizeSentence(std::string_view text) const { return std::string(text); }
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    std::string tnNormalizeSentence(std::string_view text) const { return std::string(text); }
    std::string tnNormalize(std::string_view text) const { return std::string(text); }

    // Logs "addRule ignored: NemoTextProcessing engine not linked" at warning level.
    void addRule(std::string_view spoken, std::string_view written) const;
    bool removeRule(std::string_view /*spoken*/) const { return false; }
    void clearRules() const {}
    std::int64_t ruleCount() const { return 0; }
    std::optional<std::string> version() const { return std::nullopt; }

    bool isNativeAvailable() const noexcept { return isNativeAvailable_; }
    bool isTnAvailable() const noexcept { return false; }

private:
    bool isNativeAvailable_ = false;
};

}  // namespace sonaric

#pragma once
// The failures of both Chatterbox forms (multilingual and Tindel). Asset readers report every
// format problem as malformedAsset with a short message naming the file or tensor.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class ChatterboxError : public ErrorEnumeration<ChatterboxError> {
public:
    enum class Case {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed,
    };

    static ChatterboxError downloadFailed(std::string message) {
        return ChatterboxError(Case::downloadFailed, std::move(message));
    }
    static ChatterboxError modelNotFound(std::string message) {
        return ChatterboxError(Case::modelNotFound, std::move(message));
    }
    static ChatterboxError malformedAsset(std::string message) {
        return ChatterboxError(Case::malformedAsset, std::move(message));
    }
    // `code` is the lower-cased language code.
    static ChatterboxError unsupportedLanguage(std::string code) {
        return ChatterboxError(Case::unsupportedLanguage, std::move(code));
    }
    static ChatterboxError textTooLong(std::int64_t tokens, std::int64_t max) {
        return ChatterboxError(Case::textTooLong, {}, tokens, max);
    }
    static ChatterboxError generationTooLong(std::int64_t tokens, std::int64_t max) {
        return ChatterboxError(Case::generationTooLong, {}, tokens, max);
    }
    static ChatterboxError processingFailed(std::string message) {
        return ChatterboxError(Case::processingFailed, std::move(message));
    }

    Case errorCase() const noexcept { return case_; }
    // The text payload (the language code for unsupportedLanguage); empty for the two length cases.
    const std::string& message() const noexcept { return message_; }
    std::int64_t tokens() const noexcept { return tokens_; }
    std::int64_t max() const noexcept { return max_; }

    // "malformedAsset(\"...\")", "textTooLong(tokens: 300, max: 220)" and so on.
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
        return {message_, tokens_, max_};
    }

private:
    ChatterboxError(Case errorCase, std::string message, std::int64_t tokens = 0, std::int64_t max = 0);

    Case case_;
    std::string message_;
    std::int64_t tokens_;
    std::int64_t max_;
};

}  // namespace sonaric

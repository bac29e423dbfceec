#pragma once
// The failures of the voice-quality enhancement manager and its streams.

#include <cstdint>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class QuelvoError : public ErrorEnumeration<QuelvoError> {
public:
    enum class Case { modelLoadingFailed, lengthMismatch, modelProcessingFailed, notInitialized };

    static QuelvoError modelLoadingFailed(std::string message) {
        return {Case::modelLoadingFailed, std::move(message), 0, 0};
    }
    static QuelvoError lengthMismatch(std::int64_t mic, std::int64_t reference) {
        return {Case::lengthMismatch, {}, mic, reference};
    }
    static QuelvoError modelProcessingFailed(std::string message) {
        return {Case::modelProcessingFailed, std::move(message), 0, 0};
    }
    static QuelvoError notInitialized() { return {Case::notInitialized, {}, 0, 0}; }

    Case errorCase() const noexcept { return case_; }
    // The payload of modelLoadingFailed and modelProcessingFailed; empty otherwise.
    const std::string& message() const noexcept { return message_; }
    // The payload of lengthMismatch; zero otherwise.
    std::int64_t mic() const noexcept { return mic_; }
    std::int64_t reference() const noexcept { return reference_; }

    // "modelLoadingFailed(\"...\")", "lengthMismatch(mic: 10, reference: 12)", ...
    std::string describing() const override;

    // What equality compares besides the case.
    std::tuple<const std::string&, const std::int64_t&, const std::int64_t&> payload() const noexcept {
        return {message_, mic_, reference_};
    }

private:
    QuelvoError(Case errorCase, std::string message, std::int64_t mic, std::int64_t reference);

    Case case_;
    std::string message_;
    std::int64_t mic_;
    std::int64_t reference_;
};

}  // namespace sonaric

/*
 * Builds converter failures only through the static factories, since the constructor is private.
 * The inline factories take the constructor's defaults, so their cases carry a null underlying
 * error and a status of 0. Each case reads only its own payload field.
 */
#pragma once
// Failures of AudioConverter.

#include <cstdint>
#include <exception>
#include <string>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class AudioConverterError : public ErrorEnumeration<AudioConverterError> {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    // The platform converter's error, which may be absent.
    static AudioConverterError conversionFailed(std::exception_ptr error);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter() { return AudioConverterError(Case::failedToCreateConverter); }
    static AudioConverterError failedToCreateBuffer() { return AudioConverterError(Case::failedToCreateBuffer); }
    static AudioConverterError sampleBufferFormatMissing() {
        return AudioConverterError(Case::sampleBufferFormatMissing);
    }
    static AudioConverterError failedToCreateSourceFormat() {
        return AudioConverterError(Case::failedToCreateSourceFormat);
    }

    Case errorCase() const noexcept { return case_; }
    const std::exception_ptr& underlyingError() const noexcept { return underlying_; }
    std::int32_t status() const noexcept { return status_; }

    std::string describing() const override;
    // What equality compares besides the case: the very same underlying error, and the status.
    std::tuple<const std::exception_ptr&, const std::int32_t&> payload() const noexcept {
        // Both elements are references into this error, so the tuple must not outlive it.
        return {underlying_, status_};
    }

private:
    // Cases without a payload keep a null underlying error and a status of 0. Equality between two
    // such errors therefore rests on the case alone.
    explicit AudioConverterError(Case c, std::exception_ptr underlying = nullptr, std::int32_t status = 0);

    Case case_;
    std::exception_ptr underlying_;
    std::int32_t status_;
};

}  // namespace sonaric

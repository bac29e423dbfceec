/*
 * Builds AudioConverterError values: the constructor turns a case, an optional underlying
 * exception and a status code into the message passed to ErrorEnumeration, while describing()
 * renders the case name plus its payload. The two factories fill in the payload that their case
 * carries.
 */
#include "Sonaric/Core/Audio/AudioConverterError.hpp"

namespace sonaric {

namespace {

// Indexed by the Case enumerator's value, so the order must follow the enum's declaration order;
// the assert below checks only the count.
constexpr std::array kAudioConverterErrorCaseNames{"conversionFailed",          "sampleBufferCopyFailed",
                                                   "failedToCreateConverter",   "failedToCreateBuffer",
                                                   "sampleBufferFormatMissing", "failedToCreateSourceFormat"};
// Adding a case without adding its name here stops the build.
static_assert(kAudioConverterErrorCaseNames.size() ==
              static_cast<std::size_t>(AudioConverterError::Case::failedToCreateSourceFormat) + 1);

std::string descriptionOf(AudioConverterError::Case c, const std::exception_ptr& underlying, std::int32_t status) {
    using Case = AudioConverterError::Case;
    switch (c) {
        case Case::conversionFailed:
            return "Audio conversion failed: " +
                   (underlying ? platform::localizedDescription(underlying) : std::string("Unknown error"));
        case Case::sampleBufferCopyFailed:
            return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
        case Case::failedToCreateConverter:
            return "Failed to create audio converter";
        case Case::failedToCreateBuffer:
            return "Failed to create conversion buffer";
        case Case::sampleBufferFormatMissing:
            return "Sample buffer is missing a valid audio format description.";
        case Case::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    // Reached only if `c` holds a value outside the enumerators, giving an empty message.
    return {};
}

}  // namespace

// The message is built from the `underlying` parameter before it is moved into the member.
AudioConverterError::AudioConverterError(Case c, std::exception_ptr underlying, std::int32_t status)
    : ErrorEnumeration(descriptionOf(c, underlying, status)),
      case_(c),
      underlying_(std::move(underlying)),
      status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::exception_ptr error) {
    return AudioConverterError(Case::conversionFailed, std::move(error));
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    // With no underlying exception, the message shows only the status, for example "(status:
    // -50)".
    return AudioConverterError(Case::sampleBufferCopyFailed, nullptr, status);
}

std::string AudioConverterError::describing() const {
    const char* name = nameOfCase(kAudioConverterErrorCaseNames, case_);
    switch (case_) {
        case Case::conversionFailed:
            // A present exception prints as "Optional(...)", an absent one as "nil".
            return describeCase(name, {underlying_ ? "Optional(" + platform::describing(underlying_) + ")" : "nil"});
        case Case::sampleBufferCopyFailed:
            return describeCase(name, {std::to_string(status_)});
        // These cases carry no payload, so the bare name is returned.
        default:
            return name;
    }
}

}  // namespace sonaric

/*
 * Gives each OfflineSpeechError case the fixed text a client may see and a separate case name for
 * describing(). The constructors store the log-only detail and the by-client flag next to the
 * case. Only stoppedByClient sets that flag.
 */
#include "HalvaneSpeech/OfflineSpeechError.hpp"

namespace halvane::speech {

namespace {

// The fixed text per case, which becomes the error's base description, so no detail ever reaches
// it.
std::string_view text(OfflineSpeechError::Case errorCase) {
    switch (errorCase) {
        case OfflineSpeechError::Case::unavailable:
            return "offline-models-unavailable";
        case OfflineSpeechError::Case::invalidAudio:
            return "offline-audio-invalid";
        case OfflineSpeechError::Case::limit:
            return "offline-audio-limit";
        case OfflineSpeechError::Case::interrupted:
            return "offline-service-interrupted";
        case OfflineSpeechError::Case::failed:
            // `failed` shares the final return with any value outside the listed cases, so the
            // switch always yields a string.
            break;
    }
    return "offline-processing-failed";
}

constexpr std::array kOfflineSpeechErrorCaseNames{"unavailable", "invalidAudio", "limit", "interrupted", "failed"};
// Keeps one name per case, in declaration order, for as long as `failed` stays the last
// enumerator.
static_assert(kOfflineSpeechErrorCaseNames.size() == static_cast<std::size_t>(OfflineSpeechError::Case::failed) + 1);

}  // namespace

OfflineSpeechError::OfflineSpeechError(Case errorCase, std::string detail)
    : OfflineSpeechError(errorCase, std::move(detail), false) {}

// Every construction ends here; the public constructor passes false, so only stoppedByClient marks
// an error as the client's own stop.
OfflineSpeechError::OfflineSpeechError(Case errorCase, std::string detail, bool byClient)
    : ErrorEnumeration(std::string(text(errorCase))),
      case_(errorCase),
      detail_(std::move(detail)),
      byClient_(byClient) {}

OfflineSpeechError OfflineSpeechError::stoppedByClient() {
    return OfflineSpeechError(Case::interrupted, "cancelled", true);
}

std::string OfflineSpeechError::describing() const {
    return sonaric::nameOfCase(kOfflineSpeechErrorCaseNames, case_);
}

}  // namespace halvane::speech

#include "HalvaneSpeech/OfflineSpeechError.hpp"

namespace halvane::speech {

namespace {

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
            break;
    }
    return "offline-processing-failed";
}

std::string_view caseName(OfflineSpeechError::Case errorCase) {
    switch (errorCase) {
        case OfflineSpeechError::Case::unavailable:
            return "unavailable";
        case OfflineSpeechError::Case::invalidAudio:
            return "invalidAudio";
        case OfflineSpeechError::Case::limit:
            return "limit";
        case OfflineSpeechError::Case::interrupted:
            return "interrupted";
        case OfflineSpeechError::Case::failed:
            break;
    }
    return "failed";
}

}  // namespace

OfflineSpeechError::OfflineSpeechError(Case errorCase)
    : sonaric::Error(std::string(text(errorCase))), case_(errorCase) {}

std::string OfflineSpeechError::describing() const {
    return std::string(caseName(case_));
}

}  // namespace halvane::speech

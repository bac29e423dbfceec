#pragma once
// The service's internal failures, and the fixed strings its replies carry instead of them: a
// client learns that a request failed, never why.

#include <string>
#include <string_view>
#include <tuple>

#include "Sonaric/Core/Error.hpp"

namespace halvane::speech {

class OfflineSpeechError : public sonaric::ErrorEnumeration<OfflineSpeechError> {
public:
    enum class Case { unavailable, invalidAudio, limit, interrupted, failed };

    explicit OfflineSpeechError(Case errorCase);

    static OfflineSpeechError unavailable() { return OfflineSpeechError(Case::unavailable); }
    static OfflineSpeechError invalidAudio() { return OfflineSpeechError(Case::invalidAudio); }
    static OfflineSpeechError limit() { return OfflineSpeechError(Case::limit); }
    static OfflineSpeechError interrupted() { return OfflineSpeechError(Case::interrupted); }
    static OfflineSpeechError failed() { return OfflineSpeechError(Case::failed); }

    Case errorCase() const noexcept { return case_; }
    std::string describing() const override;

    // The cases carry no payload: equality compares the case alone.
    std::tuple<> payload() const noexcept { return {}; }

private:
    Case case_;
};

// One failure reply per request kind.
namespace ReplyString {
inline constexpr std::string_view warmFailed = "offline-model-warm-failed";
inline constexpr std::string_view downloadFailed = "offline-model-download-failed";
inline constexpr std::string_view removalFailed = "offline-model-removal-failed";
inline constexpr std::string_view transcriptionFailed = "offline-transcription-failed";
inline constexpr std::string_view dictationFailed = "offline-dictation-failed";
}  // namespace ReplyString

}  // namespace halvane::speech

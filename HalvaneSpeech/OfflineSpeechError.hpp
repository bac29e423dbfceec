#pragma once
// The service's internal failures, and the fixed strings its replies carry instead of them: a
// client learns that a request failed, never why.

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "Sonaric/Core/Error.hpp"

namespace halvane::speech {

class OfflineSpeechError : public sonaric::ErrorEnumeration<OfflineSpeechError> {
public:
    enum class Case { unavailable, invalidAudio, limit, interrupted, failed };

    // `detail` says, for the service's log alone, which rule or limit was broken and with what values
    // ("the client's file holds 600000000 bytes, over the limit of ..."). It is no part of the
    // description, which stays the case's fixed text, nor of equality.
    explicit OfflineSpeechError(Case errorCase, std::string detail = {});

    static OfflineSpeechError unavailable(std::string detail = {}) {
        return OfflineSpeechError(Case::unavailable, std::move(detail));
    }
    static OfflineSpeechError invalidAudio(std::string detail = {}) {
        return OfflineSpeechError(Case::invalidAudio, std::move(detail));
    }
    static OfflineSpeechError limit(std::string detail = {}) {
        return OfflineSpeechError(Case::limit, std::move(detail));
    }
    static OfflineSpeechError interrupted(std::string detail = {}) {
        return OfflineSpeechError(Case::interrupted, std::move(detail));
    }
    static OfflineSpeechError failed(std::string detail = {}) {
        return OfflineSpeechError(Case::failed, std::move(detail));
    }
    // `interrupted` because the client stopped the job (its cancel, or its connection closing), as
    // opposed to a limit such as the dictation watchdog: the log tells the two apart.
    static OfflineSpeechError stoppedByClient();

    Case errorCase() const noexcept { return case_; }
    const std::string& detail() const noexcept { return detail_; }
    bool byClient() const noexcept { return byClient_; }
    std::string describing() const override;

    // The cases carry no payload: equality compares the case alone.
    std::tuple<> payload() const noexcept { return {}; }

private:
    OfflineSpeechError(Case errorCase, std::string detail, bool byClient);

    Case case_;
    std::string detail_;
    bool byClient_ = false;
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

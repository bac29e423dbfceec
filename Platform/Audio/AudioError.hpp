#pragma once
// The error domain and codes of the audio layer. The codes are the four-character status codes of
// the audio layer the system was designed on, so that a log line or a caller that classifies
// failures reads the same numbers on every platform. File-system failures (a missing or unreadable
// file) are POSIX-domain PlatformErrors instead.

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Foundation/PlatformError.hpp"

namespace platform {

namespace ErrorDomain {
inline constexpr std::string_view audio = "com.apple.coreaudio.avfaudio";
}  // namespace ErrorDomain

namespace AudioErrorCode {
inline constexpr std::int64_t unspecified = 0x7768743F;            // 'wht?'
inline constexpr std::int64_t unsupportedFileType = 0x7479703F;    // 'typ?': not an audio container
inline constexpr std::int64_t unsupportedDataFormat = 0x666D743F;  // 'fmt?': no decoder, or an unusable format
inline constexpr std::int64_t invalidFile = 0x6474613F;            // 'dta?': the content is damaged
inline constexpr std::int64_t invalidParameter = -50;              // a caller's buffer does not fit the call
}  // namespace AudioErrorCode

inline PlatformError audioError(std::int64_t code, std::string description,
                                std::optional<std::string> filePath = std::nullopt) {
    return PlatformError(std::string(ErrorDomain::audio), code, std::move(description), nullptr, std::move(filePath));
}

}  // namespace platform

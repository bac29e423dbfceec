#pragma once
// The service's two XPC interfaces: what the client may call on the service, and the one-way
// progress messages the service sends back to the client's exported object.

#include <string_view>

#include "Platform/XPC/Interface.hpp"

namespace halvane::speech {

inline constexpr std::string_view serviceName = "com.ostrel.HalvaneSpeech";

namespace Selector {
inline constexpr std::string_view warmModels = "warmModelsWithReply:";
inline constexpr std::string_view status = "statusWithReply:";
inline constexpr std::string_view download = "downloadWithReply:";
inline constexpr std::string_view remove = "removeWithReply:";
inline constexpr std::string_view transcribe = "transcribe:diarize:reply:";
inline constexpr std::string_view dictate = "dictate:preview:reply:";
inline constexpr std::string_view dictationAudioAvailable = "dictationAudioAvailable:finished:";
inline constexpr std::string_view cancel = "cancel";
inline constexpr std::string_view downloadProgress = "downloadProgress:";
inline constexpr std::string_view dictationProgress = "dictationProgress:";
}  // namespace Selector

// OfflineSpeechServiceProtocol.
const xpc::Interface& serviceInterface();
// OfflineSpeechProgressProtocol.
const xpc::Interface& progressInterface();

}  // namespace halvane::speech

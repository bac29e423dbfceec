#pragma once
// The camera service's name, its two interfaces and its failure codes: what the client application
// shares with the service.

#include <cstdint>
#include <optional>

#include "Platform/XPC/Interface.hpp"

namespace halvane::camera {

inline constexpr const char* serviceName = "com.ostrel.HalvaneCamera";

// startWithReply: (reply: one int64, a failure code) and stop.
const xpc::Interface& webcamCameraServiceProtocol();
// receiveFrame:reply: (a BGRA surface; an empty reply once the client is done with it) and
// captureFailed: (a failure code).
const xpc::Interface& webcamCameraClientProtocol();

namespace WebcamCameraService {

// The codes that cross the connection.
enum class Failure : std::int64_t {
    none = 0,
    noCamera = 1,
    configuration = 2,
    runtimeFailure = 3,
    interrupted = 4,
};

// 0 to 4; nothing for any other value.
std::optional<Failure> failureFromRawValue(std::int64_t rawValue) noexcept;

}  // namespace WebcamCameraService

}  // namespace halvane::camera

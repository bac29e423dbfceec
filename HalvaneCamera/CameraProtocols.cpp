/*
 * Describes the service and client interfaces, each built once, and turns raw integer codes back
 * into Failure values.
 */
#include "HalvaneCamera/CameraProtocols.hpp"

namespace halvane::camera {

const xpc::Interface& webcamCameraServiceProtocol() {
    // A function-local static is made on the first call, thread-safely under the language rules;
    // every later call returns the same object.
    static const xpc::Interface interface(
        "_TtP13HalvaneCamera27WebcamCameraServiceProtocol_",
        {
            xpc::MethodDescription::withReply("startWithReply:", {}, {xpc::ArgumentType::int64}),
            xpc::MethodDescription::oneWay("stop", {}),
        });
    return interface;
}

const xpc::Interface& webcamCameraClientProtocol() {
    static const xpc::Interface interface(
        "_TtP13HalvaneCamera26WebcamCameraClientProtocol_",
        {
            xpc::MethodDescription::withReply("receiveFrame:reply:", {xpc::ArgumentType::surface}, {}),
            xpc::MethodDescription::oneWay("captureFailed:", {xpc::ArgumentType::int64}),
        });
    return interface;
}

namespace WebcamCameraService {

std::optional<Failure> failureFromRawValue(std::int64_t rawValue) noexcept {
    // 0 to 4 are exactly none through interrupted; for example, 5 or -1 gives nothing.
    if (rawValue < 0 || rawValue > 4) return std::nullopt;
    return static_cast<Failure>(rawValue);
}

}  // namespace WebcamCameraService

}  // namespace halvane::camera

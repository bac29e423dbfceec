#include "Platform/XPC/XPCError.hpp"

namespace xpc {

platform::PlatformError makeXPCError(std::int64_t code, std::string detail) {
    std::string text;
    switch (code) {
        case XPCErrorCode::connectionInterrupted:
            text = "Couldn’t communicate with a helper application.";
            break;
        case XPCErrorCode::connectionInvalid:
            text = "The connection to the service was invalidated.";
            break;
        default:
            text = "The reply from the service was not valid.";
            break;
    }
    if (!detail.empty()) text += " (" + detail + ")";
    return platform::PlatformError(std::string(platform::ErrorDomain::cocoa), code, std::move(text));
}

}  // namespace xpc

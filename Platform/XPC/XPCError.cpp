/*
 * Builds this layer's errors in the Cocoa domain as the platform text for the code plus an
 * optional detail in parentheses. xpcErrorDetail recovers that detail by undoing the same format.
 */
#include "Platform/XPC/XPCError.hpp"

#include <string_view>

namespace xpc {

namespace {

std::string_view platformText(std::int64_t code) {
    switch (code) {
        case XPCErrorCode::connectionInterrupted:
            return "Couldn’t communicate with a helper application.";
        case XPCErrorCode::connectionInvalid:
            return "The connection to the service was invalidated.";
        // replyInvalid and any unknown code share this text.
        default:
            return "The reply from the service was not valid.";
    }
}

}  // namespace

platform::PlatformError makeXPCError(std::int64_t code, std::string detail) {
    std::string text(platformText(code));
    if (!detail.empty()) text += " (" + detail + ")";
    return platform::PlatformError(std::string(platform::ErrorDomain::cocoa), code, std::move(text));
}

std::string xpcErrorDetail(const platform::PlatformError& error) {
    if (error.domain() != platform::ErrorDomain::cocoa) return {};
    const std::string_view text = error.errorDescription();
    // For example, connectionInvalid with detail "timeout" gives "The connection to the service
    // was invalidated. (timeout)". Removing this prefix and the final ')' gives back "timeout".
    const std::string prefix = std::string(platformText(error.code())) + " (";
    if (!text.starts_with(prefix) || !text.ends_with(')')) return {};
    return std::string(text.substr(prefix.size(), text.size() - prefix.size() - 1));
}

}  // namespace xpc

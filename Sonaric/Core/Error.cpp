/*
 * Builds the texts that the framework's error enumerations print, and throws the platform
 * decoder's two keyed-form failures. The formatting helpers only build strings. The two throwers
 * always raise a PlatformError in the Cocoa domain with the key in its message.
 */
#include "Sonaric/Core/Error.hpp"

#include "Platform/Foundation/PlatformError.hpp"

namespace sonaric {

std::string quotedPayload(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Each quotation mark or backslash gets a backslash before it, so a"b becomes "a\"b" with
        // the outer quotes added.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string describeCase(std::string_view caseName, std::initializer_list<std::string_view> payload) {
    std::string out(caseName);
    // A case without payload prints as its bare name, with no empty parentheses.
    if (payload.size() == 0) return out;
    // The separator starts as "(" and becomes ", " after the first text, so describeCase("failed",
    // {"a", "b"}) gives failed(a, b).
    const char* separator = "(";
    for (std::string_view text : payload) {
        out += separator;
        out += text;
        separator = ", ";
    }
    return out + ")";
}

void throwValueNotFound(const char* key) {
    throw platform::PlatformError(
        std::string(platform::ErrorDomain::cocoa), platform::CocoaErrorCode::coderValueNotFound,
        std::string("The data couldn\u2019t be read because it is missing. (key \"") + key + "\")");
}

void throwReadCorrupt(const char* key) {
    throw platform::PlatformError(std::string(platform::ErrorDomain::cocoa), platform::CocoaErrorCode::coderReadCorrupt,
                                  std::string("The data couldn\u2019t be read because it isn\u2019t in the correct "
                                              "format. (key \"") +
                                      key + "\")");
}

}  // namespace sonaric

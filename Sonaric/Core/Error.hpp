#pragma once
// Base of the framework's error enumerations (ASRError, DownloadError, ...). Each enumeration is
// a subclass with a `Case` enum, its payload as members and its fixed English description.

#include <string>
#include <string_view>

#include "Platform/Foundation/Error.hpp"

namespace sonaric {

// A payload text as an error's value text shows it: in quotation marks, with quotation marks and
// backslashes escaped.
std::string quotedPayload(std::string_view text);

// The platform decoder's failures for a keyed JSON form (PlatformError, Cocoa domain): a missing key
// or null (coderValueNotFound), a value of the wrong type or one that does not fit (coderReadCorrupt).
[[noreturn]] void throwValueNotFound(const char* key);
[[noreturn]] void throwReadCorrupt(const char* key);

class Error : public platform::Error {
public:
    using platform::Error::Error;
};

}  // namespace sonaric

#pragma once
// Base of the framework's error enumerations (ASRError, DownloadError, ...). Each enumeration is
// a subclass with a `Case` enum, its payload as members and its fixed English description.

#include <array>
#include <cstddef>
#include <initializer_list>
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

// An enumeration case printed as a value: its name alone, or its name with its payload texts in
// parentheses, separated by ", ".
std::string describeCase(std::string_view caseName, std::initializer_list<std::string_view> payload = {});

// The name of a case in its family's table of names, which lists them in the order the cases are declared.
template <class Case, std::size_t N>
constexpr const char* nameOfCase(const std::array<const char*, N>& names, Case errorCase) noexcept {
    const auto index = static_cast<std::size_t>(errorCase);
    return index < N ? names[index] : "unknown";
}

// What every error enumeration shares besides its cases: two errors are equal when they hold the same
// case and the same payload, where the family's `payload()` is the tuple of what a comparison looks at.
template <class Family>
class ErrorEnumeration : public Error {
public:
    using Error::Error;

    friend bool operator==(const Family& a, const Family& b) {
        return a.errorCase() == b.errorCase() && a.payload() == b.payload();
    }
};

}  // namespace sonaric

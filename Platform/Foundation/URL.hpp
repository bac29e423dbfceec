#pragma once
// URL text: what the platform's URL parser accepts.

#include <string_view>

namespace platform {

// True for a non-empty text that is a URI reference by the generic syntax (RFC 3986), absolute
// ("https://host/path") or relative ("/path", "path?q"). Nothing is percent-encoded here: a text
// with characters the syntax does not allow (spaces, non-ASCII, "<", a "%" without two hex digits,
// ...), a port that is not digits or an unbalanced IP literal is not a URL.
bool isURLReference(std::string_view text) noexcept;

}  // namespace platform

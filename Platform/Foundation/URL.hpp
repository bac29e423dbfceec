#pragma once
// URL text: what the platform's URL parser accepts.

#include <string>
#include <string_view>

namespace platform {

// True for a non-empty text that is a URI reference by the generic syntax (RFC 3986), absolute
// ("https://host/path") or relative ("/path", "path?q"). Nothing is percent-encoded here: a text
// with characters the syntax does not allow (spaces, non-ASCII, "<", a "%" without two hex digits,
// ...), a port that is not digits or an unbalanced IP literal is not a URL.
bool isURLReference(std::string_view text) noexcept;

// The path of a URL text: for an absolute one ("scheme://authority...") what follows the authority
// up to "?" or "#", "" when there is none; for a text without "://" the part before "?" or "#".
// Nothing is decoded.
std::string urlPath(std::string_view url);

// Percent-encodes every byte outside the characters a URL path allows (letters, digits and
// "-._~!$&'()*+,;=:@/") as "%XX" with upper-case hex digits. A "%" is encoded too: the text is
// taken as plain, never as already encoded.
std::string percentEncodePath(std::string_view text);

}  // namespace platform

#pragma once
// The URL parser's verdict on a text: whether it is a URI reference by the generic syntax
// (RFC 3986), absolute ("https://host/path") or relative ("/path", "path?q").
//
// The registry builds hub URLs as plain text and asks this before it hands one out. Nothing is
// percent-encoded here: a text with characters the syntax does not allow (spaces, non-ASCII, "<",
// a "%" without two hex digits, ...) is not a URL. This is the hub's private stand-in until the
// Foundation layer has a URL type.

#include <string_view>

namespace sonaric::UrlReference {

// True for a non-empty text that is a URI or a relative reference.
bool isValid(std::string_view text) noexcept;

}  // namespace sonaric::UrlReference

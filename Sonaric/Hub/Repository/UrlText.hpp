#pragma once
// Small pieces of URL text the repository code needs (private to this folder until the Foundation
// layer has a URL type).

#include <string>
#include <string_view>

namespace sonaric {

// The path of an absolute URL text: what follows "scheme://authority" up to "?" or "#"; "" when it
// has none. For a text without "://" the part before "?" or "#".
std::string urlPath(std::string_view url);

// Percent-encodes every byte outside the characters a URL path allows (letters, digits and
// "-._~!$&'()*+,;=:@/"), as "%XX" with upper-case hex digits.
std::string percentEncodePath(std::string_view text);

}  // namespace sonaric

#pragma once
// What the platform's URL parser accepts as URL text.

#include <string_view>

namespace platform {

// True for non-empty text made only of the characters URLs allow (RFC 3986 unreserved and
// reserved characters, and "%" followed by two hexadecimal digits). Like the platform's parser
// it accepts relative references; it rejects blanks, control characters, non-ASCII text and
// the characters "<>\"{}|\\^`".
bool isValidURLString(std::string_view text) noexcept;

}  // namespace platform

#pragma once
// The status line and header fields of the final HTTP response of a request (after redirects).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Networking/HTTPHeaders.hpp"

namespace platform {

struct HTTPURLResponse {
    std::string url;  // the URL that answered, after any redirects
    int statusCode = 0;
    HTTPHeaders headers;

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
    // The "Content-Length" of the response, or -1 when the response gives none.
    std::int64_t expectedContentLength() const;
};

}  // namespace platform

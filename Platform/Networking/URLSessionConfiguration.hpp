#pragma once
// Settings shared by every task of a session.

#include <cstdint>

#include "Platform/Networking/HTTPHeaders.hpp"

namespace platform {

struct URLSessionConfiguration {
    // Idle timeout of a request that sets none of its own, in seconds.
    double timeoutIntervalForRequest = 60.0;
    // Upper bound on a whole transfer, in seconds (seven days, as the platform's default).
    double timeoutIntervalForResource = 604800.0;
    int httpMaximumConnectionsPerHost = 6;
    // Cookies are kept in memory for the session's life and only when both this and the request allow it.
    bool httpShouldSetCookies = true;
    bool hasCookieStorage = true;
    bool hasCredentialStorage = true;
    bool hasURLCache = true;  // there is no response cache in this layer; kept for callers that set it
    HTTPHeaders httpAdditionalHeaders;

    static URLSessionConfiguration defaultConfiguration() { return {}; }
    // Nothing persists beyond the session: no disk storage of any kind.
    static URLSessionConfiguration ephemeral() { return {}; }
};

}  // namespace platform

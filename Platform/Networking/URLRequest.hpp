#pragma once
// One HTTP request: URL, method, headers and the per-request loading settings.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Networking/HTTPHeaders.hpp"

namespace platform {

enum class URLRequestCachePolicy {
    useProtocolCachePolicy,
    reloadIgnoringLocalCacheData,
    returnCacheDataElseLoad,
    returnCacheDataDontLoad,
};

struct URLRequest {
    // The platform's default request timeout, in seconds.
    static constexpr double defaultTimeoutInterval = 60.0;

    URLRequest() = default;
    explicit URLRequest(std::string url,
                        URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy,
                        double timeoutInterval = defaultTimeoutInterval)
        : url(std::move(url)), cachePolicy(cachePolicy), timeoutInterval(timeoutInterval) {}

    std::string url;
    std::string httpMethod = "GET";
    URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
    // An idle timeout: the longest wait for the connection or for the next piece of the response.
    // It does not bound a transfer that keeps making progress.
    double timeoutInterval = defaultTimeoutInterval;
    bool httpShouldHandleCookies = true;
    HTTPHeaders headers;

    void setValue(std::optional<std::string> value, std::string_view field) { headers.set(field, std::move(value)); }
    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

}  // namespace platform

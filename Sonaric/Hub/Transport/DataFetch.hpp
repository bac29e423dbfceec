#pragma once
// Validated and unvalidated GETs on the hub's session.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Networking/HTTPURLResponse.hpp"
#include "Platform/Networking/URLRequest.hpp"
#include "Platform/Networking/URLSession.hpp"

namespace sonaric {

// Timeout of hub requests that take none from a DownloadConfig, in seconds.
inline constexpr double hubRequestTimeout = 1800.0;

// A plain anonymous GET: default cache policy, the given timeout, cookies off.
platform::URLRequest hubRequest(const std::string& url, double timeoutInterval = hubRequestTimeout);

// One validated GET: refused while offline ("fetchFile(<description>)"); transport errors pass
// through unchanged; the status is classified and the body must not be HTML or empty.
std::vector<std::uint8_t> fetchValidatedData(const platform::URLRequest& request,
                                             const std::shared_ptr<platform::URLSession>& session,
                                             const std::string& description);

namespace ModelHub {
// One GET on the hub's session without any validation; refused while offline.
std::pair<std::vector<std::uint8_t>, platform::HTTPURLResponse> fetchWithAuth(const std::string& url);
}  // namespace ModelHub

}  // namespace sonaric

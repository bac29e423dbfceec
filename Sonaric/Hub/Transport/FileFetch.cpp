/*
 * Loads a small hub resource whole into memory. fetchFile only forwards to fetchFileBody, which
 * refuses the work while offline before anything is sent. It then builds the request and takes the
 * shared session once, and lets the retry loop repeat fetchValidatedData on that same request
 * until one attempt returns or the policy stops.
 */
#include "Sonaric/Hub/Transport/FileFetch.hpp"

#include "Sonaric/Hub/Transport/DataFetch.hpp"
#include "Sonaric/Hub/Transport/HubLogger.hpp"
#include "Sonaric/Hub/Transport/HubSession.hpp"
#include "Sonaric/Hub/Transport/OfflineMode.hpp"
#include "Sonaric/Hub/Transport/RetryPolicy.hpp"

namespace sonaric::ModelHub {

std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description, std::int64_t maxAttempts,
                                    double minBackoff) {
    return fetchFileBody(url, description, maxAttempts, minBackoff);
}

std::vector<std::uint8_t> fetchFileBody(const std::string& url, const std::string& description,
                                        std::int64_t maxAttempts, double minBackoff) {
    checkOnline("fetchFile", description);
    auto request = hubRequest(url, hubRequestTimeout);
    auto shared = session();
    return RetryPolicy::withRetry(description, maxAttempts, minBackoff, hubLogger(),
                                  [&](std::int64_t) { return fetchValidatedData(request, shared, description); });
}

}  // namespace sonaric::ModelHub

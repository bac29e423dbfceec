#pragma once
// One small hub resource into memory: a validated GET with retries.

#include <cstdint>
#include <string>
#include <vector>

namespace sonaric::ModelHub {

// Refused while offline ("fetchFile(<description>)"). Each attempt is one validated GET with a
// 1800-second timeout on the hub's session; failures are retried as the retry policy decides.
std::vector<std::uint8_t> fetchFile(const std::string& url, const std::string& description, std::int64_t maxAttempts,
                                    double minBackoff);
std::vector<std::uint8_t> fetchFileBody(const std::string& url, const std::string& description,
                                        std::int64_t maxAttempts, double minBackoff);

}  // namespace sonaric::ModelHub

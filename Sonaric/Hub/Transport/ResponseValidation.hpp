#pragma once
// The rules by which a hub response is accepted or turned into a DownloadError: status
// classification with rate limiting, the Retry-After delay, the HTML sniff, the checks of a
// downloaded file and of a listing page, and the Link-header pagination.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "Platform/Networking/HTTPURLResponse.hpp"

namespace sonaric {

// 429 or 503 give DownloadError::rateLimited with "Rate limited while <activity> (HTTP <status>)",
// wrapped in a RetryPolicy::RetryAfterHint when Retry-After gives a delay. Returns that error.
std::exception_ptr rateLimitError(const platform::HTTPURLResponse& response, const std::string& activity);

// Throws for a status outside 200...299: the rate-limit error for 429 and 503, otherwise
// DownloadError::downloadFailed(path) around the HTTP status error.
void classifyStatus(const platform::HTTPURLResponse& response, const std::string& path, const std::string& activity);

// The server's requested delay in seconds (0 or more), from "Retry-After" as a number or as an
// HTTP date (platform::HTTPDate) measured from `now`; none without a usable header.
std::optional<double> retryAfterSeconds(const platform::HTTPURLResponse& response);
std::optional<double> retryAfterSeconds(const platform::HTTPURLResponse& response,
                                        std::chrono::system_clock::time_point now);

// Refuses a response whose "Content-Type", lower-cased, contains "text/html"
// (DownloadError::invalidArtifact with "server returned Content-Type: <lower-cased value>").
void refuseHTMLContentType(const platform::HTTPURLResponse& response, const std::string& path);

// Whether the first 512 bytes, trimmed, begin with "<!doctype html", "<html" or "<?xml" (any case).
bool looksLikeHTML(std::span<const std::uint8_t> bytes);

// Checks a file a download has written: no HTML content type, not empty, no HTML markup, and the
// expected size when one is given (1 or more). Throws DownloadError::invalidArtifact.
void validateDownloadedFile(const std::filesystem::path& file, const platform::HTTPURLResponse* response,
                            const std::string& path, std::int64_t expectedSize);

// Refuses an HTML page where a JSON listing is expected (DownloadError::htmlErrorResponse).
void validateJSONBody(std::span<const std::uint8_t> body, const std::string& path);

// The URL of the link whose rel lists "next", or none.
std::optional<std::string> linkHeaderNextURL(const platform::HTTPURLResponse& response);

}  // namespace sonaric

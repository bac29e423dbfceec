/*
 * Carries every failure a hub operation reports as one value: a Case tag plus the payload fields
 * that case uses. Each static factory takes only its own case's payload and builds through the
 * private constructor, which receives the case and a description. Fields a case does not use keep
 * their defaults: 0, empty strings, a null exception_ptr and an empty list. Accessors return the
 * fields, describing renders the case name with its payload, and payload gives the tuple that
 * equality compares after the case.
 */
#pragma once
// The one error enumeration of every hub operation.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Sonaric/Core/Error.hpp"

namespace sonaric {

class DownloadError : public ErrorEnumeration<DownloadError> {
public:
    // The retry policy switches on this tag. It retries rateLimited, stalled and invalidArtifact,
    // and retries downloadFailed only when the underlying error is an HTTP status from 500 to 599.
    // Every other case stops at once.
    enum class Case {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static DownloadError rateLimited(std::int64_t statusCode, std::string message);
    // `underlying` is the failure, usually the HTTP status error (domain "HTTP", code = status).
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    // window is the stall window, in seconds, within which too few bytes arrived.
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Case errorCase() const noexcept { return case_; }
    std::int64_t statusCode() const noexcept { return statusCode_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& path() const noexcept { return path_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::string& snippet() const noexcept { return snippet_; }
    const std::string& reason() const noexcept { return reason_; }
    double window() const noexcept { return window_; }
    const std::string& operation() const noexcept { return operation_; }
    const std::string& repo() const noexcept { return repo_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }

    // "caseName(label: payload, ...)".
    std::string describing() const override;

    // What equality compares besides the case; underlying errors compare by their value text.
    using Payload = std::tuple<const std::int64_t&, const std::string&, const std::string&, std::string,
                               const std::string&, const std::string&, std::optional<double>, const std::string&,
                               const std::string&, const std::vector<std::string>&>;
    // Apart from the underlying text, every element refers into this object, so the tuple must not
    // outlive the error it came from.
    Payload payload() const;

private:
    DownloadError(Case c, std::string description);

    Case case_;
    std::int64_t statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::exception_ptr underlying_;
    std::string snippet_;
    std::string reason_;
    double window_ = 0;
    std::string operation_;
    std::string repo_;
    std::vector<std::string> missing_;
};

// "rateLimited", "downloadFailed", ...
const char* caseName(DownloadError::Case c) noexcept;

}  // namespace sonaric

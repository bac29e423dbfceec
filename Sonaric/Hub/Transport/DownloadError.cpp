/*
 * Builds DownloadError values. Each factory sets the case, a readable message passed to the base,
 * and only the fields that case uses. describing renders the case name with its fields, and
 * payload gathers every field for equality. Small helpers format the stall window and join or
 * quote names. A table maps each case to its name, and its length is checked against the enum at
 * compile time.
 */
#include "Sonaric/Hub/Transport/DownloadError.hpp"

#include <cmath>
#include <limits>

#include "Platform/Foundation/Error.hpp"
#include "Platform/Foundation/NumberText.hpp"

namespace sonaric {

namespace {

// The window as a whole number of seconds, truncated toward zero; values no integer can hold
// are written as they are rather than converted (which would be undefined).
std::string wholeSeconds(double window) {
    if (std::isnan(window)) return "nan";
    if (std::isinf(window)) return window > 0 ? "inf" : "-inf";
    // For example, 120.9 gives "120" and -3.7 gives "-3". From about 9.2e18 upward the int64 cast
    // would overflow, so fixed-point text is used instead.
    double truncated = std::trunc(window);
    if (std::fabs(truncated) < 9.2e18) return std::to_string(static_cast<std::int64_t>(truncated));
    return platform::NumberText::fixed(truncated, 0);
}

std::string joined(const std::vector<std::string>& names, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes before every name but the first: {"a", "b"} with ", " gives "a, b",
        // and an empty list gives "".
        if (i > 0) text += separator;
        text += names[i];
    }
    return text;
}

std::string quoted(const std::string& text) {
    return quotedPayload(text);
}

constexpr std::array kDownloadErrorCaseNames{"rateLimited",       "downloadFailed",  "modelNotFound",
                                             "htmlErrorResponse", "invalidArtifact", "stalled",
                                             "networkDisabled",   "modelMissing",    "invalidResponse"};
// The table length must equal invalidResponse's value plus one, so a case added after it without a
// name fails to compile.
static_assert(kDownloadErrorCaseNames.size() == static_cast<std::size_t>(DownloadError::Case::invalidResponse) + 1);

}  // namespace

const char* caseName(DownloadError::Case c) noexcept {
    return nameOfCase(kDownloadErrorCaseNames, c);
}

DownloadError::DownloadError(Case c, std::string description) : ErrorEnumeration(std::move(description)), case_(c) {}

DownloadError DownloadError::rateLimited(std::int64_t statusCode, std::string message) {
    // The raw message is kept apart from the prefixed description, for describing and equality.
    DownloadError e(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    e.message_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    DownloadError e(Case::downloadFailed,
                    "Failed to download " + path + ": " + platform::localizedDescription(underlying));
    e.path_ = std::move(path);
    e.underlying_ = std::move(underlying);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Case::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.snippet_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Case::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.path_ = std::move(path);
    e.reason_ = std::move(reason);
    return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    // For example, a window of 120.0 reads "no meaningful progress for 120s"; the untruncated
    // window is stored.
    DownloadError e(Case::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                       wholeSeconds(window) + "s); cancelled for retry.");
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Case::networkDisabled, "Sonaric offline mode: " + operation + " blocked");
    e.operation_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    DownloadError e(Case::modelMissing,
                    "Sonaric offline mode: required models missing for " + repo + ": " + joined(missing, ", "));
    e.repo_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

// Sets no field beyond the case, so the payload holds only the members' initial values.
DownloadError DownloadError::invalidResponse() {
    return DownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

std::string DownloadError::describing() const {
    const char* name = caseName(case_);
    switch (case_) {
        case Case::rateLimited:
            return describeCase(name, {"statusCode: " + std::to_string(statusCode_), "message: " + quoted(message_)});
        case Case::downloadFailed:
            return describeCase(name, {"path: " + quoted(path_), "underlying: " + platform::describing(underlying_)});
        case Case::modelNotFound:
            return describeCase(name, {"path: " + quoted(path_)});
        case Case::htmlErrorResponse:
            return describeCase(name, {"path: " + quoted(path_), "snippet: " + quoted(snippet_)});
        case Case::invalidArtifact:
            return describeCase(name, {"path: " + quoted(path_), "reason: " + quoted(reason_)});
        case Case::stalled:
            return describeCase(name,
                                {"path: " + quoted(path_), "window: " + platform::NumberText::description(window_)});
        case Case::networkDisabled:
            return describeCase(name, {"operation: " + quoted(operation_)});
        case Case::modelMissing: {
            std::string list = "[";
            // Names are quoted one by one and separated by ", " inside brackets; an empty list
            // renders as [].
            for (std::size_t i = 0; i < missing_.size(); ++i) list += (i > 0 ? ", " : "") + quoted(missing_[i]);
            return describeCase(name, {"repo: " + quoted(repo_), "missing: " + list + "]"});
        }
        // A case not handled above prints its bare name.
        default:
            return name;
    }
}

DownloadError::Payload DownloadError::payload() const {
    // Windows compare as numbers, except that two windows that are not numbers are the same.
    const std::optional<double> window = std::isnan(window_) ? std::nullopt : std::optional<double>(window_);
    // The underlying error is compared by its describing text, not by the exception pointer.
    return {statusCode_, message_, path_,   platform::describing(underlying_), snippet_, reason_, window,
            operation_,  repo_,    missing_};
}

}  // namespace sonaric

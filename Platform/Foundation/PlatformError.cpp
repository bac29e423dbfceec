#include "Platform/Foundation/PlatformError.hpp"

#include <cstring>

#include "Platform/Foundation/CancellationError.hpp"

namespace platform {

namespace {
std::string genericDescription(const std::string& domain, std::int64_t code) {
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}
}  // namespace

PlatformError::PlatformError(std::string domain, std::int64_t code, std::string description,
                             std::exception_ptr underlying, std::optional<std::string> filePath)
    : Error(description.empty() ? genericDescription(domain, code) : std::move(description)),
      domain_(std::move(domain)),
      code_(code),
      underlying_(std::move(underlying)),
      filePath_(std::move(filePath)) {}

PlatformError PlatformError::posix(int errnum, std::optional<std::string> filePath) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    std::string description = text;
    if (filePath) description += ": " + *filePath;
    return PlatformError(std::string(ErrorDomain::posix), errnum, std::move(description), nullptr,
                         std::move(filePath));
}

PlatformError PlatformError::httpStatus(int status, std::string description) {
    return PlatformError(std::string(ErrorDomain::http), status, std::move(description));
}

std::string PlatformError::describing() const {
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + errorDescription() + "\"";
}

std::optional<PlatformError> asPlatformError(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const PlatformError& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

bool chainContains(const std::exception_ptr& error, std::string_view domain, std::int64_t code) {
    // A chain is built from immutable values when each error is made, so it cannot loop; the bound
    // only guards against a pathological depth.
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 64; ++depth) {
        auto platformError = asPlatformError(current);
        if (!platformError) return false;
        if (platformError->is(domain, code)) return true;
        current = platformError->underlying();
    }
    return false;
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    std::exception_ptr current = error;
    for (int depth = 0; current && depth < 64; ++depth) {
        auto platformError = asPlatformError(current);
        if (!platformError) return false;
        if (platformError->is(ErrorDomain::url, URLErrorCode::cancelled) ||
            platformError->is(ErrorDomain::cocoa, CocoaErrorCode::userCancelled))
            return true;
        current = platformError->underlying();
    }
    return false;
}

}  // namespace platform

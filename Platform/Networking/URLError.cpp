/*
 * Turns URL-domain error codes into PlatformError values. urlErrorDescription maps each listed
 * code to a fixed text and gives an empty string for every other code. urlError puts the code,
 * that text and an optional underlying exception under ErrorDomain::url, so the text always
 * matches the code it was built from.
 */
#include "Platform/Networking/URLError.hpp"

namespace platform {

std::string urlErrorDescription(std::int64_t code) {
    switch (code) {
        case URLErrorCode::cancelled:
            return "cancelled";
        case URLErrorCode::badURL:
            return "unsupported URL";
        case URLErrorCode::timedOut:
            return "The request timed out.";
        case URLErrorCode::unsupportedURL:
            return "unsupported URL";
        case URLErrorCode::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case URLErrorCode::cannotConnectToHost:
            return "Could not connect to the server.";
        case URLErrorCode::networkConnectionLost:
            return "The network connection was lost.";
        case URLErrorCode::dnsLookupFailed:
            return "The DNS lookup failed.";
        case URLErrorCode::httpTooManyRedirects:
            return "too many HTTP redirects";
        case URLErrorCode::resourceUnavailable:
            return "The requested resource is unavailable.";
        case URLErrorCode::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case URLErrorCode::badServerResponse:
            return "The server returned an invalid response.";
        case URLErrorCode::cannotCreateFile:
            return "The file could not be created.";
        case URLErrorCode::cannotWriteToFile:
            return "The file could not be written.";
        case URLErrorCode::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case URLErrorCode::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        default:
            return {};  // the generic "couldn't be completed" text
    }
}

// `underlying` stays null when the caller has no lower-level report; for example,
// urlError(URLErrorCode::cancelled) gives a cancelled error with the text "cancelled" and no
// cause.
PlatformError urlError(std::int64_t code, std::exception_ptr underlying) {
    return PlatformError(std::string(ErrorDomain::url), code, urlErrorDescription(code), std::move(underlying));
}

}  // namespace platform

#pragma once
// Errors of the operating-system layer: files, URL loading, POSIX calls and HTTP statuses.
//
// They keep the domains and codes of the platform the system was designed on, because callers
// classify failures by them (retry on a lost connection, treat "user cancelled" as cancellation,
// report an HTTP status in the "HTTP" domain). An error may wrap the error that caused it; the
// helpers at the end walk that chain.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Error.hpp"

namespace platform {

namespace ErrorDomain {
inline constexpr std::string_view cocoa = "NSCocoaErrorDomain";
inline constexpr std::string_view url = "NSURLErrorDomain";
inline constexpr std::string_view posix = "NSPOSIXErrorDomain";
inline constexpr std::string_view http = "HTTP";
}  // namespace ErrorDomain

// Cocoa error codes of the file system and of user cancellation.
namespace CocoaErrorCode {
inline constexpr std::int64_t fileNoSuchFile = 4;
inline constexpr std::int64_t fileReadUnknown = 256;
inline constexpr std::int64_t fileReadNoPermission = 257;
inline constexpr std::int64_t fileReadInvalidFileName = 258;
inline constexpr std::int64_t fileReadCorruptFile = 259;
inline constexpr std::int64_t fileReadNoSuchFile = 260;
// Bytes that are not text in the encoding asked for.
inline constexpr std::int64_t fileReadInapplicableStringEncoding = 261;
inline constexpr std::int64_t fileReadTooLarge = 263;
inline constexpr std::int64_t fileWriteUnknown = 512;
inline constexpr std::int64_t fileWriteNoPermission = 513;
inline constexpr std::int64_t fileWriteInvalidFileName = 514;
inline constexpr std::int64_t fileWriteFileExists = 516;
inline constexpr std::int64_t fileWriteOutOfSpace = 640;
inline constexpr std::int64_t fileWriteVolumeReadOnly = 642;
// A malformed format string or regular expression.
inline constexpr std::int64_t formatting = 2048;
inline constexpr std::int64_t userCancelled = 3072;
// JSON text that does not parse.
inline constexpr std::int64_t propertyListReadCorrupt = 3840;
// Encoding and decoding of values: corrupt data, a missing value, a value the format cannot hold.
inline constexpr std::int64_t coderReadCorrupt = 4864;
inline constexpr std::int64_t coderValueNotFound = 4865;
inline constexpr std::int64_t coderInvalidValue = 4866;
}  // namespace CocoaErrorCode

// URL-loading error codes.
namespace URLErrorCode {
inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t dnsLookupFailed = -1006;
inline constexpr std::int64_t httpTooManyRedirects = -1007;
inline constexpr std::int64_t resourceUnavailable = -1008;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t cannotDecodeRawData = -1015;
inline constexpr std::int64_t cannotCreateFile = -3000;
inline constexpr std::int64_t cannotWriteToFile = -3003;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
}  // namespace URLErrorCode

class PlatformError : public Error {
public:
    // An empty description becomes the platform's generic text,
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    PlatformError(std::string domain, std::int64_t code, std::string description = {},
                  std::exception_ptr underlying = nullptr, std::optional<std::string> filePath = std::nullopt);

    // From an errno value: the POSIX domain, with the C library's message and the path involved.
    static PlatformError posix(int errnum, std::optional<std::string> filePath = std::nullopt);
    // An unsuccessful HTTP status: domain "HTTP", the status as code.
    static PlatformError httpStatus(int status, std::string description = {});
    // A file that could not be read or written because of `errnum`: the Cocoa file error the platform
    // reports for that cause (no such file, no permission, out of space, read-only volume, ...),
    // with the platform's text naming the file, the POSIX error as underlying error, and the path.
    static PlatformError fileReading(int errnum, const std::string& path);
    static PlatformError fileWriting(int errnum, const std::string& path);
    // A path that names a device, FIFO or socket where a regular file is to be read (256, EINVAL
    // underneath).
    static PlatformError notRegularFile(const std::string& path);
    // A file larger than its reader takes (263, EFBIG underneath): the text names the whole path and
    // the limit, so that a refused model file says which one it was and what would have been taken.
    static PlatformError fileTooLarge(const std::string& path, std::uint64_t maximumSize);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    const std::optional<std::string>& filePath() const noexcept { return filePath_; }

    bool is(std::string_view domain, std::int64_t code) const noexcept { return domain_ == domain && code_ == code; }

    // `Error Domain=<domain> Code=<code> "<description>"`, as the platform prints its errors.
    std::string describing() const override;

private:
    std::string domain_;
    std::int64_t code_;
    std::exception_ptr underlying_;
    std::optional<std::string> filePath_;
};

// The platform error held by `error`, if it holds one.
std::optional<PlatformError> asPlatformError(const std::exception_ptr& error);

// True if `error` or any error in its underlying chain has this domain and code.
bool chainContains(const std::exception_ptr& error, std::string_view domain, std::int64_t code);

// True if `error` only says that somebody gave up: a CancellationError, or a chain holding a
// URL "cancelled" (-999) or Cocoa "user cancelled" (3072) error.
bool isCancellation(const std::exception_ptr& error);

}  // namespace platform

/*
 * Decides whether a hub response is usable and turns each refusal into a DownloadError.
 * classifyStatus sends 429 and 503 to rateLimitError, which reads Retry-After through
 * retryAfterSeconds. When a delay is found, it wraps the error in a RetryAfterHint for the retry
 * loop. The markup sniff in looksLikeHTML, bounded by kSniffLength, serves both
 * validateDownloadedFile and validateJSONBody, and linkHeaderNextURL walks a Link header for the
 * next page.
 */
#include "Sonaric/Hub/Transport/ResponseValidation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "Platform/Foundation/CharacterSet.hpp"
#include "Platform/Foundation/HTTPDate.hpp"
#include "Platform/Foundation/NumberText.hpp"
#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/Unicode.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"

namespace sonaric {

namespace {

// No markup check reads more than this many leading bytes, in memory or on disk.
constexpr std::size_t kSniffLength = 512;

// Only the text side is folded, and only A to Z, so the prefix must be given in lower case.
// Example: "<HTML>" matches "<html"; text shorter than the prefix never matches.
bool startsWithIgnoringASCIICase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A view over the same bytes, not a copy, valid only while they are.
std::string_view sniffedHead(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kSniffLength)};
}

// Retry-After as a number: plain decimal text (optional sign, fraction and exponent). Hexadecimal
// and the spellings of infinity and NaN are no delay a server means; they go on to the date form,
// which refuses them too.
bool isPlainDecimal(std::string_view text) {
    // Only the characters are checked, not their order: "1-2" passes here, and if parseDouble
    // yields nothing the date form is tried.
    return !text.empty() && text.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

}  // namespace

// A header that parses always gives 0 or more; one that is neither a number nor a date gives none.
// Example: "120" gives 120, and a date five seconds before now gives 0.
std::optional<double> retryAfterSeconds(const platform::HTTPURLResponse& response,
                                        std::chrono::system_clock::time_point now) {
    auto value = response.value("Retry-After");
    if (!value) return std::nullopt;
    if (auto number = isPlainDecimal(*value) ? platform::NumberText::parseDouble(*value) : std::nullopt) {
        double delay = *number;        // out of range: an infinity (capped by the retry loop) or zero
        if (!(delay >= 0)) delay = 0;  // negative or not a number
        return delay;
    }
    if (auto date = platform::HTTPDate::parse(*value)) {
        const double nowSince1970 = std::chrono::duration<double>(now.time_since_epoch()).count();
        double delay = date->timeIntervalSince(platform::Date::fromTimeIntervalSince1970(nowSince1970));
        return delay > 0 ? delay : 0.0;
    }
    return std::nullopt;
}

std::optional<double> retryAfterSeconds(const platform::HTTPURLResponse& response) {
    return retryAfterSeconds(response, std::chrono::system_clock::now());
}

// Without a usable Retry-After the plain rateLimited error comes back unwrapped, and the retry
// loop keeps its own back-off.
std::exception_ptr rateLimitError(const platform::HTTPURLResponse& response, const std::string& activity) {
    auto error = DownloadError::rateLimited(
        response.statusCode, "Rate limited while " + activity + " (HTTP " + std::to_string(response.statusCode) + ")");
    if (auto delay = retryAfterSeconds(response))
        return std::make_exception_ptr(RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay));
    return std::make_exception_ptr(error);
}

void classifyStatus(const platform::HTTPURLResponse& response, const std::string& path, const std::string& activity) {
    int status = response.statusCode;
    // 503 counts as rate limiting too, so it also carries a Retry-After delay.
    if (status == 429 || status == 503) std::rethrow_exception(rateLimitError(response, activity));
    // 1xx and 3xx fail here as well; the retry policy retries this error only for 5xx.
    if (status < 200 || status > 299)
        throw DownloadError::downloadFailed(path, std::make_exception_ptr(platform::PlatformError::httpStatus(status)));
}

bool looksLikeHTML(std::span<const std::uint8_t> bytes) {
    // Ill-formed bytes read as U+FFFD, which is neither white space nor part of a prefix, so the
    // bytes are compared as they are, without a repaired copy. Lower-casing only ASCII is enough:
    // no other character lower-cases into these prefixes.
    auto trimmed = platform::trimming(sniffedHead(bytes), platform::CharacterSet::whitespacesAndNewlines());
    return startsWithIgnoringASCIICase(trimmed, "<!doctype html") || startsWithIgnoringASCIICase(trimmed, "<html") ||
           startsWithIgnoringASCIICase(trimmed, "<?xml");
}

void refuseHTMLContentType(const platform::HTTPURLResponse& response, const std::string& path) {
    auto type = response.value("Content-Type");
    if (!type) return;
    auto lowered = platform::Unicode::lowercased(*type);
    if (lowered.find("text/html") != std::string::npos)
        throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
}

// Checks run in a fixed order: content type, then emptiness, then markup, then exact size. The
// content-type check is skipped when no response is given, as for a complete file found on disk. A
// file that cannot be stat'ed counts as empty.
void validateDownloadedFile(const std::filesystem::path& file, const platform::HTTPURLResponse* response,
                            const std::string& path, std::int64_t expectedSize) {
    if (response != nullptr) refuseHTMLContentType(*response, path);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    const std::int64_t size = st.st_size;
    // A file that cannot be opened skips the markup check. The loop retries on EINTR and stops at
    // end of file or error, so head may hold fewer than 512 bytes.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::uint8_t> head(kSniffLength);
        std::size_t got = 0;
        while (got < head.size()) {
            ssize_t n = ::read(fd, head.data() + got, head.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        head.resize(got);
        if (looksLikeHTML(head)) throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
    }
    // An expectedSize of 0 or less means unknown. Example: expected 1000 with 998 on disk gives
    // "size mismatch (expected 1000 bytes, got 998)".
    if (expectedSize >= 1 && expectedSize != size)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

// Two paths. A head that is valid UTF-8 is refused when, trimmed, it begins with any '<' (a JSON
// listing never does), with up to 100 of its characters as the snippet. An undecodable head is
// refused only by the markup sniff, with an empty snippet.
void validateJSONBody(std::span<const std::uint8_t> body, const std::string& path) {
    // The head cut at 512 bytes may end inside a character: then it does not decode, as the rule says.
    auto head = sniffedHead(body);
    if (platform::Unicode::isValidUTF8(head)) {
        auto trimmed = platform::trimming(head, platform::CharacterSet::whitespacesAndNewlines());
        if ((!trimmed.empty() && trimmed.front() == '<') || looksLikeHTML(body))
            throw DownloadError::htmlErrorResponse(path, std::string(platform::Unicode::prefix(trimmed, 100)));
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

// Each entry is the text between '<' and '>' plus its lower-cased parameters up to the next comma
// after '>'. The rel value is cut at ';', stripped of blanks and quotes, and split on spaces. The
// first entry that names next decides: its URL if it is a valid reference, else none. Example:
// '<a>; rel="prev", <b>; rel="next"' gives "b".
std::optional<std::string> linkHeaderNextURL(const platform::HTTPURLResponse& response) {
    auto header = response.value("Link");
    if (!header) return std::nullopt;
    const std::string& text = *header;
    std::size_t position = 0;
    for (;;) {
        auto open = text.find('<', position);
        if (open == std::string::npos) return std::nullopt;
        auto close = text.find('>', open + 1);
        if (close == std::string::npos) return std::nullopt;
        std::string candidate = text.substr(open + 1, close - open - 1);
        auto comma = text.find(',', close + 1);
        std::string parameters = platform::Unicode::lowercased(std::string_view(text).substr(
            close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
        if (auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string value = parameters.substr(rel + 4);
            if (auto semicolon = value.find(';'); semicolon != std::string::npos) value.resize(semicolon);
            auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
            while (!value.empty() && isBlank(value.front())) value.erase(value.begin());
            while (!value.empty() && isBlank(value.back())) value.pop_back();
            while (!value.empty() && value.front() == '"') value.erase(value.begin());
            while (!value.empty() && value.back() == '"') value.pop_back();
            std::size_t start = 0;
            while (start <= value.size()) {
                auto space = value.find(' ', start);
                std::string piece = value.substr(start, space == std::string::npos ? std::string::npos : space - start);
                if (piece == "next") {
                    if (!platform::isURLReference(candidate)) return std::nullopt;
                    return candidate;
                }
                if (space == std::string::npos) break;
                start = space + 1;
            }
        }
        if (comma == std::string::npos) return std::nullopt;
        position = comma + 1;
    }
}

}  // namespace sonaric

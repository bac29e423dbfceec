#include "Sonaric/Hub/Transport/ResponseValidation.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Foundation/PlatformError.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Sonaric/Hub/Transport/DownloadError.hpp"
#include "Sonaric/Hub/Transport/RetryAfterHint.hpp"
#include "Sonaric/Hub/Transport/TextScan.hpp"

namespace sonaric {

namespace {

constexpr std::size_t kSniffLength = 512;

std::string asciiLowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool startsWithIgnoringASCIICase(std::u32string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char32_t c = text[i];
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

// Strict decimal floating-point text: optional sign, digits with an optional fraction, optional
// exponent; nothing before or after.
std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large means "very long"; too small means "now".
        value = std::isinf(value) || std::fabs(value) > 1 ? INFINITY : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

int indexOf(std::string_view name, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (name == names[i]) return i;
    return -1;
}

bool parseNumber(std::string_view text, int minDigits, int maxDigits, int& out) {
    if (static_cast<int>(text.size()) < minDigits || static_cast<int>(text.size()) > maxDigits) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& text) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "EEE, dd MMM yyyy HH:mm:ss zzz"
    std::string_view s = text;
    if (s.size() < 29 || s.substr(3, 2) != ", ") return std::nullopt;
    if (indexOf(s.substr(0, 3), days, 7) < 0) return std::nullopt;
    s.remove_prefix(5);
    auto next = [&](char separator) -> std::optional<std::string_view> {
        auto at = s.find(separator);
        if (at == std::string_view::npos) return std::nullopt;
        auto piece = s.substr(0, at);
        s.remove_prefix(at + 1);
        return piece;
    };
    auto day = next(' '), month = next(' '), year = next(' '), hour = next(':'), minute = next(':'), second = next(' ');
    if (!day || !month || !year || !hour || !minute || !second) return std::nullopt;
    std::string_view zone = s;
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    std::tm tm{};
    int monthIndex = indexOf(*month, months, 12);
    if (monthIndex < 0) return std::nullopt;
    int d = 0, y = 0, h = 0, mi = 0, se = 0;
    if (!parseNumber(*day, 1, 2, d) || !parseNumber(*year, 4, 4, y) || !parseNumber(*hour, 2, 2, h) ||
        !parseNumber(*minute, 2, 2, mi) || !parseNumber(*second, 2, 2, se))
        return std::nullopt;
    static const int daysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d < 1 || d > daysIn[monthIndex] || (monthIndex == 1 && d == 29 && !leap) || h > 23 || mi > 59 || se > 60)
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = monthIndex;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    std::time_t t = timegm(&tm);
    return std::chrono::system_clock::from_time_t(t);
}

std::optional<double> retryAfterSeconds(const platform::HTTPURLResponse& response,
                                        std::chrono::system_clock::time_point now) {
    auto value = response.value("Retry-After");
    if (!value) return std::nullopt;
    if (auto number = parseDecimal(*value)) {
        double delay = *number;
        if (!(delay >= 0)) delay = 0;  // negative or not a number
        return delay;
    }
    if (auto date = parseHTTPDate(*value)) {
        double delay = std::chrono::duration<double>(*date - now).count();
        return delay > 0 ? delay : 0.0;
    }
    return std::nullopt;
}

std::optional<double> retryAfterSeconds(const platform::HTTPURLResponse& response) {
    return retryAfterSeconds(response, std::chrono::system_clock::now());
}

std::exception_ptr rateLimitError(const platform::HTTPURLResponse& response, const std::string& activity) {
    auto error = DownloadError::rateLimited(response.statusCode, "Rate limited while " + activity + " (HTTP " +
                                                                     std::to_string(response.statusCode) + ")");
    if (auto delay = retryAfterSeconds(response))
        return std::make_exception_ptr(RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay));
    return std::make_exception_ptr(error);
}

void classifyStatus(const platform::HTTPURLResponse& response, const std::string& path, const std::string& activity) {
    int status = response.statusCode;
    if (status == 429 || status == 503) std::rethrow_exception(rateLimitError(response, activity));
    if (status < 200 || status > 299)
        throw DownloadError::downloadFailed(path, std::make_exception_ptr(platform::PlatformError::httpStatus(status)));
}

bool looksLikeHTML(std::span<const std::uint8_t> bytes) {
    auto head = bytes.subspan(0, std::min(bytes.size(), kSniffLength));
    std::u32string text;
    detail::decodeUTF8(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), true, text);
    // Lower-casing only ASCII is enough: no other character lower-cases into these prefixes.
    auto trimmed = detail::trimWhitespaceAndNewlines(text);
    return startsWithIgnoringASCIICase(trimmed, "<!doctype html") || startsWithIgnoringASCIICase(trimmed, "<html") ||
           startsWithIgnoringASCIICase(trimmed, "<?xml");
}

void validateDownloadedFile(const std::filesystem::path& file, const platform::HTTPURLResponse* response,
                            const std::string& path, std::int64_t expectedSize) {
    if (response != nullptr) {
        if (auto type = response->value("Content-Type")) {
            auto lowered = asciiLowercased(*type);
            if (lowered.find("text/html") != std::string::npos)
                throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
        }
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) throw DownloadError::invalidArtifact(path, "empty file");
    const std::int64_t size = st.st_size;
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
    if (expectedSize >= 1 && expectedSize != size)
        throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(expectedSize) +
                                                       " bytes, got " + std::to_string(size) + ")");
}

void validateJSONBody(std::span<const std::uint8_t> body, const std::string& path) {
    auto head = body.subspan(0, std::min(body.size(), kSniffLength));
    std::u32string text;
    if (detail::decodeUTF8(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()), false, text)) {
        auto trimmed = detail::trimWhitespaceAndNewlines(text);
        if ((!trimmed.empty() && trimmed.front() == U'<') || looksLikeHTML(body))
            throw DownloadError::htmlErrorResponse(path, detail::firstCharacters(trimmed, 100));
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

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
        std::string parameters = asciiLowercased(
            text.substr(close + 1, comma == std::string::npos ? std::string::npos : comma - close - 1));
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

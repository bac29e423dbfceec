/*
 * Parses the Content-Length value into a byte count, or -1 when it is not usable.
 */
#include "Platform/Networking/HTTPURLResponse.hpp"

#include <charconv>

namespace platform {

std::int64_t HTTPURLResponse::expectedContentLength() const {
    auto length = headers.value("Content-Length");
    if (!length) return -1;
    // A length repeated identically ("100, 100") is one length; anything else is not a length.
    std::string_view text = *length;
    // value() already joined repeats with ", ", so "100, 100" is cut to "100" before parsing.
    if (auto comma = text.find(','); comma != std::string_view::npos) text = text.substr(0, comma);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::int64_t value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Missing, empty, negative, overflowing or trailing-junk values such as "12abc" all give -1.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || text.empty()) return -1;
    return value;
}

}  // namespace platform

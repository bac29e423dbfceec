/*
 * Checks whether text has the shape of a URL reference and pulls out or escapes a URL's path,
 * working byte by byte on ASCII character classes. isURLReference peels the fragment and then the
 * query off the end, then an optional scheme, then an optional "//" authority, and checks what is
 * left as path text. Each part goes to a small predicate: allowedRun for character runs with
 * percent escapes, and isAuthority, isIPv6, isIPv4 and isIPvFuture for hosts. urlPath and
 * percentEncodePath work on their own and share only the path character class.
 */
#include "Platform/Foundation/URL.hpp"

#include <cstddef>

namespace platform {

namespace {

bool isAlpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool isHex(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) noexcept {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) noexcept {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character of `text` is unreserved, a sub-delimiter, a percent-encoded octet or one of
// `extra`.
bool allowedRun(std::string_view text, std::string_view extra) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // A "%" needs two hex digits inside the text: in "a%2" the "%" is at 1 and 1 + 2 = 3
            // is not below the size 3, so it fails.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        // Bytes from 0x80 up are in none of these classes, so raw non-ASCII text is rejected.
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

// The characters a path segment may hold as they are, and "/" between segments.
bool isPathCharacter(char c) noexcept {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

bool isPathText(std::string_view text) noexcept {
    return allowedRun(text, ":@/");
}
bool isQueryOrFragment(std::string_view text) noexcept {
    return allowedRun(text, ":@/?");
}

bool isDecOctet(std::string_view text) noexcept {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    // A leading zero is refused: "0" passes, "01" and "007" fail.
    if (text.size() > 1 && text[0] == '0') return false;
    int value = 0;
    // At most three digits reach this point, so the value stays below 1000.
    for (char c : text) value = value * 10 + (c - '0');
    return value <= 255;
}

bool isIPv4(std::string_view text) noexcept {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        // An empty part from a leading, trailing or doubled dot, as in "1.2.3.", fails isDecOctet.
        std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        if (!isDecOctet(part)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool isH16(std::string_view text) noexcept {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text)
        if (!isHex(c)) return false;
    return true;
}

// Groups of 1-4 hex digits separated by ":", the last two groups optionally an IPv4 address;
// exactly eight groups without "::", fewer with one "::".
bool isIPv6(std::string_view text) noexcept {
    std::size_t doubleColon = text.find("::");
    // Searching again from one past the first "::" also catches ":::": the first is found at 0 and
    // a second at 1, so the text is rejected.
    if (doubleColon != std::string_view::npos && text.find("::", doubleColon + 1) != std::string_view::npos)
        return false;

    // An empty side of "::", as in "::1" or "fe80::", counts as zero groups.
    auto countGroups = [](std::string_view part, bool mayEndWithIPv4, int& groups) {
        groups = 0;
        if (part.empty()) return true;
        std::size_t start = 0;
        while (true) {
            std::size_t colon = part.find(':', start);
            std::string_view group = part.substr(start, colon == std::string_view::npos ? part.npos : colon - start);
            // Only the last group may be an IPv4 address, and it counts as two 16-bit groups.
            if (colon == std::string_view::npos && mayEndWithIPv4 && group.find('.') != std::string_view::npos) {
                if (!isIPv4(group)) return false;
                groups += 2;
                return true;
            }
            if (!isH16(group)) return false;
            ++groups;
            if (colon == std::string_view::npos) return true;
            start = colon + 1;
        }
    };

    if (doubleColon == std::string_view::npos) {
        int groups = 0;
        return countGroups(text, true, groups) && groups == 8;
    }
    int head = 0;
    int tail = 0;
    if (!countGroups(text.substr(0, doubleColon), false, head)) return false;
    if (!countGroups(text.substr(doubleColon + 2), true, tail)) return false;
    // "::" stands for at least one group, so the written groups number at most seven: "1::8" has
    // one on each side.
    return head + tail <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool isIPvFuture(std::string_view text) noexcept {
    // The shortest form, "v1.x", is four characters.
    if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
    std::size_t dot = text.find('.');
    // A dot at 1 would leave no hex digit after "v", and a final dot would leave nothing after it.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= text.size()) return false;
    for (std::size_t i = 1; i < dot; ++i)
        if (!isHex(text[i])) return false;
    for (char c : text.substr(dot + 1))
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    return true;
}

// [ userinfo "@" ] host [ ":" port ]
bool isAuthority(std::string_view text) noexcept {
    std::size_t at = text.find('@');
    if (at != std::string_view::npos) {
        // The userinfo reaches up to the first "@"; a later "@" stays in the host, where
        // allowedRun rejects it.
        if (!allowedRun(text.substr(0, at), ":")) return false;
        text.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view rest;
    if (!text.empty() && text[0] == '[') {
        std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view literal = text.substr(1, close - 1);
        if (!isIPv6(literal) && !isIPvFuture(literal)) return false;
        // After "]" only an optional ":" port may follow.
        rest = text.substr(close + 1);
    } else {
        std::size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (!allowedRun(host, "")) return false;  // a registered name (an IPv4 address is one too)
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    // The port may be empty: "host:" passes.
    for (char c : rest.substr(1))
        if (!isDigit(c)) return false;
    return true;
}

}  // namespace

bool isURLReference(std::string_view text) noexcept {
    if (text.empty()) return false;

    // The fragment is cut first, so a "?" after "#" belongs to the fragment.
    std::size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        if (!isQueryOrFragment(text.substr(hash + 1))) return false;
        text = text.substr(0, hash);
    }
    std::size_t question = text.find('?');
    if (question != std::string_view::npos) {
        if (!isQueryOrFragment(text.substr(question + 1))) return false;
        text = text.substr(0, question);
    }

    // A scheme is letters, digits, "+", "-", "." starting with a letter, ended by ":" before any "/".
    std::size_t colon = text.find(':');
    std::size_t slash = text.find('/');
    // A ":" only ends a scheme before any "/": in "a/b:c" it is path text.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = text.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return false;  // a relative path's first segment may not hold ":"
        for (char c : scheme)
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
        text.remove_prefix(colon + 1);
    }
    // "//", either after a scheme or at the very start, opens an authority that runs to the next
    // "/".
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        std::size_t pathStart = text.find('/');
        if (!isAuthority(text.substr(0, pathStart))) return false;
        text = pathStart == std::string_view::npos ? std::string_view() : text.substr(pathStart);
    }
    return isPathText(text);
}

std::string urlPath(std::string_view url) {
    std::size_t start = 0;
    // Only "://" marks a scheme here, so "mailto:x" is returned whole as its own path.
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        // The authority ends at the first "/", "?" or "#"; a "/" inside the query is not a path.
        start = url.find_first_of("/?#", scheme + 3);
        if (start == std::string_view::npos || url[start] != '/') return "";
    }
    std::size_t end = url.find_first_of("?#", start);
    return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Every byte that is not a path character becomes "%" and two uppercase hex digits: " " gives
// "%20", "%" itself gives "%25", and the byte 0xC3 gives "%C3".
std::string percentEncodePath(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (isPathCharacter(c)) {
            result += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            result += '%';
            result += hex[byte >> 4];
            result += hex[byte & 0x0F];
        }
    }
    return result;
}

}  // namespace platform

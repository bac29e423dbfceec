/*
 * Two string helpers: one cuts the path out of URL text, the other percent-encodes every byte that
 * a URL path does not allow.
 */
#include "Sonaric/Hub/Repository/UrlText.hpp"

namespace sonaric {

std::string urlPath(std::string_view url) {
    std::size_t start = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        start = url.find('/', scheme + 3);
        if (start == std::string_view::npos) return "";
    }
    std::size_t end = url.find_first_of("?#", start);
    return std::string(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::string percentEncodePath(std::string_view text) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // Reading the byte as unsigned keeps bytes above 0x7F from going negative, so both nibbles
        // index 0..15; byte 0xC3 becomes "%C3".
        auto byte = static_cast<unsigned char>(c);
        bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                     allowed.find(c) != std::string_view::npos;
        if (plain) {
            result += c;
        } else {
            result += '%';
            result += hex[byte >> 4];
            result += hex[byte & 0x0F];
        }
    }
    return result;
}

}  // namespace sonaric

/*
 * Accepts the text only when every byte is a letter or digit as std::isalnum judges it, one of the
 * listed unreserved or delimiter characters, or a percent sign starting a two-hex-digit escape;
 * the first other byte ends the scan with false.
 */
#include "Platform/Networking/URL.hpp"

#include <cctype>

namespace platform {

bool isValidURLString(std::string_view text) noexcept {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c)) continue;
        switch (c) {
            case '-': case '.': case '_': case '~':                                        // unreserved
            case ':': case '/': case '?': case '#': case '[': case ']': case '@':          // gen-delims
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=':                                                  // sub-delims
                continue;
            case '%':
                // Both digits must lie inside the text: for "a%2" (size 3, i=1) the test 3 < 3
                // fails and the text is rejected, while a valid escape skips its two digits.
                if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
                    i += 2;
                    continue;
                }
                return false;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace platform

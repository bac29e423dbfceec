#pragma once
// UTF-8 decoding shared by the Unicode helpers of this folder. Ill-formed input decodes to U+FFFD,
// one replacement per maximal ill-formed subpart (the Unicode recommendation the platform follows).

#include <cstddef>
#include <string_view>

namespace platform::utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes the scalar at text[i] and moves i past it (or past the ill-formed subpart).
inline char32_t decode(std::string_view text, std::size_t& i) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    unsigned char low = 0x80, high = 0xBF;
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        ++i;
        return replacementCharacter;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        if (j >= n) {
            i = j;
            return replacementCharacter;
        }
        const unsigned char b = s[j];
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (b < lo || b > hi) {
            i = j;
            return replacementCharacter;
        }
        value = (value << 6) | (b & 0x3F);
    }
    i = j;
    return value;
}

inline bool isASCII(std::string_view text) noexcept {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace platform::utf8

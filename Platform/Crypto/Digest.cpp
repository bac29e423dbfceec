/*
 * Turns bytes into lower-case hexadecimal text, two digits per byte with the high nibble first:
 * {0xAB, 0x01} gives "ab01".
 */
#include "Platform/Crypto/Digest.hpp"

namespace platform {

std::string hexString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace platform

/*
 * Generates, parses and prints 16-byte UUIDs, and hashes them so they can key unordered
 * containers. random draws four 32-bit words from std::random_device. fromString accepts only the
 * hyphenated 36-character form, in either case. uuidString always writes upper-case, so a
 * lower-case string that is parsed and printed comes back upper-case.
 */
#include "HalvaneActivities/UUID.hpp"

#include <random>

namespace halvane::activities {

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

UUID UUID::random() {
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    // Each 32-bit draw fills four bytes, least significant first, so the 16 bytes take exactly
    // four draws.
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    // These two lines force the version nibble to 4 and the top variant bits to 10, the RFC 4122
    // layout of a random UUID.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        // 32 hex digits plus 4 hyphens make 36. Every hex group has an even length, so the
        // two-digit read never runs past the end or across a hyphen.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes_[i] >> 4]);
        text.push_back(hex[bytes_[i] & 0xF]);
    }
    return text;
}

}  // namespace halvane::activities

std::size_t std::hash<halvane::activities::UUID>::operator()(const halvane::activities::UUID& uuid) const noexcept {
    std::size_t h = 1469598103934665603ull;
    // 64-bit FNV-1a: XOR each byte into the hash, then multiply by the FNV prime.
    for (std::uint8_t b : uuid.bytes()) h = (h ^ b) * 1099511628211ull;
    return h;
}

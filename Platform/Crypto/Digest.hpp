#pragma once
// Fixed-size digests and their hexadecimal text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// Lower-case hexadecimal text of a byte sequence, two digits per byte.
std::string hexString(std::span<const std::uint8_t> bytes);

template <std::size_t N>
struct Digest {
    static constexpr std::size_t byteCount = N;
    std::array<std::uint8_t, N> bytes{};

    std::string hexString() const { return platform::hexString(bytes); }
    bool operator==(const Digest&) const = default;
};

}  // namespace platform

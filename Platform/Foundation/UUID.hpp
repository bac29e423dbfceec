#pragma once
// A 128-bit universally unique identifier. Random identifiers are version 4 (RFC 4122) from the
// kernel's random source; the text form is the platform's: 36 characters, upper-case hexadecimal,
// grouped 8-4-4-4-12.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Fills `out` from the system's secure random source (getrandom).
void secureRandomBytes(std::uint8_t* out, std::size_t count);

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A new random (version 4) identifier. Throws PlatformError (POSIX domain) if the kernel's
    // random source cannot be read.
    UUID();
    explicit constexpr UUID(const Bytes& bytes) : bytes_(bytes) {}

    // Reads the 36-character form in either case ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // nullopt for anything else.
    static std::optional<UUID> fromString(std::string_view text);

    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
    std::string uuidString() const;
    const Bytes& bytes() const noexcept { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

}  // namespace platform

template <>
struct std::hash<platform::UUID> {
    std::size_t operator()(const platform::UUID& uuid) const noexcept {
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint8_t b : uuid.bytes()) h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

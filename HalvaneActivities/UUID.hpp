#pragma once
// A UUID in the platform's standard text form (36 characters, upper-case hexadecimal with hyphens).
//
// Kept here until the shared Foundation layer has one: the timer state names its timer by UUID.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane::activities {

class UUID {
public:
    // The nil UUID (all zero).
    UUID() = default;
    explicit UUID(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

    // A random (version 4) UUID.
    static UUID random();
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"; hexadecimal digits of either case. Anything else
    // (another length, missing hyphens, braces, spaces) gives nothing.
    static std::optional<UUID> fromString(std::string_view text);

    // Upper-case, as the platform writes it.
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace halvane::activities

template <>
struct std::hash<halvane::activities::UUID> {
    std::size_t operator()(const halvane::activities::UUID& uuid) const noexcept;
};

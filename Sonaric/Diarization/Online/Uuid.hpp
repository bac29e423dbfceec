#pragma once
// A random (version 4) UUID, the identity of values that must stay distinct even with equal
// contents, such as two speaker turns covering the same span.

#include <array>
#include <cstdint>
#include <string>

namespace sonaric {

class Uuid {
public:
    // A fresh random UUID from the operating system's random source.
    static Uuid random();

    const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
    // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F": upper-case hexadecimal in 8-4-4-4-12 groups.
    std::string uuidString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace sonaric

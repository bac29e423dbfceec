#pragma once
// The lengths a window pass feeds the models: the ordinary pass (no member), the encoder's full mel
// length, the preprocessor's full buffer length, and a trimmed tail. The empty-decode recovery tries
// them in `recoveryOrder`.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace sonaric {

struct InferenceLengthPolicy {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t encoderFullBit = 1;
    static constexpr std::int64_t preprocessorFullBit = 2;
    static constexpr std::int64_t trimmedTailBit = 4;

    constexpr InferenceLengthPolicy() = default;
    constexpr explicit InferenceLengthPolicy(std::int64_t raw) : rawValue(raw) {}
    constexpr InferenceLengthPolicy(std::initializer_list<InferenceLengthPolicy> members) {
        for (auto member : members) rawValue |= member.rawValue;
    }

    static constexpr InferenceLengthPolicy encoderFull() { return InferenceLengthPolicy(encoderFullBit); }
    static constexpr InferenceLengthPolicy preprocessorFull() { return InferenceLengthPolicy(preprocessorFullBit); }
    static constexpr InferenceLengthPolicy trimmedTail() { return InferenceLengthPolicy(trimmedTailBit); }

    constexpr bool isEmpty() const noexcept { return rawValue == 0; }
    constexpr bool contains(InferenceLengthPolicy member) const noexcept {
        return (rawValue & member.rawValue) == member.rawValue;
    }
    constexpr InferenceLengthPolicy united(InferenceLengthPolicy other) const noexcept {
        return InferenceLengthPolicy(rawValue | other.rawValue);
    }
    constexpr InferenceLengthPolicy intersection(InferenceLengthPolicy other) const noexcept {
        return InferenceLengthPolicy(rawValue & other.rawValue);
    }
    constexpr InferenceLengthPolicy symmetricDifference(InferenceLengthPolicy other) const noexcept {
        return InferenceLengthPolicy(rawValue ^ other.rawValue);
    }
    constexpr InferenceLengthPolicy subtracting(InferenceLengthPolicy other) const noexcept {
        return InferenceLengthPolicy(rawValue & ~other.rawValue);
    }
    constexpr void insert(InferenceLengthPolicy member) noexcept { rawValue |= member.rawValue; }
    constexpr void remove(InferenceLengthPolicy member) noexcept { rawValue &= ~member.rawValue; }
    constexpr bool isSubset(InferenceLengthPolicy other) const noexcept {
        return (rawValue & other.rawValue) == rawValue;
    }
    constexpr bool isSuperset(InferenceLengthPolicy other) const noexcept { return other.isSubset(*this); }
    constexpr bool isDisjoint(InferenceLengthPolicy other) const noexcept { return (rawValue & other.rawValue) == 0; }

    // The members' names in the order encoderFull, preprocessorFull, trimmedTail joined by "+";
    // "actual" for the empty set.
    std::string description() const;

    friend constexpr bool operator==(InferenceLengthPolicy, InferenceLengthPolicy) = default;
};

// The policies the empty-decode recovery tries, in order.
inline constexpr std::array<InferenceLengthPolicy, 5> recoveryOrder{InferenceLengthPolicy(1), InferenceLengthPolicy(2),
                                                                    InferenceLengthPolicy(4), InferenceLengthPolicy(5),
                                                                    InferenceLengthPolicy(6)};

}  // namespace sonaric

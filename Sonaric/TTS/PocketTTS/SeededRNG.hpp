#pragma once
// The generator every PocketTTS synthesis, stream and session draws its sampling noise from:
// xoshiro256** seeded through SplitMix64, so a fixed seed reproduces a whole run.

#include <array>
#include <cstdint>
#include <optional>

namespace sonaric {

class SeededRNG {
public:
    explicit SeededRNG(std::uint64_t seed) noexcept;

    // A generator seeded with the given seed, or with 8 bytes of the system's secure random source
    // when there is none.
    static SeededRNG withOptionalSeed(std::optional<std::uint64_t> seed);
    // 8 bytes from the system's secure random source.
    static std::uint64_t randomSeed();

    std::uint64_t next() noexcept;

    // Uniform below a non-zero 32-bit bound, by the multiply-shift method with rejection of the
    // biased low products. A bound of 0 yields 0 without drawing.
    std::uint32_t nextBelow(std::uint32_t bound) noexcept;

    // Uniform in [0, 1]: r × 2^-24 with r uniform in 0 … 2^24, so both ends are reachable.
    float nextUnitFloat() noexcept;

    const std::array<std::uint64_t, 4>& state() const noexcept { return state_; }

private:
    std::array<std::uint64_t, 4> state_{};
};

}  // namespace sonaric

#pragma once
// Seeded Gaussian noise for the StyleTTS2 style diffusion (and LuxTTS's initial noise): a SplitMix64
// stream turned into normal deviates by the cosine branch of the Box-Muller transform. Every deviate
// takes two steps of the stream; the sine branch is never used, so the same seed always gives the
// same sequence, one value per call.
//
// A plain value: each synthesis makes its own.

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric {

class StyleTTS2NoiseSource {
public:
    // Seed 0 would start the stream at the all-zero state; it is replaced by this value.
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

    explicit StyleTTS2NoiseSource(std::uint64_t seed) noexcept;

    // sqrt(-2 ln u1) * cos(2 pi u2) in doubles, rounded to a float; u1 and u2 are the top 53 bits of
    // two successive stream values, raised to the smallest normal double when 0.
    float nextGaussian() noexcept;
    // `count` successive deviates. A negative count throws StyleTTS2Error.invalidTensorShape.
    std::vector<float> nextGaussianArray(std::int64_t count);
    // Successive deviates into every element of `destination`, in order.
    void fill(std::span<float> destination) noexcept;

    std::uint64_t state() const noexcept { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace sonaric

#pragma once
// The fixed numbers of the Prosel engine and its two sizes. The sizes differ only in their
// repository folder and in the channel count of the encoder statistics and the synthesizer latent.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric {

enum class ProselVariant { micro, nano };

inline constexpr std::array<ProselVariant, 2> proselVariantAllCases{ProselVariant::micro, ProselVariant::nano};

// "micro", "nano"; also the variant's folder in the hub repository.
constexpr std::string_view rawValue(ProselVariant variant) noexcept {
    return variant == ProselVariant::micro ? "micro" : "nano";
}
constexpr std::string_view subdirectory(ProselVariant variant) noexcept {
    return rawValue(variant);
}
// Exactly "micro" or "nano" (case-sensitive); nothing for any other text.
constexpr std::optional<ProselVariant> proselVariantFromRawValue(std::string_view raw) noexcept {
    for (auto variant : proselVariantAllCases)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}
constexpr Repo repo(ProselVariant variant) noexcept {
    return variant == ProselVariant::micro ? Repo::proselMicro : Repo::proselNano;
}

namespace ProselConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int hopLength = 256;  // output samples per synthesizer frame
inline constexpr int encoderTokens = 512;
// Frame lengths with a synthesizer model of their own, ascending (1024 jumps to 2048).
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
inline constexpr int maxFrames = frameBuckets.back();
// A chunk of single-symbol characters gives at most 240 ids, 481 with the blanks between them: it
// fits the encoder's 512 positions.
inline constexpr int maxPhonemeChunkChars = 240;
inline constexpr float defaultNoiseScale = 0.667f;
inline constexpr float defaultSpeed = 1.0f;
// The linear fade at each edge of a pass's audio: 120 samples at 24 kHz.
inline constexpr double edgeFadeMs = 5.0;
inline constexpr int edgeFadeSamples = static_cast<int>(edgeFadeMs * sampleRate / 1000);
static_assert(edgeFadeSamples == 120);

// Channels of the encoder statistics and of the synthesizer latent.
constexpr int interChannels(ProselVariant variant) noexcept {
    return variant == ProselVariant::micro ? 192 : 128;
}
}  // namespace ProselConstants

}  // namespace sonaric

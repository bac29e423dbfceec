#pragma once
// The fixed numbers of the Ferrady engine and its two weight precisions.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric {

namespace FerradyConstants {
inline constexpr int sampleRate = 24000;
inline constexpr int samplesPerFrame = 600;  // 25 ms per acoustic frame
inline constexpr int maxFrames = 4000;       // per chunk: 100 s
inline constexpr int maxPhonemeLength = 510;
inline constexpr int prosodyChannels = 224;  // text model "d", acoustic "en"
inline constexpr int textChannels = 512;     // text model "asr_tok", acoustic "asr"
inline constexpr float defaultSpeed = 1.0f;
}  // namespace FerradyConstants

enum class FerradyVariant { int8, fp32 };

inline constexpr std::array<FerradyVariant, 2> ferradyVariantAllCases{FerradyVariant::int8, FerradyVariant::fp32};

// "int8", "fp32"; also the variant's folder in the hub repository.
constexpr std::string_view rawValue(FerradyVariant variant) noexcept {
    return variant == FerradyVariant::int8 ? "int8" : "fp32";
}
constexpr std::string_view subdirectory(FerradyVariant variant) noexcept {
    return rawValue(variant);
}
constexpr std::optional<FerradyVariant> ferradyVariantFromRawValue(std::string_view raw) noexcept {
    for (auto variant : ferradyVariantAllCases)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}
constexpr Repo repo(FerradyVariant variant) noexcept {
    return variant == FerradyVariant::int8 ? Repo::ferradyInt8 : Repo::ferradyFp32;
}

}  // namespace sonaric

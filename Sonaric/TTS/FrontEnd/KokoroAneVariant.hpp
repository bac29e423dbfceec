#pragma once
// The language variants of Kokoro synthesis and the synthesis pipelines a store may run. Kept apart
// from the constants so that the error header (and through it every front end) needs nothing else.

#include <array>
#include <optional>
#include <string_view>

namespace sonaric {

enum class KokoroAneVariant { english, mandarin, japanese, spanish, french };

inline constexpr std::array<KokoroAneVariant, 5> kokoroAneVariantAllCases{
    KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese, KokoroAneVariant::spanish,
    KokoroAneVariant::french};

// "english", "mandarin", "japanese", "spanish", "french".
std::string_view rawValue(KokoroAneVariant variant) noexcept;
// Exactly one of the raw values (case-sensitive); anything else gives none.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) noexcept;

// legacy: the seven-stage chain; v3: the bucketed pipeline.
enum class KokoroAneVersion { legacy, v3 };

inline constexpr std::array<KokoroAneVersion, 2> kokoroAneVersionAllCases{KokoroAneVersion::legacy,
                                                                          KokoroAneVersion::v3};

// "legacy", "v3".
std::string_view rawValue(KokoroAneVersion version) noexcept;
std::optional<KokoroAneVersion> kokoroAneVersionFromRawValue(std::string_view raw) noexcept;

}  // namespace sonaric

#pragma once
// The seven releases of the Parakeet token-and-duration transducer and their shape constants.

#include <array>
#include <cstdint>
#include <string_view>

#include "Sonaric/Hub/Catalogue/Repo.hpp"

namespace sonaric {

enum class AsrModelVersion { v2, v3, velden, zarin, tarvik2, tdtCtc110m, tdtJa };

inline constexpr std::array<AsrModelVersion, 7> asrModelVersionAllCases{
    AsrModelVersion::v2,      AsrModelVersion::v3,         AsrModelVersion::velden, AsrModelVersion::zarin,
    AsrModelVersion::tarvik2, AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa};

// The case name ("v2", "tdtCtc110m", ...).
std::string_view caseName(AsrModelVersion version) noexcept;

// The token id of the blank symbol; the vocabulary's real pieces are ids 0 to blankId - 1.
std::int64_t blankId(AsrModelVersion version) noexcept;
// Recurrent layers of the predictor state.
std::int64_t decoderLayers(AsrModelVersion version) noexcept;
// Width of one encoder output vector.
std::int64_t encoderHiddenSize(AsrModelVersion version) noexcept;
// The encoder is fused into the preprocessor bundle (tdtCtc110m only).
bool hasFusedEncoder(AsrModelVersion version) noexcept;
// v3, velden, zarin, tarvik2.
bool isV3Family(AsrModelVersion version) noexcept;
// The catalogue repository holding the release.
Repo repo(AsrModelVersion version) noexcept;

}  // namespace sonaric

#pragma once
// What the files of the chunk processor share: the encoder frame and window in samples, and two
// tests on a model set and a vocabulary piece.

#include <cstdint>
#include <optional>
#include <string_view>

#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "Sonaric/ASR/Shared/ASRConstants.hpp"

namespace sonaric::chunk_detail {

inline constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
inline constexpr std::int64_t kWindow = ASRConstants::maxModelSamples;
inline constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

inline std::int64_t floorToFrame(std::int64_t samples) {
    return samples / kFrame * kFrame;
}

inline bool inV3Family(std::optional<AsrModelVersion> version) {
    return version && isV3Family(*version);
}

inline bool startsWord(std::string_view piece) {
    return piece.starts_with(ASRConstants::sentencePieceWordBoundary) || piece.starts_with(" ");
}

}  // namespace sonaric::chunk_detail

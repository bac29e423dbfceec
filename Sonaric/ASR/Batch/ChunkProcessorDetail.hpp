#pragma once
// What the files of the chunk processor share: the encoder frame and window in samples, two tests
// on a model set and a vocabulary piece, and the workers' shares of the executor's threads.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Platform/CoreML/ExecutorThreads.hpp"
#include "Sonaric/ASR/Batch/AsrModelVersion.hpp"
#include "Sonaric/ASRShared/ASRConstants.hpp"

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

// Worker `k` of `workers` decoding side by side computes on its own share of the executor's threads
// while the returned share lives, so that the workers together use the cores once each.
inline coreml::ExecutorThreadShare executorShare(std::size_t k, std::size_t workers) {
    const auto callers = static_cast<int>(std::min<std::size_t>(workers, 1 << 20));
    return {callers, static_cast<int>(std::min<std::size_t>(k, callers - 1))};
}

}  // namespace sonaric::chunk_detail

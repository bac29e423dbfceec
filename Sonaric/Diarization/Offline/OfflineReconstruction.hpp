#pragma once
// The last step of offline diarization: every window's per-frame local-speaker activity, mapped to
// global clusters, is laid onto one frame grid; each frame gets a speaker count and its active
// clusters; runs of frames nobody voted for may be repaired by re-embedding; and the frame decisions
// become speaker turns, merged across short gaps, filtered by length and, when configured, cut so
// that they do not overlap.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonaric/Core/AppLogger.hpp"
#include "Sonaric/Diarization/Offline/OfflineDiarizerConfig.hpp"
#include "Sonaric/Diarization/Offline/SegmentationOutput.hpp"
#include "Sonaric/Diarization/Online/TimedSpeakerSegment.hpp"

namespace sonaric {

struct OfflineReconstruction {
    // Maps a stretch of audio (start and end in seconds) to its embedding, or none.
    using Reembed = std::function<std::optional<std::vector<float>>(double startSeconds, double endSeconds)>;

    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // Speaker turns labelled "S<cluster + 1>", in ascending start order. `assignments[window][local]`
    // is the cluster of each local speaker (outside [0, centroid count) means unassigned); a window
    // without an entry has no assigned speakers. Never throws; degenerate input gives no turns.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& assignments,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const Reembed& reembed = nullptr) const;

    // The element-wise mean of the turns' embeddings per speaker id. A turn whose embedding length
    // differs from the first one seen for its speaker is left out.
    static std::unordered_map<std::string, std::vector<float>> averageEmbeddings(
        const std::vector<TimedSpeakerSegment>& segments);
};

}  // namespace sonaric

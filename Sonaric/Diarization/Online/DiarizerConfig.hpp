#pragma once
// Settings of the online (window-by-window) diarizer. Nothing here is validated: the diarizer reads
// the values as they are.

#include <cstdint>

namespace sonaric {

struct DiarizerConfig {
    // Base cosine-distance threshold of speaker matching; the speaker database derives its own
    // thresholds from it.
    float clusteringThreshold = 0.7f;
    // Seconds: the shortest speech turn emitted, also the speaker database's minimum.
    float minSpeechDuration = 1.0f;
    // Seconds: handed to the speaker database, which stores it.
    float minEmbeddingUpdateDuration = 2.0f;
    // Seconds: carried, not consulted.
    float minSilenceGap = 0.5f;
    // Requested number of speaker clusters: carried, not consulted.
    std::int64_t numClusters = -1;
    // Fewest active segmentation frames of a local speaker within one window for it to count.
    float minActiveFramesCount = 10.0f;
    // When true, results also carry the speaker database and the stage timings.
    bool debugMode = false;
    // Seconds: window length, rounded to whole seconds by the diarizer.
    float chunkDuration = 10.0f;
    // Seconds: overlap of consecutive windows, rounded to whole seconds.
    float chunkOverlap = 0.0f;

    static const DiarizerConfig& defaultConfig() noexcept {
        static const DiarizerConfig config{};
        return config;
    }

    friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

}  // namespace sonaric

#pragma once
// The result of one diarization run, as every diarizer of the framework returns it.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Sonaric/Diarization/Online/ChunkEmbedding.hpp"
#include "Sonaric/Diarization/Online/PipelineTimings.hpp"
#include "Sonaric/Diarization/Online/TimedSpeakerSegment.hpp"

namespace sonaric {

struct DiarizationResult {
    // Speaker turns in the order the producer emits them.
    std::vector<TimedSpeakerSegment> segments;
    // Speaker id -> embedding, when the producer fills it.
    std::optional<std::unordered_map<std::string, std::vector<float>>> speakerDatabase;
    // Only the offline diarizer fills this, and only on request.
    std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
    std::optional<PipelineTimings> timings;
};

}  // namespace sonaric

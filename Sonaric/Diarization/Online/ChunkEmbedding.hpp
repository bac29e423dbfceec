#pragma once
// The speaker embedding of one local speaker in one analysis window of the offline diarizer, as a
// result exposes it on request.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonaric {

struct ChunkEmbedding {
    std::string speakerId;
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    double startTimeSeconds = 0;
    double endTimeSeconds = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;

    // A keyed record of the seven fields in field order; decoding needs every key with a value of
    // the field's type and throws PlatformError (Cocoa domain, coder error) otherwise.
    nlohmann::ordered_json toJson() const;
    static ChunkEmbedding fromJson(const nlohmann::json& json);

    friend bool operator==(const ChunkEmbedding&, const ChunkEmbedding&) = default;
};

}  // namespace sonaric

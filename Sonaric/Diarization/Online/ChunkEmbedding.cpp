/*
 * Converts a ChunkEmbedding to and from JSON, writing each field under its own name. Reading goes
 * through the decoding helpers, which reject a missing key or a value of the wrong type.
 */
#include "Sonaric/Diarization/Online/ChunkEmbedding.hpp"

#include "Sonaric/Diarization/Online/DecodingSupport.hpp"

namespace sonaric {

nlohmann::ordered_json ChunkEmbedding::toJson() const {
    // ordered_json keeps insertion order, so the keys come out in field order.
    nlohmann::ordered_json json;
    json["speakerId"] = speakerId;
    json["chunkIndex"] = chunkIndex;
    json["speakerIndex"] = speakerIndex;
    json["startTimeSeconds"] = startTimeSeconds;
    json["endTimeSeconds"] = endTimeSeconds;
    json["embedding256"] = embedding256;
    json["rho128"] = rho128;
    return json;
}

ChunkEmbedding ChunkEmbedding::fromJson(const nlohmann::json& json) {
    using namespace decoding;
    ChunkEmbedding value;
    value.speakerId = requireString(json, "speakerId");
    value.chunkIndex = requireInt(json, "chunkIndex");
    value.speakerIndex = requireInt(json, "speakerIndex");
    value.startTimeSeconds = requireDouble(json, "startTimeSeconds");
    value.endTimeSeconds = requireDouble(json, "endTimeSeconds");
    value.embedding256 = requireFloatArray(json, "embedding256");
    value.rho128 = requireDoubleArray(json, "rho128");
    return value;
}

}  // namespace sonaric

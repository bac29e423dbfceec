/*
 * Builds, encodes and decodes one history observation; only the public constructor normalises the
 * embedding.
 */
#include "Sonaric/Diarization/Online/RawEmbedding.hpp"

#include "Sonaric/Diarization/Online/DecodingSupport.hpp"
#include "Sonaric/Diarization/Online/VectorHelpers.hpp"

namespace sonaric {

RawEmbedding::RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding, platform::Date timestamp)
    : segmentId_(segmentId), embedding_(l2Normalize(embedding)), timestamp_(timestamp) {}

nlohmann::ordered_json RawEmbedding::toJson() const {
    nlohmann::ordered_json json;
    json["segmentId"] = segmentId_.uuidString();
    json["embedding"] = embedding_;
    json["timestamp"] = timestamp_.timeIntervalSinceReferenceDate();
    return json;
}

RawEmbedding RawEmbedding::fromJson(const nlohmann::json& json) {
    using namespace decoding;
    // Keys are read in record order, and the first one that fails ends decoding.
    const platform::UUID segmentId = requireUUID(json, "segmentId");
    std::vector<float> embedding = requireFloatArray(json, "embedding");
    const platform::Date timestamp = requireDate(json, "timestamp");
    // The AsStored constructor skips normalisation, so the embedding read back is kept exactly as
    // the record holds it.
    return RawEmbedding(AsStored{}, segmentId, std::move(embedding), timestamp);
}

}  // namespace sonaric
